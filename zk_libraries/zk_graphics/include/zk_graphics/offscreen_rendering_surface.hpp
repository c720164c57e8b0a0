#pragma once
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/VideoWriter.h>

#include <tl/expected.hpp>

#include <QImage>
#include <QOffscreenSurface>

#include <array>

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

class CylinderCamera;
class GridPointCloud;
class CameraItem;
class Flythrough;
class QOpenGLFunctions_3_3_Core;
class QThread;
class SphereCamera;
class W5Thread;

namespace zk::graphics {

class camera_manager;
class gl_renderer;

// Draws the scene without a window on a context borrowed from the pool, with its own copy of a
// camera manager and its own renderer; each operation renders into a framebuffer of its own.
// Made and destroyed on the GUI thread; in between its operations may run on one other thread, to
// which the GUI thread lends the context and which gives it back before the surface goes. Frames of
// the share group are drawn one at a time, so a surface draws between the main view's frames.
class ZK_GRAPHICS_EXPORT offscreen_rendering_surface : public QOffscreenSurface
{
    Q_OBJECT
public:
    explicit offscreen_rendering_surface(const camera_manager* camera);
    ~offscreen_rendering_surface() override;

    gl_renderer* renderer() const { return m_renderer.get(); }
    camera_manager* get_camera_manager() const { return m_camera_manager.get(); }
    int context_index() const { return m_context.index; }
    // The shared point budget to put back when the surface goes; without it the budget stays.
    void set_backup_max_gpu_points(std::uint64_t points) { m_backup_max_gpu_points = points; }

    // Hands the context (and the renderer's thread affinity) to the thread, from the thread that holds
    // it now: the GUI thread lends it, the borrower gives it back to the GUI thread when done.
    void move_context_to_thread(QThread* thread);

    // RGBA, rows top-down; null when too large or on failure.
    QImage take_screenshot(int width, int height, bool offscreenBudget);
    // Window depth, bottom row first; empty when too large or on failure.
    std::vector<float> read_depth(int width, int height);
    std::pair<QImage, std::vector<float>> read_depth_and_image(int width, int height);
    // The depth seen from this surface's camera, at the size of the item's camera, becomes the
    // item's shadow map in the texture pool in place of its previous one.
    void get_shadow_map(CameraItem* item);

    // Virtual scans: every pixel one grid point in the scanning camera's eye frame, row 0 at the top.
    // Of the current camera; null when too large or on failure (reported).
    std::unique_ptr<GridPointCloud> scan(int width, int height);
    // One pixel column per azimuth step around the camera's vertical axis; installs an orthographic
    // camera of its own. Null on failure or cancellation (reported).
    std::unique_ptr<GridPointCloud> scan(const CylinderCamera* camera, W5Thread* thread);
    // The six 90-degree faces ahead, right, behind, left, up and down; installs a perspective camera
    // of its own. An error for a face size below 1, a projection that is not finite, a cancellation
    // or a failure: never a partial set of faces.
    tl::expected<std::array<std::unique_ptr<GridPointCloud>, 6>, std::error_code> scan_cubemap(
        const SphereCamera* camera, W5Thread* thread);

    // The fly-through at the speed (path length per second) into a video file of fps frames per
    // second, drawn with the budget the renderer has; the writer parameter and encoder go to the video
    // writer as they are. Progress and cancellation through the thread. False, with nothing drawn, when
    // the file cannot be written; false (reported) when the fly-through gives no frame, a frame was
    // refused by the writer, the movie failed or was canceled, or its file could not be finished and
    // named (an existing file of that name is then left as it was).
    bool make_movie(const QString& path, unsigned width, unsigned height, unsigned fps, unsigned writerParameter,
        zk::utils::video_writer::encoder_type encoder, Flythrough* flythrough, double speed, W5Thread* thread);

private:
    bool make_current();
    void done_current();
    // One frame into a new framebuffer of the size; false when too large (reported).
    template<class F> bool render_frame(int width, int height, bool offscreenBudget, bool screenshotMessage, F&& readBack);

    std::unique_ptr<gl_renderer> m_renderer;
    QOpenGLFunctions_3_3_Core* m_gl_functions = nullptr;
    std::unique_ptr<camera_manager> m_camera_manager;
    gl_context_pool::indexed_gl_context m_context;
    std::optional<std::uint64_t> m_backup_max_gpu_points;
};

} // namespace zk::graphics
