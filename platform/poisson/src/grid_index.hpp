#pragma once
// Sets of grid indices of one depth with constant-time lookup, built in parallel.
//
// The set is marked in a bit grid over its bounding box and dilated there; an index's rank
// among the marked bits (in increasing key order) is a lookup of a per-word prefix count and one
// popcount instead of a hash probe. Past two billion grid cells it falls back to a sorted key list
// and a hash map.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

#include "parallel.hpp"
#include "poisson/key_map.hpp"

namespace poisson::detail {

// Bits set in a word. Without the instruction in the target, the library call std::popcount makes
// costs more than this inline form.
inline unsigned bit_count(std::uint64_t x)
{
#if defined(__POPCNT__)
    return static_cast<unsigned>(std::popcount(x));
#else
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
#endif
}

class GridIndex
{
public:
    static constexpr std::uint32_t npos = KeyMap::npos;

    // Every index within [lo, hi] (per axis) of the cells cell_of(i, xyz), i < count, clipped to
    // [begin, end) in every axis. -pad <= lo <= hi <= pad. Without with_keys the keys are not listed
    // (unless the set falls back to its sparse form, which is made from them): callers that only
    // look indices up, or visit the entries with for_each, save 8 bytes an entry.
    template<class CellOf>
    void build(int depth, std::size_t count, const CellOf& cell_of, int lo, int hi, int begin, int end,
        bool with_keys = true)
    {
        depth_ = depth;
        begin_ = begin;
        end_ = end;
        keys.clear();
        // The grid covers the dilated bounding box of the cells within [begin, end), with a margin
        // wider than the dilation that keeps shifted bits inside their own row and plane.
        int low[3] = { end, end, end }, high[3] = { begin - 1, begin - 1, begin - 1 };
        {
            constexpr std::size_t chunk = 16384;
            const std::size_t chunks = (count + chunk - 1) / chunk;
            std::vector<std::array<int, 6>> boxes(chunks);
            parallel_for(
                0, chunks,
                [&](unsigned, std::size_t k) {
                    std::array<int, 6> box { end, end, end, begin - 1, begin - 1, begin - 1 };
                    for (std::size_t i = k * chunk; i < std::min(count, k * chunk + chunk); ++i) {
                        int c[3];
                        cell_of(i, c);
                        for (int a = 0; a < 3; ++a) {
                            box[a] = std::min(box[a], c[a]);
                            box[3 + a] = std::max(box[3 + a], c[a]);
                        }
                    }
                    boxes[k] = box;
                },
                1);
            for (const auto& box : boxes)
                for (int a = 0; a < 3; ++a) {
                    low[a] = std::min(low[a], box[a]);
                    high[a] = std::max(high[a], box[3 + a]);
                }
        }
        std::size_t total = 1;
        for (int a = 0; a < 3; ++a) {
            from_[a] = std::max(begin, low[a] + lo);
            to_[a] = std::max(from_[a], std::min(end, high[a] + hi + 1));
            size_[a] = static_cast<std::size_t>(to_[a] - from_[a] + 2 * pad);
            total *= size_[a];
        }
        dense_ = total <= (std::size_t { 1 } << 31) && lo >= -pad && hi <= pad;
        if (!dense_) {
            build_sparse(count, cell_of, lo, hi);
            return;
        }
        const std::size_t words = (total + 63) / 64 + 1;
        buffer<std::uint64_t> bits;
        parallel_assign(bits, words, std::uint64_t { 0 });
        parallel_for(0, count, [&](unsigned, std::size_t i) {
            int c[3];
            cell_of(i, c);
            for (int a = 0; a < 3; ++a)
                if (c[a] < from_[a] - pad || c[a] >= to_[a] + pad)
                    return;
            const std::size_t b = cell(c[0], c[1], c[2]);
            std::atomic_ref<std::uint64_t>(bits[b >> 6])
                .fetch_or(std::uint64_t { 1 } << (b & 63), std::memory_order_relaxed);
        });
        if (lo != 0 || hi != 0) {
            // Separable dilation by [lo, hi] along z, y and x, one pass per axis.
            buffer<std::uint64_t> dilated(words); // every word written by dilate
            for (const std::size_t stride : { std::size_t { 1 }, size_[2], size_[1] * size_[2] }) {
                dilate(dilated, bits, lo, hi, static_cast<long>(stride));
                bits.swap(dilated);
            }
        }
        // Keep what lies inside the box in every axis: clear the margins row by row.
        std::size_t inner[3];
        for (int a = 0; a < 3; ++a)
            inner[a] = static_cast<std::size_t>(to_[a] - from_[a]);
        parallel_for(
            0, size_[0],
            [&](unsigned, std::size_t px) {
                for (std::size_t py = 0; py < size_[1]; ++py) {
                    const std::size_t row = (px * size_[1] + py) * size_[2];
                    const bool in_plane
                        = px >= pad && py >= pad && px < pad + inner[0] && py < pad + inner[1];
                    if (!in_plane) {
                        clear_bits(bits, row, row + size_[2]);
                        continue;
                    }
                    clear_bits(bits, row, row + pad);
                    clear_bits(bits, row + pad + inner[2], row + size_[2]);
                }
            },
            1);
        clear_bits(bits, total, words * 64);
        // Prefix counts: absolute per block of 1024 words, relative (16 bits) per word.
        const std::size_t blocks = (words + block_words - 1) / block_words;
        block_rank_.assign(blocks + 1, 0);
        word_rank_.clear();
        word_rank_.resize(words);
        parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::uint32_t sum = 0;
                const std::size_t last = std::min(words, (b + 1) * block_words);
                for (std::size_t w = b * block_words; w < last; ++w) {
                    word_rank_[w] = static_cast<std::uint16_t>(sum);
                    sum += bit_count(bits[w]);
                }
                block_rank_[b + 1] = sum;
            },
            1);
        for (std::size_t b = 0; b < blocks; ++b)
            block_rank_[b + 1] += block_rank_[b];
        keys.clear();
        count_ = block_rank_[blocks];
        if (!with_keys) {
            bits_ = std::move(bits);
            return;
        }
        keys.resize(count_); // every entry written below
        parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::size_t next = block_rank_[b];
                const std::size_t last = std::min(words, (b + 1) * block_words);
                for (std::size_t w = b * block_words; w < last; ++w)
                    for (std::uint64_t rest = bits[w]; rest != 0; rest &= rest - 1) {
                        int x, y, z;
                        coordinates(w * 64 + static_cast<std::size_t>(std::countr_zero(rest)), x, y, z);
                        keys[next++] = pack_key(depth, x, y, z);
                    }
            },
            1);
        bits_ = std::move(bits);
    }

    // Calls body(rank, x, y, z) for every entry, in parallel. The sparse form reads the keys: call it
    // before freeing them.
    template<class Body> void for_each(const Body& body) const
    {
        if (!dense_) {
            parallel_for(0, keys.size(), [&](unsigned, std::size_t r) {
                int d, x, y, z;
                unpack_key(keys[r], d, x, y, z);
                body(static_cast<std::uint32_t>(r), x, y, z);
            });
            return;
        }
        const std::size_t words = bits_.size(), blocks = block_rank_.size() - 1;
        parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::uint32_t rank = block_rank_[b];
                const std::size_t last = std::min(words, (b + 1) * block_words);
                for (std::size_t w = b * block_words; w < last; ++w)
                    for (std::uint64_t rest = bits_[w]; rest != 0; rest &= rest - 1) {
                        int x, y, z;
                        coordinates(w * 64 + static_cast<std::size_t>(std::countr_zero(rest)), x, y, z);
                        body(rank++, x, y, z);
                    }
            },
            1);
    }

    // Entries of the set; kept when the caller frees keys.
    std::size_t size() const { return count_; }
    // Rank of the key in increasing key order, or npos.
    std::uint32_t find(std::uint64_t key) const
    {
        if (!dense_)
            return sparse_.find(key);
        int d, x, y, z;
        unpack_key(key, d, x, y, z);
        if (d != depth_)
            return npos;
        return find(x, y, z);
    }
    std::uint32_t find(int x, int y, int z) const
    {
        if (!dense_)
            return sparse_.find(pack_key(depth_, x, y, z));
        if (x < from_[0] || y < from_[1] || z < from_[2] || x >= to_[0] || y >= to_[1] || z >= to_[2])
            return npos;
        const std::size_t c = cell(x, y, z);
        const std::size_t w = c >> 6;
        const std::uint64_t word = bits_[w], bit = std::uint64_t { 1 } << (c & 63);
        if ((word & bit) == 0)
            return npos;
        return block_rank_[w / block_words] + word_rank_[w]
            + bit_count(word & (bit - 1));
    }
    bool contains(int x, int y, int z) const { return find(x, y, z) != npos; }
    // Ranks of the n consecutive indices (x, y, z0) ... (x, y, z0 + n - 1), npos where absent: one
    // prefix count for the row instead of one per index.
    void find_row(int x, int y, int z0, int n, std::uint32_t* out) const
    {
        if (!dense_ || x < from_[0] || y < from_[1] || x >= to_[0] || y >= to_[1]) {
            for (int k = 0; k < n; ++k)
                out[k] = dense_ ? npos : sparse_.find(pack_key(depth_, x, y, z0 + k));
            return;
        }
        int k = 0;
        for (; k < n && z0 + k < from_[2]; ++k)
            out[k] = npos;
        if (k == n || z0 + k >= to_[2]) {
            for (; k < n; ++k)
                out[k] = npos;
            return;
        }
        std::size_t c = cell(x, y, z0 + k);
        std::size_t w = c >> 6;
        std::uint64_t bit = std::uint64_t { 1 } << (c & 63);
        std::uint32_t rank = block_rank_[w / block_words] + word_rank_[w] + bit_count(bits_[w] & (bit - 1));
        for (; k < n && z0 + k < to_[2]; ++k) {
            if (bits_[w] & bit)
                out[k] = rank++;
            else
                out[k] = npos;
            bit <<= 1;
            if (bit == 0) {
                bit = 1;
                ++w;
            }
        }
        for (; k < n; ++k)
            out[k] = npos;
    }

    // Ranks of the W^3 indices (x0 + a, y0 + b, z0 + c), 0 <= a, b, c < W <= 8, at
    // out[a + W b + W W c], npos where absent: inside the box the rows' places come from one cell and
    // each row's bits are read at once, instead of a look-up per row.
    template<int W> void find_block(int x0, int y0, int z0, std::uint32_t* out) const
    {
        static_assert(W >= 1 && W <= 8);
        if (!dense_ || x0 < from_[0] || y0 < from_[1] || z0 < from_[2] || x0 + W > to_[0] || y0 + W > to_[1]
            || z0 + W > to_[2]) {
            for (int a = 0; a < W; ++a)
                for (int b = 0; b < W; ++b) {
                    std::uint32_t row[W];
                    find_row(x0 + a, y0 + b, z0, W, row);
                    for (int c = 0; c < W; ++c)
                        out[a + W * b + W * W * c] = row[c];
                }
            return;
        }
        const std::size_t plane = size_[1] * size_[2], first = cell(x0, y0, z0);
        for (int a = 0; a < W; ++a)
            for (int b = 0; b < W; ++b) {
                const std::size_t c
                    = first + static_cast<std::size_t>(a) * plane + static_cast<std::size_t>(b) * size_[2];
                const std::size_t w = c >> 6;
                const unsigned shift = static_cast<unsigned>(c & 63);
                std::uint64_t row = bits_[w] >> shift;
                if (shift > 64 - W) // the row runs into the next word, which the grid always has
                    row |= bits_[w + 1] << (64 - shift);
                std::uint32_t rank = block_rank_[w / block_words] + word_rank_[w]
                    + bit_count(bits_[w] & ((std::uint64_t { 1 } << shift) - 1));
                for (int k = 0; k < W; ++k)
                    out[a + W * b + W * W * k] = (row >> k) & 1 ? rank++ : npos;
            }
    }

    buffer<std::uint64_t> keys; // increasing key order

private:
    static constexpr int pad = 4;
    static constexpr std::size_t block_words = 1024; // 65 536 bits: relative counts fit 16 bits

    std::size_t cell(int x, int y, int z) const
    {
        return (static_cast<std::size_t>(x - from_[0] + pad) * size_[1] + static_cast<std::size_t>(y - from_[1] + pad))
            * size_[2]
            + static_cast<std::size_t>(z - from_[2] + pad);
    }
    void coordinates(std::size_t c, int& x, int& y, int& z) const
    {
        z = static_cast<int>(c % size_[2]) + from_[2] - pad;
        y = static_cast<int>((c / size_[2]) % size_[1]) + from_[1] - pad;
        x = static_cast<int>(c / (size_[1] * size_[2])) + from_[0] - pad;
    }

    template<class CellOf> void build_sparse(std::size_t count, const CellOf& cell_of, int lo, int hi)
    {
        for (std::size_t i = 0; i < count; ++i) {
            int c[3];
            cell_of(i, c);
            for (int x = std::max(begin_, c[0] + lo); x <= std::min(end_ - 1, c[0] + hi); ++x)
                for (int y = std::max(begin_, c[1] + lo); y <= std::min(end_ - 1, c[1] + hi); ++y)
                    for (int z = std::max(begin_, c[2] + lo); z <= std::min(end_ - 1, c[2] + hi); ++z)
                        keys.push_back(pack_key(depth_, x, y, z));
        }
        parallel_sort(keys.begin(), keys.end(), std::less<> {});
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        sparse_.clear();
        sparse_.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            sparse_.insert(keys[i], static_cast<std::uint32_t>(i));
        count_ = keys.size();
    }

    // dst = OR over k in [lo, hi] of src shifted towards higher bit positions by k * stride.
    static void dilate(buffer<std::uint64_t>& dst, const buffer<std::uint64_t>& src, int lo, int hi,
        long stride)
    {
        const long n = static_cast<long>(src.size());
        parallel_for(
            0, src.size(),
            [&](unsigned, std::size_t wi) {
                const long i = static_cast<long>(wi);
                auto at = [&](long j) { return j >= 0 && j < n ? src[static_cast<std::size_t>(j)] : 0; };
                std::uint64_t v = 0;
                for (int step = lo; step <= hi; ++step) {
                    const long k = step * stride;
                    const long q = (k >= 0 ? k : -k) / 64;
                    const int r = static_cast<int>((k >= 0 ? k : -k) % 64);
                    if (k >= 0)
                        v |= r == 0 ? at(i - q) : (at(i - q) << r) | (at(i - q - 1) >> (64 - r));
                    else
                        v |= r == 0 ? at(i + q) : (at(i + q) >> r) | (at(i + q + 1) << (64 - r));
                }
                dst[wi] = v;
            },
            4096);
    }
    // Clears bits [from, to); words at the ends may be shared with another worker's range.
    static void clear_bits(buffer<std::uint64_t>& bits, std::size_t from, std::size_t to)
    {
        to = std::min(to, bits.size() * 64);
        while (from < to) {
            const std::size_t w = from >> 6, first = from & 63;
            const std::size_t last = std::min<std::size_t>(64, first + (to - from));
            const std::uint64_t mask = (last - first == 64 ? ~std::uint64_t { 0 }
                                                           : ((std::uint64_t { 1 } << (last - first)) - 1))
                << first;
            if (mask == ~std::uint64_t { 0 })
                bits[w] = 0;
            else
                std::atomic_ref<std::uint64_t>(bits[w]).fetch_and(~mask, std::memory_order_relaxed);
            from += last - first;
        }
    }

    int depth_ = 0, begin_ = 0, end_ = 0;
    int from_[3] {}, to_[3] {}; // the grid's box
    std::size_t size_[3] {};
    bool dense_ = true;
    std::size_t count_ = 0;
    buffer<std::uint64_t> bits_;
    std::vector<std::uint32_t> block_rank_;
    buffer<std::uint16_t> word_rank_;
    KeyMap sparse_;
};

// A grid index whose entries are numbered in an order of the caller's choosing.
struct OrderedGridIndex
{
    GridIndex grid;
    buffer<std::uint32_t> order; // rank -> caller's number
    std::uint32_t find(std::uint64_t key) const
    {
        const auto r = grid.find(key);
        return r == GridIndex::npos ? r : order[r];
    }
    std::uint32_t find(int x, int y, int z) const
    {
        const auto r = grid.find(x, y, z);
        return r == GridIndex::npos ? r : order[r];
    }
    template<int W> void find_block(int x0, int y0, int z0, std::uint32_t* out) const
    {
        grid.find_block<W>(x0, y0, z0, out);
        for (int q = 0; q < W * W * W; ++q)
            if (out[q] != GridIndex::npos)
                out[q] = order[out[q]];
    }
    void find_row(int x, int y, int z0, int n, std::uint32_t* out) const
    {
        grid.find_row(x, y, z0, n, out);
        for (int k = 0; k < n; ++k)
            if (out[k] != GridIndex::npos)
                out[k] = order[out[k]];
    }
};

} // namespace poisson::detail
