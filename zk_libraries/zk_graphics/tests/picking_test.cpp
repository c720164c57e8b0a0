/*
 * Draws point clouds into an offscreen view and checks which pixel, world point and colour
 * pick_point_in_framebuffer reports for a mouse position. pick_in draws, binds the target and
 * picks; the tests place points by column, row and distance, so the right answer is known
 * beforehand, and footprint turns a distance into the tolerance for the world point. Mouse rows
 * count from the top and point rows from the bottom, so kViewHeight - 1 - row converts between
 * them.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/interacting_screen.hpp>

#include <W5Core/Projection.h>

#include <cmath>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

struct pick_result
{
    bool found;
    Eigen::Vector3d window, point;
    Eigen::Vector3f colour;
};

// Draws the points, then picks at the mouse position (origin top left) in the drawn frame.
pick_result pick_in(render_view& view, int mouseX, int mouseY)
{
    view.draw();
    // Colours and window depths lie between 0 and 1, so an output still holding -7 was not written
    // by the pick.
    pick_result r { false, Eigen::Vector3d::Constant(-7), Eigen::Vector3d::Constant(-7), Eigen::Vector3f::Constant(-7) };
    // The pick is handed no framebuffer, so it depends on the drawn target being the bound one.
    view.target->bind();
    r.found = pick_point_in_framebuffer(view.f, *view.camera, mouseX, mouseY, kViewWidth, kViewHeight, r.window, r.point, r.colour);
    view.target->unbind();
    return r;
}

// One pixel's footprint at a distance: the height of the view there over its pixel rows.
double footprint(const camera_manager& camera, double distance)
{
    const auto* p = dynamic_cast<const PerspectiveProjection*>(camera.get_camera()->getProjection());
    // FOVY is in degrees; pi / 360 halves it and converts to radians in one step. With 60 degrees
    // and 48 rows, distance 10 gives 2 * 10 * 0.577 / 48, about 0.24.
    return 2.0 * distance * std::tan(p->getFOVY() * M_PI / 360.0) / kViewHeight;
}

} // namespace

class Picking : public gl_fixture
{ };

TEST_F(Picking, ALonePointIsFoundWhereItsPixelShowsIt)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    for (const double distance : { 3.0, 10.0, 60.0, 99.0 }) {
        SCOPED_TRACE(distance);
        const rt_point lone { 30, 20, distance, QColor(200, 100, 50) };
        auto item = make_cloud_item(*view.camera, { lone }, cloud_colors::rgb);
        view.renderer->add_item(item.get());
        const pick_result r = pick_in(view, lone.column, kViewHeight - 1 - lone.row);
        // The renderer holds a raw pointer and the item dies at the end of this pass, so the set
        // is emptied first, and ahead of the ASSERT that can leave the test.
        view.renderer->clear_items_set();
        ASSERT_TRUE(r.found);
        // The pixel's centre unprojected: the point itself, within the depth precision.
        const Eigen::Vector3d expected = world_of(*view.camera, lone).cast<double>();
        // Half a footprint rejects the neighbouring pixel, whose centre lies a whole footprint
        // away.
        EXPECT_LT((r.point - expected).norm(), 0.5 * footprint(*view.camera, distance)) << (r.point - expected).norm();
        EXPECT_NEAR(r.colour.x(), 200 / 255.0, 0.01);
        EXPECT_DOUBLE_EQ(r.window.x(), lone.column);
        EXPECT_DOUBLE_EQ(r.window.y(), lone.row);
    }
}

TEST_F(Picking, OffsetsOrderSkyEdgesAndFarPlane)
{
    struct pick_case
    {
        const char* name;
        std::vector<rt_point> points; // column, row from the bottom
        int mouseX, mouseY;           // origin top left
        bool found;
        int foundColumn, foundRow;
    };
    const int top = kViewHeight - 1;
    // Mouse (30, 20) means column 30, row top - 20. The pixels tried form a 5 x 5 window without
    // its corners: (31, top - 20) is hit, (32, top - 22) is a corner and (33, top - 20) is three
    // columns off. Near an edge the window shifts inwards, so mouse (0, 0) searches around (2, 2),
    // where (1, top) is inside but (0, top) is a corner.
    const std::vector<pick_case> cases {
        { "sky", {}, 30, 20, false, 0, 0 },
        { "right neighbour", { { 31, top - 20, 8.0, QColor(200, 0, 0) } }, 30, 20, true, 31, top - 20 },
        { "nearest offset wins over a later one",
            { { 32, top - 20, 8.0, QColor(200, 0, 0) }, { 30, top - 21, 8.0, QColor(0, 200, 0) } }, 30, 20, true, 30,
            top - 21 },
        { "right before left", { { 31, top - 20, 8.0, QColor(200, 0, 0) }, { 29, top - 20, 8.0, QColor(0, 200, 0) } }, 30,
            20, true, 31, top - 20 },
        { "corner of the window is never tried", { { 32, top - 22, 8.0, QColor(200, 0, 0) } }, 30, 20, false, 0, 0 },
        { "beyond the window", { { 33, top - 20, 8.0, QColor(200, 0, 0) } }, 30, 20, false, 0, 0 },
        { "top-left edge: centre moved to (2, 2), its corner pixel left out", { { 0, top, 8.0, QColor(200, 0, 0) } }, 0,
            0, false, 0, 0 },
        { "top-left edge: a pixel inside the moved window", { { 1, top, 8.0, QColor(200, 0, 0) } }, 0, 0, true, 1, top },
        { "bottom-right edge", { { 63, 1, 8.0, QColor(200, 0, 0) } }, 63, 47, true, 63, 1 },
        { "just before the far plane", { { 30, top - 20, 99.5, QColor(200, 0, 0) } }, 30, 20, true, 30, top - 20 },
        { "beyond the far plane", { { 30, top - 20, 101.0, QColor(200, 0, 0) } }, 30, 20, false, 0, 0 },
    };
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    for (const pick_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the if so that the cloud outlives the draw; in the sky case it stays
        // null and the view is drawn empty.
        std::unique_ptr<UnstructuredPointCloudItem> item;
        if (!c.points.empty()) {
            item = make_cloud_item(*view.camera, c.points, cloud_colors::rgb);
            view.renderer->add_item(item.get());
        }
        const pick_result r = pick_in(view, c.mouseX, c.mouseY);
        view.renderer->clear_items_set();
        EXPECT_EQ(r.found, c.found);
        if (c.found) {
            EXPECT_DOUBLE_EQ(r.window.x(), c.foundColumn);
            EXPECT_DOUBLE_EQ(r.window.y(), c.foundRow);
            const rt_point* hit = nullptr;
            for (const auto& p : c.points)
                if (p.column == c.foundColumn && p.row == c.foundRow)
                    hit = &p;
            // Guards the table itself: the expected pixel has to name one of the case's own
            // points.
            ASSERT_NE(hit, nullptr);
            EXPECT_LT((r.point - world_of(*view.camera, *hit).cast<double>()).norm(), 0.5 * footprint(*view.camera, hit->distance));
        } else {
            EXPECT_DOUBLE_EQ(r.window.z(), 1.0); // the last entry examined showed background
            EXPECT_EQ(r.point, Eigen::Vector3d::Constant(-7)); // untouched
        }
        if (c.points.empty())
            EXPECT_EQ(r.colour, Eigen::Vector3f::Constant(-7));
    }
}
