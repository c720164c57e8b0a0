#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "grid_index.hpp"
#include "poisson/thread_pool.hpp"

namespace {

struct Cells
{
    const std::vector<std::array<int, 3>>& cells;
    void operator()(std::size_t i, int* c) const
    {
        for (int k = 0; k < 3; ++k)
            c[k] = cells[i][k];
    }
};

// An index built without its key list visits, through for_each, exactly the entries of the same
// index built with keys, each once and under the rank that find gives it: the constraints visit
// their rings that way instead of holding 8 bytes an entry.
TEST(PoissonGridIndex, ForEachWithoutKeysVisitsEveryEntryUnderItsRank)
{
    poisson::ThreadPool::Init(poisson::ThreadPool::ParallelType::ASYNC, 4);
    struct Case
    {
        const char* name;
        int depth, lo, hi, begin, end;
        std::vector<std::array<int, 3>> cells;
    };
    std::vector<Case> cases;
    {
        // A dense grid of several prefix-count blocks: a noisy sheet through the cube, clipped at
        // its faces by a dilation wider than the margin a face leaves.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> along(0, 127), wobble(0, 3);
        Case sheet { "dense sheet", 7, -2, 3, -1, 129, {} };
        for (int i = 0; i < 20000; ++i) {
            const int x = along(random), y = along(random);
            sheet.cells.push_back({ x, y, 60 + wobble(random) + x / 32 });
        }
        sheet.cells.push_back({ 0, 0, 0 });
        sheet.cells.push_back({ 127, 127, 127 });
        cases.push_back(sheet);
    }
    // Two far corners of a deep cube: the bounding box passes two billion cells, so the index falls
    // back to its sparse form.
    cases.push_back(
        { "sparse corners", 12, -1, 1, 0, 4096, { { 0, 0, 0 }, { 4095, 4095, 4095 }, { 4095, 0, 17 } } });
    cases.push_back({ "empty", 5, -2, 2, 0, 32, {} });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        poisson::detail::GridIndex keyed, bare;
        keyed.build(c.depth, c.cells.size(), Cells { c.cells }, c.lo, c.hi, c.begin, c.end);
        bare.build(c.depth, c.cells.size(), Cells { c.cells }, c.lo, c.hi, c.begin, c.end, false);
        ASSERT_EQ(bare.size(), keyed.size());
        ASSERT_EQ(keyed.keys.size(), keyed.size());
        if (c.cells.size() > 1)
            EXPECT_GT(bare.size(), c.cells.size()); // the dilation added entries
        std::vector<std::uint64_t> seen(bare.size(), 0);
        std::vector<int> visits(bare.size(), 0);
        std::atomic<bool> rank_matches_find { true };
        bare.for_each([&](std::uint32_t rank, int x, int y, int z) {
            if (rank >= seen.size())
                return;
            seen[rank] = poisson::pack_key(c.depth, x, y, z);
            std::atomic_ref<int>(visits[rank]).fetch_add(1, std::memory_order_relaxed);
            if (bare.find(x, y, z) != rank)
                rank_matches_find.store(false);
        });
        EXPECT_TRUE(rank_matches_find.load());
        for (std::size_t r = 0; r < keyed.size(); ++r) {
            ASSERT_EQ(visits[r], 1) << "rank " << r;
            ASSERT_EQ(seen[r], keyed.keys[r]) << "rank " << r;
        }
    }
    poisson::ThreadPool::Terminate();
}

// A block look-up gives, for every index of the block, the rank that find gives it: inside the grid's
// box (rows that run from one word of bits into the next among them), across its faces, and in the
// sparse form.
template<int W>
void expect_blocks_match_find(const poisson::detail::GridIndex& index, const std::array<int, 3>& origin)
{
    std::uint32_t block[W * W * W];
    index.find_block<W>(origin[0], origin[1], origin[2], block);
    for (int a = 0; a < W; ++a)
        for (int b = 0; b < W; ++b)
            for (int c = 0; c < W; ++c)
                ASSERT_EQ(
                    block[a + W * b + W * W * c], index.find(origin[0] + a, origin[1] + b, origin[2] + c))
                    << "width " << W << " at " << origin[0] << " " << origin[1] << " " << origin[2] << " + "
                    << a << " " << b << " " << c;
}

TEST(PoissonGridIndex, BlocksMatchTheLookUpOfEachIndex)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> along(0, 63), wobble(0, 2);
    std::vector<std::array<int, 3>> sheet;
    for (int i = 0; i < 3000; ++i) {
        const int x = along(random), y = along(random);
        sheet.push_back({ x, y, 30 + wobble(random) + x / 16 });
    }
    poisson::detail::GridIndex dense;
    dense.build(6, sheet.size(), Cells { sheet }, -2, 3, -1, 65);
    std::vector<std::array<int, 3>> origins;
    std::uniform_int_distribution<int> anywhere(-6, 68), near_sheet(22, 42);
    for (int i = 0; i < 4000; ++i)
        origins.push_back({ anywhere(random), anywhere(random), near_sheet(random) });
    // Every z along one column, so that the rows start at every bit of a word.
    for (int z = -6; z <= 68; ++z)
        origins.push_back({ 20, 31, z });
    for (const auto& o : origins) {
        expect_blocks_match_find<3>(dense, o);
        expect_blocks_match_find<4>(dense, o);
    }
    const std::vector<std::array<int, 3>> corners { { 0, 0, 0 }, { 4095, 4095, 4095 }, { 4095, 0, 17 } };
    poisson::detail::GridIndex sparse;
    sparse.build(12, corners.size(), Cells { corners }, -1, 1, 0, 4096);
    for (const auto& o :
        std::vector<std::array<int, 3>> { { -1, -1, -1 }, { 4093, 4093, 4093 }, { 4094, -1, 15 } }) {
        expect_blocks_match_find<3>(sparse, o);
        expect_blocks_match_find<4>(sparse, o);
    }
}

} // namespace
