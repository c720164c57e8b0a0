#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <tl/expected.hpp>

#include <Eigen/Core>

#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

class Camera;
class GridPointCloud;
class UnstructuredPointCloud;
class UnstructuredPointCloudItem;

namespace zk::utils {
class image_mask;
}

namespace zk::graphics {

class interacting_screen;
class screen_selection;

// Which points of the clouds on a screen fall inside the 2D selection drawn over it: a point is in
// when it lies in the camera's view volume and projects onto a set pixel of the selection mask, so
// the selection reaches through the whole depth of the scene. Also edits and copies those points.
// GUI thread only: the clouds are read and written in place.
class ZK_GRAPHICS_EXPORT video_selector : public QObject
{
    Q_OBJECT
public:
    explicit video_selector(interacting_screen* screen);
    ~video_selector() override;

    // The clouds of the loaded and checked cloud items of the screen's project, in tree order.
    std::vector<UnstructuredPointCloud*> loaded_and_checked_clouds() const;
    // Those of them that the drawn selection was drawn on: the clouds shown when its last gesture
    // ended. The drawn selection's edits and copies act on these alone, so that a cloud added
    // afterwards keeps its points; removing one of them (or a new project) clears the selection.
    std::vector<UnstructuredPointCloud*> clouds_under_selection() const;

    // One bitset per cloud with a selected point; the clouds without one leave `clouds`.
    // `layer_counts` gains, per layer name, the number of kept clouds carrying it.
    std::vector<std::vector<bool>> select_points_in_frustum(std::vector<UnstructuredPointCloud*>& clouds,
        QMap<QString, int>& layer_counts, std::size_t& total_selected) const;

    // In the camera's eye frame; empty (reported) when nothing is selected or on failure.
    std::vector<Eigen::Vector3f> selected_3d_points_as_vector();
    // Every point of the loaded and checked clouds, selection ignored, in the camera's eye frame.
    std::vector<Eigen::Vector3f> visible_3d_points_as_vector();

    // Global coordinates; used by the delete and label operations when no selection is drawn. A
    // caller that takes either for writing sets the sphere; until then no sphere exists, and those
    // operations edit nothing without a drawn selection (the default sphere around the origin is no
    // choice of the user's).
    Eigen::Vector3d& selection_sphere_center()
    {
        m_selection_sphere_set = true;
        return m_selection_sphere_center;
    }
    double& selection_sphere_radius()
    {
        m_selection_sphere_set = true;
        return m_selection_sphere_radius;
    }
    const Eigen::Vector3d& selection_sphere_center() const { return m_selection_sphere_center; }
    double selection_sphere_radius() const { return m_selection_sphere_radius; }
    bool selection_sphere_set() const { return m_selection_sphere_set; }

    // Marks deleted (status bit 1) the points inside the mask, or outside with invert; the mask
    // must have the screen's size (otherwise nothing is marked). Returns the number marked.
    unsigned delete_points_in_frustum(
        const zk::utils::image_mask* mask, const std::vector<UnstructuredPointCloud*>& clouds, bool invert);
    // The drawn selection, or without one the selection sphere; with neither nothing changes.
    void delete_selected_3d_points(bool invert);
    // Sets status bit 10 of the selected points; 0 without a drawn selection.
    unsigned hide_selected_3d_points(bool invert);
    // Writes the label into bits 16 to 31 and hides or shows the points; the drawn selection, or
    // without one the selection sphere; with neither nothing changes and 0 is returned.
    unsigned label_selected_3d_points_as(bool invert, std::uint16_t label, bool visible);

    // The selected points of every loaded and checked cloud in one new cloud; null on failure
    // (reported here).
    std::unique_ptr<UnstructuredPointCloud> new_cloud_with_selected_points();
    // A virtual scan from the view's camera at the view's size, cut down to the selection.
    tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> get_selected_grid_point_cloud_vs();
    tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> get_virtual_scan_of_selection(
        const Camera* camera, QSize size, const zk::utils::image_mask* mask);

private:
    enum class edit_kind { remove, hide, label };
    struct status_edit;

    unsigned mark_points_in_mask(const zk::utils::image_mask& mask, const std::vector<UnstructuredPointCloud*>& clouds,
        bool invert, const status_edit& edit);
    unsigned mark_points_in_sphere(bool invert, const status_edit& edit);

    // Notes the shown clouds as those the selection was drawn on, and watches them go.
    void note_clouds_under_selection();
    void forget_clouds_under_selection();

    struct drawn_on
    {
        QPointer<UnstructuredPointCloudItem> item;
        QPointer<UnstructuredPointCloud> cloud;
    };

    interacting_screen* m_screen;
    screen_selection* m_screen_selection;
    std::vector<drawn_on> m_drawn_on;
    std::vector<QMetaObject::Connection> m_drawn_on_watches;
    double m_selection_sphere_radius = 2.0;
    Eigen::Vector3d m_selection_sphere_center = Eigen::Vector3d::Zero();
    bool m_selection_sphere_set = false;
};

} // namespace zk::graphics
