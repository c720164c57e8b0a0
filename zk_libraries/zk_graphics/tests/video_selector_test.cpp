/*
 * Checks that the points a drawn 2D shape selects, and the edits then made to them, agree with a
 * separate projection of the same points done on the CPU. A test builds a scene_screen, adds
 * clouds to its model, draws a shape through screen.selection() and then queries or edits through
 * screen.selector(). The selection mask and the camera feed expected_selection, which yields one
 * bit per point to compare with the selector's answer. Order matters: clouds go in before the
 * shape is drawn, because a selection acts on the clouds shown at that moment. Later tests cover
 * the sphere used when no shape is drawn, the log lines, and the redraw after a deletion.
 */
#include "gl_test_support.hpp"
#include "project_screen.hpp"

#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Db/TreeItemModel.h>
#include <zk_utils/image_mask.hpp>

#include <QCursor>

#include <functional>
#include <random>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;

namespace {

// A project_screen with direct access to the W5 camera and a shortcut for adding clouds, so that
// tests can compute the expected projection from the same camera the selector uses.
class scene_screen : public project_screen
{
public:
    using project_screen::project_screen;
    const Camera& camera() const { return *view.camera->get_camera(); }
    // Hands the item over to the model and returns the cloud inside it. The returned pointer is
    // not owning: it stays usable while the item is in the model, so a test must not delete it.
    UnstructuredPointCloud* add(std::unique_ptr<UnstructuredPointCloudItem> item)
    {
        UnstructuredPointCloud* cloud = item->getUpc();
        // Drawable indexes are built from the point statuses as they are now; a test that changes
        // statuses afterwards has to call this again if it wants them to count.
        cloud->computeDrawablePointIndexes();
        // Clears the modified flag, so that a later isModifiedBinaries() reports an edit made by
        // the test and not the filling of the cloud.
        cloud->resetModifiedBinaries();
        model.addItem(item.release());
        return cloud;
    }
};

void draw_rect(screen_selection& s, QPoint a, QPoint b)
{
    s.start_rect(a);
    s.move_rect(b);
    s.end_rect();
}

void draw_lasso(screen_selection& s, const QPolygon& points)
{
    // The first point opens the lasso and the loop adds the rest from index 1, so the polygon must
    // not be empty.
    s.start_lasso(points.first());
    for (int i = 1; i < points.size(); ++i)
        s.move_lasso(points[i]);
    s.end_lasso();
}

void draw_polygon(screen_selection& s, const QPolygon& points)
{
    s.start_poly();
    for (const QPoint& p : points)
        s.add_to_poly(p);
    s.end_poly();
}

// A cloud of n random points in a box around the camera: behind it, nearer than the near plane,
// beyond the far plane and to every side of the view. Every 13th point is marked deleted.
std::unique_ptr<UnstructuredPointCloudItem> random_cloud(std::uint32_t n, unsigned seed, const QStringList& layers)
{
    // Held by a plain pointer until the item built further down wraps it; the caller receives the
    // item, not the cloud.
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(n);
    // A fixed seed makes the cloud repeatable: two calls with the same n and seed give identical
    // points, which the test on clouds added later relies on.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> xy(-12.0f, 12.0f);
    std::uniform_real_distribution<float> z(-120.0f, 20.0f);
    // Coordinates lie interleaved as x, y, z, so point i starts at float 3 * i.
    float* p = cloud->points();
    for (std::uint32_t i = 0; i < n; ++i) {
        p[3 * i] = xy(random);
        p[3 * i + 1] = xy(random);
        p[3 * i + 2] = z(random);
        if (i % 13 == 0)
            cloud->setPointStatus(i, Model::PointStatus { 0x2 });
    }
    for (const QString& name : layers) {
        auto* layer = new ColorType(name, QStringLiteral("3b"));
        layer->allocateData(n);
        auto* bytes = static_cast<std::uint8_t*>(layer->readData());
        // Three bytes per point, with a pattern that depends on the seed: for seed 1 the bytes run
        // 1, 8, 15 and so on, and byte 37 is (259 + 1) % 256 = 4.
        for (std::uint32_t i = 0; i < 3 * n; ++i)
            bytes[i] = std::uint8_t((i * 7 + seed) % 256);
        cloud->addColor(layer);
    }
    // Must follow the loop that writes the points, since the box is computed from them.
    cloud->computeBoundingBox();
    auto item = std::make_unique<UnstructuredPointCloudItem>(cloud);
    // A cloud made without layers has no colour 0 to choose.
    if (!layers.isEmpty())
        item->setCurrentColor(0);
    return item;
}

// What the test expects, by w5core's own reprojection of every global point into the camera.
std::vector<bool> expected_selection(const Camera& camera, const UnstructuredPointCloud& cloud, const zk::utils::image_mask& mask)
{
    // One bit per point, all false at first; the points skipped in the loop therefore count as not
    // selected.
    std::vector<bool> bits(cloud.getNumPoints(), false);
    const Eigen::Affine3d g = cloud.safeGetGlobalModelViewMatrix();
    const Eigen::Affine3d toEye = camera.safeGetGlobalCameraViewMatrix();
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        // A point with any of the NOT_DRAWABLE bits set can't be selected, so callers that want
        // all points considered must reset the statuses first.
        if (cloud.getPointStatus()[i].status & Model::NOT_DRAWABLE.status)
            continue;
        const float* q = cloud.points() + 3 * i;
        const Eigen::Vector3d global = g * Eigen::Vector3d(q[0], q[1], q[2]);
        double u = 0, v = 0;
        // The eye looks along negative z, so z >= 0 means at or behind the eye. This is tested
        // before reprojecting, because a perspective division would mirror such a point into the
        // view. reprojectGL then rejects what it can't place.
        if ((toEye * global).z() >= 0.0 || !camera.reprojectGL(global, u, v))
            continue;
        const int column = int(u * mask.width());
        // v counts from the bottom and mask rows from the top, hence the flip. In a mask 48 rows
        // high, v = 0.25 gives 47 - 12 = row 35.
        const int row = mask.height() - 1 - int(v * mask.height());
        bits[i] = mask.data()[row * mask.width() + column] != 0;
    }
    return bits;
}

std::size_t count_of(const std::vector<bool>& bits)
{
    return std::size_t(std::count(bits.begin(), bits.end(), true));
}

} // namespace

class VideoSelector : public gl_fixture
{ };

// Runs each shape under both projections with three clouds: one plain, one posed, one out of view.
// It compares the bits, the total, the layer counts and the eye-frame coordinates with values
// computed here point by point.
TEST_F(VideoSelector, SelectionEqualsTheProjectionOfEveryPointThroughTheDrawnShape)
{
    // A concave outline: a selection that filled the hull or the bounding box of the lasso would
    // take in the notches between the tips and fail the comparison.
    const QPolygon star({ { 32, 2 }, { 38, 18 }, { 62, 20 }, { 42, 30 }, { 50, 46 }, { 32, 36 }, { 12, 46 }, { 20, 30 },
        { 2, 20 }, { 26, 18 } });
    const QPolygon triangle({ { 5, 3 }, { 60, 10 }, { 20, 44 } });
    struct shape_case
    {
        const char* name;
        std::function<void(screen_selection&)> draw;
    };
    const shape_case shapes[] = {
        { "rectangle", [](screen_selection& s) { draw_rect(s, { 10, 6 }, { 50, 40 }); } },
        { "lasso", [&](screen_selection& s) { draw_lasso(s, star); } },
        { "polygon", [&](screen_selection& s) { draw_polygon(s, triangle); } },
    };
    // A new screen is built for each combination, so no shape, status or cloud carries over from
    // the one before.
    for (const bool perspective : { true, false }) {
        for (const shape_case& shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + (perspective ? " perspective" : " orthographic"));
            scene_screen screen(f(), perspective);
            UnstructuredPointCloud* plain = screen.add(random_cloud(30000, 1, { "RGB" }));
            // A cloud placed by its own pose, with an offset reference as georeferenced scans have.
            auto moved = random_cloud(30000, 2, { "RGB", "Reflectance" });
            moved->getUpc()->setModelView(zk::Pose(
                Eigen::Affine3d(Eigen::Translation3d(0.5, -1, 2) * Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized())),
                OffsetReference(Eigen::Vector3d(-3, 1, 0.5))));
            UnstructuredPointCloud* placed = screen.add(std::move(moved));
            // Nowhere near the view: dropped from the result.
            auto away = random_cloud(500, 3, { "Reflectance" });
            // Moves z from the range -120 to 20 up to 380 to 520, far out of the view.
            away->getUpc()->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(0, 0, 500))));
            screen.add(std::move(away));
            shape.draw(screen.selection());
            const auto mask = screen.selection().get_selection_mask();

            // Passed by reference below and changed there: three clouds go in, and those without a
            // selected point are removed.
            std::vector<UnstructuredPointCloud*> clouds = screen.selector().loaded_and_checked_clouds();
            ASSERT_EQ(clouds.size(), 3u);
            // Starts at 10 to show that the counts are added to what the map holds. Both remaining
            // clouds carry RGB, so 10 + 2 = 12. Reflectance ends at 1, from the placed cloud;
            // counting the dropped cloud as well would give 2.
            QMap<QString, int> layers { { "RGB", 10 } };
            // A wrong starting value on purpose: the call must overwrite the total, not add to it.
            std::size_t total = 99;
            const auto bits = screen.selector().select_points_in_frustum(clouds, layers, total);
            // The bits are indexed in step with this shortened list, so bits[0] belongs to plain
            // and bits[1] to placed.
            ASSERT_EQ(clouds, (std::vector<UnstructuredPointCloud*> { plain, placed }));
            ASSERT_EQ(bits.size(), 2u);
            EXPECT_EQ(layers, (QMap<QString, int> { { "RGB", 12 }, { "Reflectance", 1 } }));
            const auto first = expected_selection(screen.camera(), *plain, *mask);
            const auto second = expected_selection(screen.camera(), *placed, *mask);
            EXPECT_EQ(bits[0], first);
            EXPECT_EQ(bits[1], second);
            EXPECT_EQ(total, count_of(first) + count_of(second));
            // Guards against an empty comparison: if nothing were selected, both sides would agree
            // without proving anything.
            EXPECT_GT(count_of(first), 100u);

            // The same points as eye-frame coordinates, cloud by cloud, in index order.
            const std::vector<Eigen::Vector3f> eye = screen.selector().selected_3d_points_as_vector();
            // Fatal on purpose, because the loop below indexes eye with k and would run past its
            // end if points were missing.
            ASSERT_EQ(eye.size(), total);
            // Runs on across both clouds without a reset, as the result is one list with the first
            // cloud's points before the second's.
            std::size_t k = 0;
            const Eigen::Affine3d toEye = screen.camera().safeGetGlobalCameraViewMatrix();
            for (const UnstructuredPointCloud* cloud : { plain, placed }) {
                const auto& want = cloud == plain ? first : second;
                for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
                    if (!want[i])
                        continue;
                    const float* q = cloud->points() + 3 * i;
                    const Eigen::Vector3d e = toEye * (cloud->safeGetGlobalModelViewMatrix() * Eigen::Vector3d(q[0], q[1], q[2]));
                    // The selector returns floats while the expected value is computed in doubles,
                    // so they are compared by distance and not for equality.
                    EXPECT_LT((eye[k++].cast<double>() - e).norm(), 1e-4);
                }
            }
        }
    }
}

// Places points at known eye-frame positions by sending them through the inverse camera matrix,
// then selects the whole view, so that the view volume alone decides which are taken.
TEST_F(VideoSelector, PointsAtTheVolumesBordersAndBehindTheEyeAndVisiblePoints)
{
    scene_screen screen(f(), true);
    const Camera& camera = screen.camera();
    const Eigen::Affine3d fromEye = camera.safeGetGlobalCameraViewMatrix().inverse();
    // Eye-frame points on the view axis: in, nearer than near, beyond far, at the eye, behind.
    const std::vector<Eigen::Vector3d> eyePoints { { 0, 0, -5 }, { 0, 0, -0.5 }, { 0, 0, -150 }, { 0, 0, 0 }, { 0, 0, 5 },
        { 0.1, 0.1, -99 } };
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(std::uint32_t(eyePoints.size()));
    for (std::size_t i = 0; i < eyePoints.size(); ++i) {
        const Eigen::Vector3d g = fromEye * eyePoints[i];
        for (int c = 0; c < 3; ++c)
            cloud->points()[3 * i + std::size_t(c)] = float(g[c]);
    }
    screen.add(std::make_unique<UnstructuredPointCloudItem>(cloud));
    // The rectangle spans the whole view, so the mask can't be what rules a point out.
    draw_rect(screen.selection(), { 0, 0 }, { kViewWidth, kViewHeight });
    std::vector<UnstructuredPointCloud*> clouds = screen.selector().loaded_and_checked_clouds();
    QMap<QString, int> layers;
    std::size_t total = 0;
    const auto bits = screen.selector().select_points_in_frustum(clouds, layers, total);
    ASSERT_EQ(bits.size(), 1u);
    // The point at depth 5 and the one at 99 are taken. Those at 0.5 and 150 fall outside the near
    // and far planes, and those at z = 0 and z = 5 are not in front of the eye.
    EXPECT_EQ(bits[0], (std::vector<bool> { true, false, false, false, false, true }));

    // Visible points ignore the selection and the view volume.
    const auto visible = screen.selector().visible_3d_points_as_vector();
    ASSERT_EQ(visible.size(), eyePoints.size());
    for (std::size_t i = 0; i < eyePoints.size(); ++i)
        EXPECT_LT((visible[i].cast<double>() - eyePoints[i]).norm(), 1e-3) << i;
}

// Covers two ways of ending up with nothing: no shape at all, and a shape that catches no point.
// Both must give an empty result and the same message.
TEST_F(VideoSelector, NothingSelectedIsReportedAsAnErrorWithTheOperationsText)
{
    scene_screen screen(f(), true);
    screen.add(random_cloud(1000, 4, {}));
    for (const bool drawn : { false, true }) {
        SCOPED_TRACE(drawn);
        screen.selection().clear_selection();
        if (drawn) // a rectangle in a corner where no point of so few falls
            draw_rect(screen.selection(), { 0, 0 }, { 1, 1 });
        // Created anew in each pass, so that the count of exactly one message refers to that pass
        // alone.
        log_capture logs;
        EXPECT_TRUE(screen.selector().selected_3d_points_as_vector().empty());
        const std::string text = "Computing points that fall inside the video selection: No points fell into the selected "
                                 "region. The process is canceled."; // one full stop
        EXPECT_EQ(logs.count(16, text), 1u);
        EXPECT_EQ(logs.count(256, text), 1u);
    }
}

// Marks a single pixel per mask and counts the deletions, which shows exactly which pixel the
// point on the border is looked up in.
TEST_F(VideoSelector, AMaskIsNeverReadPastItsEdgeAndMustHaveTheScreensSize)
{
    // An orthographic camera at the origin, 8 x 6 wide: x = 4 projects to u = 1 exactly, the
    // border of the volume, which is column 63 and not the first pixel of the next row.
    scene_screen screen(f(), false);
    // With the identity pose, eye and global coordinates coincide, so x = 4 is exactly half the 8
    // units of width.
    screen.view.camera->get_camera()->setCameraView(zk::Pose(Eigen::Affine3d::Identity()));
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(1);
    cloud->points()[0] = 4.0f;
    cloud->points()[1] = 0.0f;
    cloud->points()[2] = -10.0f;
    UnstructuredPointCloud* c = screen.add(std::make_unique<UnstructuredPointCloudItem>(cloud));
    const int row = kViewHeight / 2;
    struct mask_case
    {
        const char* name;
        int width, height, column, row;
        unsigned marked;
    };
    // With 64 columns, u = 1 gives column 64, and row * 64 + 64 is the index of column 0 in the
    // next row. The first case therefore expects a hit and the second none. The last two masks
    // have a wrong size and must delete nothing, although a pixel is marked.
    const mask_case cases[] = {
        { "last column of the row", kViewWidth, kViewHeight, kViewWidth - 1, row, 1 },
        { "first pixel of the next row", kViewWidth, kViewHeight, 0, row + 1, 0 },
        { "mask wider than the view", kViewWidth + 1, kViewHeight, kViewWidth - 1, row, 0 },
        { "mask lower than the view", kViewWidth, kViewHeight - 1, kViewWidth - 1, row, 0 },
    };
    for (const mask_case& m : cases) {
        SCOPED_TRACE(m.name);
        // Undoes the deletion of the case before; a point still marked deleted could not be
        // counted again.
        c->setPointStatus(0, Model::PointStatus { 0 });
        zk::utils::image_mask mask(m.width, m.height);
        mask.fill(0);
        mask.data()[m.row * m.width + m.column] = 1;
        EXPECT_EQ(screen.selector().delete_points_in_frustum(&mask, { c }, false), m.marked);
        EXPECT_EQ(c->getPointStatus()[0].status, m.marked ? 0x2u : 0u);
    }
}

// Compares whole status words after each kind of edit, so that a bit changed by mistake shows up
// as well as a bit that was not set.
TEST_F(VideoSelector, DeleteHideAndLabelSetTheirBitsInsideOrOutsideTheSelection)
{
    // The label sits in the upper 16 bits and the flags in the lower ones. An edit must leave
    // 0x100 and 0x20 as they are, and only labelling may replace the 1 in the upper half.
    constexpr std::uint32_t keep = 0x0001'0100u | 0x20u; // an old label 1 and unrelated low bits
    struct edit_case
    {
        const char* name;
        bool invert;
        std::function<unsigned(video_selector&)> run;
        std::uint32_t edited;   // status of an edited point
        std::uint32_t untouched;
        const char* told;       // the log line after the count
    };
    // Deleting sets 0x2 and hiding sets 0x400. Labelling replaces the upper half, 0xBEEF being the
    // logged 48879, and its last argument decides the hidden bit: false sets 0x400, true clears
    // it. The last case starts with 0x400 set to show the clearing: 0x00010520 becomes 0x00030120.
    const edit_case cases[] = {
        { "delete", false, [](video_selector& v) { v.delete_selected_3d_points(false); return 0u; }, keep | 0x2u, keep,
            " points deleted" },
        { "delete outside", true, [](video_selector& v) { v.delete_selected_3d_points(true); return 0u; }, keep | 0x2u,
            keep, " points deleted" },
        { "hide", false, [](video_selector& v) { return v.hide_selected_3d_points(false); }, keep | 0x400u, keep,
            " points hidden" },
        { "hide outside", true, [](video_selector& v) { return v.hide_selected_3d_points(true); }, keep | 0x400u, keep,
            " points hidden" },
        { "label hidden", false, [](video_selector& v) { return v.label_selected_3d_points_as(false, 0xBEEF, false); },
            0xBEEF'0000u | 0x400u | 0x120u, keep, " points labelled 48879" },
        { "label visible outside", true,
            [](video_selector& v) { return v.label_selected_3d_points_as(true, 3, true); }, 0x0003'0000u | 0x120u,
            keep | 0x400u, " points labelled 3" },
    };
    for (const edit_case& e : cases) {
        SCOPED_TRACE(e.name);
        scene_screen screen(f(), true);
        UnstructuredPointCloud* cloud = screen.add(random_cloud(5000, 5, { "RGB" }));
        // A cloud wholly outside the view: edited only by the inverted forms.
        auto away = random_cloud(200, 6, {});
        away->getUpc()->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(0, 0, 500))));
        UnstructuredPointCloud* far = screen.add(std::move(away));
        draw_rect(screen.selection(), { 12, 10 }, { 40, 30 });
        const auto mask = screen.selection().get_selection_mask();
        // Every point drawable when the clouds were loaded, then given the statuses of the case.
        for (UnstructuredPointCloud* c : { cloud, far }) {
            // Also removes the deleted marks that random_cloud puts on every 13th point, so that
            // all points can take part.
            c->setAllPointStatus(Model::PointStatus { 0 });
            c->computeDrawablePointIndexes();
        }
        // Computed while the statuses are still zero, because expected_selection skips points by
        // status and the next loop may set bits that rule them out.
        const auto inside = expected_selection(screen.camera(), *cloud, *mask);
        for (UnstructuredPointCloud* c : { cloud, far }) {
            c->setAllPointStatus(Model::PointStatus { e.untouched });
            c->resetModifiedBinaries();
        }
        const std::size_t in = count_of(inside);
        ASSERT_GT(in, 50u);

        log_capture logs;
        const unsigned count = e.run(screen.selector());
        std::size_t edited = 0, wrong = 0;
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
            // True when exactly one of the two holds: with invert set, a point inside the shape
            // must stay untouched and one outside must be edited.
            const bool want = inside[i] != e.invert;
            const std::uint32_t s = cloud->getPointStatus()[i].status;
            edited += want;
            wrong += s != (want ? e.edited : e.untouched);
        }
        EXPECT_EQ(wrong, 0u);
        // No point of the far cloud is inside the shape, so the inverted forms edit all 200 and
        // the others none.
        const std::size_t farEdited = e.invert ? far->getNumPoints() : 0;
        for (std::uint32_t i = 0; i < far->getNumPoints(); ++i)
            EXPECT_EQ(far->getPointStatus()[i].status, e.invert ? e.edited : e.untouched) << i;
        // The count is logged, for the user too; hide and label also return it.
        const std::string told = std::to_string(edited + farEdited) + e.told;
        EXPECT_TRUE(logs.contains(4, told) && logs.contains(64, told)) << testing::PrintToString(logs.texts());
        // Deleting returns nothing and its lambdas yield a fixed 0, so the returned count is
        // checked for hide and label only. rfind with position 0 tests whether the name starts
        // with the word.
        if (std::string(e.name).rfind("delete", 0) != 0)
            EXPECT_EQ(count, edited + farEdited);
        EXPECT_TRUE(cloud->isModifiedBinaries());
        EXPECT_EQ(far->isModifiedBinaries(), e.invert) << "a cloud where nothing matched is not flagged";
    }
}

// A drawn selection belongs to the clouds shown when it was drawn: a cloud added afterwards keeps
// its points through every edit and copy, and a cloud the selection was drawn on that leaves the
// project takes the selection with it, so that nothing is edited until a new shape is drawn.
TEST_F(VideoSelector, TheDrawnSelectionActsOnlyOnTheCloudsItWasDrawnOn)
{
    struct edit_case
    {
        const char* name;
        std::function<void(video_selector&)> run;
        std::uint32_t bit;
    };
    // The label 5 lands in the upper half as 0x00050000, which is two bits; the check below
    // therefore compares the masked value with the whole pattern.
    const edit_case cases[] = {
        { "delete", [](video_selector& v) { v.delete_selected_3d_points(false); }, 0x2u },
        { "hide", [](video_selector& v) { v.hide_selected_3d_points(false); }, 0x400u },
        { "label", [](video_selector& v) { v.label_selected_3d_points_as(false, 5, true); }, 5u << 16 },
    };
    for (const edit_case& e : cases) {
        SCOPED_TRACE(e.name);
        scene_screen screen(f(), true);
        auto firstItem = random_cloud(5000, 8, {});
        // Kept because the item itself is needed for removal from the model, while add() returns
        // just the cloud.
        UnstructuredPointCloudItem* drawnOnItem = firstItem.get();
        UnstructuredPointCloud* drawnOn = screen.add(std::move(firstItem));
        draw_rect(screen.selection(), { 12, 10 }, { 40, 30 });
        const auto mask = screen.selection().get_selection_mask();
        // The same points again, shown after the shape was drawn.
        UnstructuredPointCloud* later = screen.add(random_cloud(5000, 8, {}));
        const auto inside = expected_selection(screen.camera(), *drawnOn, *mask);
        ASSERT_GT(count_of(inside), 50u);
        // Proves that the later cloud has points under the shape too, so it can be spared only
        // because it was added after the drawing.
        ASSERT_EQ(expected_selection(screen.camera(), *later, *mask), inside);
        // Some statuses are not zero, as random_cloud marks points deleted, so the words are saved
        // and compared one by one.
        std::vector<std::uint32_t> before;
        for (std::uint32_t i = 0; i < later->getNumPoints(); ++i)
            before.push_back(later->getPointStatus()[i].status);
        EXPECT_EQ(screen.selector().clouds_under_selection(), std::vector<UnstructuredPointCloud*> { drawnOn });
        EXPECT_EQ(screen.selector().selected_3d_points_as_vector().size(), count_of(inside));

        e.run(screen.selector());
        std::size_t edited = 0;
        for (std::uint32_t i = 0; i < drawnOn->getNumPoints(); ++i)
            edited += inside[i] && (drawnOn->getPointStatus()[i].status & e.bit) == e.bit;
        EXPECT_EQ(edited, count_of(inside));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), later->getPointStatus(),
            [](std::uint32_t a, const Model::PointStatus& b) { return a == b.status; }))
            << "the cloud shown after the shape was drawn was edited";
        EXPECT_FALSE(later->isModifiedBinaries());

        // The cloud it was drawn on leaves: the shape goes, and the next edit changes nothing.
        screen.model.removeItem(drawnOnItem);
        EXPECT_FALSE(screen.selection().selection_present());
        EXPECT_TRUE(screen.selector().clouds_under_selection().empty());
        log_capture logs;
        // With the shape gone and no sphere set, the edit has nothing to act on. drawnOn is not
        // used again after the removal.
        e.run(screen.selector());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), later->getPointStatus(),
            [](std::uint32_t a, const Model::PointStatus& b) { return a == b.status; }));

        // A shape drawn now is drawn on the cloud shown now.
        draw_rect(screen.selection(), { 12, 10 }, { 40, 30 });
        EXPECT_EQ(screen.selector().clouds_under_selection(), std::vector<UnstructuredPointCloud*> { later });
        e.run(screen.selector());
        EXPECT_TRUE(later->isModifiedBinaries());
    }
}

// The points lie on a line along x from the centre. 1.5 and 1.9 squared are 2.25 and 3.61, below 2
// squared = 4, while 2.1 squared is 4.41, above it.
TEST_F(VideoSelector, WithoutADrawnShapeTheSphereDecidesByItsRadius)
{
    scene_screen screen(f(), true);
    auto* raw = new UnstructuredPointCloud;
    // Distances 1.5 and 1.9 from the centre (inside a radius of 2, the second not inside a radius
    // of sqrt 2), 2.1 outside.
    const Eigen::Vector3d centre(1, 2, 3);
    const std::vector<double> distances { 1.5, 1.9, 2.1 };
    raw->resize(std::uint32_t(distances.size()));
    for (std::size_t i = 0; i < distances.size(); ++i)
        for (int c = 0; c < 3; ++c)
            raw->points()[3 * i + std::size_t(c)] = float(centre[c] + (c == 0 ? distances[i] : 0.0));
    auto item = std::make_unique<UnstructuredPointCloudItem>(raw);
    UnstructuredPointCloud* cloud = screen.add(std::move(item));
    auto away = random_cloud(10, 7, {});
    away->getUpc()->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(0, 0, 500))));
    UnstructuredPointCloud* far = screen.add(std::move(away));
    // Setting the centre is enough to make the sphere count as chosen; the radius keeps its
    // starting value of 2.
    screen.selector().selection_sphere_center() = centre;
    EXPECT_EQ(screen.selector().selection_sphere_radius(), 2.0);

    // Unlike deleting and labelling, hiding does not fall back on the sphere, even when one is
    // set.
    EXPECT_EQ(screen.selector().hide_selected_3d_points(false), 0u) << "hiding needs a drawn shape";
    EXPECT_EQ(cloud->getPointStatus()[0].status, 0u);
    EXPECT_FALSE(far->isModifiedBinaries());

    log_capture logs;
    EXPECT_EQ(screen.selector().label_selected_3d_points_as(false, 7, true), 2u);
    EXPECT_EQ(cloud->getPointStatus()[0].status, 7u << 16);
    EXPECT_EQ(cloud->getPointStatus()[1].status, 7u << 16);
    EXPECT_EQ(cloud->getPointStatus()[2].status, 0u);
    EXPECT_TRUE(logs.contains(4, "Selection radius: 2"));
    EXPECT_TRUE(logs.contains(64, "2 points labelled 7"));
    EXPECT_TRUE(far->isModifiedBinaries()) << "the sphere pass flags every cloud";

    // The inverted form takes what lies outside the sphere: the point at 2.1 and all 10 of the far
    // cloud, 11 in the log. The far cloud's point 0 is counted although random_cloud had already
    // marked it deleted.
    screen.selector().delete_selected_3d_points(true);
    EXPECT_EQ(cloud->getPointStatus()[2].status, 0x2u);
    EXPECT_EQ(cloud->getPointStatus()[0].status, 7u << 16);
    EXPECT_TRUE(logs.contains(4, std::to_string(1 + far->getNumPoints()) + " points deleted"));
}

// The sphere around the origin that a selector starts with is no choice of the user's: until a
// caller sets a sphere, deleting or labelling without a drawn shape changes nothing.
TEST_F(VideoSelector, WithoutADrawnShapeOrASphereSetNothingIsEdited)
{
    scene_screen screen(f(), true);
    auto* raw = new UnstructuredPointCloud;
    raw->resize(3);
    for (int i = 0; i < 3; ++i)
        raw->points()[3 * i] = 0.5f * float(i); // all within 2 of the origin
    UnstructuredPointCloud* cloud = screen.add(std::make_unique<UnstructuredPointCloudItem>(raw));
    // Goes through the const accessors, so that looking at the radius does not count as setting a
    // sphere.
    const video_selector& reading = screen.selector();
    EXPECT_EQ(reading.selection_sphere_radius(), 2.0) << "reading sets nothing";
    EXPECT_FALSE(reading.selection_sphere_set());

    log_capture logs;
    screen.selector().delete_selected_3d_points(false);
    // The inverted form is tried as well, since it could otherwise delete whatever lies outside
    // the starting sphere.
    screen.selector().delete_selected_3d_points(true);
    EXPECT_EQ(screen.selector().label_selected_3d_points_as(false, 9, false), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cloud->getPointStatus()[i].status, 0u) << i;
    EXPECT_FALSE(cloud->isModifiedBinaries());
    // One message for each of the three refused calls.
    EXPECT_EQ(logs.count(128, "Nothing is selected."), 3u);
    EXPECT_TRUE(logs.containing("points deleted").empty());
    EXPECT_TRUE(logs.containing("points labelled").empty());

    // Set by a caller, the sphere acts.
    screen.selector().selection_sphere_radius() = 0.7;
    EXPECT_TRUE(screen.selector().selection_sphere_set());
    screen.selector().delete_selected_3d_points(false);
    EXPECT_EQ(cloud->getPointStatus()[0].status, 0x2u);
    EXPECT_EQ(cloud->getPointStatus()[1].status, 0x2u);
    EXPECT_EQ(cloud->getPointStatus()[2].status, 0u);
}

// Follows a deletion through to the picture: one of two points is deleted, the cloud is loaded
// again, and the frame must show the other one alone.
TEST_F(VideoSelector, DeletedPointsLeaveTheNextFrame)
{
    scene_screen screen(f(), true);
    const std::vector<rt_point> points { { 10, 10, 8.0, QColor(250, 20, 20) }, { 50, 30, 8.0, QColor(20, 250, 20) } };
    auto item = make_cloud_item(*screen.view.camera, points, cloud_colors::rgb);
    UnstructuredPointCloudItem* shown = item.get();
    screen.add(std::move(item));
    // Without lighting, the pixels carry the colours of the points and can be compared directly.
    screen.view.camera->get_draw_options().light().enabled = false;
    QImage before = screen.view.draw();
    EXPECT_NEAR(pixel_of(before, points[0]).red(), 250, 2);
    EXPECT_NEAR(pixel_of(before, points[1]).green(), 250, 2);
    // Rows of the selection count from the top, those of the points from the bottom.
    draw_rect(screen.selection(), { 5, kViewHeight - 16 }, { 16, kViewHeight - 5 });
    screen.selector().delete_selected_3d_points(false);
    // New GPU resources need their material set up again as well.
    shown->set_dirty_geometry(true);
    shown->set_dirty_attributes(true);
    screen.selection().clear_selection();
    // The cloud's points go up again over the next frames.
    QImage after;
    // Draws at least three frames before asking the loader, so that a state left from the first
    // upload can't end the loop too early, and at most 50, so that a stalled upload fails the
    // checks below and does not hang.
    for (int i = 0; i < 50 && (i < 3 || !screen.view.renderer->points_loader()->everything_loaded()); ++i)
        after = screen.view.draw();
    EXPECT_EQ(screen.view.renderer->tot_points_loaded_in_gpu(), 1u);
    EXPECT_LT(pixel_of(after, points[0]).red(), 100);
    EXPECT_NEAR(pixel_of(after, points[1]).green(), 250, 2);
}
