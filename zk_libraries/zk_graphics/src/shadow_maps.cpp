/*
 * Renders the scene's depth as seen by a camera item and stores it as that item's shadow map.
 * get_shadow_map checks the camera's resolution, binds a depth framebuffer of that size and lets
 * draw_shadow_map clear it and prepare the frame. shadow_map_pass then draws the models with the
 * shared shadow material, which build_shadow_map_material must have compiled before. The finished
 * depth texture moves from the framebuffer into the texture pool, and the item's rendering
 * resources keep its id.
 */
#include <zk_graphics/compiled_material.hpp>
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/shader_program.hpp>
#include <zk_graphics/shadow_map_technique.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>
#include <W5Db/Items.h>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/scope_guard.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QOpenGLFunctions_3_3_Core>

namespace zk::graphics {

namespace {
// The depth bias of the shadow map: times the largest depth slope of a triangle, plus that many of
// the smallest resolvable depth differences.
constexpr float kShadowSlopeFactor = 2.0f;
constexpr float kShadowOffsetUnits = 4.0f;
} // namespace

// Makes the one material that every shadow caster is drawn with, whatever its own. As long as
// either member is unset, shadow_map_pass returns without drawing.
void scene_primitives::build_shadow_map_material()
{
    shadow_map_material = std::make_unique<zk::db::material>();
    shadow_map_material->add_render_technique(new shadow_map_technique);
    shadow_map_compiled = m_compiler->compile(*shadow_map_material, attribute_positions);
}

void gl_renderer::draw_shadow_map()
{
    QOpenGLFunctions_3_3_Core* f = m_functions;
    gl_clear_errors(f);
    f->glEnable(GL_DEPTH_TEST);
    // glClear obeys the depth mask, so writing has to be on before the clear or the old depths
    // would stay.
    f->glDepthMask(GL_TRUE);
    f->glClearDepth(1.0);
    f->glClear(GL_DEPTH_BUFFER_BIT);
    load_view_projection_matrices();
    collect_items_to_render();
    update_resources();
    ZK_GL_CHECK_ERROR(f);
    // Slope-scaled depth bias: a surface seen at a grazing angle changes depth quickly across one
    // texel of the map, so its stored depth is pushed back by that change (and a few depth steps),
    // and the surface no longer shadows itself where the projector lights it.
    f->glEnable(GL_POLYGON_OFFSET_FILL);
    // For a triangle whose depth changes by 0.001 from one pixel to the next, the stored depth
    // moves back by 2 times 0.001, plus four of the smallest depth steps.
    f->glPolygonOffset(kShadowSlopeFactor, kShadowOffsetUnits);
    // Undone by a guard, so that later drawing is not biased even if the pass throws.
    zk::utils::scope_guard offset([f] {
        f->glPolygonOffset(0.0f, 0.0f);
        f->glDisable(GL_POLYGON_OFFSET_FILL);
    });
    shadow_map_pass();
    ZK_GL_CHECK_ERROR(f);
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
}

void gl_renderer::shadow_map_pass()
{
    scene_primitives* p = primitives();
    if (!p || !p->shadow_map_compiled || !p->shadow_map_material)
        return;
    const zk::db::render_technique* technique = p->shadow_map_material->technique_in_use();
    const auto& passes = p->shadow_map_compiled->passes();
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const compiled_pass& pass = passes[i];
        // Compiled passes and the technique's passes are paired by index. A pass without a program
        // or without a counterpart is skipped, as there would be no parameters to apply.
        if (!pass.program || !technique || i >= technique->passes.size())
            continue;
        shader_program& program = *pass.program;
        program.bind();
        compiled_material::apply_parameters(program, technique->passes[i]);
        // Bound again so that the camera uniforms reach this program, whichever one is in use
        // after the parameters have been applied.
        program.bind();
        load_camera_transform(program);
        for (const gl_state_command& c : pass.commands)
            c.apply();
        // Commands are undone in the reverse of the order they were applied in, so that where two
        // touch the same state the oldest value comes back last.
        zk::utils::scope_guard restore([&] {
            for (auto it = pass.commands.rbegin(); it != pass.commands.rend(); ++it)
                it->restore();
            program.release();
        });
        for (TreeItem* item : m_items_to_render) {
            const auto* r = dynamic_cast<const gl_rendering_resources*>(item->rendering_resources());
            // Only the models cast shadows: shapes, frusta and cosmetics do not.
            if (!r || r->render_category != 0)
                continue;
            m_stack.push_matrix();
            zk::utils::scope_guard pop([this] { m_stack.pop_matrix(); });
            // A transform with transform_set is global and needs the view offset to become
            // relative to the camera's reference; any other is used as stored.
            m_stack.top() = r->transform_set ? Eigen::Matrix4d(m_view_offset.matrix() * r->transform) : r->transform;
            for (const drawable_geometry& g : r->m_geometries) {
                if (g.visible)
                    draw_geometry(g, program);
            }
        }
    }
}

namespace {

QString shadow_tr(const char* text)
{
    return detail::tr("zk::graphics::offscreen_rendering_surface", text);
}

} // namespace

// Replaces the shadow map of a camera item. Without an item, camera or projection nothing happens;
// a resolution of no pixels or beyond the texture limit is logged, and the existing map stays as
// it is.
void offscreen_rendering_surface::get_shadow_map(CameraItem* item)
{
    detail::reporting_exceptions(shadow_tr("Error while rendering a scene on a shadow map."), [&] {
        const Camera* camera = item ? item->getCamera() : nullptr;
        if (!camera || !camera->getProjection())
            return;
        const int width = camera->getProjection()->getResolutionWidth();
        const int height = camera->getProjection()->getResolutionHeight();
        make_current();
        if (width <= 0 || height <= 0) {
            // A camera's image of no pixels is the project's data, not a fault of the program.
            ZK_GFX_LOG_USER(log_warning, "{}",
                shadow_tr("Cannot create a shadow map of resolution %1 x %2 for camera %3: the camera's image has no pixels.")
                    .arg(width)
                    .arg(height)
                    .arg(item->name()));
            return;
        }
        const int maximum = m_renderer->max_texture_size();
        // Each side is checked on its own: with a limit of 16384, an image of 20000 x 4000 is
        // refused although it has fewer pixels than the largest square texture.
        if (width > maximum || height > maximum) {
            ZK_GFX_LOG_USER(log_warning, "{}",
                shadow_tr("Cannot create a shadow map of resolution %1 x %2. Maximum dimension allowed is %3.")
                    .arg(width)
                    .arg(height)
                    .arg(maximum));
            return;
        }
        gl_framebuffer shadowMap(m_gl_functions);
        shadowMap.init(width, height, gl_framebuffer::DEPTH_TEXTURE);
        shadowMap.bind();
        // Declared after the framebuffer, so it unbinds and releases it before the framebuffer's
        // own destructor runs, on the early return below as well.
        zk::utils::scope_guard release([&shadowMap] {
            shadowMap.unbind();
            shadowMap.release();
        });
        ZK_RELEASE_ASSERT(shadowMap.is_bound_for_drawing(), zk::utils::assertion_kind::assertion);
        ZK_RELEASE_ASSERT(shadowMap.is_bound_for_reading(), zk::utils::assertion_kind::assertion);
        m_renderer->set_screen_size(width, height);
        m_renderer->draw_shadow_map();
        // The pool takes over the depth texture's name and detaches it from the framebuffer, so
        // the map outlives the release done by the guard.
        const std::shared_ptr<texture> depthMapTexture = texture_pool::instance().insert_texture(shadowMap, m_gl_functions);
        ZK_RELEASE_ASSERT(depthMapTexture != nullptr, zk::utils::assertion_kind::assertion);
        auto* resources = dynamic_cast<gl_projector_rendering_resources*>(item->rendering_resources());
        if (!resources) {
            // Nothing would ever refer to it or give it back.
            texture_pool::instance().remove_texture(depthMapTexture->id());
            return;
        }
        const QString name = item->name();
        // The old map goes after the new one exists. Both names are alive at that moment, so the
        // removal cannot hit the new texture. An id of zero, or one the pool no longer holds,
        // needs no removal.
        if (resources->shadow_map_texture_id != 0
            && texture_pool::instance().find_texture(std::uint32_t(resources->shadow_map_texture_id))) {
            if (texture_pool::instance().remove_texture(std::uint32_t(resources->shadow_map_texture_id)))
                ZK_GFX_LOG_USER(log_info, "{}", shadow_tr("Old shadow map for camera %1 correctly removed.").arg(name));
            else
                ZK_GFX_LOG_USER(log_warning, "{}", shadow_tr("Error while removing old shadow map for camera %1.").arg(name));
        }
        resources->shadow_map_texture_id = std::int32_t(depthMapTexture->id());
        ZK_GFX_LOG_USER(log_info, "{}", shadow_tr("Shadow map correctly updated for camera %1.").arg(name));
    });
}

} // namespace zk::graphics
