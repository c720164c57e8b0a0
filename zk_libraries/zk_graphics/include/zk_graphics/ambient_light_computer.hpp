#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

class QProgressDialog;
class UnstructuredPointCloudItem;

namespace zk::graphics {

class interacting_screen;
class offscreen_rendering_surface;

// Computes the ambient-light layer of a point cloud: for every point the share of the directions
// from above (and the horizon) from which no other point hides it, found by rendering the cloud's
// depth from each direction with an orthographic camera.
class ZK_GRAPHICS_EXPORT ambient_light_computer
{
public:
    // The number of directions spread over the whole sphere; a little over half of them are used.
    enum resolution_t : int { res_128 = 128, res_256 = 256, res_512 = 512 };

    // The rendering shares the resources of the main view: the pool's widget unless one is given.
    ambient_light_computer(UnstructuredPointCloudItem* item, QProgressDialog* progress, interacting_screen* view = nullptr);
    ~ambient_light_computer();
    ambient_light_computer(const ambient_light_computer&) = delete;
    ambient_light_computer& operator=(const ambient_light_computer&) = delete;

    // Adds (or replaces) the cloud's "AmbientLight" layer and writes it to the cloud's data folder.
    // False when cancelled or when the layer could not be written (both reported); throws
    // std::runtime_error for n = 0, when no direction could be rendered or when counting failed.
    bool run(resolution_t n);
    // The directions that counted in the last run: those whose depth image could be read.
    std::size_t directions_used() const { return m_directions_used; }

    // n directions in equal-area zones of the unit sphere, north pole first and south pole last;
    // false for n = 0.
    static bool sample_sphere_directions(int n, std::vector<Eigen::Vector3f>& directions);
    // The directions of the n that look down or along the horizon, in their order.
    static std::vector<Eigen::Vector3f> used_directions(int n);
    static Eigen::Affine3d look_at(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up);

private:
    void init_renderer();
    void set_view_direction(const Eigen::Vector3d& direction);
    // False when the depth image could not be read: the direction does not count.
    bool accumulate_pixels();

    UnstructuredPointCloudItem* m_item;
    QProgressDialog* m_progress;
    interacting_screen* m_view;
    double m_scale = 1.0;
    Eigen::Vector3d m_centre = Eigen::Vector3d::Zero();
    std::unique_ptr<offscreen_rendering_surface> m_surface;
    std::vector<std::int32_t> m_visibility_counter;
    std::size_t m_directions_used = 0;
};

} // namespace zk::graphics
