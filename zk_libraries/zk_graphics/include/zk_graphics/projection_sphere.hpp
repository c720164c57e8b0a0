#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

#include <Eigen/Geometry>

#include <QImage>

#include <cstdint>
#include <limits>
#include <memory>

class SphereCameraItem;

namespace zk::graphics {

class gl_renderer;
class gl_rendering_resources;

// Two forward passes of an equirectangular panorama on the inside of a sphere: the first just beyond
// the near plane over the scene, the second just inside the far plane behind it.
class ZK_GRAPHICS_EXPORT projection_sphere_material : public zk::db::material
{
public:
    projection_sphere_material();
    ~projection_sphere_material() override;

    zk::db::render_technique& technique() const { return *techniques().front(); }
};

// The panorama of a spherical camera wrapped around the viewer at the camera's pose; one per share
// group. Its opacity fades in the far layer first, then the near one.
class ZK_GRAPHICS_EXPORT projection_sphere
{
public:
    projection_sphere();
    ~projection_sphere();
    projection_sphere(const projection_sphere&) = delete;
    projection_sphere& operator=(const projection_sphere&) = delete;

    // The float has no effect: callers set the opacity with set_opacity. The caller opens the
    // camera's image first when it is not loaded; it is closed once copied.
    void enable(float unused, SphereCameraItem* item);
    void disable();
    void set_opacity(float opacity);
    void set_texture(const QImage& image);

    // The radii of the two layers for the view's near and far planes.
    void update_resources(float nearPlane, float farPlane);
    // Only while dirty: new resources on the renderer's sphere, with the pending image as texture.
    void init_resources(gl_renderer& renderer);

    bool enabled = false;
    Eigen::Affine3d transform = Eigen::Affine3d::Identity();
    std::uint32_t camera_id = 0;
    double camera_time = std::numeric_limits<double>::max();
    bool dirty = false;
    std::unique_ptr<QImage> pending_image;
    gl_rendering_resources* resources = nullptr;
    projection_sphere_material material;
};

} // namespace zk::graphics
