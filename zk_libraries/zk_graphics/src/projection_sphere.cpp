/*
 * Shows a sphere camera's picture on the inside of a sphere, drawn twice at two radii so that it
 * can fade in over the scene. Enabling or disabling only records the pose and a pending image and
 * raises the dirty flag. The GL work waits for gl_renderer::draw_projection_sphere, which rebuilds
 * the resources when the flag is up. Opacity and radii take a shorter path: they are written
 * straight into the pass parameters of the material, without touching the flag.
 */
#include <zk_graphics/projection_sphere.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Camera.h>
#include <W5Db/Items/CameraItems.h>
#include <zk_math/constants.hpp>

#include <algorithm>
#include <cmath>

namespace zk::graphics {

namespace {

// Alpha starts at 0 and is overwritten by set_opacity. Depth writes are off so that the
// translucent spheres leave the depth buffer as they found it.
zk::db::render_pass panorama_pass(bool depthTest)
{
    zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/sphere_shape.vert"),
        QStringLiteral(":/shaders/textured_sphere.frag"));
    pass.blend = true;
    pass.blend_src = 4;
    pass.blend_dst = 5;
    pass.depth_write = false;
    pass.depth_test = depthTest;
    // Seen from inside.
    pass.cull_face = false;
    pass.parameters.insert(QStringLiteral("alpha"), 0.0f);
    pass.parameters.insert(QStringLiteral("scale"), Eigen::Vector3f(1.0f, 1.0f, 1.0f));
    return pass;
}

} // namespace

projection_sphere_material::projection_sphere_material()
{
    auto* technique = new zk::db::render_technique;
    technique->needs_normals = true;
    technique->needs_texcoords = false;
    // The order fixes the pass indices used elsewhere: 0 is the near sphere, drawn over the scene
    // without a depth test, and 1 is the far sphere, which scene geometry can hide.
    technique->add_render_pass(panorama_pass(false));
    technique->add_render_pass(panorama_pass(true));
    add_render_technique(technique);
}

projection_sphere_material::~projection_sphere_material() = default;

projection_sphere::projection_sphere() = default;

projection_sphere::~projection_sphere()
{
    zk::db::rendering_resources_trashbin::instance().trash(resources);
}

// A null item or camera leaves the current state as it is. Enabling the same item again returns
// early, so the picture is not fetched and uploaded anew, unless a blueprint camera's time has
// moved by more than the tolerance.
void projection_sphere::enable(float, SphereCameraItem* item)
{
    if (!item)
        return;
    SphereCamera* camera = item->getTypedCamera();
    if (!camera)
        return;
    const bool blueprint = qobject_cast<BlueprintCameraItem*>(item) != nullptr;
    const double time = blueprint ? item->cameraTime() : 0.0;
    if (enabled && item->getID() == camera_id
        && (!blueprint || std::abs(time - camera_time) <= zk::math::constd::ZERO_TOLERANCE))
        return;
    enabled = true;
    const double quarter = zk::math::constd::HALF_PI;
    // The product applies right to left: a quarter turn about X, one about Y, then the camera's
    // pose. In the camera's frame the sphere's x axis ends on -z, its y axis on +x and its z axis
    // on -y.
    transform = camera->safeGetGlobalModelViewMatrix() * Eigen::AngleAxisd(quarter, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(quarter, Eigen::Vector3d::UnitX());
    camera_time = time;
    camera_id = item->getID();
    set_texture(camera->getImage().getImage());
    camera->getImage().close();
}

void projection_sphere::disable()
{
    enabled = false;
    set_texture(QImage());
    camera_id = 0;
}

// The far sphere fades in first and the near one follows. Opacity 0.5 gives x = 0.75, so pass 0
// gets 0.25 and pass 1 gets 0.75. Up to one third pass 0 stays at 0, from two thirds pass 1 is
// full, and at 1 both are.
void projection_sphere::set_opacity(float opacity)
{
    const float o = std::clamp(opacity, 0.0f, 1.0f);
    const float x = 1.5f * o;
    zk::db::render_technique& t = material.technique();
    t.pass(0).parameters.insert(QStringLiteral("alpha"), std::max(x - 0.5f, 0.0f));
    t.pass(1).parameters.insert(QStringLiteral("alpha"), std::min(x, 1.0f));
}

void projection_sphere::set_texture(const QImage& image)
{
    pending_image = std::make_unique<QImage>(image);
    dirty = true;
}

// The factors 1.2 and 0.8 keep the radii off the clip planes. Planes at 10 and 500 give radii 12
// and 400; planes at 0.1 and 5000 hit the limits and give 1 and 1000.
void projection_sphere::update_resources(float nearPlane, float farPlane)
{
    const float a = std::max(1.2f * nearPlane, 1.0f);
    const float b = std::min(0.8f * farPlane, 1000.0f);
    zk::db::render_technique& t = material.technique();
    t.pass(0).parameters.insert(QStringLiteral("scale"), Eigen::Vector3f(a, a, a));
    t.pass(1).parameters.insert(QStringLiteral("scale"), Eigen::Vector3f(b, b, b));
}

void projection_sphere::init_resources(gl_renderer& renderer)
{
    zk::db::rendering_resources_trashbin::instance().trash(resources);
    resources = new gl_rendering_resources(2);
    resources->add_geometry(renderer.primitives()->sphere);
    resources->material =
        renderer.shader_compiler()->compile(material, attribute_positions | attribute_normals | attribute_texcoords);
    resources->technique = material.technique_in_use();
    Eigen::Matrix4d m = transform.matrix();
    // Writes out the affine last row, whatever the transform stored there.
    m.row(3) << 0.0, 0.0, 0.0, 1.0;
    resources->transform = m;
    resources->transform_set = true;
    if (pending_image) {
        // A null image (a disabled sphere) leaves the resources without a texture.
        if (!pending_image->isNull()) {
            if (auto t = texture_pool::instance().load_texture(*pending_image, renderer.functions(), texture_options(0)))
                resources->texture_id = std::int32_t(t->id());
        }
        // The pixels are dropped once handled, so a later rebuild has a texture only if
        // set_texture was called again.
        pending_image.reset();
    }
    dirty = false;
}

void gl_renderer::draw_projection_sphere()
{
    projection_sphere* sphere = m_shared_resources ? m_shared_resources->projection_sphere.get() : nullptr;
    if (!sphere || !sphere->enabled)
        return;
    // Runs on each draw because the clip planes can move between frames. With another kind of
    // projection the spheres keep their last radii.
    if (const auto* projection = dynamic_cast<const LinearProjection*>(m_camera_manager->get_camera()->getProjection()))
        sphere->update_resources(float(projection->getNearPlane()), float(projection->getFarPlane()));
    if (sphere->dirty)
        sphere->init_resources(*this);
    draw_geometry(sphere->resources, zk::db::render_pass::forward);
}

} // namespace zk::graphics
