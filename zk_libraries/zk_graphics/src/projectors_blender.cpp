/*
 * Renders a mesh with the pictures of projectors over it into an offscreen surface and returns the
 * result as an image of the viewing camera's resolution. The offscreen renderer borrows the shared
 * resources of the main 3D view, or those already held in m_shared, so one of the two has to
 * exist. Items that are not loaded are loaded for the render and unloaded on the way out. A null
 * image is the answer to each failure.
 */
#include <zk_graphics/projectors_blender.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Camera.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>

#include <zk_utils/scope_guard.hpp>

#include "graphics_log.hpp"

#include <utility>

namespace zk::graphics {

projectors_blender::projectors_blender() = default;

projectors_blender::~projectors_blender() = default;

QImage projectors_blender::blend_projectors_over_mesh(
    camera_manager* view, TriangleMeshesItem* mesh, const std::vector<CameraItem*>& projectors, Camera* camera)
{
    if (!view || !mesh)
        return {};
    const Camera* seen = camera ? camera : view->get_camera();
    if (!seen)
        return {};
    const int width = seen->getProjection()->getResolutionWidth();
    const int height = seen->getProjection()->getResolutionHeight();
    if (width <= 0 || height <= 0)
        return {};
    // Resources already held win over those of the main widget, which are looked up on each call
    // and not stored.
    std::shared_ptr<gl_shared_resources> shared = m_shared;
    if (!shared) {
        gl_widget* widget = gl_context_pool::instance().widget();
        if (widget && widget->renderer())
            shared = widget->renderer()->shared_resources();
    }
    if (!shared) {
        ZK_GFX_LOG(log_error, "Cannot blend projectors over \"{}\": the main 3D view is not ready.", mesh->name().toStdString());
        return {};
    }

    // Whatever happens, including no free context for the surface, the items are left loaded as
    // they were found; the guard runs after the surface (and its renderer's hold on them) is gone.
    const bool meshLoaded = mesh->isLoadedAndChecked();
    // Holds just the projectors loaded by this call. One listed twice is found loaded the second
    // time, provided its load succeeded, and is not recorded again.
    std::vector<CameraItem*> unloadAfter;
    const zk::utils::scope_guard restore([&] {
        if (!meshLoaded)
            mesh->unload();
        for (CameraItem* projector : unloadAfter)
            projector->unload();
    });
    if (!meshLoaded)
        mesh->load();
    // Computed before the mesh is handed to the renderer, and only if the triangle normals are not
    // valid yet.
    if (TriangleMeshes* meshes = mesh->getTriangleMeshes(); meshes && !meshes->validTriangleNormals())
        meshes->computeNormals();

    offscreen_rendering_surface surface(view);
    gl_renderer* renderer = surface.renderer();
    renderer->init_from_shared_resources(shared);
    surface.set_backup_max_gpu_points(renderer->max_points_to_load_in_gpu());
    renderer->set_flags(draw_flags(draw_flag::models) | draw_flag::projectors);
    renderer->render_models_set_policy_on();
    camera_manager* cameras = surface.get_camera_manager();
    draw_options& options = cameras->get_draw_options();
    // A transparent background keeps the view's own background colours out of the picture.
    options.background_top_color = QColor(Qt::transparent).rgba();
    options.background_bottom_color = QColor(Qt::transparent).rgba();
    options.draw_normals = false;
    // The surface was created from the view, so a camera is set only if the caller gave one.
    if (camera)
        cameras->set_camera(camera, false);
    for (CameraItem* projector : projectors) {
        if (!projector)
            continue;
        if (!projector->isLoadedAndChecked()) {
            projector->load();
            unloadAfter.push_back(projector);
        }
        renderer->add_item(projector);
    }
    renderer->add_item(mesh);
    QImage result;
    if (std::unique_ptr<GridPointCloud> grid = surface.scan(width, height)) {
        // A failed conversion may have left something in result, so it is reset to a null image.
        if (!grid->getImageFromColor(0, result))
            result = QImage();
    } else {
        ZK_GFX_LOG(log_warning, "Blending projectors over \"{}\" gave no picture.", mesh->name().toStdString());
    }
    return result;
}

} // namespace zk::graphics
