#pragma once
#include <zk_graphics/annotation_graphics.hpp>
#include <zk_graphics/matrix_stack.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>
#include <zk_utils/flags.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

class QOpenGLFunctions_3_3_Core;
class TreeItem;
class TreeItemModel;
class DrawableItem;
class CameraItem;
class PolyLine;

namespace zk::graphics {

class camera_manager;
class compiled_material;
struct compiled_pass;
class deferred_points_loader;
class edl_resources;
class g_buffer;
class gl_framebuffer;
class gl_geometry;
class gl_rendering_resources;
class plane_preview_overlay;
class projection_sphere;
class reference_fitted_sphere;
class shader_compiler;
class split_preview_overlay;
class shader_program;
class scene_primitives;
class ssao_resources;
class screen_selection;
struct drawable_geometry;
struct primitive_geometry;

// What a frame draws: render categories 0, 1 and 2 (2 also brings background and cosmetics) and the
// projectors pass. Categories outside 0..2 are always drawn.
enum class draw_flag : std::uint32_t {
    models = 0x1,
    projectors = 0x2,
    others = 0x4,
    solid_shapes = 0x8,
};
using draw_flags = zk::utils::flags<draw_flag>;

// The resources every renderer of one share group uses.
struct ZK_GRAPHICS_EXPORT gl_shared_resources
{
    gl_shared_resources();
    ~gl_shared_resources();
    gl_shared_resources(const gl_shared_resources&) = delete;
    gl_shared_resources& operator=(const gl_shared_resources&) = delete;

    std::unique_ptr<scene_primitives> primitives;
    std::unique_ptr<deferred_points_loader> points_loader;
    std::unique_ptr<zk::graphics::shader_compiler> compiler;
    std::unique_ptr<shader_program> lighting_program;
    std::unique_ptr<shader_program> normalization_program;
    std::unique_ptr<shader_program> projector_program;
    std::unique_ptr<shader_program> finalization_program;
    std::unique_ptr<shader_program> debug_program;
    // One of each overlay per share group, made with the primitives.
    std::unique_ptr<split_preview_overlay> split_preview;
    std::unique_ptr<plane_preview_overlay> plane_preview;
    std::unique_ptr<reference_fitted_sphere> fitted_sphere;
    std::unique_ptr<zk::graphics::projection_sphere> projection_sphere;
    int max_texture_size = 0;
    bool initialized = false;
    // Program uniforms, the items' resources and the loader's books are shared by every view of the
    // group, whichever thread draws it: one frame at a time.
    std::recursive_mutex frame_mutex;
};

// Draws one view of the project tree (or of a set of items) into the current GL 3.3 core context
// through a deferred pipeline with a fixed order of passes.
class ZK_GRAPHICS_EXPORT gl_renderer : public QObject
{
    Q_OBJECT
public:
    explicit gl_renderer(camera_manager* camera);
    ~gl_renderer() override;
    gl_renderer(const gl_renderer&) = delete;
    gl_renderer& operator=(const gl_renderer&) = delete;

    void set_gl_functions(QOpenGLFunctions_3_3_Core* f) { m_functions = f; }
    QOpenGLFunctions_3_3_Core* functions() const { return m_functions; }
    void init();
    void init_from_shared_resources(std::shared_ptr<gl_shared_resources> resources);
    bool is_initialized() const { return m_initialized; }
    void set_screen_size(int width, int height);

    void render_project_policy_on(TreeItemModel* model) { m_tree_item_model = model; }
    void render_models_set_policy_on() { m_tree_item_model = nullptr; }
    TreeItemModel* tree_item_model() const { return m_tree_item_model; }
    void set_items_set(const std::unordered_set<TreeItem*>& items);
    void add_item(TreeItem* item);
    void remove_item(TreeItem* item);
    void clear_items_set();
    // Every item of the project (or of the set) gives its GPU resources back and the loader forgets
    // them: for the owner of the share group before its context goes. The context must be current.
    void release_all_item_resources();
    const std::unordered_set<TreeItem*>& items_set() const { return m_items_set; }

    void set_flags(draw_flags flags) { m_flags = flags; }
    draw_flags flags() const { return m_flags; }
    void set_debug_mode(bool on) { m_debug_mode = on; }
    void set_deferred_points_loading_on(bool on) { m_deferred_points_loading = on; }
    bool deferred_points_loading_on() const { return m_deferred_points_loading; }
    void set_screen_selection(zk::graphics::screen_selection* selection) { m_screen_selection = selection; }
    // The outline of a volume being defined, shown among the cosmetics until set to null.
    void set_volume_preview_polyline(PolyLine* polyline);
    // The projector cameras kept by the last frame.
    const std::vector<CameraItem*>& projectors() const { return m_projectors; }
    void pause_rendering() { m_paused = true; }
    void resume_rendering() { m_paused = false; }
    bool is_paused() const { return m_paused; }

    void set_max_points_to_load_in_gpu(std::uint64_t points);
    std::uint64_t max_points_to_load_in_gpu() const;
    std::uint64_t tot_points_loaded_in_gpu() const;

    virtual void draw_scene();
    void draw_to_fbo(gl_framebuffer& framebuffer);
    // The depth of the models from the current camera into the bound framebuffer, nothing else.
    void draw_shadow_map();
    // The framebuffer that receives the final image, for hosts whose target changes (a widget's
    // framebuffer is made again when the widget is resized).
    void set_default_framebuffer(int fbo) { m_default_fbo = fbo; }
    int default_framebuffer() const { return m_default_fbo; }
    void draw_geometries(const std::shared_ptr<compiled_material>& material,
        std::vector<gl_rendering_resources*> resources, zk::db::render_pass::type_t type);
    void draw_geometry(gl_rendering_resources* resources, zk::db::render_pass::type_t type);
    void draw_quad();
    // A label texture with its lower-left corner at position (normalised device coordinates).
    void draw_sprite(gl_rendering_resources* resources, const Eigen::Vector3f& position);
    // The item whose annotation label of the last frame lies under a point (pixels, y upward), or null.
    DrawableItem* is_any_item_annotation_clicked(const QPoint& point);
    const annotation_graphics& annotations_handler() const { return m_annotations; }
    // The overlays of the shared resources, each when enabled (the sphere into the deferred buffers).
    void draw_preview_split_grid();
    void draw_preview_plane();
    void draw_reference_fitted_sphere();
    // The panorama around the viewer, over the background and under the forward geometry.
    void draw_projection_sphere();

    float get_scale_invariant_size_at_position(double x, double y, double z) const;
    float get_scale_invariant_size_at_global_position(double x, double y, double z) const;
    Eigen::Matrix4d model_view_projection() const;
    int max_texture_image_units() const;
    int max_texture_size() const;

    camera_manager* get_camera_manager() const { return m_camera_manager; }
    const std::shared_ptr<gl_shared_resources>& shared_resources() const { return m_shared_resources; }
    deferred_points_loader* points_loader() const;
    zk::graphics::shader_compiler* shader_compiler() const;
    scene_primitives* primitives() const;
    matrix_stack& stack() { return m_stack; }
    g_buffer* deferred_pass_buffer() const { return m_g_buffer.get(); }
    ssao_resources* ssao() const { return m_ssao.get(); }
    edl_resources* edl() const { return m_edl.get(); }
    int screen_width() const { return m_screen_width; }
    int screen_height() const { return m_screen_height; }
    float inv_width() const { return m_inv_width; }
    float inv_height() const { return m_inv_height; }
    const Eigen::Affine3d& view() const { return m_view; }
    const Eigen::Affine3d& view_offset() const { return m_view_offset; }
    const Eigen::Vector3f& view_position() const { return m_view_position; }
    const Eigen::Projective3d& projection() const { return m_projection; }
    const Eigen::Projective3d& view_projection() const { return m_view_projection; }
    bool last_frame_ok() const { return m_last_frame_ok; }
    bool is_rendering() const { return m_rendering; }
    // The items of the last frame, in drawing order.
    const std::vector<TreeItem*>& items_to_render() const { return m_items_to_render; }
    int timer_id() const { return m_timer_id; }

Q_SIGNALS:
    void request_update();
    void update_resources_finished();

protected:
    void timerEvent(QTimerEvent* event) override;

    void load_initial_state();
    bool initial_state_loaded() const { return m_initial_state_loaded; }
    void load_view_projection_matrices();
    void collect_items_to_render();
    void update_resources();
    void sort_items();
    void deferred_pass();
    void normalization_pass();
    void projectors_pass();
    void lighting_pass();
    void ssao_pass();
    void edl_pass();
    void shadow_map_pass();
    void blit_framebuffer();
    void draw_background();
    void forward_pass();
    void draw_cosmetics();
    void draw_points_loading_bar();
    void draw_rotation_pivot();
    void draw_scene_gizmo();
    void draw_origin_axes();
    bool load_projector_texture(CameraItem* item);
    void draw_screen_selection();
    void draw_debug_layer();
    void bind_default_fbo();
    void clear_item_resources(TreeItem* item);
    void load_camera_transform(shader_program& program);
    void load_model_transform(shader_program& program);
    void draw_geometry(const drawable_geometry& geometry, shader_program& program);
    void draw_primitive_geometry(const primitive_geometry& primitive, zk::db::render_pass::type_t type);
    bool category_enabled(std::int32_t category) const;
    void batch_by_material(bool deferred);

private:
    void create_shared_resources();
    class item_scope;
    void set_sampler_uniforms(shader_program& program);
    // Before a deferred pass draws: the g-buffer targets it writes this frame are its own, less
    // those no later pass reads; a blending pass leaves sums that the normalization must divide.
    void prepare_deferred_targets(const compiled_pass& compiled, const zk::db::render_pass& pass);
    void full_screen_pass(shader_program& program, zk::db::deferred_buffers read, zk::db::deferred_buffers write);

    std::vector<TreeItem*> m_items_to_render;
    std::unordered_set<TreeItem*> m_items_set;
    std::vector<CameraItem*> m_projectors;
    std::shared_ptr<gl_shared_resources> m_shared_resources;
    matrix_stack m_stack;
    Eigen::Affine3d m_view = Eigen::Affine3d::Identity();
    Eigen::Projective3d m_projection = Eigen::Projective3d::Identity();
    Eigen::Projective3d m_view_projection = Eigen::Projective3d::Identity();
    Eigen::Vector3f m_view_position = Eigen::Vector3f::Zero();
    Eigen::Affine3d m_view_offset = Eigen::Affine3d::Identity();
    TreeItemModel* m_tree_item_model = nullptr;
    camera_manager* m_camera_manager;
    zk::graphics::screen_selection* m_screen_selection = nullptr;
    QOpenGLFunctions_3_3_Core* m_functions = nullptr;
    int m_screen_width = 0;
    int m_screen_height = 0;
    float m_inv_width = 0.0f;
    float m_inv_height = 0.0f;
    int m_default_fbo = -1;
    int m_timer_id = -1;
    draw_flags m_flags { 0xFu };
    bool m_deferred_points_loading = true;
    bool m_rendering = false;
    bool m_last_frame_ok = true;
    bool m_debug_mode = false;
    bool m_initialized = false;
    bool m_initial_state_loaded = false;
    bool m_paused = false;
    std::unique_ptr<g_buffer> m_g_buffer;
    // What the screen passes of the current frame read from the g-buffer (all outside a frame).
    zk::db::deferred_buffers m_frame_targets { 15u };
    // Whether the g-buffer holds weighted sums (true outside the deferred pass of a frame).
    bool m_deferred_blended = true;
    std::unique_ptr<ssao_resources> m_ssao;
    std::unique_ptr<edl_resources> m_edl;
    QPointer<PolyLine> m_volume_preview_polyline;
    bool m_volume_polyline_dirty = false;
    // Where the origin axes were last drawn, kept while the render list names no model.
    Eigen::Matrix4d m_origin_axes_matrix = Eigen::Matrix4d::Identity();
    annotation_graphics m_annotations { this };
};

} // namespace zk::graphics
