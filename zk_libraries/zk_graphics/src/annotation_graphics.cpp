/*
 * Draws the text labels of items, either on their anchors or moved to the sides of the screen with
 * leader lines, and finds the label under a click. collect_annotations must come first: it fills
 * the entries that draw then positions and paints. In the side layout draw also stores each
 * label's pixel position, and click_2d_visitor reads those stored places, so a click is tested
 * against the last layout. With labels on their anchors the visitor projects each item afresh.
 * Pixel coordinates have their origin at the bottom left, with y growing upwards.
 */
#include <zk_graphics/annotation_graphics.hpp>
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_buffer.hpp>
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/multi_vao.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Db/Items.h>

#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::graphics {

namespace {

// Leader lines drawn over everything as dashes of the item's colour.
class screen_side_annotations_technique : public zk::db::render_technique
{
public:
    // The depth test is off so that no model hides a line, and depth writing is off so that the
    // lines hide nothing drawn after them.
    screen_side_annotations_technique()
    {
        zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/screen_side_annotations.vert"),
            QStringLiteral(":/shaders/screen_side_annotations.frag"),
            QStringLiteral(":/shaders/screen_side_annotations.geom"));
        pass.depth_write = false;
        pass.depth_test = false;
        add_render_pass(pass);
        needs_colors = true;
        set_parameter(QStringLiteral("pattern_size"), 30.0f);
        set_parameter(QStringLiteral("position_in_pattern"), 0.0f);
    }
};

constexpr int kMargin = 10;

// The anchor in clip coordinates divided by w, as drawn: the view offset applies to placed resources.
Eigen::Vector3d project_anchor(const gl_renderer& renderer, const gl_rendering_resources& r)
{
    // The last column of the transform is its translation, which serves as the anchor.
    const Eigen::Vector4d t(r.transform(0, 3), r.transform(1, 3), r.transform(2, 3), 1.0);
    const Eigen::Vector4d clip = r.transform_set ? Eigen::Vector4d(renderer.view_projection().matrix()
                                                       * (renderer.view_offset().matrix() * t))
                                                 : Eigen::Vector4d(renderer.view_projection().matrix() * t);
    return clip.head<3>() / clip.w();
}

bool in_view_volume(const Eigen::Vector3d& p)
{
    // Written so that a NaN fails.
    return p.x() >= -1.0 && p.x() <= 1.0 && p.y() >= -1.0 && p.y() <= 1.0 && p.z() >= -1.0 && p.z() <= 1.0;
}

// An empty column has width 0, so that its x stays meaningful.
int max_width(const std::vector<annotation_entry*>& column)
{
    int w = 0;
    for (const annotation_entry* e : column)
        w = std::max(w, e->width);
    return w;
}

// Axis 0 sorts from left to right, axis 1 from bottom to top. The anchors must not be NaN, which
// would break the ordering std::sort relies on; collect_annotations lets none through.
void sort_by(std::vector<annotation_entry*>& list, int axis)
{
    std::sort(list.begin(), list.end(),
        [axis](const annotation_entry* a, const annotation_entry* b) { return a->anchor[axis] < b->anchor[axis]; });
}

// Writes label places into the entries and the leader lines into the caller's two arrays, which it
// only refers to. Width and height must not be zero, as to_ndc divides by them.
struct screen_layout
{
    int width;
    int height;
    std::vector<Eigen::Vector3f>& positions;
    std::vector<Eigen::Vector3f>& colors;

    Eigen::Vector3d to_ndc(int x, int y, double z) const
    {
        return { 2.0 * x / double(width) - 1.0, 2.0 * y / double(height) - 1.0, z };
    }
    // Adds two vertices and two colours, so both arrays keep the same length and each pair of
    // vertices forms one line.
    void line(const annotation_entry& e, const Eigen::Vector3d& from)
    {
        positions.push_back(from.cast<float>());
        positions.push_back(e.anchor.cast<float>());
        const Eigen::Vector3f c(float(e.color.redF()), float(e.color.greenF()), float(e.color.blueF()));
        colors.push_back(c);
        colors.push_back(c);
    }
    // x and y are the label's lower left corner, where its line starts. The label takes the depth
    // of its anchor.
    void place(annotation_entry& e, int x, int y)
    {
        e.label_pixel = { x, y };
        e.label_position = to_ndc(x, y, e.anchor.z());
        line(e, e.label_position);
    }
    // Stacks upwards from y. With the column sorted by anchor height, the labels follow the order
    // of their anchors, which keeps the lines from crossing needlessly.
    void place_column(int x, int y, const std::vector<annotation_entry*>& column)
    {
        for (annotation_entry* e : column) {
            place(*e, x, y);
            y += e->height + kMargin;
        }
    }
};

} // namespace

// Tries a single column on the right, then a column on each side, then rows between them, and
// leaves the rest on their anchors. Every entry gets exactly one line, so both arrays end with
// twice as many elements as there are entries.
void lay_out_screen_side_annotations(std::vector<annotation_entry>& entries, int W, int H,
    std::vector<Eigen::Vector3f>& positions, std::vector<Eigen::Vector3f>& colors)
{
    positions.clear();
    colors.clear();
    positions.reserve(2 * entries.size());
    colors.reserve(2 * entries.size());
    screen_layout layout { std::max(W, 1), std::max(H, 1), positions, colors };
    std::vector<annotation_entry*> order;
    order.reserve(entries.size());
    long long total = kMargin;
    for (annotation_entry& e : entries) {
        order.push_back(&e);
        total += e.height + kMargin;
    }
    // Three labels of height 20 need 10 + 3 * 30 = 100 pixels. On a screen 600 high the column
    // starts at 260 and ends at 340, centred on 300.
    if (total < H) {
        sort_by(order, 1);
        layout.place_column(W - max_width(order) - kMargin, int((H - total) * 0.5 + 10.0), order);
        return;
    }
    sort_by(order, 0);
    const int n = int(order.size());
    std::vector<annotation_entry*> right;
    std::vector<annotation_entry*> left;
    long long hr = kMargin;
    long long hl = kMargin;
    int last_left = -1;
    int right_index = n;
    bool right_full = false;
    bool left_full = false;
    // Takes labels in turn from the right and left ends of the order by x, so each goes to the
    // side nearer its anchor. With five labels of height 20 and H = 80, indexes 4 and 3 go right,
    // 0 and 1 go left, and 2 remains. A side that has refused one label takes no more, so the
    // remaining ones are always the unbroken range between last_left and right_index.
    for (int i = 0; i < n; ++i) {
        int k = right_index;
        if (!right_full) {
            k = n - i - 1;
            // The two ends have met: the left column already holds this label.
            if (k <= last_left)
                break;
            const long long h = hr + kMargin + order[std::size_t(k)]->height;
            if (h < H) {
                right.push_back(order[std::size_t(k)]);
                hr = h;
                right_index = k;
            } else {
                right_full = true;
                k = right_index;
            }
        }
        if (!left_full) {
            // The right column already holds label i, perhaps from this very step.
            if (k <= i)
                break;
            const long long h = hl + kMargin + order[std::size_t(i)]->height;
            if (h >= H) {
                left_full = true;
            } else {
                last_left = i;
                left.push_back(order[std::size_t(i)]);
                hl = h;
                continue;
            }
        }
        if (right_full)
            break;
    }
    sort_by(right, 1);
    const int x_right = W - max_width(right) - kMargin;
    layout.place_column(x_right, int((H - hr) * 0.5 + 10.0), right);
    sort_by(left, 1);
    layout.place_column(kMargin, int((H - hl) * 0.5 + 10.0), left);

    // The rest in rows from the top edge between the columns; the row height is the tallest label so far.
    const int row_start = max_width(left) + 2 * kMargin;
    int x = row_start;
    int y = H - kMargin;
    int m = 0;
    bool full = false;
    for (int i = last_left + 1; i < right_index; ++i) {
        annotation_entry& e = *order[std::size_t(i)];
        if (!full) {
            // Taken before the width test, so that a label which wraps counts towards the drop to
            // its own row.
            m = std::max(m, e.height);
            if (e.width + x < x_right) {
                layout.place(e, x, y - e.height);
                x += e.width + kMargin;
                continue;
            }
            // m is at least the height of every label in the row just left, so the new row cannot
            // overlap it.
            y = y - kMargin - m;
            if (y - m >= 0) {
                layout.place(e, row_start, y - e.height);
                x = row_start + e.width + kMargin;
                continue;
            }
            // Once a row would fall below the bottom edge, all later labels stay on their anchors
            // too, even small ones.
            full = true;
        }
        // No room left: the label stays on its anchor with a line of zero length.
        e.label_position = e.anchor;
        e.label_pixel = { int(std::lround((e.anchor.x() + 1.0) * 0.5 * W)),
            int(std::lround((e.anchor.y() + 1.0) * 0.5 * H)) };
        layout.line(e, e.anchor);
    }
}

annotation_graphics::annotation_graphics(gl_renderer* renderer)
    : m_renderer(renderer)
{
    m_material.add_render_technique(new screen_side_annotations_technique);
}

// The lines are handed to the trashbin rather than deleted, because freeing OpenGL objects needs a
// current context, which a destructor cannot count on.
annotation_graphics::~annotation_graphics()
{
    if (m_lines)
        zk::db::rendering_resources_trashbin::instance().trash(m_lines);
}

// Rebuilds the list for the current camera. Items that are not drawable, have no label texture or
// whose anchor is out of view are left out. The side layout uses these anchors unchanged, so
// collect again after the camera moves.
void annotation_graphics::collect_annotations(const std::vector<TreeItem*>& items)
{
    m_annotations.clear();
    for (TreeItem* node : items) {
        auto* item = qobject_cast<DrawableItem*>(node);
        if (!item)
            continue;
        auto* r = dynamic_cast<gl_rendering_resources*>(item->annotation_rendering_resources());
        if (!r)
            continue;
        const std::shared_ptr<texture> tex = texture_pool::instance().find_texture(std::uint32_t(r->texture_id));
        if (!tex)
            continue;
        const Eigen::Vector3d anchor = project_anchor(*m_renderer, *r);
        if (!in_view_volume(anchor))
            continue;
        annotation_entry e;
        e.anchor = anchor;
        e.color = item->getColorID();
        // A plain pointer, like the item: the entry keeps neither of them alive.
        e.label_texture = tex.get();
        e.item = item;
        e.width = tex->width();
        e.height = tex->height();
        m_annotations.push_back(e);
    }
}

// Gives each entry its label position. The side layout also rebuilds the leader lines; the other
// mode leaves m_lines and the label pixels as they are.
void annotation_graphics::update_geometry(bool screen_side)
{
    if (!screen_side) {
        // Projects again, so the labels follow a camera that has moved since they were collected.
        for (annotation_entry& e : m_annotations) {
            if (auto* r = dynamic_cast<gl_rendering_resources*>(e.item->annotation_rendering_resources()))
                e.label_position = project_anchor(*m_renderer, *r);
        }
        return;
    }
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> colors;
    lay_out_screen_side_annotations(
        m_annotations, m_renderer->screen_width(), m_renderer->screen_height(), positions, colors);

    auto* lines = new gl_rendering_resources(2);
    if (m_lines)
        zk::db::rendering_resources_trashbin::instance().trash(m_lines);
    m_lines = lines;
    std::shared_ptr<gl_geometry> geometry = gl_geometry::make_shared(m_renderer->functions());
    {
        // The inner block ends the vertex array binding before the material is compiled.
        multi_vao::updating_binder binder(geometry->vao);
        geometry->vertex_buffer->bind();
        geometry->vertex_buffer->compose(positions, colors);
        geometry->element_count = positions.size();
        geometry->primitive_mode = GL_LINES;
    }
    lines->add_geometry(geometry);
    if (zk::graphics::shader_compiler* compiler = m_renderer->shader_compiler()) {
        lines->material = compiler->compile(m_material, attribute_positions | attribute_colors);
        // The technique is asked for after compiling and stays null when no material came out.
        lines->technique = lines->material ? m_material.technique_in_use() : nullptr;
    }
}

// Positions must be updated before the sprites are drawn. The resources are looked up again, and
// an item that has none by now is skipped.
void annotation_graphics::draw(bool screen_side)
{
    update_geometry(screen_side);
    for (const annotation_entry& e : m_annotations) {
        if (auto* r = dynamic_cast<gl_rendering_resources*>(e.item->annotation_rendering_resources()))
            m_renderer->draw_sprite(r, e.label_position.cast<float>());
    }
    // Only the side layout refreshes m_lines; otherwise it is null or holds the lines of an
    // earlier frame.
    if (screen_side)
        m_renderer->draw_geometry(m_lines, zk::db::render_pass::forward);
}

std::array<double, 3> annotation_graphics::to_ndc(int x, int y, double z) const
{
    return { 2.0 * x * m_renderer->inv_width() - 1.0, 2.0 * y * m_renderer->inv_height() - 1.0, z };
}

// The inverse of to_ndc, rounded to the nearest pixel: on a screen 1920 wide x = 0.25 gives 1200,
// and to_ndc turns 1200 back into 0.25.
std::array<std::int32_t, 2> annotation_graphics::to_screen_pixel(double x, double y) const
{
    return { std::int32_t(std::lround((x + 1.0) * 0.5 * m_renderer->screen_width())),
        std::int32_t(std::lround((y + 1.0) * 0.5 * m_renderer->screen_height())) };
}

// The click must be given in pixels counted from the bottom edge, as the labels' own places are.
click_2d_visitor::click_2d_visitor(gl_renderer* renderer, const QPoint& click)
    : m_click_point(click)
    , m_renderer(renderer)
{ }

click_2d_visitor::~click_2d_visitor() = default;

// Covers both modes in one call: visit does nothing while labels are at the side, and
// find_clicked_annotation does nothing otherwise.
void click_2d_visitor::traversePreOrder(TreeItem* root)
{
    ItemVisitor::traversePreOrder(root);
    find_clicked_annotation();
}

void click_2d_visitor::visit(DrawableItem* item)
{
    if (!item->getDrawAnnotation())
        return;
    auto* r = dynamic_cast<gl_rendering_resources*>(item->annotation_rendering_resources());
    if (!r)
        return;
    const std::shared_ptr<texture> tex = texture_pool::instance().find_texture(std::uint32_t(r->texture_id));
    if (!tex)
        return;
    if (m_renderer->get_camera_manager()->get_draw_options().screen_side_annotations)
        return;
    // The anchor as the label is drawn, so that what is seen is what is hit.
    // An anchor outside the view volume draws no label, so it is not hit either: behind the eye it
    // would project onto a mirrored place.
    const Eigen::Vector3d ndc = project_anchor(*m_renderer, *r);
    if (!in_view_volume(ndc))
        return;
    const double px = std::round((ndc.x() + 1.0) * 0.5 * m_renderer->screen_width());
    const double py = std::round((ndc.y() + 1.0) * 0.5 * m_renderer->screen_height());
    const double cx = m_click_point.x();
    const double cy = m_click_point.y();
    // The label spans up and right from its anchor, with the far edges excluded: at px = 200 and
    // width 100 the columns 200 to 299 hit. A later item overwrites an earlier one, so the last
    // hit of the traversal wins.
    if (px <= cx && cx < px + tex->width() && py <= cy && cy < py + tex->height())
        m_clicked_item = item;
}

// Searches the renderer's own list instead of the traversed tree, and the first label that
// contains the click wins.
void click_2d_visitor::find_clicked_annotation()
{
    if (!m_renderer->get_camera_manager()->get_draw_options().screen_side_annotations)
        return;
    for (const annotation_entry& e : m_renderer->annotations_handler().annotations()) {
        const int x = e.label_pixel[0];
        const int y = e.label_pixel[1];
        if (x <= m_click_point.x() && m_click_point.x() < x + e.width && y <= m_click_point.y()
            && m_click_point.y() < y + e.height) {
            m_clicked_item = e.item;
            return;
        }
    }
}

} // namespace zk::graphics
