/*
 * Checks what a video_selector makes of a selected rectangle: a new cloud of the selected points,
 * a grid cloud of the selected pixels, and a virtual scan with a mask given by the caller. A test
 * adds clouds to a copy_screen, selects with select_rect and then asks the screen's
 * video_selector, so the selection has to come before the request. Points are placed by pixel with
 * rows counted from the bottom, while selection rectangles count rows from the top. Log lines are
 * checked along with the results, down to how often they appear.
 */
#include "gl_test_support.hpp"
#include "project_screen.hpp"

#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Db/TreeItemModel.h>
#include <zk_utils/image_mask.hpp>

#include <QCursor>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;

namespace {

class copy_screen : public project_screen
{
public:
    explicit copy_screen(QOpenGLFunctions_3_3_Core* f)
        : project_screen(f, true)
    {
        // Lighting could shade the drawn points, and the tests compare colours with the ones given
        // to the points.
        view.camera->get_draw_options().light().enabled = false;
    }

    // Points at pixel centres (rows from the bottom) of the given colours, in a layer of the name;
    // the item shows it unless told otherwise.
    UnstructuredPointCloud* add(const std::vector<rt_point>& points, const QString& layer, bool shown = true)
    {
        // An empty layer name stands for a cloud without any colour layer, not for a layer with an
        // empty name.
        auto item = make_cloud_item(*view.camera, points, layer.isEmpty() ? cloud_colors::none : cloud_colors::rgb);
        UnstructuredPointCloud* cloud = item->getUpc();
        if (!layer.isEmpty())
            cloud->getColor(0)->setColorName(layer);
        // Index 0 is the layer just named and -1 shows none. A cloud without layers gets -1
        // whatever shown says.
        item->setCurrentColor(shown && !layer.isEmpty() ? 0 : -1);
        cloud->setObjectName(QStringLiteral("cloud %1").arg(model.root()->childItems().size()));
        // The model takes the item over here. The cloud pointer was fetched earlier because item
        // is empty after release(), and the caller does not own what it gets back.
        model.addItem(item.release());
        return cloud;
    }
};

// The order of layers is not part of the checks, so names are sorted before they are compared.
QStringList sorted_layers(const UnstructuredPointCloud& cloud)
{
    QStringList names = cloud.getColorNames();
    names.sort();
    return names;
}

zk::color_rgb<unsigned char> colour_at(const UnstructuredPointCloud& cloud, const QString& layer, std::uint32_t i)
{
    return cloud.findColor(layer)->rgb_mapping(i);
}

// Rows from the top of the selection: the whole left half of the view.
constexpr QPoint left_top { 0, 0 };
// Ends at kViewHeight, one past the last row, so that the bottom row is covered too.
constexpr QPoint left_bottom { kViewWidth / 2, kViewHeight };

} // namespace

class SelectionCopies : public gl_fixture
{ };

// A layer name that all contributing clouds have is kept. Without one, the displayed colours are
// gathered in a single layer, "Colors displayed", where points of a cloud that shows nothing
// become black.
TEST_F(SelectionCopies, NewCloudKeepsSharedLayersOrShowsTheDisplayedColours)
{
    const QColor red(250, 10, 10), green(10, 250, 10), blue(10, 10, 250);
    struct layer_case
    {
        const char* name;
        std::vector<QString> layers; // per cloud; empty: no layer
        std::vector<bool> shown;
        QStringList expected;
    };
    const layer_case cases[] = {
        { "one cloud keeps all its layers", { "RGB" }, { true }, { "RGB" } },
        { "layers every cloud has", { "RGB", "RGB" }, { true, true }, { "RGB" } },
        { "nothing shared", { "RGB", "Reflectance" }, { true, true }, { "Colors displayed" } },
        { "a cloud showing no layer", { "RGB", "Reflectance" }, { true, false }, { "Colors displayed" } },
        { "a cloud without layers", { "RGB", "" }, { true, true }, { "Colors displayed" } },
    };
    for (const layer_case& c : cases) {
        SCOPED_TRACE(c.name);
        copy_screen screen(f());
        // A first cloud wholly outside the selection, then the clouds of the case, each with one
        // point in the left half and one in the right.
        screen.add({ { 50, 10, 8.0, blue } }, QStringLiteral("Other"));
        // Columns 5 or 6 and column 10 fall into the selection and column 40 does not, hence two
        // copied points per cloud. The second cloud has red and green swapped, so points taken in
        // the wrong order show up in the colours.
        std::vector<UnstructuredPointCloud*> clouds;
        for (std::size_t i = 0; i < c.layers.size(); ++i)
            clouds.push_back(screen.add({ { 5 + int(i), 10, 8.0, i ? green : red }, { 40, 20, 8.0, blue }, { 10, 30 + int(i), 8.0, i ? red : green } },
                c.layers[i], c.shown[i]));
        screen.select_rect(left_top, left_bottom);
        log_capture logs;
        const std::unique_ptr<UnstructuredPointCloud> copy = screen.get_video_selector()->new_cloud_with_selected_points();
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->getNumPoints(), 2 * clouds.size());
        // The cloud with the "Other" layer gives no point and must not count here: if it did, RGB
        // would not be shared in any case.
        EXPECT_EQ(sorted_layers(*copy), c.expected);
        // Each line at the info and user-info levels.
        EXPECT_EQ(logs.containing("The selection intersected").size(), clouds.size() > 1 ? 2u : 0u);
        EXPECT_EQ(logs.containing("Collecting selected points took").size(), 2u);
        // Only cases with two clouds get past this line, so index 1 of shown and layers exists
        // below and four colours are expected.
        if (c.expected.front() != QStringLiteral("Colors displayed"))
            continue;
        // First cloud's points first, each in index order, in the colours the user saw.
        const std::vector<zk::color_rgb<unsigned char>> want { { 250, 10, 10 }, { 10, 250, 10 },
            c.shown[1] && !c.layers[1].isEmpty() ? zk::color_rgb<unsigned char> { 10, 250, 10 } : zk::color_rgb<unsigned char> { 0, 0, 0 },
            c.shown[1] && !c.layers[1].isEmpty() ? zk::color_rgb<unsigned char> { 250, 10, 10 } : zk::color_rgb<unsigned char> { 0, 0, 0 } };
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(copy->findColor(QStringLiteral("Colors displayed"))->data<zk::color_rgb<unsigned char>>()[i], want[i]) << i;
    }
}

TEST_F(SelectionCopies, AnEmptySelectionShowsThePartsTextAndGivesNothing)
{
    copy_screen screen(f());
    screen.add({ { 50, 10, 8.0, QColor(10, 10, 250) } }, QStringLiteral("RGB"));
    screen.select_rect(left_top, left_bottom);
    log_capture logs;
    // The one point is at column 50, right of the selection. The result is a null pointer, not a
    // cloud without points.
    EXPECT_EQ(screen.get_video_selector()->new_cloud_with_selected_points(), nullptr);
    EXPECT_EQ(logs.containing("No points fell into the selected region. The process is canceled.").size(), 1u);
    EXPECT_TRUE(logs.at_level(4).empty());
}

TEST_F(SelectionCopies, GridCopyAndVirtualScanOfASelection)
{
    copy_screen screen(f());
    const std::vector<rt_point> points { { 8, 30, 8.0, QColor(250, 10, 10) }, { 40, 30, 8.0, QColor(10, 250, 10) } };
    screen.add(points, QStringLiteral("RGB"));
    screen.view.draw();
    // Rows 10 to 19 from the top, columns 4 to 15: the red point's pixel (row 17 from the top).
    screen.select_rect({ 4, 10 }, { 16, 20 });
    auto grid = screen.get_video_selector()->get_selected_grid_point_cloud_vs();
    ASSERT_TRUE(grid) << grid.error().message();
    // The grid has one cell per selected pixel: 16 - 4 = 12 columns and 20 - 10 = 10 rows.
    EXPECT_EQ((*grid)->getWidth(), 12);
    EXPECT_EQ((*grid)->getHeight(), 10);
    int drawn = 0;
    for (std::uint32_t i = 0; i < (*grid)->getNumPoints(); ++i) {
        // Cells without a point are flagged and skipped. The others must be red, as the green
        // point at column 40 lies outside the rectangle.
        if ((*grid)->getPointStatus()[i].status & Model::NOT_DRAWABLE.status)
            continue;
        ++drawn;
        EXPECT_GT((*grid)->findColor(QStringLiteral("Color RGB"))->data<zk::color_rgb<unsigned char>>()[i].r, 200);
    }
    EXPECT_GE(drawn, 1);

    // This mask has the right size but no pixel set, which is reported as an error and not as an
    // empty scan.
    zk::utils::image_mask empty(kViewWidth, kViewHeight);
    empty.fill(0);
    const auto none = screen.get_video_selector()->get_virtual_scan_of_selection(
        screen.view.camera->get_camera(), QSize(kViewWidth, kViewHeight), &empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), std::make_error_code(std::errc::invalid_argument));
    // Here each pixel is set, but the mask is half as wide as the requested size, so it is refused
    // before its content can matter.
    zk::utils::image_mask other(kViewWidth / 2, kViewHeight);
    other.fill(1);
    const auto wrong = screen.get_video_selector()->get_virtual_scan_of_selection(
        screen.view.camera->get_camera(), QSize(kViewWidth, kViewHeight), &other);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), std::make_error_code(std::errc::invalid_argument));
    make_slot_current(0);
}
