#include <zk_graphics/screen_selection.hpp>

#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/shader_compiler.hpp>

#include <QLineF>
#include <QOpenGLFunctions_3_3_Core>
#include <QTimer>

#include <vector>

namespace zk::graphics {

namespace {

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
    inverting.depth_write = false;
    inverting.depth_test = false;
    inverting.cull_face = false;
    inverting.logic_op = true;
    inverting.logic_op_kind = 10; // XOR: white inverts what lies beneath
    polygonTechnique->add_render_pass(inverting);
    // The shared fragment shader takes its colour as four floats.
    polygonTechnique->set_parameter(QStringLiteral("ambient_color"), Eigen::Vector4f(1, 1, 1, 1));
    polygonTechnique->set_parameter(QStringLiteral("scale"), Eigen::Vector3f(1, 1, 1));
    auto* antsTechnique = new zk::db::render_technique;
    zk::db::render_pass ants(zk::db::render_pass::forward, QStringLiteral(":/shaders/selection_polygon.vert"),
        QStringLiteral(":/shaders/animated_rubber_band.frag"), QStringLiteral(":/shaders/animated_rubber_band.geom"));
    ants.depth_write = false;
    ants.depth_test = false;
    ants.cull_face = false;
    antsTechnique->add_render_pass(ants);
    antsTechnique->set_parameter(QStringLiteral("scale"), Eigen::Vector3f(1, 1, 1));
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
    zk::db::rendering_resources_trashbin::instance().trash(m_rendering_resources);
    m_rendering_resources = nullptr;
}

void screen_selection::start_rect(const QPoint& p)
{
    m_rubber_banding = true;
    m_draw_animation = true;
    m_first_point = m_second_point = p;
    m_polygon = QPolygonF({ p, p, p, p });
    m_task = rubber_band;
    redraw();
}

void screen_selection::move_rect(const QPoint& p)
{
    m_second_point = p;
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
    m_polygon.append(p);
    m_task = rubber_band;
    redraw();
}

void screen_selection::start_poly()
{
    m_rubber_banding = true;
    m_draw_animation = true;
    m_task = polyline;
    m_polygon = QPolygonF({ QPointF(0, 0) });
}

void screen_selection::add_to_poly(const QPoint& p)
{
    m_first_point = m_second_point = p;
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
    m_task = polyline;
    m_rubber_banding = false;
    redraw();
    Q_EMIT selection_completed();
}

void screen_selection::start_line(const QPoint& p)
{
    m_rubber_banding = true;
    m_draw_animation = true;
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
    m_rubber_banding = false;
    m_task = line;
    redraw();
}

void screen_selection::set_picking_box_at(const QPoint& p)
{
    m_first_point = m_second_point = p;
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
    m_painter_path = m_painter_path.simplified();
    trash_resources();
}

void screen_selection::tick_selection_animation()
{
    if (m_rubber_banding || !m_draw_animation)
        return;
    m_task = selection_outline;
    redraw();
    if (++m_brush_origin == 64)
        m_brush_origin = 0;
}

std::unique_ptr<zk::utils::image_mask> screen_selection::mask(bool flipped) const
{
    const QSize size = m_screen ? m_screen->screen_size() : QSize();
    const int w = std::max(size.width(), 0);
    const int h = std::max(size.height(), 0);
    auto result = std::make_unique<zk::utils::image_mask>(w, h);
    result->fill(0);
    std::uint8_t* bytes = result->data();
    if (!bytes || m_painter_path.isEmpty())
        return result;
    const QRectF bounds = m_painter_path.boundingRect();
    for (int y = std::max(0, int(bounds.top())); y < std::min(h, int(bounds.bottom()) + 2); ++y) {
        const std::size_t row = std::size_t(flipped ? h - 1 - y : y) * std::size_t(w);
        for (int x = std::max(0, int(bounds.left())); x < std::min(w, int(bounds.right()) + 2); ++x) {
            if (m_painter_path.contains(QPointF(x, y)))
                bytes[row + std::size_t(x)] = 1;
        }
    }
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
    trash_resources();
    QOpenGLFunctions_3_3_Core* f = renderer.functions();
    auto* resources = new gl_rendering_resources(2);
    if (m_task == rubber_band || m_task == polyline) {
        std::vector<Eigen::Vector4f> vertices;
        for (const QPointF& p : m_polygon)
            vertices.emplace_back(float(p.x()), float(p.y()), 0.0f, 0.0f);
        if (!vertices.empty())
            resources->add_geometry(outline_geometry(f, vertices, m_task == rubber_band ? GL_LINE_LOOP : GL_LINE_STRIP));
    } else if (m_task == selection_outline) {
        if (m_painter_path.isEmpty()) {
            delete resources;
            return;
        }
        std::vector<Eigen::Vector4f> vertices;
        QPointF previous;
        float s = 0.0f;
        auto flush = [&] {
            if (vertices.empty())
                return;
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
                s += float(QLineF(previous, q).length());
                vertices.emplace_back(float(q.x()), float(q.y()), 0.0f, s);
                vertices.emplace_back(float(q.x()), float(q.y()), 0.0f, s);
            }
            previous = q;
        }
        flush();
    } else {
        const std::vector<Eigen::Vector4f> vertices { { float(m_first_point.x()), float(m_first_point.y()), 0, 0 },
            { float(m_second_point.x()), float(m_second_point.y()), 0, 0 } };
        resources->add_geometry(outline_geometry(f, vertices, GL_LINES));
    }
    const bool ants = m_task == selection_outline;
    m_rubber_band_technique->usable = ants;
    m_polygon_technique->usable = !ants;
    zk::db::render_technique* technique = ants ? m_rubber_band_technique : m_polygon_technique;
    const float w = float(std::max(renderer.screen_width(), 1));
    const float h = float(std::max(renderer.screen_height(), 1));
    technique->set_parameter(QStringLiteral("scale"), Eigen::Vector3f(2.0f / w, 2.0f / h, 1.0f));
    if (ants)
        technique->set_parameter(QStringLiteral("stipple_offset"), unsigned(m_brush_origin));
    resources->material = renderer.shader_compiler()->compile(*m_material, attribute_positions);
    resources->technique = m_material->technique_in_use();
    m_rendering_resources = resources;
}

} // namespace zk::graphics
