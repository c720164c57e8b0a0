/*
 * Runs point_clusterer on small random clouds saved in a temporary folder and judges it by the
 * file it writes, its error code, its log and its progress. The fixture's save prepares inputs
 * with a Tag and a Confidence layer, level_3d_density turns them into one output file, and
 * levelled reads that file back. The expected cells are worked out here from the input points, so
 * a change to the grid's anchor or rounding shows up as a mismatch. Tests that expect no output
 * depend on nothing having been written to the shared output path before.
 */
#include <zk_algorithms/filtering/point_clusterer.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/LayerNames.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace {

using namespace zk::algorithms::testing;
using zk::filters::point_clusterer;
using strategy = point_clusterer::sampling_strategy;
using cell = std::tuple<int, int, int>;

// GoogleTest builds a new fixture for each test, so every test has its own folder, and names such
// as "a" and "b" can be used again without one test reading another's files.
class point_clusterer_test : public ::testing::Test
{
protected:
    // Saves a cloud with a "Tag" layer holding `tag` and a "Confidence" layer from the function.
    template<class F>
    QString save(const points3& pts, const QString& name, float tag, F confidence_of,
        const Eigen::Vector3d& origin = Eigen::Vector3d::Zero())
    {
        auto cloud = make_cloud(pts, name);
        Eigen::Affine3d pose = Eigen::Affine3d::Identity();
        pose.translation() = origin;
        // The pose moves the cloud in the world while its stored points stay local. This is what
        // lets a test lay two files with different origins over the same grid.
        cloud->safeSetGlobalModelViewMatrix(pose);
        // The number beside each name picks the values: 0 fills the layer with the constant tag, 1
        // asks confidence_of for each point index.
        for (const auto& [layer_name, value] :
            { std::pair { QString("Tag"), 0 }, std::pair { layername::CONFIDENCE, 1 } }) {
            auto layer = std::make_unique<ColorType>(layer_name, "1f");
            layer->allocateData(cloud->getNumPoints());
            auto* v = static_cast<float*>(layer->readData());
            for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
                v[i] = value == 0 ? tag : confidence_of(i);
            // The raw pointer goes to the cloud, so the unique_ptr has to let go of it here; with
            // get() the layer would be freed at the end of this pass while the cloud still lists
            // it.
            cloud->addColor(layer.release());
        }
        const QString path = m_dir.filePath(name + ".rup");
        cloud->setFilePath(path);
        // ASSERT_TRUE needs a function returning void, so a failed save is recorded here and the
        // path is still returned.
        EXPECT_TRUE(cloud->save(true));
        return path;
    }
    QString save(const points3& pts, const QString& name, float tag = 0.0f)
    {
        return save(pts, name, tag, [](std::uint32_t i) { return float(i % 17); });
    }

    // One path serves every run of a test. A test that runs twice overwrites the result unless it
    // removes the file in between, and a test for "nothing written" must not follow a successful
    // run.
    QString output() const { return m_dir.filePath("levelled.rup"); }

    // Hands the caller ownership of a cloud read back from disk, so the checks apply to what was
    // saved and not to anything the clusterer still holds in memory.
    std::unique_ptr<UnstructuredPointCloud> levelled() const
    {
        return std::unique_ptr<UnstructuredPointCloud>(UnstructuredPointCloud::load_from_xml_file(output()));
    }

    QTemporaryDir m_dir;
};

// A jittered cube of points with several points in most cells of edge 0.1.
points3 block(int side, float spacing, const Eigen::Vector3f& corner, unsigned seed)
{
    // The fixed seed repeats the same draw on each run. With side 12 and spacing 0.03 this
    // scatters 1728 points in a cube of edge 0.36, roughly 37 for each full cell of edge 0.1.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    points3 pts;
    for (int i = 0; i < side * side * side; ++i)
        pts.push_back(corner + Eigen::Vector3f(u(rng), u(rng), u(rng)) * (spacing * float(side)));
    return pts;
}

cell cell_of_local(const Eigen::Vector3f& p, double size)
{
    // The reciprocal is taken in single precision, and floor keeps negative coordinates apart: x =
    // -0.05 gives -0.5 and cell -1, where a plain cast to int would put it in cell 0 together with
    // x = 0.05.
    const auto r = float(1.0 / size);
    return { int(std::floor(p.x() * r)), int(std::floor(p.y() * r)), int(std::floor(p.z() * r)) };
}

TEST_F(point_clusterer_test, one_file_keeps_one_point_per_cell_by_each_strategy)
{
    const points3 pts = block(12, 0.03f, { -0.2f, 0.1f, 0.3f }, 71);
    const double size = 0.1;
    // Scatters the values so that the highest confidence in a cell is not tied to index order:
    // points 0, 1 and 2 get 0, 919 and 838. Values repeat after 1000 points, so ties are possible
    // and the check below accepts equal confidence.
    const auto confidence = [](std::uint32_t i) { return float((i * 7919u) % 1000u); };
    const QString input = save(pts, "single", 0.0f, confidence);
    // Indices are added in rising order, so the front of each list is the first point of that cell
    // in the file.
    std::map<cell, std::vector<std::uint32_t>> cells;
    for (std::uint32_t i = 0; i < pts.size(); ++i)
        cells[cell_of_local(pts[i], size)].push_back(i);

    for (const strategy s : { point_clusterer::level_3d_parameters::first_point,
             point_clusterer::level_3d_parameters::closest_to_center,
             point_clusterer::level_3d_parameters::max_confidence }) {
        point_clusterer leveller;
        ASSERT_TRUE(leveller.level_3d_density({ input }, output(), size, { "Confidence" }, s).has_value());
        EXPECT_FALSE(leveller.was_canceled());
        auto out = levelled();
        ASSERT_NE(out, nullptr);
        // The count, the uniqueness check on seen and the lookup in cells together prove that each
        // occupied cell keeps exactly one point; none of the three would do so alone.
        ASSERT_EQ(out->getNumPoints(), cells.size()) << s;
        // The input also has a Tag layer. Only the layer that was asked for may reach the output.
        EXPECT_EQ(out->getColorNames(), QStringList { "Confidence" });
        const auto* kept_confidence
            = static_cast<const float*>(out->findColor(layername::CONFIDENCE)->readData());
        std::set<cell> seen;
        for (std::uint32_t j = 0; j < out->getNumPoints(); ++j) {
            const Eigen::Vector3f p = point_of(*out, j);
            const cell c = cell_of_local(p, size);
            EXPECT_TRUE(seen.insert(c).second);
            // at throws if a kept point lies in a cell that no input point occupies, so a point
            // moved out of its cell fails the test here.
            const auto& members = cells.at(c);
            if (s == point_clusterer::level_3d_parameters::first_point) {
                EXPECT_EQ(p, pts[members.front()]);
            } else if (s == point_clusterer::level_3d_parameters::closest_to_center) {
                // Measures in cell units from the middle of the cell. For q = (0.12, 0.15, 0.15)
                // the scaled point is (1.2, 1.5, 1.5), its fraction (0.2, 0.5, 0.5), and the
                // distance 0.3.
                const auto centre_distance = [&](const Eigen::Vector3f& q) {
                    const Eigen::Vector3f u = q * float(1.0 / size);
                    return (u - u.array().floor().matrix() - Eigen::Vector3f::Constant(0.5f)).norm();
                };
                for (const std::uint32_t m : members)
                    EXPECT_LE(centre_distance(p), centre_distance(pts[m]) + 1e-6f);
            } else {
                for (const std::uint32_t m : members)
                    EXPECT_GE(kept_confidence[j], confidence(m));
            }
        }
    }
}

TEST_F(point_clusterer_test, between_files_a_cell_keeps_the_point_of_the_first_one)
{
    const points3 first = block(10, 0.04f, { 0.0f, 0.0f, 0.0f }, 72);
    // In the world the two cubes span x from 0 to 0.4 and from 0.2 to 0.6, so they share some
    // cells and the second file also has cells of its own.
    const points3 second = block(10, 0.04f, { 0.2f, 0.0f, 0.0f }, 73);
    // The second file lies elsewhere in the world: its local points are shifted back by its pose.
    points3 second_local;
    for (const auto& p : second)
        second_local.push_back(p - Eigen::Vector3f(5, 0, 0));
    const QString a = save(first, "a", 1.0f);
    const QString b = save(second_local, "b", 2.0f, [](std::uint32_t) { return 0.0f; }, { 5, 0, 0 });

    point_clusterer leveller;
    ASSERT_TRUE(leveller.level_3d_density(
        { a, b }, output(), 0.1, { "Tag" }, point_clusterer::level_3d_parameters::first_point));
    auto out = levelled();
    ASSERT_NE(out, nullptr);
    const Eigen::Affine3d to_world = out->safeGetGlobalModelViewMatrix();
    // The grid is anchored at the mean of the origins, (2.5, 0, 0): cells of 0.1 from there.
    const auto cell_of_world = [](const Eigen::Vector3d& w) {
        // For w.x = 0.23 this gives (0.23 - 2.5) * 10 = -22.7, so cell -23. The output's own pose
        // is applied before this call, because the stored points are local to it.
        const Eigen::Vector3d g = (w - Eigen::Vector3d(2.5, 0, 0)) * 10.0;
        return cell { int(std::floor(g.x())), int(std::floor(g.y())), int(std::floor(g.z())) };
    };
    std::set<cell> first_cells;
    for (const auto& p : first)
        first_cells.insert(cell_of_world(p.cast<double>()));
    const auto* tag = static_cast<const float*>(out->findColor("Tag")->readData());
    int from_first = 0, from_second = 0;
    std::set<cell> seen;
    for (std::uint32_t j = 0; j < out->getNumPoints(); ++j) {
        const cell c = cell_of_world(to_world * point_of(*out, j).cast<double>());
        EXPECT_TRUE(seen.insert(c).second);
        // Cells reached by both files must hold the tag of the first. Cells outside this set can
        // only come from the second file.
        if (first_cells.count(c)) {
            EXPECT_EQ(tag[j], 1.0f);
        }
        (tag[j] == 1.0f ? from_first : from_second)++;
    }
    // With one point per cell and the tag check above, equality means that no cell of the first
    // file was lost.
    EXPECT_EQ(from_first, int(first_cells.size()));
    EXPECT_GT(from_second, 0);
}

// A file whose points all fall in the cells of the first one adds nothing, and the first one is
// still written.
TEST_F(point_clusterer_test, a_file_that_keeps_no_point_does_not_stop_the_run)
{
    const points3 first = block(10, 0.04f, { 0.0f, 0.0f, 0.0f }, 74);
    points3 inside;
    // Takes every fifth of the 1000 points, 200 in all. They are exact copies with the same pose,
    // so each falls in a cell the first file already fills.
    for (std::size_t i = 0; i < first.size(); i += 5)
        inside.push_back(first[i]);
    const QString a = save(first, "a", 1.0f);
    const QString b = save(inside, "b", 2.0f);
    point_clusterer leveller;
    ASSERT_TRUE(leveller.level_3d_density(
        { a, b }, output(), 0.1, { "Tag" }, point_clusterer::level_3d_parameters::first_point));
    auto out = levelled();
    ASSERT_NE(out, nullptr);
    const auto* tag = static_cast<const float*>(out->findColor("Tag")->readData());
    for (std::uint32_t j = 0; j < out->getNumPoints(); ++j)
        EXPECT_EQ(tag[j], 1.0f);
}

TEST_F(point_clusterer_test, runs_that_write_nothing_say_why)
{
    const QString a = save(block(8, 0.04f, { 0, 0, 0 }, 75), "a");
    const QString b = save(block(8, 0.04f, { 1, 0, 0 }, 76), "b");
    auto no_confidence = make_cloud(block(8, 0.04f, { 0, 0, 0 }, 77), "bare");
    const QString bare = m_dir.filePath("bare.rup");
    no_confidence->setFilePath(bare);
    ASSERT_TRUE(no_confidence->save(true));

    // A cloud whose data folder is gone: its description reads, its points do not.
    const QString lost = save(block(8, 0.04f, { 2, 0, 0 }, 79), "lost");
    ASSERT_TRUE(QDir(m_dir.filePath("lost_data")).removeRecursively());

    // The strategy is held as an int so that a case can carry 3, which must be refused, and the
    // error as std::error_code so that standard and library errors fit in one table.
    const struct
    {
        QStringList files;
        double cell_size;
        int strategy;
        std::error_code error;
    } cases[] = {
        { { a }, 0.1, 3, std::make_error_code(std::errc::invalid_argument) },
        { { a, b }, 0.1, 3, std::make_error_code(std::errc::invalid_argument) },
        { { a }, 0.0, 0, zk::algorithms_error::wrong_parameters },
        { { a }, -1.0, 0, zk::algorithms_error::wrong_parameters },
        { {}, 0.1, 0, zk::algorithms_error::wrong_parameters },
        { { a, m_dir.filePath("missing.rup") }, 0.1, 0, zk::algorithms_error::failed_to_load_scan },
        { { bare }, 0.1, 2, zk::algorithms_error::confidence_layer_missing },
        { { a, bare }, 0.1, 2, zk::algorithms_error::confidence_layer_missing },
        { { a, lost }, 0.1, 0, zk::algorithms_error::failed_to_load_scan },
        { { lost, a, b }, 0.1, 1, zk::algorithms_error::failed_to_load_scan },
    };
    for (const auto& c : cases) {
        // Created anew for each case, so the message counts below cover this run only.
        log_capture log;
        point_clusterer leveller;
        const auto result = leveller.level_3d_density(
            c.files, output(), c.cell_size, {}, static_cast<strategy>(c.strategy));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error) << c.files.size() << " " << c.strategy;
        EXPECT_FALSE(QFileInfo::exists(output()));
        if (c.error == zk::algorithms_error::confidence_layer_missing) {
            // The text is expected twice for the one bare file, whether it is given alone or after
            // a good one.
            EXPECT_EQ(log.containing("doesn't have a \"Confidence\" data channel").size(), 2u);
        }
        if (c.files.contains(lost))
            EXPECT_EQ(log.containing("because it cannot be loaded").size(), 2u);
    }
}

TEST_F(point_clusterer_test, a_cancel_during_the_indexing_writes_nothing)
{
    const QString a = save(block(10, 0.04f, { 0, 0, 0 }, 78), "a");
    const QString b = save(block(10, 0.04f, { 1, 0, 0 }, 79), "b");
    for (const QStringList& files : { QStringList { a }, QStringList { a, b } }) {
        // A new object starts each file list with its cancel state clear. The direct connection
        // below runs cancel inside the emitting call; a queued one would wait for an event loop
        // and come too late.
        point_clusterer leveller;
        EXPECT_FALSE(leveller.was_canceled());
        // The first progress value arrives after the first pass over the first cloud.
        QObject::connect(
            &leveller, &W5Thread::updateProgress, &leveller, [&](int) { leveller.cancel(); },
            Qt::DirectConnection);
        log_capture log;
        const auto result = leveller.level_3d_density(
            files, output(), 0.1, {}, point_clusterer::level_3d_parameters::first_point);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), zk::algorithms_error::user_canceled);
        EXPECT_TRUE(leveller.was_canceled());
        EXPECT_FALSE(QFileInfo::exists(output()));
        // A cancelled run has to end quietly, without also reporting that the output could not be
        // created.
        EXPECT_TRUE(log.containing("Failed to create").empty());
    }
}

TEST_F(point_clusterer_test, publishes_progress_up_to_seventy_and_the_parameter_record_runs_the_same)
{
    const QString a = save(block(10, 0.04f, { 0, 0, 0 }, 80), "a");
    const QString b = save(block(10, 0.04f, { 1, 0, 0 }, 81), "b");
    point_clusterer leveller;
    std::vector<int> published;
    QObject::connect(
        &leveller, &W5Thread::updateProgress, &leveller, [&](int p) { published.push_back(p); },
        Qt::DirectConnection);
    point_clusterer::level_3d_parameters p { { a, b }, output(), 0.1, { "Tag" },
        point_clusterer::level_3d_parameters::closest_to_center };
    ASSERT_TRUE(leveller.level_3d_density(p));
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), 70);
    EXPECT_TRUE(std::is_sorted(published.begin(), published.end()));
    const auto by_record = levelled();

    // Removing the first result makes sure that the second cloud can only come from the second
    // run.
    ASSERT_TRUE(QFile::remove(output()));
    ASSERT_TRUE(point_clusterer().level_3d_density(
        p.input_files, p.output_path, p.cell_size, p.layer_names, p.strategy));
    const auto by_values = levelled();
    ASSERT_EQ(by_record->getNumPoints(), by_values->getNumPoints());
    // Sets compare the kept positions without regard to the order in which the two runs wrote
    // them.
    std::set<std::tuple<float, float, float>> left, right;
    for (std::uint32_t i = 0; i < by_record->getNumPoints(); ++i) {
        const auto q = point_of(*by_record, i), r = point_of(*by_values, i);
        left.insert({ q.x(), q.y(), q.z() });
        right.insert({ r.x(), r.y(), r.z() });
    }
    EXPECT_EQ(left, right);
}

TEST_F(point_clusterer_test, aggregation_merges_the_drawable_points_of_the_readable_files)
{
    auto hidden = make_cloud(block(5, 0.04f, { 0, 0, 0 }, 82), "hidden");
    // The statuses are set before the save, so they have to survive in the file for the merge to
    // leave these two points out.
    hidden->getPointStatus()[0].status = 0x400;
    hidden->getPointStatus()[1].status = 0x200;
    const QString a = m_dir.filePath("hidden.rup");
    hidden->setFilePath(a);
    ASSERT_TRUE(hidden->save(true));
    const QString b = save(block(4, 0.04f, { 1, 0, 0 }, 83), "b");
    const QString missing = m_dir.filePath("nowhere.rup");
    log_capture log;
    auto merged = point_clusterer().aggregate_and_save({ a, missing, b }, output(), {}, 0);
    ASSERT_NE(merged, nullptr);
    ASSERT_TRUE(merged->load());
    // 5 cubed is 125, less the two marked points, plus 4 cubed from the second file: 187. The
    // missing file in the middle adds nothing and does not stop the merge.
    EXPECT_EQ(merged->getNumPoints(), 125u - 2u + 64u);
    EXPECT_TRUE(QFileInfo::exists(output()));
    const std::string warning = "Failed to load point cloud " + missing.toStdString();
    EXPECT_EQ(log.count(warning, 8), 1u);
    EXPECT_EQ(log.count(warning, 128), 1u);
}

TEST(point_clusterer_identity, is_a_w5thread_without_signals_of_its_own)
{
    const QMetaObject& meta = point_clusterer::staticMetaObject;
    EXPECT_STREQ(meta.className(), "zk::filters::point_clusterer");
    EXPECT_EQ(meta.superClass(), &W5Thread::staticMetaObject);
    // methodCount includes inherited methods, so equal counts mean that the class adds no signal,
    // slot or invokable method.
    EXPECT_EQ(meta.methodCount(), W5Thread::staticMetaObject.methodCount());
    point_clusterer leveller;
    EXPECT_EQ(leveller.qt_metacast("zk::filters::point_clusterer"), &leveller);
    EXPECT_FALSE(leveller.isRunning());
}

} // namespace
