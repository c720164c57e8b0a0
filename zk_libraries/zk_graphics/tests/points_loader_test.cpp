/*
 * Exercises the loader's bookkeeping without any OpenGL: which chunk comes next, how the point
 * budget is divided and which buffers are to be unloaded. Tests register clouds with
 * cloud_is_dirty, mostly bare QObjects with a point count, and load_all then plays the part of the
 * upload. The budget is also kept in QSettings, which outlives a loader, so PointsLoader removes
 * the stored value before each test and the default of 50 million applies.
 */
#include <zk_graphics/deferred_points_loader.hpp>

#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>

#include <zk_test_support/log_capture.hpp>

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>

using zk::graphics::deferred_points_loader;

namespace {

std::vector<std::uint64_t> sizes_of(const std::vector<deferred_points_loader::buffer_info>& chunks)
{
    std::vector<std::uint64_t> sizes;
    for (const auto& c : chunks)
        sizes.push_back(c.num_points);
    return sizes;
}

// Gives the chunk indexes in the order they are to be loaded, which is the order of the returned
// list.
std::vector<std::uint64_t> order_of(std::uint64_t points)
{
    std::vector<std::uint64_t> order;
    for (const auto& c : deferred_points_loader::make_chunks(points))
        order.push_back(c.index);
    return order;
}

// What the scene upload does: upload the next chunk until nothing is waiting; the clouds served, in order.
std::vector<const QObject*> load_all(deferred_points_loader& loader)
{
    std::vector<const QObject*> served;
    // next_chunk_to_load does not advance the loader; chunk_has_been_loaded does, and the loop
    // relies on it to end. everything_loaded also turns true when the budget is spent, so clouds
    // may be left partly loaded.
    while (!loader.everything_loaded()) {
        served.push_back(loader.next_chunk_to_load().cloud);
        loader.chunk_has_been_loaded();
    }
    return served;
}

void set_budget_setting(const QVariant& value)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("GraphicsSettings"));
    // An invalid QVariant, as SetUp passes with {}, removes the key, so a new loader finds no
    // stored budget.
    if (value.isValid())
        settings.setValue(QStringLiteral("MaxPointsToLoadInGPU"), value);
    else
        settings.remove(QStringLiteral("MaxPointsToLoadInGPU"));
    settings.sync();
}

QVariant budget_setting()
{
    QSettings settings;
    return settings.value(QStringLiteral("GraphicsSettings/MaxPointsToLoadInGPU"));
}

class PointsLoader : public ::testing::Test
{
protected:
    void SetUp() override { set_budget_setting({}); }
};

} // namespace

TEST(PointChunks, SizesAndBreadthFirstMidpointOrder)
{
    // The chunk count is points / 200000 rounded down, plus one, and the points are spread evenly:
    // 199999 gives one chunk, 200000 already gives two of 100000.
    EXPECT_EQ(sizes_of(deferred_points_loader::make_chunks(199999)), (std::vector<std::uint64_t> { 199999 }));
    EXPECT_EQ(sizes_of(deferred_points_loader::make_chunks(200000)), (std::vector<std::uint64_t> { 100000, 100000 }));
    // Two chunks: load order 0, 1.
    EXPECT_EQ(sizes_of(deferred_points_loader::make_chunks(399999)), (std::vector<std::uint64_t> { 200000, 199999 }));
    // Five chunks (800000 to 999999 points) and seven.
    EXPECT_EQ(order_of(900000), (std::vector<std::uint64_t> { 2, 0, 3, 1, 4 }));
    // The middle of 0 to 6 is 3, the middles of the halves are 1 and 5, and 0, 2, 4 and 6 remain.
    // A cloud whose loading stops early thus has chunks from across its whole range.
    EXPECT_EQ(order_of(1300000), (std::vector<std::uint64_t> { 3, 1, 5, 0, 2, 4, 6 }));
    for (std::uint64_t n : { 1ull, 7ull, 200001ull, 12345678ull }) {
        std::uint64_t total = 0;
        for (const auto& c : deferred_points_loader::make_chunks(n)) {
            EXPECT_LE(c.num_points, 200000u);
            total += c.num_points;
        }
        EXPECT_EQ(total, n);
    }
    EXPECT_TRUE(deferred_points_loader::make_chunks(0).empty());
}

TEST_F(PointsLoader, SubsamplingCountsTheDrawablePointsItLeaves)
{
    deferred_points_loader loader;
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(1000000);
    cloud->computeDrawablePointIndexes();
    UnstructuredPointCloudItem item(cloud);
    item.setSubsampling(4);
    loader.cloud_is_dirty(&item);
    const auto next = loader.next_chunk_to_load();
    EXPECT_EQ(next.cloud, &item);
    EXPECT_EQ(next.num_buffers, 2u);
    // 1000000 points at a subsampling of 4 leave 250000, which is two chunks of 125000.
    EXPECT_EQ(next.buffer.num_points, 125000u);
}

TEST_F(PointsLoader, CloudsShareTheBudgetInRegistrationOrder)
{
    deferred_points_loader loader;
    // Depends on SetUp having removed the setting; the shares below are worked out from this
    // default.
    ASSERT_EQ(loader.max_points_to_load_in_gpu(), 50000000u);
    QObject small, large;
    // 40 M points in all: everything fits.
    loader.cloud_is_dirty(&small, 15000000);
    loader.cloud_is_dirty(&large, 25000000);
    load_all(loader);
    EXPECT_FLOAT_EQ(loader.cloud_loaded_fraction(&small), 1.0f);
    EXPECT_FLOAT_EQ(loader.cloud_loaded_fraction(&large), 1.0f);
    EXPECT_FALSE(loader.max_points_in_gpu_reached());
    EXPECT_FLOAT_EQ(loader.loaded_fraction(), 1.0f);

    // 40 M and 100 M points: each to the common share, the first before the second starts.
    deferred_points_loader shared;
    QObject a, b;
    shared.cloud_is_dirty(&a, 40000000);
    shared.cloud_is_dirty(&b, 100000000);
    const auto served = load_all(shared);
    ASSERT_FALSE(served.empty());
    // a is filled to the share before b gets anything beyond its first chunk.
    EXPECT_EQ(served[0], &a);
    // b may be served one early chunk, so its first position is found here and the search for its
    // second starts after it.
    const auto firstB = std::find(served.begin(), served.end(), &b) - served.begin();
    // Turns a reverse iterator into a forward index: in a, b, a, a, b the last a is 4 steps from
    // rend, and 4 - 1 = 3.
    const auto lastA = served.rend() - std::find(served.rbegin(), served.rend(), &a) - 1;
    EXPECT_LT(lastA, std::find(served.begin() + firstB + 1, served.end(), &b) - served.begin());
    // Both clouds get the same fraction and not the same number of points: 50 / 140 is about
    // 0.357, so some 14.3 million of a and 35.7 million of b.
    const double share = 50000000.0 / 140000000.0;
    EXPECT_GE(shared.cloud_loaded_fraction(&a), share);
    // The budget ends within one chunk of b's share.
    EXPECT_GE(shared.cloud_loaded_fraction(&b), share - 2.0 / 501);
    EXPECT_LT(shared.cloud_loaded_fraction(&a), share + 0.01);
    EXPECT_TRUE(shared.max_points_in_gpu_reached());
    // Chunks are loaded whole, so the total may miss the budget by up to one chunk on either side.
    EXPECT_LE(shared.tot_points_loaded_in_gpu(), 50000000u + 200000u);
    EXPECT_GT(shared.tot_points_loaded_in_gpu(), 50000000u - 200000u);

    // Registering a third cloud trims the others to the new common share.
    QObject c;
    shared.cloud_is_dirty(&c, 60000000);
    // With 200 million points registered the share falls to 0.25, so a and b, both near 0.357,
    // have to give chunks back. c has nothing loaded yet and gets no unload entry.
    const double trimmed = 50000000.0 / 200000000.0;
    EXPECT_LE(shared.cloud_loaded_fraction(&a), trimmed + 1e-6);
    EXPECT_LE(shared.cloud_loaded_fraction(&b), trimmed + 1e-6);
    EXPECT_EQ(shared.buffers_to_unload_list().size(), 2u);
}

TEST_F(PointsLoader, LoweringTheBudgetQueuesUnloadsAndRaisingItResumes)
{
    deferred_points_loader loader;
    QObject a, b;
    loader.cloud_is_dirty(&a, 30000000);
    loader.cloud_is_dirty(&b, 30000000);
    load_all(loader);
    EXPECT_TRUE(loader.buffers_to_unload_list().empty());
    loader.set_max_points_to_load_in_gpu(10000000);
    // The share drops from 50 / 60 to 10 / 60, so both clouds are above it and each gets an unload
    // entry.
    const double share = 10000000.0 / 60000000.0;
    EXPECT_LE(loader.cloud_loaded_fraction(&a), share + 1e-6);
    EXPECT_LE(loader.cloud_loaded_fraction(&b), share + 1e-6);
    ASSERT_EQ(loader.buffers_to_unload_list().size(), 2u);
    const std::uint64_t unloadA = loader.buffers_to_unload_list()[0].num_buffers_to_unload;
    EXPECT_GT(unloadA, 0u);
    // Requests survive recounts until the scene upload has collected them.
    QObject other;
    loader.cloud_is_dirty(&other, 1000);
    loader.chunk_has_been_loaded();
    loader.remove_cloud(&other);
    ASSERT_EQ(loader.buffers_to_unload_list().size(), 2u);
    EXPECT_EQ(loader.buffers_to_unload_list()[0].num_buffers_to_unload, unloadA);
    // Stands for the scene upload collecting the requests; after it, raising the budget has to
    // queue loads and no unloads.
    loader.clear_buffers_to_unload();

    loader.set_max_points_to_load_in_gpu(50000000);
    EXPECT_TRUE(loader.buffers_to_unload_list().empty());
    EXPECT_FALSE(loader.everything_loaded());
    load_all(loader);
    EXPECT_GE(loader.cloud_loaded_fraction(&a), 50.0 / 60.0);
    // 30 million points make 151 chunks, so b may end up to two chunks short of its share.
    EXPECT_GT(loader.cloud_loaded_fraction(&b), 50.0 / 60.0 - 2.0 / 151);
}

TEST_F(PointsLoader, ABudgetOfZeroStillShowsEveryCloudsFirstChunk)
{
    deferred_points_loader loader;
    loader.set_max_points_to_load_in_gpu(0);
    QObject a, b;
    loader.cloud_is_dirty(&a, 1000000);
    loader.cloud_is_dirty(&b, 1000000);
    EXPECT_TRUE(loader.max_points_in_gpu_reached());
    // One chunk for each of the two clouds, although the budget counts as reached from the start.
    EXPECT_EQ(load_all(loader).size(), 2u);
    // 1000000 points make 6 chunks, and the fraction counts chunks: 1 of 6.
    EXPECT_FLOAT_EQ(loader.cloud_loaded_fraction(&a), 1.0f / 6.0f);
    EXPECT_TRUE(std::isfinite(loader.loaded_fraction()));
}

TEST_F(PointsLoader, DeletedAndReRegisteredClouds)
{
    deferred_points_loader loader;
    auto a = std::make_unique<QObject>();
    QObject b;
    loader.cloud_is_dirty(a.get(), 30000000);
    loader.cloud_is_dirty(&b, 30000000);
    load_all(loader);
    loader.set_max_points_to_load_in_gpu(10000000);
    ASSERT_EQ(loader.buffers_to_unload_list().size(), 2u);
    // Kept as a bare address to look the cloud up by; it is not dereferenced after the reset.
    const QObject* gone = a.get();
    a.reset();
    // Destroying the QObject is enough for the loader to forget it, without a call to
    // remove_cloud. Its unload request goes with it, so just b's is left.
    EXPECT_THROW(loader.cloud_loaded_fraction(gone), std::out_of_range);
    ASSERT_EQ(loader.buffers_to_unload_list().size(), 1u);
    EXPECT_EQ(loader.buffers_to_unload_list()[0].cloud, &b);
    // Registered again: one entry, its stale requests struck out.
    loader.cloud_is_dirty(&b, 5000000);
    loader.cloud_is_dirty(&b, 5000000);
    EXPECT_TRUE(loader.buffers_to_unload_list().empty());
    // 5 million points make 26 chunks; a second entry for b would have doubled that.
    EXPECT_EQ(load_all(loader).size(), 26u);
    loader.clear();
    EXPECT_TRUE(loader.everything_loaded());
    EXPECT_THROW(loader.cloud_loaded_fraction(&b), std::out_of_range);
}

TEST_F(PointsLoader, TheBudgetSettingIsFoundAgainAndNeverReadAsZero)
{
    {
        deferred_points_loader loader;
        // Setting the budget also stores it, and the checks below run after this loader is gone.
        loader.set_max_points_to_load_in_gpu(12345678);
    }
    EXPECT_EQ(budget_setting().toULongLong(), 12345678u);
    // On disk, where the next run of the program reads it.
    {
        QFile file(QSettings().fileName());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << QSettings().fileName().toStdString();
        const QByteArray text = file.readAll();
        EXPECT_TRUE(text.contains("[GraphicsSettings]")) << text.toStdString();
        EXPECT_TRUE(text.contains("MaxPointsToLoadInGPU=12345678")) << text.toStdString();
    }
    {
        deferred_points_loader next;
        EXPECT_EQ(next.max_points_to_load_in_gpu(), 12345678u);
    }
    // Has to exist before the loader is built, since reading the setting in the constructor is
    // what logs the message.
    zk::test_support::log_capture log;
    set_budget_setting(QStringLiteral("lots"));
    {
        deferred_points_loader loader;
        EXPECT_EQ(loader.max_points_to_load_in_gpu(), 50000000u);
    }
    EXPECT_EQ(log.containing("is not a number").size(), 1u);
    // Converting "lots" to a number gives 0, which would pass for a budget of nothing. The loader
    // takes the default instead and writes it back over the bad value.
    EXPECT_EQ(budget_setting().toULongLong(), 50000000u);
}
