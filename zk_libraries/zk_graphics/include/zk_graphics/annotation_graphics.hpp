#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/ItemVisitor.h>
#include <W5Db/Rendering.h>

#include <Eigen/Core>

#include <QColor>
#include <QPoint>

#include <array>
#include <vector>

class DrawableItem;
class TreeItem;

namespace zk::graphics {

class gl_renderer;
class gl_rendering_resources;
class texture;

// One label of the current frame.
struct annotation_entry
{
    // Normalised device coordinates of the anchor, each in [-1, 1].
    Eigen::Vector3d anchor = Eigen::Vector3d::Zero();
    // Normalised device coordinates of the label's lower-left corner; z is the anchor's.
    Eigen::Vector3d label_position = Eigen::Vector3d::Zero();
    // Lower-left corner in pixels, y upward from the bottom edge; written by the screen-side layout.
    std::array<std::int32_t, 2> label_pixel { 0, 0 };
    QColor color;
    texture* label_texture = nullptr;
    DrawableItem* item = nullptr;
    // The label texture's size in pixels, read when the entry is collected.
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The screen-side layout of a frame's labels on a width x height screen: label pixels and positions
// of the entries, and the leader lines (label corner, then anchor) with their colours.
ZK_GRAPHICS_EXPORT void lay_out_screen_side_annotations(std::vector<annotation_entry>& entries, int width,
    int height, std::vector<Eigen::Vector3f>& positions, std::vector<Eigen::Vector3f>& colors);

// The renderer's labels: collected from the render list after the forward pass, placed at their
// anchors or stacked along the screen's sides with dashed leader lines, and drawn as sprites.
class ZK_GRAPHICS_EXPORT annotation_graphics
{
public:
    explicit annotation_graphics(gl_renderer* renderer);
    ~annotation_graphics();
    annotation_graphics(const annotation_graphics&) = delete;
    annotation_graphics& operator=(const annotation_graphics&) = delete;

    void collect_annotations(const std::vector<TreeItem*>& items);
    void draw(bool screen_side);
    void update_geometry(bool screen_side);

    std::array<double, 3> to_ndc(int x, int y, double z) const;
    std::array<std::int32_t, 2> to_screen_pixel(double x, double y) const;

    const std::vector<annotation_entry>& annotations() const { return m_annotations; }
    gl_rendering_resources* leader_lines() const { return m_lines; }

private:
    std::vector<annotation_entry> m_annotations;
    gl_rendering_resources* m_lines = nullptr;
    zk::db::material m_material;
    gl_renderer* m_renderer;
};

// Finds the item whose annotation label lies under a click point (pixels, y upward from the bottom).
class ZK_GRAPHICS_EXPORT click_2d_visitor : public ItemVisitor
{
public:
    click_2d_visitor(gl_renderer* renderer, const QPoint& click);
    ~click_2d_visitor() override;

    void traversePreOrder(TreeItem* root);
    void visit(DrawableItem* item) override;
    // With screen-side labels: the first entry of the last frame's list whose rectangle holds the point.
    void find_clicked_annotation();
    DrawableItem* clicked_item() const { return m_clicked_item; }

private:
    QPoint m_click_point;
    DrawableItem* m_clicked_item = nullptr;
    gl_renderer* m_renderer;
};

} // namespace zk::graphics
