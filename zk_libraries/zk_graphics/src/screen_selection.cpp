/*
 * Turns mouse gestures into a selected region in screen pixels, draws the gesture and afterwards a
 * moving outline of the region, and rasterises the region into a byte mask. Rectangle, lasso and
 * polygon gestures edit m_polygon, and combine_poly merges it into m_painter_path, which mask()
 * reads. Line gestures use the two stored points and angle gestures the polygon, both without
 * touching the region. m_task tells update_rendering_resources what geometry and technique to use;
 * once a gesture is over, the timer switches it to the outline. A start call has to come before
 * the moves, which edit the points it set up.
 */
#include <zk_graphics/screen_selection.hpp>

#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/shader_compiler.hpp>

#include <QLineF>
#include <QPainterPath>
#include <QOpenGLFunctions_3_3_Core>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace zk::graphics {

namespace {

// One edge of a path's outline for the row scan, from its lower to its higher y, with the direction
// it had in the path.
struct path_edge
{
    double x1, y1, x2, y2;
    // 1 when the path ran towards larger y, -1 when it ran the other way; the sums of these give
    // the winding number.
    int direction;
};

// The edges of a path made of straight segments, each subpath closed as QPainterPath::contains
// closes it; false when the path has curves.
bool polygon_edges(const QPainterPath& path, std::vector<path_edge>& edges)
{
    edges.clear();
    edges.reserve(std::size_t(path.elementCount()) + 1);
    QPointF last, start;
    auto add = [&](const QPointF& a, const QPointF& b) {
        // Horizontal edges cross no row, as in the containment test.
        if (qFuzzyCompare(a.y(), b.y()))
            return;
        // Swapping the ends keeps y1 below y2, which the row scan relies on: an edge from (4, 9)
        // to (2, 1) is stored as (2, 1, 4, 9) with direction -1.
        if (b.y() < a.y())
            edges.push_back({ b.x(), b.y(), a.x(), a.y(), -1 });
        else
            edges.push_back({ a.x(), a.y(), b.x(), b.y(), 1 });
    };
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) {
            // A new subpath first closes the one before it. If that one already ended at its
            // start, the edge has equal y values and add() drops it.
            if (i > 0)
                add(last, start);
            start = last = QPointF(e.x, e.y);
        } else if (e.isLineTo()) {
            add(last, QPointF(e.x, e.y));
            last = QPointF(e.x, e.y);
        } else {
            // The edges gathered so far stay in the vector, so the caller must not use them after
            // a false result.
            return false;
        }
    }
    if (last != start)
        add(last, start);
    return true;
}

// Sets the pixels of the rows that QPainterPath::contains would accept at integer coordinates: on
// each row the crossings of the edges at or left of a pixel sum to its winding number. An active
// edge list keeps each row to the edges that span it.
template<class RowOf>
void fill_rows(std::vector<path_edge>& edges, bool winding, const QRectF& bounds, int top, int bottom, int left,
    int right, RowOf rowOf)
{
    // With the edges in order of y1, the index next only moves forward, and each edge enters the
    // active list once.
    std::sort(edges.begin(), edges.end(), [](const path_edge& a, const path_edge& b) { return a.y1 < b.y1; });
    std::vector<const path_edge*> active;
    std::vector<std::pair<double, int>> crossings;
    std::size_t next = 0;
    // Points outside the bounding rectangle are never contained, whatever the crossings say.
    const int first = std::max(left, int(std::ceil(bounds.left())));
    const int last = std::min(right - 1, int(std::floor(bounds.right())));
    for (int y = top; y < bottom; ++y) {
        const double fy = y;
        if (fy < bounds.top() || fy > bounds.bottom())
            continue;
        // An edge counts on rows from y1 up to but not including y2. Where one edge spans 0 to 5
        // and the next 5 to 10, row 5 meets only the second, so their shared corner is not counted
        // twice. The loop also catches up on edges that begin above the first row scanned.
        while (next < edges.size() && edges[next].y1 <= fy)
            active.push_back(&edges[next++]);
        crossings.clear();
        // Compacts the active list in place; kept never runs ahead of the element being read, so
        // no unread edge is overwritten.
        std::size_t kept = 0;
        for (const path_edge* e : active) {
            if (e->y2 <= fy)
                continue; // done with
            active[kept++] = e;
            // The crossing is interpolated along the edge: from (0, 0) to (10, 5), row 2 is
            // crossed at x = 0 + 10 / 5 * 2 = 4.
            if (fy >= e->y1)
                crossings.emplace_back(e->x1 + ((e->x2 - e->x1) / (e->y2 - e->y1)) * (fy - e->y1), e->direction);
        }
        active.resize(kept);
        if (crossings.empty())
            continue;
        std::sort(crossings.begin(), crossings.end(),
            [](const std::pair<double, int>& a, const std::pair<double, int>& b) { return a.first < b.first; });
        std::uint8_t* row = rowOf(y);
        int number = 0;
        for (std::size_t j = 0; j < crossings.size(); ++j) {
            number += crossings[j].second;
            // Directions are 1 or -1, so the parity of the sum equals the parity of the number of
            // crossings, and one counter serves both fill rules. Comparing the remainder with 0
            // also works for negative sums, where it is -1.
            const bool inside = winding ? number != 0 : (number % 2) != 0;
            if (!inside)
                continue;
            // Pixels x with crossing j at or left of x and the next crossing right of x.
            const int from = std::max(first, int(std::ceil(crossings[j].first)));
            const int to = j + 1 < crossings.size() ? std::min(last, int(std::ceil(crossings[j + 1].first)) - 1) : last;
            if (to >= from)
                std::fill(row + from, row + to + 1, std::uint8_t(1));
        }
    }
}

// Each vertex holds x and y in screen pixels, z as 0, and in the fourth component the distance
// along the outline, or 0 where no dashes are drawn. The binder lives until the return, so it
// spans both vertex buffer calls.
std::shared_ptr<gl_geometry> outline_geometry(QOpenGLFunctions_3_3_Core* f, const std::vector<Eigen::Vector4f>& vertices, GLenum mode)
{
    auto geometry = gl_geometry::make_shared(f);
    multi_vao::updating_binder binder(geometry->vao);
    geometry->vertex_buffer->bind();
    geometry->vertex_buffer->compose(vertices, {}, {}, {});
    geometry->element_count = vertices.size();
    geometry->primitive_mode = mode;
    return geometry;
}

} // namespace

screen_selection::screen_selection(interacting_screen* screen)
    : m_screen(screen)
    , m_material(std::make_unique<zk::db::material>())
    , m_timer(new QTimer(this))
{
    auto* polygonTechnique = new zk::db::render_technique;
    zk::db::render_pass inverting(zk::db::render_pass::forward, QStringLiteral(":/shaders/selection_polygon.vert"),
        QStringLiteral(":/shaders/ambient_color.frag"));
    // With the depth test off, the overlay is drawn whatever the scene left in the depth buffer.
    inverting.depth_write = false;
    inverting.depth_test = false;
    inverting.cull_face = false;
    inverting.logic_op = true;
    inverting.logic_op_kind = 10; // XOR: white inverts what lies beneath
    polygonTechnique->add_render_pass(inverting);
    // The shared fragment shader takes its colour as four floats.
    polygonTechnique->set_parameter(QStringLiteral("ambient_color"), Eigen::Vector4f(1, 1, 1, 1));
    // Only a starting value; update_rendering_resources replaces it with the scale for the current
    // screen size.
    polygonTechnique->set_parameter(QStringLiteral("scale"), Eigen::Vector3f(1, 1, 1));
    auto* antsTechnique = new zk::db::render_technique;
    zk::db::render_pass ants(zk::db::render_pass::forward, QStringLiteral(":/shaders/selection_polygon.vert"),
        QStringLiteral(":/shaders/animated_rubber_band.frag"), QStringLiteral(":/shaders/animated_rubber_band.geom"));
    ants.depth_write = false;
    ants.depth_test = false;
    ants.cull_face = false;
    antsTechnique->add_render_pass(ants);
    antsTechnique->set_parameter(QStringLiteral("scale"), Eigen::Vector3f(1, 1, 1));
    // Both techniques need only positions, so compile() could accept either.
    // update_rendering_resources keeps exactly one of them usable, which makes the order of adding
    // irrelevant.
    m_material->add_render_technique(polygonTechnique);
    m_material->add_render_technique(antsTechnique);
    m_polygon_technique = polygonTechnique;
    m_rubber_band_technique = antsTechnique;
    connect(m_timer, &QTimer::timeout, this, &screen_selection::tick_selection_animation);
    m_timer->start(100);
}

screen_selection::~screen_selection()
{
    trash_resources();
}

void screen_selection::redraw()
{
    if (m_screen)
        m_screen->update_because_of_mouse_event();
}

void screen_selection::trash_resources()
{
    // Clearing the pointer afterwards keeps the same object from being handed over twice. Callers
    // do not check first, so trash() can also be passed null.
    zk::db::rendering_resources_trashbin::instance().trash(m_rendering_resources);
    m_rendering_resources = nullptr;
}

void screen_selection::start_rect(const QPoint& p)
{
    m_rubber_banding = true;
    m_draw_animation = true;
    m_first_point = m_second_point = p;
    // Four equal corners to begin with; move_rect then adjusts them by index.
    m_polygon = QPolygonF({ p, p, p, p });
    m_task = rubber_band;
    redraw();
}

void screen_selection::move_rect(const QPoint& p)
{
    m_second_point = p;
    // Corner 0 stays fixed, 1 takes the new x, 3 the new y and 2 both: from (10, 20) to (50, 60)
    // the corners are (10, 20), (50, 20), (50, 60), (10, 60). The size check keeps a move after
    // clear_selection from indexing an empty polygon.
    if (m_polygon.size() == 4) {
        m_polygon[1].setX(p.x());
        m_polygon[2] = p;
        m_polygon[3].setY(p.y());
    }
    m_task = rubber_band;
    redraw();
}

void screen_selection::end_rect()
{
    // The region is updated before the signal goes out, so a directly connected slot already reads
    // the new mask.
    combine_poly(m_combine_mode);
    m_task = rubber_band;
    m_rubber_banding = false;
    redraw();
    Q_EMIT selection_completed();
}

void screen_selection::start_lasso(const QPoint& p)
{
    m_rubber_banding = true;
    m_task = rubber_band;
    m_first_point = p;
    m_draw_animation = true;
    m_polygon = QPolygonF({ QPointF(p) });
}

void screen_selection::move_lasso(const QPoint& p)
{
    m_second_point = p;
    // Every move adds a vertex, so the polygon follows the mouse trail.
    m_polygon.append(p);
    m_task = rubber_band;
    redraw();
}

void screen_selection::start_poly()
{
    m_rubber_banding = true;
    m_draw_animation = true;
    m_task = polyline;
    // The last vertex of the polygon is the loose end that follows the mouse; this first one is a
    // placeholder until add_to_poly overwrites it.
    m_polygon = QPolygonF({ QPointF(0, 0) });
}

void screen_selection::add_to_poly(const QPoint& p)
{
    m_first_point = m_second_point = p;
    // Fixes the loose end at p and appends a new one on the same spot. After adding (5, 5) the
    // polygon is (5, 5), (5, 5); a move to (9, 5) changes only the second.
    if (!m_polygon.isEmpty())
        m_polygon.last() = p;
    m_polygon.append(p);
    redraw();
}

void screen_selection::move_poly(const QPoint& p)
{
    m_second_point = p;
    if (!m_polygon.isEmpty())
        m_polygon.last() = p;
    m_task = polyline;
    redraw();
}

void screen_selection::end_poly()
{
    combine_poly(m_combine_mode);
    m_task = rubber_band;
    m_rubber_banding = false;
    QPolygonF kept;
    for (const QPointF& p : m_polygon) {
        // Drops a vertex equal to the one before it, such as a loose end that never moved.
        // qFuzzyCompare is relative and does not work against 0, hence the added 1.0.
        if (kept.isEmpty() || !qFuzzyCompare(kept.last().x() + 1.0, p.x() + 1.0) || !qFuzzyCompare(kept.last().y() + 1.0, p.y() + 1.0))
            kept.append(p);
    }
    m_polygon = kept;
    redraw();
    Q_EMIT selection_completed();
}

void screen_selection::start_angle()
{
    m_rubber_banding = true;
    m_draw_animation = true;
    m_polygon = QPolygonF({ QPointF(0, 0) });
}

void screen_selection::add_to_angle(const QPoint& p)
{
    m_first_point = m_second_point = p;
    if (!m_polygon.isEmpty())
        m_polygon.last() = p;
    m_polygon.append(p);
}

void screen_selection::end_angle()
{
    // No combine_poly here: an angle is only drawn, and the region stays as it was.
    m_task = polyline;
    m_rubber_banding = false;
    redraw();
    Q_EMIT selection_completed();
}

void screen_selection::start_line(const QPoint& p)
{
    m_rubber_banding = true;
    m_draw_animation = true;
    // A line lives in the two points alone; m_polygon keeps its earlier contents.
    m_first_point = m_second_point = p;
    m_task = line;
    redraw();
}

void screen_selection::move_line(const QPoint& p)
{
    m_second_point = p;
    m_task = line;
    redraw();
}

void screen_selection::end_line()
{
    // Unlike the other end methods, this one emits no selection_completed.
    m_rubber_banding = false;
    m_task = line;
    redraw();
}

void screen_selection::set_picking_box_at(const QPoint& p)
{
    m_first_point = m_second_point = p;
    // Replaces the region whatever the combine mode. For p = (10, 10) the corners lie at 5 and 15,
    // and since the scan excludes right and bottom edges, the mask gets pixels 5 to 14 each way.
    m_polygon = QPolygonF({ QPointF(p.x() - 5, p.y() - 5), QPointF(p.x() + 5, p.y() - 5), QPointF(p.x() + 5, p.y() + 5),
        QPointF(p.x() - 5, p.y() + 5) });
    QPainterPath box;
    box.addPolygon(m_polygon);
    m_painter_path = box.simplified();
    trash_resources();
    redraw();
    Q_EMIT selection_completed();
}

void screen_selection::clear_selection()
{
    // Neither redraws nor emits a signal; a caller that wants the view updated has to ask for it.
    m_painter_path = QPainterPath();
    m_rubber_banding = false;
    m_draw_animation = false;
    m_polygon.clear();
    trash_resources();
}

void screen_selection::reset()
{
    m_first_point = m_second_point = QPoint(0, 0);
    m_draw_animation = false;
    clear_selection();
}

void screen_selection::combine_poly(combine_mode mode)
{
    QPainterPath shape;
    // toPolygon rounds the vertices to whole pixels, so (2.6, 3.2) joins the region as (3, 3).
    shape.addPolygon(QPolygonF(m_polygon.toPolygon()));
    switch (mode) {
    case intersect:
        m_painter_path = m_painter_path.intersected(shape);
        break;
    case unite:
        m_painter_path = m_painter_path.united(shape);
        break;
    case subtract:
        m_painter_path = m_painter_path.subtracted(shape);
        break;
    default:
        m_painter_path = shape;
        break;
    }
    // simplified() leaves no intersecting edges, so the ants follow the border of the merged
    // region and not the overlaps inside it. The geometry built from the old path is dropped next.
    m_painter_path = m_painter_path.simplified();
    trash_resources();
}

void screen_selection::tick_selection_animation()
{
    // Only a finished region has ants to move: an empty one (a click that selected nothing, a line
    // or an angle gesture) leaves nothing to redraw, and an idle view stays idle.
    if (m_rubber_banding || !m_draw_animation || m_painter_path.isEmpty())
        return;
    // This is where the display changes from the finished gesture to the outline of the region, at
    // the first tick after the gesture ends.
    m_task = selection_outline;
    redraw();
    // The offset runs from 0 to 63, one step per 100 ms tick, so it repeats after 6.4 seconds.
    // update_rendering_resources passes it to the shader.
    if (++m_brush_origin == 64)
        m_brush_origin = 0;
}

std::unique_ptr<zk::utils::image_mask> screen_selection::mask(bool flipped) const
{
    const QSize size = m_screen ? m_screen->screen_size() : QSize();
    // A default QSize is -1 by -1, so without a screen the clamp gives a mask of 0 by 0. The
    // result is never null, even when nothing is selected.
    const int w = std::max(size.width(), 0);
    const int h = std::max(size.height(), 0);
    auto result = std::make_unique<zk::utils::image_mask>(w, h);
    result->fill(0);
    std::uint8_t* bytes = result->data();
    if (!bytes || m_painter_path.isEmpty())
        return result;
    const QRectF bounds = m_painter_path.boundingRect();
    const int top = std::max(0, int(bounds.top()));
    // An exclusive limit with room for truncation: a lower bound of 7.3 gives 9, so rows up to 8
    // are tried. Rows and columns beyond the true bounds are rejected later.
    const int bottom = std::min(h, int(bounds.bottom()) + 2);
    const int left = std::max(0, int(bounds.left()));
    const int right = std::min(w, int(bounds.right()) + 2);
    // Flipping changes only where a row is stored: with h = 100, row 0 is written to row 99. The
    // offset is computed as size_t so that a large screen does not overflow an int.
    auto row_of = [&](int y) { return bytes + std::size_t(flipped ? h - 1 - y : y) * std::size_t(w); };
    std::vector<path_edge> edges;
    // Paths with curves fall back to asking contains() for each pixel, which is much slower but
    // needs no edge list.
    if (!polygon_edges(m_painter_path, edges)) {
        for (int y = top; y < bottom; ++y) {
            std::uint8_t* row = row_of(y);
            for (int x = left; x < right; ++x) {
                if (m_painter_path.contains(QPointF(x, y)))
                    row[x] = 1;
            }
        }
        return result;
    }
    fill_rows(edges, m_painter_path.fillRule() == Qt::WindingFill, bounds, top, bottom, left, right, row_of);
    return result;
}

std::unique_ptr<zk::utils::image_mask> screen_selection::get_selection_mask() const
{
    return mask(false);
}

std::unique_ptr<zk::utils::image_mask> screen_selection::get_selection_mask_flipped() const
{
    return mask(true);
}

void screen_selection::update_rendering_resources(gl_renderer& renderer)
{
    // Builds everything anew from the current state, and creates GL objects, so the renderer's
    // context must be current.
    trash_resources();
    QOpenGLFunctions_3_3_Core* f = renderer.functions();
    auto* resources = new gl_rendering_resources(2);
    if (m_task == rubber_band || m_task == polyline) {
        std::vector<Eigen::Vector4f> vertices;
        for (const QPointF& p : m_polygon)
            vertices.emplace_back(float(p.x()), float(p.y()), 0.0f, 0.0f);
        // A rubber band is closed back to its first vertex, while a polyline stays open.
        if (!vertices.empty())
            resources->add_geometry(outline_geometry(f, vertices, m_task == rubber_band ? GL_LINE_LOOP : GL_LINE_STRIP));
    } else if (m_task == selection_outline) {
        if (m_painter_path.isEmpty()) {
            // m_rendering_resources is already null from trash_resources above, so nothing is
            // drawn.
            delete resources;
            return;
        }
        std::vector<Eigen::Vector4f> vertices;
        QPointF previous;
        float s = 0.0f;
        auto flush = [&] {
            if (vertices.empty())
                return;
            // Points after the first are stored twice, as the end of one segment and the start of
            // the next, and the last copy starts nothing. Points A, B, C give A B B C C, and
            // without the last C two GL_LINES segments remain. A lone point leaves nothing to
            // draw.
            vertices.pop_back();
            if (!vertices.empty())
                resources->add_geometry(outline_geometry(f, vertices, GL_LINES));
            vertices.clear();
        };
        for (int i = 0; i < m_painter_path.elementCount(); ++i) {
            const QPainterPath::Element e = m_painter_path.elementAt(i);
            const QPointF q(e.x, e.y);
            if (e.isMoveTo())
                flush();
            if (vertices.empty()) {
                vertices.emplace_back(float(q.x()), float(q.y()), 0.0f, s);
            } else {
                // s is the length travelled so far, 5 after a step from (0, 0) to (3, 4). It is
                // not reset between subpaths.
                s += float(QLineF(previous, q).length());
                vertices.emplace_back(float(q.x()), float(q.y()), 0.0f, s);
                vertices.emplace_back(float(q.x()), float(q.y()), 0.0f, s);
            }
            previous = q;
        }
        // The last subpath has no following move to flush it.
        flush();
    } else {
        const std::vector<Eigen::Vector4f> vertices { { float(m_first_point.x()), float(m_first_point.y()), 0, 0 },
            { float(m_second_point.x()), float(m_second_point.y()), 0, 0 } };
        resources->add_geometry(outline_geometry(f, vertices, GL_LINES));
    }
    const bool ants = m_task == selection_outline;
    // The flags must be set before compile(), which chooses the technique by them.
    m_rubber_band_technique->usable = ants;
    m_polygon_technique->usable = !ants;
    zk::db::render_technique* technique = ants ? m_rubber_band_technique : m_polygon_technique;
    const float w = float(std::max(renderer.screen_width(), 1));
    const float h = float(std::max(renderer.screen_height(), 1));
    // Maps the screen size to the 2 units of clip space: at a width of 800 the factor is 0.0025,
    // and 800 pixels become 2. The clamp to 1 above avoids dividing by zero.
    technique->set_parameter(QStringLiteral("scale"), Eigen::Vector3f(2.0f / w, 2.0f / h, 1.0f));
    if (ants)
        technique->set_parameter(QStringLiteral("stipple_offset"), unsigned(m_brush_origin));
    resources->material = renderer.shader_compiler()->compile(*m_material, attribute_positions);
    // Has to follow compile(), which marks the technique in use. When compile() fails, the
    // material stored here is null.
    resources->technique = m_material->technique_in_use();
    m_rendering_resources = resources;
}

} // namespace zk::graphics
