#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/annotation_graphics.hpp>
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Db/Items.h>

#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// A label anchored at a fixed global point.
class anchored_item : public DrawableItem
{
public:
    anchored_item(const QString& name, const Eigen::Vector3d& at, const QColor& color)
        : m_at(at)
    {
        setName(name);
        setColorID(color);
        setDrawAnnotation(true);
        // Drawables without resources of their own leave the frame, labels and all.
        set_rendering_resources(new gl_rendering_resources(2));
    }
    Eigen::Vector3d spritePosition() const override { return m_at; }

private:
    Eigen::Vector3d m_at;
};

annotation_entry entry(double x, double y, int width, int height)
{
    annotation_entry e;
    e.anchor = Eigen::Vector3d(x, y, 0.5);
    e.width = width;
    e.height = height;
    e.color = QColor(255, 0, 0);
    return e;
}

struct placed
{
    int x;
    int y;
};

} // namespace

// Entries are given with anchor x ascending, so that the sorts do not depend on ties.
TEST(AnnotationLayout, ColumnsRowsAndEmptyColumns)
{
    struct layout_case
    {
        const char* name;
        int width;
        int height;
        std::vector<annotation_entry> entries;
        std::vector<placed> expected; // per entry, in the order given
    };
    const std::vector<layout_case> cases {
        // 10 + 3 x 30 = 100 < 600: one column at the right edge, centred, ordered by anchor height.
        { "one column", 800, 600, { entry(-0.5, 0.3, 40, 20), entry(0.0, -0.2, 60, 20), entry(0.5, 0.1, 30, 20) },
            { { 730, 320 }, { 730, 260 }, { 730, 290 } } },
        // 10 + 90 = 100 is not below 100: the largest x goes right first, the smallest left, alternately.
        { "total equal to the height", 200, 100,
            { entry(-0.5, 0.0, 40, 20), entry(0.0, 0.5, 50, 20), entry(0.5, -0.5, 30, 20) },
            { { 10, 40 }, { 140, 55 }, { 140, 25 } } },
        // Left and right full after one label each: the middle ones go in rows from the top edge
        // between the columns, the next row starting where the tallest label so far ends.
        // The row height stays that of the tallest label so far (20, not the second row's 10); the
        // label with no row left stays on its anchor.
        { "rows between the columns", 200, 60,
            { entry(-0.9, 0.0, 20, 20), entry(-0.1, 0.0, 60, 20), entry(0.0, 0.0, 60, 10),
                entry(0.1, 0.0, 60, 20), entry(0.9, 0.0, 20, 20) },
            { { 10, 20 }, { 40, 30 }, { 40, 10 }, { 110, 30 }, { 170, 20 } } },
        // One label taller than the view: both columns stay empty (width 0) and the label goes to
        // a row, whose x comes from the empty left column.
        { "a label taller than the view", 300, 40, { entry(0.0, 0.0, 50, 45) }, { { 20, -15 } } },
    };
    for (layout_case c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Eigen::Vector3f> positions;
        std::vector<Eigen::Vector3f> colors;
        lay_out_screen_side_annotations(c.entries, c.width, c.height, positions, colors);
        ASSERT_EQ(positions.size(), 2 * c.entries.size());
        ASSERT_EQ(colors.size(), positions.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const annotation_entry& e = c.entries[i];
            EXPECT_EQ(e.label_pixel[0], c.expected[i].x) << "entry " << i;
            EXPECT_EQ(e.label_pixel[1], c.expected[i].y) << "entry " << i;
            EXPECT_NEAR(e.label_position.x(), 2.0 * e.label_pixel[0] / c.width - 1.0, 1e-12);
            EXPECT_NEAR(e.label_position.y(), 2.0 * e.label_pixel[1] / c.height - 1.0, 1e-12);
            EXPECT_EQ(e.label_position.z(), e.anchor.z());
        }
        // Every leader line ends at its label's anchor, in the item's colour.
        for (std::size_t k = 0; k < positions.size(); k += 2) {
            const bool match = std::any_of(c.entries.begin(), c.entries.end(), [&](const annotation_entry& e) {
                return positions[k].isApprox(e.label_position.cast<float>()) && positions[k + 1].isApprox(e.anchor.cast<float>());
            });
            EXPECT_TRUE(match) << "line " << k / 2;
            EXPECT_TRUE(colors[k].isApprox(Eigen::Vector3f(1, 0, 0)));
        }
    }
}

TEST(AnnotationLayout, NoAnnotationAndLabelsBeyondTheBottomEdge)
{
    std::vector<Eigen::Vector3f> positions { Eigen::Vector3f::Ones() };
    std::vector<Eigen::Vector3f> colors { Eigen::Vector3f::Ones() };
    std::vector<annotation_entry> none;
    lay_out_screen_side_annotations(none, 640, 480, positions, colors);
    EXPECT_TRUE(positions.empty());
    EXPECT_TRUE(colors.empty());

    // 12 labels 20 pixels high in a 60-pixel view: one per column, two rows of wide labels, then
    // no room; the others stay on their anchors with lines of zero length.
    std::vector<annotation_entry> many;
    for (int i = 0; i < 12; ++i)
        many.push_back(entry(-0.9 + 0.15 * i, 0.1 * i - 0.5, 100, 20));
    lay_out_screen_side_annotations(many, 400, 60, positions, colors);
    ASSERT_EQ(positions.size(), 24u);
    int on_anchor = 0;
    for (std::size_t i = 0; i < many.size(); ++i) {
        const annotation_entry& e = many[i];
        if (e.label_position == e.anchor) {
            ++on_anchor;
            EXPECT_EQ(e.label_pixel[0], int(std::lround((e.anchor.x() + 1.0) * 0.5 * 400)));
            EXPECT_EQ(e.label_pixel[1], int(std::lround((e.anchor.y() + 1.0) * 0.5 * 60)));
        }
    }
    EXPECT_EQ(on_anchor, 8);
    EXPECT_EQ(many.front().label_pixel[0], 10);
    EXPECT_EQ(many.back().label_pixel[0], 290);
    EXPECT_EQ(many[1].label_pixel[0], 120);
    EXPECT_EQ(many[1].label_pixel[1], 30);
    EXPECT_EQ(many[2].label_pixel[0], 120);
    EXPECT_EQ(many[2].label_pixel[1], 0);
}

class AnnotationGraphics : public gl_fixture
{ };

TEST_F(AnnotationGraphics, LabelsAreDrawnWhereTheyAreClickedAndOutOfViewOnesNeither)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    const Eigen::Vector3f a = world_of(*view.camera, { 12, 10, 20.0, {} });
    const Eigen::Vector3f b = world_of(*view.camera, { 40, 30, 20.0, {} });
    anchored_item first(QStringLiteral("A"), a.cast<double>(), QColor(250, 210, 40));
    anchored_item second(QStringLiteral("B"), b.cast<double>(), QColor(40, 90, 230));
    // Behind the eye, beyond the far plane and beside the view.
    anchored_item behind(QStringLiteral("C"), Eigen::Vector3d(0.3, -0.2, 15.0), QColor(Qt::green));
    anchored_item beyond(QStringLiteral("D"), Eigen::Vector3d(0.3, -0.2, -200.0), QColor(Qt::green));
    anchored_item beside(QStringLiteral("E"), Eigen::Vector3d(60.0, -0.2, -10.0), QColor(Qt::green));
    for (DrawableItem* item : std::initializer_list<DrawableItem*> { &first, &second, &behind, &beyond, &beside })
        view.renderer->add_item(item);
    const int W = 320;
    const int H = 240;
    const QImage off = view.draw_at(W, H);
    if (qEnvironmentVariableIsSet("ZK_GRAPHICS_SHOTS"))
        off.save(qEnvironmentVariable("ZK_GRAPHICS_SHOTS") + "/annotations_at_anchors.png");

    const auto& list = view.renderer->annotations_handler().annotations();
    ASSERT_EQ(list.size(), 2u);
    // The render list of an item set has no fixed order.
    const auto of = [&list](const DrawableItem* item) -> const annotation_entry& {
        return list[0].item == item ? list[0] : list[1];
    };
    EXPECT_EQ(of(&first).item, &first);
    EXPECT_EQ(of(&second).item, &second);
    // Anchors where the camera's own matrices put them.
    for (const auto& [item, at] : { std::pair { &first, a }, std::pair { &second, b } }) {
        const QPoint p = view_pixel(*view.camera, at.cast<double>());
        EXPECT_EQ(int(std::floor((of(item).anchor.x() * 0.5 + 0.5) * kViewWidth)), p.x());
        EXPECT_EQ(kViewHeight - 1 - int(std::floor((of(item).anchor.y() * 0.5 + 0.5) * kViewHeight)), p.y());
    }
    EXPECT_EQ(count_pixels(off, [](const QColor& c) { return near_color(c, QColor(Qt::green), 40); }), 0);
    EXPECT_FALSE(view.renderer->annotations_handler().leader_lines());
    // Option off: the label's lower-left corner at its anchor, its size that of the label image
    // (the sprite scale is the texture size over the screen size).
    for (const annotation_entry& e : list) {
        SCOPED_TRACE(e.item->name().toStdString());
        EXPECT_TRUE(e.label_position.isApprox(e.anchor));
        const int px = int(std::lround((e.anchor.x() + 1.0) * 0.5 * W));
        const int py = int(std::lround((e.anchor.y() + 1.0) * 0.5 * H));
        const QImage label = e.item->annotationImage();
        ASSERT_EQ(e.width, label.width());
        ASSERT_EQ(e.height, label.height());
        const QColor box = e.item->getColorID();
        const auto is_box = [&](int x, int yUp) { return near_color(off.pixelColor(x, H - 1 - yUp), box, 8); };
        // The box's inner edges, off its rounded corners, lie on the label's rectangle.
        EXPECT_TRUE(is_box(px + 1, py + e.height / 2));
        EXPECT_TRUE(is_box(px + e.width - 2, py + e.height / 2));
        EXPECT_TRUE(is_box(px + e.width / 2, py + 1));
        EXPECT_TRUE(is_box(px + e.width / 2, py + e.height - 2));
        EXPECT_FALSE(is_box(px - 2, py + e.height / 2));
        EXPECT_FALSE(is_box(px + e.width + 1, py + e.height / 2));
        EXPECT_FALSE(is_box(px + e.width / 2, py - 2));
        EXPECT_FALSE(is_box(px + e.width / 2, py + e.height + 1));
        // Clicks inside the label find its item, one pixel outside nothing.
        EXPECT_EQ(view.renderer->is_any_item_annotation_clicked(QPoint(px + 2, py + 2)), e.item);
        EXPECT_EQ(view.renderer->is_any_item_annotation_clicked(QPoint(px + e.width - 1, py + e.height - 1)), e.item);
        EXPECT_EQ(view.renderer->is_any_item_annotation_clicked(QPoint(px + e.width, py + 2)), nullptr);
        EXPECT_EQ(view.renderer->is_any_item_annotation_clicked(QPoint(px - 1, py + 2)), nullptr);
    }

    // Option on: labels stacked at the right edge, found at their new places and not at the anchors.
    view.camera->get_draw_options().screen_side_annotations = true;
    const QImage side = view.draw_at(W, H);
    if (qEnvironmentVariableIsSet("ZK_GRAPHICS_SHOTS"))
        side.save(qEnvironmentVariable("ZK_GRAPHICS_SHOTS") + "/annotations_screen_side.png");
    ASSERT_EQ(list.size(), 2u);
    gl_rendering_resources* lines = view.renderer->annotations_handler().leader_lines();
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->m_geometries.front().geometry->element_count, 4u);
    for (const annotation_entry& e : list) {
        SCOPED_TRACE(e.item->name().toStdString());
        const int maxw = std::max(list[0].width, list[1].width);
        EXPECT_EQ(e.label_pixel[0], W - maxw - 10);
        const QColor box = e.item->getColorID();
        EXPECT_TRUE(near_color(side.pixelColor(e.label_pixel[0] + e.width / 2, H - 1 - (e.label_pixel[1] + 1)), box, 8));
        EXPECT_EQ(view.renderer->is_any_item_annotation_clicked(QPoint(e.label_pixel[0] + 2, e.label_pixel[1] + 2)), e.item);
        const int px = int(std::lround((e.anchor.x() + 1.0) * 0.5 * W));
        const int py = int(std::lround((e.anchor.y() + 1.0) * 0.5 * H));
        EXPECT_EQ(view.renderer->is_any_item_annotation_clicked(QPoint(px + 2, py + 2)), nullptr);
    }
    // The lower anchor gets the lower label.
    EXPECT_LT(of(&first).label_pixel[1], of(&second).label_pixel[1]);
    // Dashes: along the leader line of the first label some pixels have its colour, some not.
    int dash = 0;
    int gap = 0;
    const annotation_entry& e = of(&first);
    const Eigen::Vector2d from(e.label_pixel[0], e.label_pixel[1]);
    const Eigen::Vector2d to((e.anchor.x() + 1.0) * 0.5 * W, (e.anchor.y() + 1.0) * 0.5 * H);
    for (double t = 0.15; t < 0.85; t += 0.005) {
        const Eigen::Vector2d p = from + t * (to - from);
        const QColor c = side.pixelColor(int(p.x()), H - 1 - int(p.y()));
        (near_color(c, e.item->getColorID(), 40) ? dash : gap) += 1;
    }
    EXPECT_GT(dash, 20);
    EXPECT_GT(gap, 20);
    for (DrawableItem* item : std::initializer_list<DrawableItem*> { &first, &second, &behind, &beyond, &beside })
        view.renderer->remove_item(item);
}

TEST_F(AnnotationGraphics, LabelsInAnOffscreenScreenshotMatchTheirGoldenImage)
{
    render_view main(f(), true);
    main.camera->get_draw_options().screen_side_annotations = true;
    anchored_item first(QStringLiteral("A"), world_of(*main.camera, { 12, 10, 20.0, {} }).cast<double>(),
        QColor(250, 210, 40));
    anchored_item second(QStringLiteral("B"), world_of(*main.camera, { 40, 30, 20.0, {} }).cast<double>(),
        QColor(40, 90, 230));
    QImage image;
    {
        offscreen_rendering_surface surface(main.camera.get());
        surface.renderer()->init_from_shared_resources(main.renderer->shared_resources());
        surface.renderer()->add_item(&first);
        surface.renderer()->add_item(&second);
        image = surface.take_screenshot(160, 120, false);
        surface.renderer()->remove_item(&first);
        surface.renderer()->remove_item(&second);
    }
    make_slot_current(0);
    ASSERT_FALSE(image.isNull());
    image = image.convertToFormat(QImage::Format_RGBA8888);
    if (qEnvironmentVariableIsSet("ZK_GRAPHICS_SHOTS"))
        image.save(qEnvironmentVariable("ZK_GRAPHICS_SHOTS") + "/annotations_golden.png");
    const QImage golden = QImage(QStringLiteral(":/golden/annotation_labels.png")).convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(golden.size(), image.size());
    // Within 3 levels per channel; the glyphs' anti-aliased edges may differ by a few pixels where
    // another font is installed.
    int off = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            off += near_color(image.pixelColor(x, y), golden.pixelColor(x, y), 3) ? 0 : 1;
    EXPECT_LE(off, 40);
    EXPECT_GT(count_pixels(image, [](const QColor& c) { return near_color(c, QColor(250, 210, 40), 8); }), 150);
    EXPECT_GT(count_pixels(image, [](const QColor& c) { return near_color(c, QColor(40, 90, 230), 8); }), 150);
}

TEST_F(AnnotationGraphics, ARebuiltLabelReplacesItsTextureAndAHiddenOneGoes)
{
    render_view view(f(), true);
    anchored_item item(QStringLiteral("A"), world_of(*view.camera, { 20, 20, 20.0, {} }).cast<double>(), QColor(Qt::red));
    view.renderer->add_item(&item);
    view.draw();
    const std::size_t textures = texture_pool::instance().size();
    ASSERT_TRUE(item.annotation_rendering_resources());
    for (int i = 0; i < 10; ++i) {
        item.setName(QStringLiteral("A%1").arg(i));
        item.set_dirty_attributes(true);
        view.draw();
    }
    EXPECT_EQ(texture_pool::instance().size(), textures);
    ASSERT_EQ(view.renderer->annotations_handler().annotations().size(), 1u);
    EXPECT_EQ(view.renderer->annotations_handler().annotations()[0].width, item.annotationImage().width());

    item.setDrawAnnotation(false);
    view.draw();
    EXPECT_FALSE(item.annotation_rendering_resources());
    EXPECT_TRUE(view.renderer->annotations_handler().annotations().empty());
    EXPECT_EQ(texture_pool::instance().size(), textures - 1);
    view.renderer->remove_item(&item);
}
