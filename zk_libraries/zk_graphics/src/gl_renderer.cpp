/*
 * Renders tree items through a g-buffer and then with forward passes, using programs and
 * primitives that several renderers can share. draw_scene() drives a frame: it collects the shown
 * items, updates and sorts their resources, fills the g-buffer, runs full-screen passes over it,
 * copies the result to the target framebuffer and draws background, forward items, annotations and
 * cosmetics on top. init() or init_from_shared_resources() has to come first, with m_functions set
 * and a context current. The matrix stack and the view and projection members supply the
 * transforms of the item draws.
 */
#include <zk_graphics/gl_renderer.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/compiled_material.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/edl_resources.hpp>
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_update_visitor.hpp>
#include <zk_graphics/preview_overlays.hpp>
#include <zk_graphics/projection_sphere.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/shader_program.hpp>
#include <zk_graphics/sort_items_visitor.hpp>
#include <zk_graphics/ssao_resources.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Image.h>
#include <W5Core/Model.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Projection.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/scope_guard.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QOpenGLFunctions_3_3_Core>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <exception>
#include <unordered_map>

// Q_INIT_RESOURCE cannot be used inside a namespace, so this function stays at global scope.
// Without the registration the :/shaders/ paths may not resolve when the library is linked
// statically.
static void zk_graphics_register_shaders()
{
    Q_INIT_RESOURCE(zk_graphics_shaders);
}

namespace zk::graphics {

namespace {

using zk::db::deferred_buffer;
using zk::db::deferred_buffers;
using zk::utils::assertion_kind;

// The masks in this renderer have one bit per buffer: 1 colour, 2 normals, 4 position, 8 depth. So
// 7 is everything but the depth.
constexpr deferred_buffers kAllColorTargets { 7u };

// Gives null when the camera's projection is of another kind; callers test for that and do without
// the projection values.
const LinearProjection* linear_projection_of(const camera_manager* m)
{
    return dynamic_cast<const LinearProjection*>(m->get_camera()->getProjection());
}

// Inverse transpose of the upper 3x3 part, which keeps normals perpendicular to their surface
// under uneven scaling: a scale of (2, 1, 1) yields (0.5, 1, 1). The matrix has to be affine and
// invertible for this to hold.
Eigen::Matrix3d inverse_rotation_part(const Eigen::Matrix4d& m)
{
    return m.inverse().topLeftCorner<3, 3>().transpose();
}

} // namespace

gl_shared_resources::gl_shared_resources() = default;

gl_shared_resources::~gl_shared_resources()
{
    // Programs and geometries delete GL objects: the owner of the last renderer of the group has a
    // context current (renderers are destroyed with their context current).
    projection_sphere.reset();
    fitted_sphere.reset();
    plane_preview.reset();
    split_preview.reset();
    debug_program.reset();
    finalization_program.reset();
    projector_program.reset();
    normalization_program.reset();
    lighting_program.reset();
    // The primitives were built with a reference to the compiler, so they are destroyed before it.
    primitives.reset();
    compiler.reset();
    points_loader.reset();
}

gl_renderer::gl_renderer(camera_manager* camera)
    : m_camera_manager(camera)
{ }

gl_renderer::~gl_renderer()
{
    // Only what this renderer owns goes: the items' resources are shared with the other views of
    // the share group and stay.
    if (m_timer_id != -1)
        killTimer(m_timer_id);
    m_items_set.clear();
    m_edl.reset();
    m_ssao.reset();
    m_g_buffer.reset();
    // Drops one reference: the shared programs and geometries are destroyed here only when no
    // other renderer holds them, and that needs the context current.
    m_shared_resources.reset();
}

// Fills a local object and stores it in m_shared_resources last, so an exception on the way, for
// example from a shader, leaves the member as it was. The compiler is made before the primitives
// because they are constructed with it.
void gl_renderer::create_shared_resources()
{
    zk_graphics_register_shaders();
    zk::db::init_resources();
    auto shared = std::make_shared<gl_shared_resources>();
    shared->points_loader = std::make_unique<deferred_points_loader>();
    shared->compiler = std::make_unique<zk::graphics::shader_compiler>(this, m_functions);
    shared->primitives = std::make_unique<scene_primitives>(m_functions, *shared->compiler);
    create_overlays(*shared);
    const QString vertex = QStringLiteral(":/shaders/position_tex_passthrough.vert");
    auto program = [&](const char* fragment) {
        return std::make_unique<shader_program>(m_functions, vertex, QString::fromLatin1(fragment));
    };
    shared->lighting_program = program(":/shaders/lighting_pass.frag");
    shared->normalization_program = program(":/shaders/normalization_pass.frag");
    shared->projector_program = program(":/shaders/projector_pass.frag");
    shared->finalization_program = program(":/shaders/finalization_pass.frag");
    shared->debug_program = program(":/shaders/debug_pass.frag");
    GLint size = 0;
    m_functions->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    shared->max_texture_size = size;
    shared->initialized = true;
    m_shared_resources = std::move(shared);
}

// For the first renderer of a share group, since it builds the shared set itself. The g-buffer is
// just constructed here; clearing m_initial_state_loaded makes the next draw_scene() create its
// attachments in load_initial_state(), when the target framebuffer is bound.
void gl_renderer::init()
{
    ZK_RELEASE_ASSERT(m_functions != nullptr, assertion_kind::precondition);
    m_g_buffer = std::make_unique<g_buffer>(m_functions);
    create_shared_resources();
    m_ssao = std::make_unique<ssao_resources>();
    m_ssao->init(m_functions);
    m_edl = std::make_unique<edl_resources>(m_functions);
    m_deferred_points_loading = false;
    m_initialized = true;
    m_initial_state_loaded = false;
}

// Counterpart of init() for further views: it adopts an existing set instead of compiling the
// programs again. The current context must share objects with the one that created the set,
// because GL names mean nothing outside their share group. The g-buffer, SSAO and EDL objects stay
// private to the renderer, as they depend on its own size and frame.
void gl_renderer::init_from_shared_resources(std::shared_ptr<gl_shared_resources> resources)
{
    ZK_RELEASE_ASSERT(m_functions != nullptr && resources != nullptr, assertion_kind::precondition);
    m_g_buffer = std::make_unique<g_buffer>(m_functions);
    m_shared_resources = std::move(resources);
    m_ssao = std::make_unique<ssao_resources>();
    m_ssao->init(m_functions);
    m_edl = std::make_unique<edl_resources>(m_functions);
    m_deferred_points_loading = false;
    m_initialized = true;
    m_initial_state_loaded = false;
}

void gl_renderer::set_screen_size(int width, int height)
{
    m_screen_width = width;
    m_screen_height = height;
    // A size of zero gives 1 rather than a division by zero. draw_sprite() multiplies by these
    // inverses to turn pixels into a share of the screen.
    m_inv_width = width > 0 ? 1.0f / float(width) : 1.0f;
    m_inv_height = height > 0 ? 1.0f / float(height) : 1.0f;
    if (m_functions)
        m_functions->glViewport(0, 0, width, height);
    if (m_camera_manager)
        m_camera_manager->update_camera_size(width, height);
    // A g-buffer that is not valid yet is left alone, since load_initial_state() will create it
    // from the size stored above. A valid one is rebuilt at the new size, with at least one pixel
    // per side so that a collapsed window still gives usable attachments.
    if (m_g_buffer && m_g_buffer->valid()) {
        m_g_buffer->release_gl_objects();
        m_g_buffer->init(g_buffer::default_attachments(), std::max(width, 1), std::max(height, 1));
    }
    if (m_edl)
        m_edl->set_screen_size(unsigned(std::max(width, 0)), unsigned(std::max(height, 0)));
}

// Replaces the whole set. Without a tree model, clear_items_set() also drops the resources of
// items that are in both the old and the new set, so those have to be built again.
void gl_renderer::set_items_set(const std::unordered_set<TreeItem*>& items)
{
    clear_items_set();
    for (TreeItem* item : items)
        add_item(item);
}

void gl_renderer::add_item(TreeItem* item)
{
    m_items_set.insert(item);
    if (qobject_cast<TriangleMeshesItem*>(item)) {
        // Sub-meshes go into the set as items of their own, because collect_items_to_render()
        // walks the set without looking at children.
        for (IndexedMeshItem* mesh : item->findChildren<IndexedMeshItem*>())
            m_items_set.insert(mesh);
    }
}

// Undoes add_item(). The resources go first, while the item is still known here, and the
// sub-meshes are found through the item's children, so they must still be attached to it when this
// is called.
void gl_renderer::remove_item(TreeItem* item)
{
    clear_item_resources(item);
    m_items_set.erase(item);
    if (qobject_cast<TriangleMeshesItem*>(item)) {
        for (IndexedMeshItem* mesh : item->findChildren<IndexedMeshItem*>()) {
            clear_item_resources(mesh);
            m_items_set.erase(mesh);
        }
    }
}

void gl_renderer::clear_items_set()
{
    // While this is set, draw_scene() returns before it touches any item, so a redraw triggered
    // during the clearing does not see half-cleared items. The guard resets the flag on an
    // exception too.
    m_paused = true;
    zk::utils::scope_guard resume([this] { m_paused = false; });
    // Under the project policy the items' resources are the project's, shared with every view:
    // leaving the policy must not take them from the other views.
    if (!m_tree_item_model) {
        // The loop runs over a copy, so clearing an item's resources may change m_items_set
        // without invalidating the iteration.
        const std::vector<TreeItem*> items(m_items_set.begin(), m_items_set.end());
        for (TreeItem* item : items)
            clear_item_resources(item);
    }
    m_items_set.clear();
}

// Unlike clear_items_set(), this also clears the resources under the project policy, for the whole
// tree, and therefore affects the other views of the project. The item set itself is kept. An item
// found both in the set and in the tree is visited twice.
void gl_renderer::release_all_item_resources()
{
    std::vector<TreeItem*> items(m_items_set.begin(), m_items_set.end());
    if (m_tree_item_model) {
        for (TreeItem* item : m_tree_item_model->root()->findChildren<TreeItem*>())
            items.push_back(item);
    }
    for (TreeItem* item : items)
        clear_item_resources(item);
    // draw_scene() empties the trashbin at the end of a frame; doing it here means the release
    // does not wait for another frame. The context has to be current.
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
}

void gl_renderer::clear_item_resources(TreeItem* item)
{
    // Only this item's books in the shared loader: the other clouds stay loaded.
    if (m_shared_resources && m_shared_resources->points_loader)
        m_shared_resources->points_loader->remove_cloud(item);
    item->clear_rendering_resources();
    // The tests are separate ifs and not a chain, because one item can match more than one of
    // these classes and each adds resources of its own.
    if (auto* entity = qobject_cast<EntityItem*>(item))
        entity->set_bounding_box_rendering_resources(nullptr);
    if (auto* drawable = qobject_cast<DrawableItem*>(item))
        drawable->set_annotation_rendering_resources(nullptr);
    if (auto* camera = qobject_cast<CameraItem*>(item))
        camera->set_frustum_rendering_resources(nullptr);
}

// The loader belongs to the shared set, so the limit holds for all views that use that set. Call
// it after initialisation: points_loader() returns null before.
void gl_renderer::set_max_points_to_load_in_gpu(std::uint64_t points)
{
    points_loader()->set_max_points_to_load_in_gpu(points);
}

std::uint64_t gl_renderer::max_points_to_load_in_gpu() const
{
    return points_loader()->max_points_to_load_in_gpu();
}

std::uint64_t gl_renderer::tot_points_loaded_in_gpu() const
{
    return points_loader()->tot_points_loaded_in_gpu();
}

// Null until init() or init_from_shared_resources() has stored a shared set; the accessors for the
// compiler and the primitives follow the same rule.
deferred_points_loader* gl_renderer::points_loader() const
{
    return m_shared_resources ? m_shared_resources->points_loader.get() : nullptr;
}

zk::graphics::shader_compiler* gl_renderer::shader_compiler() const
{
    return m_shared_resources ? m_shared_resources->compiler.get() : nullptr;
}

scene_primitives* gl_renderer::primitives() const
{
    return m_shared_resources ? m_shared_resources->primitives.get() : nullptr;
}

int gl_renderer::max_texture_size() const
{
    return m_shared_resources ? m_shared_resources->max_texture_size : 0;
}

int gl_renderer::max_texture_image_units() const
{
    GLint major = 0;
    GLint units = 0;
    m_functions->glGetIntegerv(GL_MAJOR_VERSION, &major);
    m_functions->glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
    return (major == 3 && units > 16) ? 16 : units;
}

// Reads the top of the matrix stack, so the result belongs to the item being drawn at the time of
// the call.
Eigen::Matrix4d gl_renderer::model_view_projection() const
{
    return m_view_projection.matrix() * m_stack.top();
}

// Gives the length that covers 2.5% of the view height at a position in the view's local
// coordinates. In perspective the visible height is 2 * tan(fov / 2) * distance: with 90 degrees
// and a distance of 10 that is 20, and the result is 0.5. In an orthographic view the distance
// plays no part, so a height of 40 gives 1. Other projections give 0. The camera position is the
// one from the latest load_view_projection_matrices().
float gl_renderer::get_scale_invariant_size_at_position(double x, double y, double z) const
{
    const Projection* projection = m_camera_manager->get_camera()->getProjection();
    if (const auto* perspective = dynamic_cast<const PerspectiveProjection*>(projection)) {
        // The angle is capped at 170 degrees because the tangent of its half grows without bound
        // towards 180.
        const double fov = std::min(perspective->getFOVY(), 170.0) * M_PI / 180.0;
        const double distance = (Eigen::Vector3d(x, y, z) - m_view_position.cast<double>()).norm();
        return float(2.0 * std::tan(fov / 2.0) * distance * 0.025);
    }
    if (const auto* ortho = dynamic_cast<const OrthoProjection*>(projection))
        return float(0.025 * ortho->getHeight());
    return 0.0f;
}

float gl_renderer::get_scale_invariant_size_at_global_position(double x, double y, double z) const
{
    // m_view_position is relative to the camera's global reference, so a global point is brought
    // into that frame before the distance is taken.
    const Eigen::Vector3d local =
        m_camera_manager->get_camera()->getCameraView().getGlobalReference().getLocalCoordinates(Eigen::Vector3d(x, y, z));
    return get_scale_invariant_size_at_position(local.x(), local.y(), local.z());
}

// Maps the render_category of a resource to the user's draw flags. A number outside 0 to 2 is not
// tied to a flag and stays visible.
bool gl_renderer::category_enabled(std::int32_t category) const
{
    switch (category) {
    case 0:
        return m_flags.test(draw_flag::models);
    case 1:
        return m_flags.test(draw_flag::solid_shapes);
    case 2:
        return m_flags.test(draw_flag::others);
    default:
        return true;
    }
}

// Needs the context current and the shared resources in place. m_rendering is true while a frame
// runs, so a call made from inside a frame returns at once and leaves m_last_frame_ok to the outer
// one.
void gl_renderer::draw_scene()
{
    if (m_rendering) {
        const QString text = detail::tr("zk::graphics::gl_renderer",
            "Cannot render the scene because an exception was launched during the previous rendering call.");
        ZK_GFX_LOG_USER(log_info, "{}", text);
        return;
    }
    m_rendering = true;
    m_last_frame_ok = false;
    // The count at entry is kept so that the guard can tell an exception of this frame from one
    // already in flight when draw_scene() was called, for example from a destructor: with 1 at
    // entry, 1 at the end is still a good frame and 2 is not. A paused frame that returns early
    // counts as good.
    const int exceptions = std::uncaught_exceptions();
    zk::utils::scope_guard done([this, exceptions] {
        if (std::uncaught_exceptions() <= exceptions)
            m_last_frame_ok = true;
        m_rendering = false;
    });
    if (m_paused)
        return;
    QOpenGLFunctions_3_3_Core* f = m_functions;
    // One frame at a time per share group, because a frame changes shared objects: the transforms
    // of shared primitives, material parameters and program uniforms. Guards run in reverse order
    // of declaration, so the flush below happens first, then the unlock, and m_rendering is reset
    // last.
    const std::lock_guard frame(m_shared_resources->frame_mutex);
    // Before the lock goes: the other contexts of the group see this frame's changes to shared objects.
    zk::utils::scope_guard flush([f] { f->glFlush(); });
    // Drops errors left by earlier GL users of this context, so that the checks below report what
    // this frame caused.
    gl_clear_errors(f);
    if (!m_initial_state_loaded) {
        load_initial_state();
        ZK_GL_CHECK_ERROR(f);
    }
    bind_default_fbo();
    f->glClearColor(0, 0, 0, 0);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ZK_GL_CHECK_ERROR(f);
    load_view_projection_matrices();
    ZK_GL_CHECK_ERROR(f);
    collect_items_to_render();
    ZK_GL_CHECK_ERROR(f);
    // Updating comes before sorting and drawing because batch_by_material() skips items that have
    // no resources or material yet.
    update_resources();
    ZK_GL_CHECK_ERROR(f);
    sort_items();
    ZK_GL_CHECK_ERROR(f);
    const light_settings& light = m_camera_manager->get_draw_options().light();
    // Normals are read by the lighting, the ambient occlusion and the debug layer only.
    const bool normals = light.enabled || light.ssao_enabled || m_debug_mode;
    // 15 is every buffer; 13 is 1 + 4 + 8 and leaves the normals out. EDL on its own therefore
    // does not bring the normals back.
    m_frame_targets = deferred_buffers(normals ? 15u : 13u);
    m_g_buffer->bind();
    {
        // Leaving the block, by an exception as well, restores the wide settings: the full mask,
        // the flag under which normalization_pass() does its work, and the target framebuffer.
        // Draws outside the deferred block then do not inherit this frame's reduced buffers.
        zk::utils::scope_guard unbind([this] {
            m_frame_targets = deferred_buffers(15u);
            m_deferred_blended = true;
            bind_default_fbo();
        });
        deferred_pass();
        ZK_GL_CHECK_ERROR(f);
        draw_reference_fitted_sphere();
        normalization_pass();
        ZK_GL_CHECK_ERROR(f);
        if (m_flags.test(draw_flag::projectors)) {
            projectors_pass();
            ZK_GL_CHECK_ERROR(f);
        }
        // Without light the pass would copy the colour unchanged.
        if (light.enabled) {
            lighting_pass();
            ZK_GL_CHECK_ERROR(f);
        }
        if (light.ssao_enabled) {
            ssao_pass();
            ZK_GL_CHECK_ERROR(f);
        }
        if (light.edl_enabled) {
            edl_pass();
            ZK_GL_CHECK_ERROR(f);
        }
    }
    // From here on drawing goes straight to the target framebuffer, over the finished deferred
    // image.
    blit_framebuffer();
    ZK_GL_CHECK_ERROR(f);
    if (m_flags.test(draw_flag::others)) {
        draw_background();
        ZK_GL_CHECK_ERROR(f);
    }
    draw_projection_sphere();
    ZK_GL_CHECK_ERROR(f);
    forward_pass();
    ZK_GL_CHECK_ERROR(f);
    m_annotations.collect_annotations(m_items_to_render);
    m_annotations.draw(m_camera_manager->get_draw_options().screen_side_annotations);
    ZK_GL_CHECK_ERROR(f);
    if (m_flags.test(draw_flag::others)) {
        draw_cosmetics();
        ZK_GL_CHECK_ERROR(f);
    }
    if (m_debug_mode) {
        draw_debug_layer();
        ZK_GL_CHECK_ERROR(f);
    }
    // An id of -1 means no timer is running, so repeated frames do not start a second one. The
    // timer keeps asking for frames every 20 ms, and each frame loads more points, until
    // timerEvent() finds the loader done.
    if (m_timer_id == -1 && !points_loader()->everything_loaded())
        m_timer_id = startTimer(20, Qt::PreciseTimer);
    // Done after the frame's last draw and while the context is still current, since discarded
    // resources delete GL objects.
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
}

// Draws a frame into another framebuffer by swapping m_default_fbo, which bind_default_fbo() and
// so the final copy use as their target. The viewport is not touched here: set_screen_size() has
// to match the framebuffer beforehand. The guard puts the previous target back even when the frame
// throws.
void gl_renderer::draw_to_fbo(gl_framebuffer& framebuffer)
{
    const int saved = m_default_fbo;
    m_default_fbo = int(framebuffer.framebuffer_name());
    zk::utils::scope_guard restore([this, saved, &framebuffer] {
        framebuffer.bind_default();
        m_default_fbo = saved;
    });
    // Bound before drawing because a first frame takes its target from the current binding, in
    // load_initial_state().
    framebuffer.bind();
    draw_scene();
}

// While points are outstanding each tick just asks for a redraw, as the loading itself happens in
// update_resources() during the frame. The tick that finds nothing left stops the timer, and the
// reset to -1 lets a later draw_scene() start it again when new points arrive.
void gl_renderer::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer_id) {
        QObject::timerEvent(event);
        return;
    }
    if (points_loader() && !points_loader()->everything_loaded()) {
        Q_EMIT request_update();
        return;
    }
    killTimer(m_timer_id);
    m_timer_id = -1;
    Q_EMIT update_resources_finished();
}

namespace {

// The software rasteriser bins every point of a frame into blocks of the C library's heap and frees
// them when the frame is done. Given back to the system, those pages are zeroed and faulted in again
// at the next frame on the thread that submits the draws, which is most of that thread's serial time
// with millions of points. Under that rasteriser the heap keeps what it has (up to 1 GiB at its top),
// and blocks below 32 MiB come from it rather than from fresh mappings.
void keep_heap_for_software_rasteriser(QOpenGLFunctions_3_3_Core* f)
{
#if defined(__GLIBC__)
    // glGetString() returns null without a usable context, hence the test before the search.
    const auto* name = reinterpret_cast<const char*>(f->glGetString(GL_RENDERER));
    if (name == nullptr || std::strstr(name, "llvmpipe") == nullptr)
        return;
    // mallopt() acts on the whole process, so one call serves all renderers and threads. Setting
    // these values also turns off glibc's own run-time adjustment of the mmap threshold.
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    });
#else
    (void)f;
#endif
}

} // namespace

// Runs inside the first frame after initialisation, when the framebuffer to draw into is bound.
// The flag is set at the end, so an exception on the way makes the next frame try again.
void gl_renderer::load_initial_state()
{
    QOpenGLFunctions_3_3_Core* f = m_functions;
    keep_heap_for_software_rasteriser(f);
    f->glClearColor(0, 0, 0, 0);
    f->glEnable(GL_DEPTH_TEST);
    f->glEnable(GL_PROGRAM_POINT_SIZE);
    // Lets values read back from floating-point buffers keep their range instead of being clamped
    // to 0..1.
    f->glClampColor(GL_CLAMP_READ_COLOR, GL_FALSE);
    // The target need not be framebuffer 0: QOpenGLWidget, for one, draws into a framebuffer
    // object of its own. The variable starts at -1, so a query that writes nothing trips the
    // assertion below.
    GLint fbo = -1;
    f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fbo);
    m_default_fbo = fbo;
    ZK_RELEASE_ASSERT(m_default_fbo >= 0, assertion_kind::assertion);
    if (m_g_buffer->valid())
        m_g_buffer->release_gl_objects();
    m_g_buffer->init(g_buffer::default_attachments(), std::max(m_screen_width, 1), std::max(m_screen_height, 1));
    if (m_ssao)
        m_ssao->load_initial_state();
    if (m_edl)
        m_edl->load_initial_state();
    m_initial_state_loaded = true;
}

void gl_renderer::bind_default_fbo()
{
    // A negative value means that the target is not known yet; framebuffer 0 stands in for it.
    m_functions->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(std::max(m_default_fbo, 0)));
}

// Refreshes the camera matrices once per frame; item draws read the members afterwards. The view
// is relative to the camera's global reference, and m_view_offset brings global model transforms
// into that same local frame, which keeps large world coordinates out of the float values sent to
// the shaders.
void gl_renderer::load_view_projection_matrices()
{
    const Camera* camera = m_camera_manager->get_camera();
    const zk::Pose view = camera->getCameraView();
    m_view = view.getLocalViewMatrix();
    // The translation of the inverted view matrix is the camera's position.
    m_view_position = m_view.inverse().translation().cast<float>();
    if (const LinearProjection* projection = linear_projection_of(m_camera_manager))
        m_projection = projection->getProjectionMatrix();
    else
        m_projection = Eigen::Projective3d::Identity();
    m_view_projection = m_projection * m_view;
    m_view_offset = view.getGlobalReference().getOffsetAsMatrix().inverse();
    if (m_g_buffer)
        m_g_buffer->set_position_transforms(m_projection.matrix(), m_view.matrix());
}

// Rebuilds both lists from scratch. With a tree model the whole tree is searched and m_items_set
// is ignored; without one the set is the source. A partially checked item counts as shown, since
// only Qt::Unchecked hides it.
void gl_renderer::collect_items_to_render()
{
    m_items_to_render.clear();
    m_projectors.clear();
    auto consider = [this](TreeItem* item) {
        bool shown = item->checkState() != Qt::Unchecked;
        // A sub-mesh shows with its meshes item: unchecking the model hides all of it.
        if (shown && qobject_cast<IndexedMeshItem*>(item)) {
            // Walks up to the nearest meshes item and stops there; its check state replaces the
            // sub-mesh's own result.
            for (QObject* up = item->parent(); up; up = up->parent()) {
                if (auto* meshes = qobject_cast<TriangleMeshesItem*>(up)) {
                    shown = meshes->checkState() != Qt::Unchecked;
                    break;
                }
            }
        }
        if (shown)
            m_items_to_render.push_back(item);
        // Cameras are noted even when unchecked, so a hidden camera can still project its image.
        // update_resources() later drops those that are not projectors.
        if (auto* camera = qobject_cast<CameraItem*>(item))
            m_projectors.push_back(camera);
    };
    if (m_tree_item_model) {
        const QList<TreeItem*> all = m_tree_item_model->root()->findChildren<TreeItem*>();
        m_items_to_render.reserve(std::size_t(all.size()));
        for (TreeItem* item : all) {
            if (qobject_cast<DrawableItem*>(item) || qobject_cast<IndexedMeshItem*>(item))
                consider(item);
        }
    } else {
        m_items_to_render.reserve(m_items_set.size());
        for (TreeItem* item : m_items_set)
            consider(item);
    }
}

// Visits the shown items first and loads points afterwards, so the loader has seen all clouds of
// the frame before it spends its effort. Then it reduces m_projectors to the cameras that
// projectors_pass() can use.
void gl_renderer::update_resources()
{
    gl_update_visitor visitor(this);
    for (TreeItem* item : m_items_to_render)
        visitor.processNode(item);
    visitor.load_points();
    ZK_GL_CHECK_ERROR(m_functions);
    std::vector<CameraItem*> kept;
    for (CameraItem* camera : m_projectors) {
        auto* resources = dynamic_cast<gl_projector_rendering_resources*>(camera->rendering_resources());
        if (!resources)
            continue;
        // A camera stays in the list only when it is a projector and its texture is on the card.
        // One that has been switched off gives its textures back here, and gets them again through
        // load_projector_texture() when it is switched on.
        if (camera->isProjector() && load_projector_texture(camera))
            kept.push_back(camera);
        else
            resources->release_projector_textures();
        ZK_GL_CHECK_ERROR(m_functions);
    }
    m_projectors.swap(kept);
    if (m_volume_polyline_dirty) {
        primitives()->update_resources(m_volume_preview_polyline.data());
        m_volume_polyline_dirty = false;
    }
}

// Returns true when the camera has a texture, loading it on first use. A failure leaves texture_id
// at 0, so the next frame that sees the camera as a projector tries again.
bool gl_renderer::load_projector_texture(CameraItem* item)
{
    auto* resources = dynamic_cast<gl_projector_rendering_resources*>(item->rendering_resources());
    if (!resources)
        return false;
    if (resources->texture_id != 0)
        return true;
    ZK_GFX_LOG(log_info, "Loading texture for camera {}", item->name().toStdString());
    Camera* camera = item->getCamera();
    if (!camera)
        return false;
    W5Image& image = camera->getImage();
    if (!image.isLoaded())
        image.open();
    std::shared_ptr<texture> t;
    if (image.isLoaded())
        t = texture_pool::instance().load_texture(image.getImage(), m_functions, texture_options(0));
    // The name is taken before the image is closed, for the message below. The image is closed
    // whether or not the upload worked, so its pixels do not stay in memory beside the texture.
    const QString file = image.getFilename();
    image.close();
    if (!t) {
        const QString text = detail::tr("zk_graphics", "Error while trying to load texture \"%1\" to the graphics card.").arg(file);
        ZK_GFX_LOG_USER(log_warning, "{}", text);
        return false;
    }
    // Just the id is kept here; later passes look the texture up in the pool, and
    // release_projector_textures() removes it.
    resources->texture_id = std::int32_t(t->id());
    return true;
}

// Records the polyline without any GL call, so no context is needed. The next frame's
// update_resources() does the upload.
void gl_renderer::set_volume_preview_polyline(PolyLine* polyline)
{
    m_volume_preview_polyline = polyline;
    m_volume_polyline_dirty = true;
}

void gl_renderer::sort_items()
{
    sort_items_visitor visitor(this);
    for (TreeItem* item : m_items_to_render)
        visitor.processNode(item);
    visitor.sort_entries();
    m_items_to_render = visitor.take_sorted_items();
}

// Groups the items by compiled material, so that a program is bound once for a group rather than
// once for an item. An item lands in one of the two maps, by whether its material blends in this
// kind of pass. The order made by sort_items() survives within a group, while the order of the
// groups is that of the hash map.
void gl_renderer::batch_by_material(bool deferred)
{
    using kind_t = zk::db::render_pass::type_t;
    const kind_t kind = deferred ? zk::db::render_pass::deferred : zk::db::render_pass::forward;
    std::unordered_map<compiled_material*, std::vector<gl_rendering_resources*>> blended, plain;
    // Holds a reference to each material for as long as the groups are drawn, because the other
    // maps have raw pointers as keys.
    std::unordered_map<compiled_material*, std::shared_ptr<compiled_material>> owners;
    for (TreeItem* item : m_items_to_render) {
        auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
        if (!resources || !resources->material)
            continue;
        compiled_material* m = resources->material.get();
        const bool any = deferred ? m->has_deferred_pass() : m->has_forward_pass();
        if (!any)
            continue;
        const bool blends = deferred ? m->has_blended_deferred_pass() : m->has_blended_forward_pass();
        (blends ? blended : plain)[m].push_back(resources);
        owners.emplace(m, resources->material);
    }
    auto draw_group = [&](auto& groups) {
        for (auto& [m, list] : groups)
            draw_geometries(owners[m], std::move(list), kind);
    };
    if (deferred) {
        draw_group(blended);
        draw_group(plain);
    } else {
        // Opaque geometry goes first in the forward pass, so that blended fragments mix with what
        // is already behind them.
        draw_group(plain);
        draw_group(blended);
    }
}

void gl_renderer::deferred_pass()
{
    // glClear() affects just the enabled draw buffers, so all of them are switched on before it,
    // including the normals that this frame may not write.
    m_g_buffer->enable_buffers(deferred_buffers(15u));
    m_functions->glClearColor(0, 0, 0, 0);
    m_functions->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Starts the frame as unblended; prepare_deferred_targets() raises the flag when a blended
    // pass draws, and normalization_pass() reads it.
    m_deferred_blended = false;
    batch_by_material(true);
}

// Called after the pass's state commands, so that the buffers chosen here are the last ones set.
// With a frame mask of 13, a pass that targets 15 is narrowed to 13, since 15 & 13 differs from
// 15; a pass that targets 1 is left as it is. The blended flag stays raised for the rest of the
// deferred pass.
void gl_renderer::prepare_deferred_targets(const compiled_pass& compiled, const zk::db::render_pass& pass)
{
    if (compiled.kind != zk::db::render_pass::deferred)
        return;
    m_deferred_blended = m_deferred_blended || compiled.blended;
    const std::uint32_t targets = pass.gbuffer_targets.value();
    // Each attachment left out is one write less for every fragment.
    if ((targets & m_frame_targets.value()) != targets)
        g_buffer::set_draw_buffers(m_functions, deferred_buffers(targets & m_frame_targets.value()));
}

void gl_renderer::forward_pass()
{
    batch_by_material(false);
}

// While one item draws: its texture on unit 0 and its model matrix pushed on the stack.
class gl_renderer::item_scope
{
public:
    item_scope(gl_renderer& renderer, const gl_rendering_resources& r)
        : m_renderer(renderer)
        , m_texture(r.texture_id != 0 ? texture_pool::instance().find_texture(std::uint32_t(r.texture_id)) : nullptr)
    {
        // An id that the pool does not know gives no texture, and the item is then drawn without
        // one. The shared pointer keeps a found texture alive until the destructor has unbound it.
        if (m_texture) {
            m_renderer.m_functions->glActiveTexture(GL_TEXTURE0);
            m_renderer.m_functions->glBindTexture(GL_TEXTURE_2D, m_texture->id());
        }
        m_renderer.m_stack.push_matrix();
        // The top is replaced and not multiplied, so whatever was on the stack has no effect on
        // the item. With transform_set the transform is a global one and is moved into the view's
        // local frame; otherwise it is taken as local already. draw_primitive_geometry() relies on
        // the second case.
        m_renderer.m_stack.top() = r.transform_set ? Eigen::Matrix4d(m_renderer.m_view_offset.matrix() * r.transform) : r.transform;
    }
    ~item_scope()
    {
        m_renderer.m_stack.pop_matrix();
        if (m_texture)
            m_renderer.m_functions->glBindTexture(GL_TEXTURE_2D, 0);
    }
    // A copy would pop the matrix stack a second time.
    item_scope(const item_scope&) = delete;
    item_scope& operator=(const item_scope&) = delete;

private:
    gl_renderer& m_renderer;
    std::shared_ptr<texture> m_texture;
};

// Draws one material's items pass by pass. Passes of the compiled material and of an item's
// technique are paired by index, so an item whose technique has fewer passes is skipped for the
// rest. Camera uniforms are loaded once per pass, as they are the same for the whole group and
// stay in the program; model uniforms and parameters are loaded for each item.
void gl_renderer::draw_geometries(const std::shared_ptr<compiled_material>& material,
    std::vector<gl_rendering_resources*> resources, zk::db::render_pass::type_t type)
{
    for (std::size_t i = 0; i < material->passes().size(); ++i) {
        const compiled_pass& pass = material->passes()[i];
        if (pass.kind != type || !pass.program)
            continue;
        shader_program& program = *pass.program;
        program.bind();
        load_camera_transform(program);
        for (gl_rendering_resources* r : resources) {
            if (!category_enabled(r->render_category))
                continue;
            if (!r->technique || i >= r->technique->passes.size() || !r->technique->passes[i].enabled)
                continue;
            const item_scope scope(*this, *r);
            compiled_material::apply_parameters(program, r->technique->passes[i]);
            // Applying the parameters leaves no program bound: the transforms go to this one.
            program.bind();
            load_model_transform(program);
            for (const gl_state_command& c : pass.commands)
                c.apply();
            prepare_deferred_targets(pass, r->technique->passes[i]);
            {
                // The state commands are undone in reverse order, so that two commands on the same
                // state unwind correctly. This happens before the primitives are drawn, because
                // those go through materials with state of their own.
                zk::utils::scope_guard restore([&] {
                    for (auto it = pass.commands.rbegin(); it != pass.commands.rend(); ++it)
                        it->restore();
                });
                for (const drawable_geometry& g : r->m_geometries) {
                    if (g.visible)
                        draw_geometry(g, program);
                }
            }
            // Drawing a primitive binds and releases other programs. The next item is not
            // disturbed, since it binds this program again after applying its parameters.
            for (const primitive_geometry& p : r->primitives) {
                if (p.enabled)
                    draw_primitive_geometry(p, type);
            }
        }
        program.release();
    }
}

// Draws a texture at its size in pixels: the scale is the texture's share of the screen, so 64
// pixels on a 1280 pixel wide screen give 0.05. Without a technique or a texture in the pool
// nothing is drawn.
void gl_renderer::draw_sprite(gl_rendering_resources* r, const Eigen::Vector3f& position)
{
    if (!r || !r->technique || r->texture_id == 0)
        return;
    const std::shared_ptr<texture> t = texture_pool::instance().find_texture(std::uint32_t(r->texture_id));
    if (!t)
        return;
    r->technique->set_parameter(QStringLiteral("offset"), position);
    r->technique->set_parameter(QStringLiteral("scale"),
        Eigen::Vector3f(float(t->width()) * m_inv_width, float(t->height()) * m_inv_height, 1.0f));
    draw_geometry(r, zk::db::render_pass::forward);
}

// Tests the items collected and sorted by the latest frame, so something added since then cannot
// be hit yet.
DrawableItem* gl_renderer::is_any_item_annotation_clicked(const QPoint& point)
{
    click_2d_visitor visitor(this, point);
    for (TreeItem* item : m_items_to_render)
        visitor.processNode(item);
    visitor.find_clicked_annotation();
    return visitor.clicked_item();
}

// Draws a single item outside the batches, with the same index pairing of passes as
// draw_geometries(). A null pointer is accepted, which lets callers pass the result of a
// dynamic_cast straight in.
void gl_renderer::draw_geometry(gl_rendering_resources* r, zk::db::render_pass::type_t type)
{
    if (!r || !category_enabled(r->render_category) || !r->material || !r->technique)
        return;
    const item_scope scope(*this, *r);
    const auto& passes = r->material->passes();
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const compiled_pass& pass = passes[i];
        if (pass.kind != type || !pass.program || i >= r->technique->passes.size() || !r->technique->passes[i].enabled)
            continue;
        shader_program& program = *pass.program;
        program.bind();
        compiled_material::apply_parameters(program, r->technique->passes[i]);
        // Applying the parameters leaves no program bound: the transforms go to this one.
        program.bind();
        load_model_transform(program);
        load_camera_transform(program);
        for (const gl_state_command& c : pass.commands)
            c.apply();
        prepare_deferred_targets(pass, r->technique->passes[i]);
        // Runs at the end of each turn of the loop and on an exception, so that one pass's state
        // does not leak into the next.
        zk::utils::scope_guard restore([&] {
            for (auto it = pass.commands.rbegin(); it != pass.commands.rend(); ++it)
                it->restore();
            program.release();
        });
        for (const drawable_geometry& g : r->m_geometries) {
            if (g.visible)
                draw_geometry(g, program);
        }
    }
    for (const primitive_geometry& p : r->primitives) {
        if (p.enabled)
            draw_primitive_geometry(p, type);
    }
}

// Places one geometry relative to its item, whose matrix is on top of the stack. The matrix can be
// popped before the draw because the uniforms already hold the product, and the next geometry
// loads its own.
void gl_renderer::draw_geometry(const drawable_geometry& g, shader_program& program)
{
    m_stack.push_matrix();
    m_stack.multiply_top(g.transform);
    load_model_transform(program);
    m_stack.pop_matrix();
    program.bind();
    // A non-indexed geometry hands the shader the GL name of its vertex buffer, which tells apart
    // the buffers alive in a share group.
    if (!dynamic_cast<gl_indexed_geometry*>(g.geometry.get()))
        program.set_uniform_uint("buffer_id", g.geometry->vertex_buffer->name());
    g.geometry->draw();
}

// Draws a primitive record with the shared resources of its kind, which are lent to the record for
// this one draw. The shared material parameters are not put back afterwards, so the five below
// have to be set for each record.
void gl_renderer::draw_primitive_geometry(const primitive_geometry& primitive, zk::db::render_pass::type_t type)
{
    scene_primitives* p = primitives();
    gl_rendering_resources* r = p ? p->kind_resources(primitive_kind(primitive.kind)) : nullptr;
    if (!r || !r->technique)
        return;
    m_stack.push_matrix();
    zk::utils::scope_guard pop([this, r] {
        // The texture belongs to the record. Left in the shared resources, its id would make their
        // destructor remove it from the pool.
        r->texture_id = 0;
        m_stack.pop_matrix();
    });
    m_stack.multiply_top(primitive.transform);
    // The shared resources take the record's placement for this draw only.
    const Eigen::Matrix4d saved = r->transform;
    const bool saved_set = r->transform_set;
    // item_scope overwrites the top of the stack with r->transform, so the finished product has to
    // travel through that field. The flag is false because the parent's matrix already includes
    // the view offset, and applying it twice would move the primitive.
    r->transform = m_stack.top();
    r->transform_set = false;
    zk::utils::scope_guard back([r, saved, saved_set] {
        r->transform = saved;
        r->transform_set = saved_set;
    });
    r->texture_id = primitive.texture_id;
    const Eigen::Vector4f c(primitive.color.x(), primitive.color.y(), primitive.color.z(), 1.0f);
    r->technique->set_parameter(QStringLiteral("scale"), primitive.scale);
    r->technique->set_parameter(QStringLiteral("material.diffuse"), c);
    r->technique->set_parameter(QStringLiteral("material.ambient"), c);
    r->technique->set_parameter(QStringLiteral("material.specular"), c);
    r->technique->set_parameter(QStringLiteral("ambient_color"), c);
    draw_geometry(r, type);
}

// Loads the values that depend on the camera and the screen alone. The group with the camera's
// planes is sent just for a linear projection; under another kind the program keeps its earlier
// values.
void gl_renderer::load_camera_transform(shader_program& program)
{
    program.set_uniform_mat4("projection", m_projection.matrix());
    program.set_uniform_mat4("view", m_view.matrix());
    program.set_uniform_mat4("view_projection", m_view_projection.matrix());
    program.set_uniform_vec3("camera_position", m_view_position);
    program.set_uniform_vec2("screen_size", Eigen::Vector2f(float(m_screen_width), float(m_screen_height)));
    if (const LinearProjection* p = linear_projection_of(m_camera_manager)) {
        const double nearPlane = p->getNearPlane();
        const double farPlane = p->getFarPlane();
        double depth = farPlane - nearPlane;
        // Equal planes would make the divisions below fail.
        if (depth == 0.0)
            depth = 1e-4;
        program.set_uniform_float("camera.width", float(p->getWidth()));
        program.set_uniform_float("camera.height", float(p->getHeight()));
        program.set_uniform_float("camera.near_plane", float(nearPlane));
        program.set_uniform_float("camera.far_plane", float(farPlane));
        program.set_uniform_float("camera.depth", float(depth));
        // Pixels per unit of the projection's width: 800 pixels over a width of 4 give 200.
        program.set_uniform_float("camera.normalized_width", float(m_screen_width / p->getWidth()));
        program.set_uniform_float("camera.normalized_height", float(m_screen_height / p->getHeight()));
        // With far and near these are the two terms that map a distance z to a depth in 0..1, as
        // normalized_far - normalized_near / z. Planes at 2 and 12 give a depth of 10 and the
        // terms 1.2 and 2.4, so z = 2 maps to 0 and z = 12 to 1.
        program.set_uniform_float("camera.normalized_far", float(farPlane / depth));
        program.set_uniform_float("camera.normalized_near", float(farPlane * nearPlane / depth));
    }
    program.set_uniform_int("camera.type", m_camera_manager->is_perspective_projection() ? 0 : 1);
    program.set_uniform_float(
        "blend_color_id", m_camera_manager->get_draw_options().blend_color_id ? 1.0f : 0.0f);
}

// Sends the matrix on top of the stack and its products with the camera matrices. The products are
// formed in double precision here, so that large translations cancel before the shader works with
// them.
void gl_renderer::load_model_transform(shader_program& program)
{
    const Eigen::Matrix4d& m = m_stack.top();
    const Eigen::Matrix4d mv = m_view.matrix() * m;
    program.set_uniform_mat4("model", m);
    program.set_uniform_mat3("model_inv_rot", inverse_rotation_part(m));
    program.set_uniform_mat4("model_view", mv);
    program.set_uniform_mat3("model_view_inv_rot", inverse_rotation_part(mv));
    program.set_uniform_mat4("model_view_projection", m_view_projection.matrix() * m);
}

// Covers the whole viewport whatever the depth buffer holds and leaves that buffer unchanged.
// Afterwards depth test and depth writes are on, the state that the item draws expect, and not
// whatever was set before the call.
void gl_renderer::draw_quad()
{
    QOpenGLFunctions_3_3_Core* f = m_functions;
    f->glDisable(GL_DEPTH_TEST);
    f->glDepthMask(GL_FALSE);
    zk::utils::scope_guard restore([f] {
        f->glEnable(GL_DEPTH_TEST);
        f->glDepthMask(GL_TRUE);
    });
    primitives()->quad().draw();
}

void gl_renderer::set_sampler_uniforms(shader_program& program)
{
    m_g_buffer->set_read_uniforms(program);
}

void gl_renderer::full_screen_pass(shader_program& program, deferred_buffers read, deferred_buffers write)
{
    // GL leaves it undefined to sample an attachment while writing to it, so the g-buffer is told
    // both masks. normalization_pass() and lighting_pass() do read buffers that they also write.
    m_g_buffer->bind_textures(read, write);
    m_g_buffer->enable_buffers(write);
    program.bind();
    zk::utils::scope_guard restore([&] {
        program.release();
        // The colour targets are switched on again for the passes that follow, as write usually
        // names fewer.
        m_g_buffer->enable_buffers(kAllColorTargets);
        m_g_buffer->unbind_textures();
    });
    set_sampler_uniforms(program);
    draw_quad();
}

void gl_renderer::normalization_pass()
{
    // Unblended fragments are written with weight 1: dividing would change nothing.
    if (!m_deferred_blended)
        return;
    // Colour and normals, less what this frame leaves out: 3 & 15 is 3, while 3 & 13 is 1 and
    // touches the colour alone.
    const deferred_buffers targets(3u & m_frame_targets.value());
    full_screen_pass(*m_shared_resources->normalization_program, targets, targets);
}

// Adds the image of each projector to the colour buffer, one full-screen draw per projector.
// update_resources() has already reduced the list to cameras with a loaded texture, which is what
// the assertion in the loop relies on.
void gl_renderer::projectors_pass()
{
    if (m_projectors.empty())
        return;
    QOpenGLFunctions_3_3_Core* f = m_functions;
    shader_program& program = *m_shared_resources->projector_program;
    m_g_buffer->enable_buffers(deferred_buffers(1u));
    program.bind();
    zk::utils::scope_guard restore([&] {
        f->glActiveTexture(GL_TEXTURE4);
        f->glBindTexture(GL_TEXTURE_2D, 0);
        f->glActiveTexture(GL_TEXTURE3);
        f->glBindTexture(GL_TEXTURE_2D, 0);
        // Unit 0 becomes active again because item_scope unbinds its texture on whichever unit is
        // active.
        f->glActiveTexture(GL_TEXTURE0);
        program.release();
        m_g_buffer->enable_buffers(kAllColorTargets);
        m_g_buffer->unbind_textures();
    });
    for (CameraItem* camera : m_projectors) {
        auto* r = dynamic_cast<gl_projector_rendering_resources*>(camera->rendering_resources());
        if (!r || r->texture_id == 0)
            continue;
        // Each projector reads the colour the previous ones left.
        m_g_buffer->bind_textures(deferred_buffers(5u), deferred_buffers(1u));
        set_sampler_uniforms(program);
        const std::shared_ptr<texture> t = texture_pool::instance().find_texture(std::uint32_t(r->texture_id));
        ZK_RELEASE_ASSERT(t != nullptr, assertion_kind::assertion);
        f->glActiveTexture(GL_TEXTURE3);
        f->glBindTexture(GL_TEXTURE_2D, t->id());
        program.set_uniform_int("projector_texture", 3);
        std::shared_ptr<texture> shadow;
        if (r->shadow_map_texture_id != 0)
            shadow = texture_pool::instance().find_texture(std::uint32_t(r->shadow_map_texture_id));
        if (shadow) {
            f->glActiveTexture(GL_TEXTURE4);
            f->glBindTexture(GL_TEXTURE_2D, shadow->id());
            program.set_uniform_int("shadowmap_texture", 4);
        }
        f->glActiveTexture(GL_TEXTURE0);
        // Same rule as in item_scope: a global transform is first moved into the view's local
        // frame.
        const Eigen::Matrix4d model = r->transform_set ? Eigen::Matrix4d(m_view_offset.matrix() * r->transform) : r->transform;
        // The inverse takes a point from the view's local frame back to the camera item's own
        // coordinates, in which projector_transform applies.
        program.set_uniform_mat4("projector_transform", Eigen::Matrix4d(r->projector_transform * model.inverse()));
        program.set_uniform_vec3("projector_position", Eigen::Vector3f(m_view_offset.translation().cast<float>() + r->projector_position));
        program.set_uniform_int("projector_type", r->projector_type);
        program.set_uniform_mat4("eye_coordinate_transform", r->eye_coordinate_transform);
        program.set_uniform_int("has_shadow_map", r->shadow_map_texture_id != 0 ? 1 : 0);
        program.set_uniform_float("shadow_depth_bias", r->shadow_depth_bias);
        draw_quad();
    }
}

void gl_renderer::lighting_pass()
{
    shader_program& program = *m_shared_resources->lighting_program;
    const light_settings& light = m_camera_manager->get_draw_options().light();
    // Uniforms go to the bound program, so it is bound here already; full_screen_pass() binds it
    // once more before it draws.
    program.bind();
    program.set_uniform_vec3("light.ambient", light.ambient);
    program.set_uniform_vec3("light.diffuse", light.diffuse);
    program.set_uniform_vec3("light.specular", light.specular);
    program.set_uniform_float("light.shininess", light.shininess);
    program.set_uniform_float("light.linear", light.linear);
    program.set_uniform_float("light.quadratic", light.quadratic);
    program.set_uniform_float("light.ignore_normals", light.ignore_normals ? 1.0f : 0.0f);
    // The light sits at the camera, so it moves with the view.
    program.set_uniform_vec3("light.position", m_view_position);
    program.set_uniform_int("light.enabled", light.enabled ? 1 : 0);
    full_screen_pass(program, deferred_buffers(7u), deferred_buffers(1u));
}

// Does nothing when SSAO could not be set up, and the frame goes on without it.
void gl_renderer::ssao_pass()
{
    if (m_ssao && m_ssao->is_initialized())
        m_ssao->apply(*this);
}

void gl_renderer::edl_pass()
{
    if (!m_edl)
        return;
    // A renderer drawn before any screen size still shades at the g-buffer's size.
    const gl_framebuffer& full = m_edl->framebuffer(0);
    // Compares with the size that the g-buffer was given: for a screen of 0 x 0 that is 1 x 1, and
    // not zero.
    if (!full.is_init() || full.width() != std::max(m_screen_width, 1) || full.height() != std::max(m_screen_height, 1))
        m_edl->set_screen_size(unsigned(std::max(m_screen_width, 0)), unsigned(std::max(m_screen_height, 0)));
    m_edl->run(*this);
}

// Copies the deferred result to the target, reading 9, which is colour and depth. The quad is
// drawn directly and not through draw_quad(), which would turn depth test and depth writes off.
void gl_renderer::blit_framebuffer()
{
    bind_default_fbo();
    shader_program& program = *m_shared_resources->finalization_program;
    m_g_buffer->bind_textures(deferred_buffers(9u));
    program.bind();
    zk::utils::scope_guard restore([&] {
        program.release();
        m_g_buffer->unbind_textures();
    });
    set_sampler_uniforms(program);
    primitives()->quad().draw();
}

// The background resources are shared between views, so this view's colours are set before each
// draw. Components are turned from 0..255 into 0..1.
void gl_renderer::draw_background()
{
    scene_primitives* p = primitives();
    if (!p || !p->background())
        return;
    const draw_options& options = m_camera_manager->get_draw_options();
    const QColor top = QColor::fromRgb(options.background_top_color);
    const QColor bottom = QColor::fromRgb(options.background_bottom_color);
    zk::db::render_technique* technique = p->background_technique();
    technique->set_parameter(QStringLiteral("top_color"), Eigen::Vector3f(float(top.redF()), float(top.greenF()), float(top.blueF())));
    technique->set_parameter(
        QStringLiteral("bottom_color"), Eigen::Vector3f(float(bottom.redF()), float(bottom.greenF()), float(bottom.blueF())));
    draw_geometry(p->background(), zk::db::render_pass::forward);
}

void gl_renderer::draw_cosmetics()
{
    const draw_options& options = m_camera_manager->get_draw_options();
    scene_primitives* p = primitives();
    gl_rendering_resources* axes = p ? p->reference_frame() : nullptr;
    if (axes) {
        // The reference frame is shared with draw_origin_axes(), which gives it another scale at
        // the end of a frame, so the scale is set again here.
        const float s = float(options.cosmetics_scale);
        p->reference_frame_material().set_scale(Eigen::Vector3f(s, s, s));
    }
    for (TreeItem* item : m_items_to_render) {
        if (auto* camera = qobject_cast<CameraItem*>(item))
            draw_geometry(dynamic_cast<gl_rendering_resources*>(camera->frustum_rendering_resources()), zk::db::render_pass::forward);
        auto* entity = qobject_cast<EntityItem*>(item);
        if (!entity)
            continue;
        if (entity->isSelected() || options.show_all_bounding_boxes)
            draw_geometry(dynamic_cast<gl_rendering_resources*>(entity->bounding_box_rendering_resources()), zk::db::render_pass::forward);
        const auto* own = dynamic_cast<const gl_rendering_resources*>(entity->rendering_resources());
        if (axes && own && entity->getDrawCoordinateFrame()) {
            // The one set of axes is moved from item to item, including the flag that tells
            // whether the transform is global. An item without GL resources has no placement to
            // copy and gets no axes.
            axes->transform = own->transform;
            axes->transform_set = own->transform_set;
            draw_geometry(axes, zk::db::render_pass::forward);
        }
    }
    if (p && p->volume_preview())
        draw_geometry(p->volume_preview(), zk::db::render_pass::forward);
    draw_preview_split_grid();
    draw_preview_plane();
    draw_points_loading_bar();
    draw_screen_selection();
    if (options.show_navigation_aids) {
        draw_rotation_pivot();
        draw_scene_gizmo();
        draw_origin_axes();
    }
}

void gl_renderer::draw_rotation_pivot()
{
    const draw_options& options = m_camera_manager->get_draw_options();
    scene_primitives* p = primitives();
    if (!options.show_rotation_pivot || !p || !p->pivot_frame())
        return;
    const Eigen::Vector3d& centre = options.model_view_centre;
    // The same size on screen wherever the pivot is.
    const float k = get_scale_invariant_size_at_position(centre.x(), centre.y(), centre.z());
    p->pivot_frame_material().set_scale(Eigen::Vector3f(k, k, k));
    gl_rendering_resources* pivot = p->pivot_frame();
    // The centre is in the view's local frame already, so transform_set has to be false or the
    // view offset would be added.
    pivot->transform = Eigen::Affine3d(Eigen::Translation3d(centre)).matrix();
    pivot->transform_set = false;
    draw_geometry(pivot, zk::db::render_pass::forward);
}

// Draws the orientation arrows in a square at the lower left of the screen, by replacing viewport,
// projection and view for the time of the draw. The side is a tenth of the longer screen edge: 192
// pixels for 1920 x 1080. The guard restores the members, which draw_origin_axes() and the next
// draws read.
void gl_renderer::draw_scene_gizmo()
{
    scene_primitives* p = primitives();
    if (!m_camera_manager->get_draw_options().show_navigation_aids || !p || p->scene_gizmo().resources.empty())
        return;
    const int side = int(std::max(0.1 * m_screen_height, 0.1 * m_screen_width));
    m_functions->glViewport(0, 0, side, side);
    const Eigen::Projective3d projection = m_projection;
    const Eigen::Affine3d view = m_view;
    zk::utils::scope_guard restore([&] {
        m_functions->glViewport(0, 0, m_screen_width, m_screen_height);
        m_projection = projection;
        m_view = view;
        m_view_projection = m_projection * m_view;
    });
    // A plain orthographic mapping of the cube from -1 to 1, with z flipped because the view looks
    // along its negative z axis. Without the view's translation the arrows turn with the camera
    // but stay in place.
    m_projection.matrix() = Eigen::Vector4d(1, 1, -1, 1).asDiagonal();
    m_view.translation().setZero();
    // Turned with the current UCS under the project policy: the arrows show its axes. Each part's
    // model matrix replaces the top of the matrix stack, so the turn goes after the view instead.
    if (m_tree_item_model) {
        Eigen::Affine3d ucs = m_tree_item_model->getCurrentUCSglobalModelView();
        ucs.translation().setZero();
        m_view = m_view * ucs;
    }
    m_view_projection = m_projection * m_view;
    for (gl_rendering_resources* part : p->scene_gizmo().resources)
        draw_geometry(part, zk::db::render_pass::forward);
}

// Shows the axes of the current UCS under the project policy, and otherwise those of the first
// model item among the items to render. If there are items but no such model, the matrix of an
// earlier frame stays in use.
void gl_renderer::draw_origin_axes()
{
    scene_primitives* p = primitives();
    if (!p || !p->reference_frame())
        return;
    if (m_tree_item_model) {
        m_origin_axes_matrix = m_tree_item_model->getCurrentUCSglobalModelView().matrix();
    } else if (m_items_to_render.empty()) {
        m_origin_axes_matrix = Eigen::Matrix4d::Identity();
    } else {
        for (TreeItem* item : m_items_to_render) {
            if (auto* model = qobject_cast<ModelItem*>(item)) {
                if (const Model* m = model->getModel())
                    m_origin_axes_matrix = m->safeGetGlobalModelViewMatrix().matrix();
                break;
            }
        }
    }
    p->reference_frame_material().set_scale(Eigen::Vector3f(10.0f, 10.0f, 10.0f));
    gl_rendering_resources* axes = p->reference_frame();
    axes->transform = m_origin_axes_matrix;
    // The matrices chosen above are global, so item_scope has to apply the view offset.
    axes->transform_set = true;
    draw_geometry(axes, zk::db::render_pass::forward);
}

// Draws the same shared bar twice: first at full width with -1 as the fraction, which no real
// progress value can be, and then at the loaded share of that width. Half the points loaded gives
// a width of 0.4 * 0.5 = 0.2.
void gl_renderer::draw_points_loading_bar()
{
    scene_primitives* p = primitives();
    deferred_points_loader* loader = points_loader();
    if (!p || !loader || loader->everything_loaded() || !p->loading_bar())
        return;
    zk::db::material& material = p->loading_bar_material();
    material.set_parameter(QStringLiteral("frac_points"), -1.0f);
    material.set_scale(Eigen::Vector3f(0.4f, 0.01f, 1.0f));
    draw_geometry(p->loading_bar(), zk::db::render_pass::forward);
    float fraction = loader->loaded_fraction();
    // Tested before the clamp, because std::clamp would let a NaN through to the scale.
    if (!std::isfinite(fraction))
        fraction = 0.0f;
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    material.set_parameter(QStringLiteral("frac_points"), fraction);
    material.set_scale(Eigen::Vector3f(0.4f * fraction, 0.01f, 1.0f));
    draw_geometry(p->loading_bar(), zk::db::render_pass::forward);
}

// Draws while a selection exists or is being dragged. The resources are refreshed from the current
// state right before the draw.
void gl_renderer::draw_screen_selection()
{
    if (!m_screen_selection || (!m_screen_selection->selection_present() && !m_screen_selection->rubber_banding()))
        return;
    m_screen_selection->update_rendering_resources(*this);
    if (gl_rendering_resources* r = m_screen_selection->rendering_resources())
        draw_geometry(r, zk::db::render_pass::forward);
}

// Shows the g-buffer contents in a column along the right edge, each in a quarter-size viewport.
// GL counts y from the bottom: on 1600 x 800 the slots are 400 x 200 at x = 1200, with colour at y
// = 600, normals at 400 and depth at 0.
void gl_renderer::draw_debug_layer()
{
    const int w = int(m_screen_width * 0.25);
    const int h = int(m_screen_height * 0.25);
    const int x = m_screen_width - w;
    shader_program& program = *m_shared_resources->debug_program;
    // Later draws count on the full viewport, so it comes back even when a slot throws.
    zk::utils::scope_guard restore([this] {
        m_functions->glViewport(0, 0, m_screen_width, m_screen_height);
        m_g_buffer->unbind_textures();
    });
    for (int i = 0; i < 4; ++i) {
        // The position has no texture of its own: its slot stays empty.
        if (i == 2)
            continue;
        m_functions->glViewport(x, m_screen_height - (i + 1) * h, w, h);
        // The slot number is also the bit of the buffer: slot 3 gives 8, the depth.
        m_g_buffer->bind_textures(deferred_buffers(1u << i));
        program.bind();
        program.set_uniform_int("tex", 0);
        program.set_uniform_int("is_depth", i == 3 ? 1 : 0);
        draw_quad();
        program.set_uniform_int("is_depth", 0);
        program.release();
    }
}

} // namespace zk::graphics
