#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>
#include <zk_utils/image_mask.hpp>

#include <QObject>
#include <QPainterPath>
#include <QPoint>
#include <QPolygonF>
#include <QRect>

#include <cstddef>
#include <memory>

class QTimer;

namespace zk::graphics {

class gl_renderer;
class gl_rendering_resources;
class interacting_screen;

// The 2D selection drawn over a view, in window pixels (origin top left, y down): gestures that
// combine into a region, read as pixel masks, drawn as an inverting outline while drawn and as
// marching ants once finished.
class ZK_GRAPHICS_EXPORT screen_selection : public QObject
{
    Q_OBJECT
public:
    enum combine_mode { replace = 0, intersect = 1, unite = 2, subtract = 3 };
    enum task_t { rubber_band = 0, polyline = 1, selection_outline = 2, line = 3 };

    explicit screen_selection(interacting_screen* screen);
    ~screen_selection() override;

    void start_rect(const QPoint& p);
    void move_rect(const QPoint& p);
    void end_rect();
    void end_lasso() { end_rect(); }
    void start_lasso(const QPoint& p);
    void move_lasso(const QPoint& p);
    void start_poly();
    void add_to_poly(const QPoint& p);
    void move_poly(const QPoint& p);
    void move_angle(const QPoint& p) { move_poly(p); }
    void end_poly();
    void start_angle();
    void add_to_angle(const QPoint& p);
    void end_angle();
    void start_line(const QPoint& p);
    void move_line(const QPoint& p);
    void end_line();
    void set_picking_box_at(const QPoint& p);

    void clear_selection();
    void reset();
    void restart_draw_animation() { m_draw_animation = true; }
    void set_enable_draw_animation(bool on) { m_draw_animation = on; }
    void set_rubber_banding(bool on) { m_rubber_banding = on; }
    void set_combine_mode(combine_mode mode) { m_combine_mode = mode; }

    // Rebuilds the outline's GPU resources for the renderer about to draw them.
    void update_rendering_resources(gl_renderer& renderer);

    bool selection_present() const { return !m_painter_path.isEmpty(); }
    QRect get_selection_bounding_box() const { return m_painter_path.boundingRect().toRect(); }
    // Masks of the screen's size, rows top-down or (flipped) bottom-up.
    std::unique_ptr<zk::utils::image_mask> get_selection_mask() const;
    std::unique_ptr<zk::utils::image_mask> get_selection_mask_flipped() const;
    bool is_pixel_selected(int x, int y) const { return m_painter_path.contains(QPointF(x, y)); }
    QPoint polygon_point(int i) const { return m_polygon.at(i).toPoint(); }
    int polygon_size() const { return int(m_polygon.size()); }

    const QPoint& first_point() const { return m_first_point; }
    const QPoint& second_point() const { return m_second_point; }
    const QPolygonF& polygon() const { return m_polygon; }
    const QPainterPath& painter_path() const { return m_painter_path; }
    unsigned brush_origin() const { return unsigned(m_brush_origin); }
    task_t task() const { return m_task; }
    bool rubber_banding() const { return m_rubber_banding; }
    bool draw_animation() const { return m_draw_animation; }
    gl_rendering_resources* rendering_resources() const { return m_rendering_resources; }

Q_SIGNALS:
    void selection_completed();

public Q_SLOTS:
    void tick_selection_animation();

protected:
    void combine_poly(combine_mode mode);
    void add_polygon_point(const QPoint& p) { m_polygon.append(p); }
    void clear_polygon() { m_polygon.clear(); }

private:
    void redraw();
    void trash_resources();
    std::unique_ptr<zk::utils::image_mask> mask(bool flipped) const;

    interacting_screen* m_screen;
    bool m_rubber_banding = false;
    bool m_draw_animation = false;
    QPoint m_first_point;
    QPoint m_second_point;
    QPolygonF m_polygon;
    std::size_t m_brush_origin = 0;
    combine_mode m_combine_mode = replace;
    task_t m_task = rubber_band;
    QPainterPath m_painter_path;
    gl_rendering_resources* m_rendering_resources = nullptr;
    std::unique_ptr<zk::db::material> m_material;
    zk::db::render_technique* m_polygon_technique = nullptr;
    zk::db::render_technique* m_rubber_band_technique = nullptr;
    QTimer* m_timer;
};

} // namespace zk::graphics
