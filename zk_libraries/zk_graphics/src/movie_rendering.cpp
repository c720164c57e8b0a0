/*
 * Renders a camera fly-through frame by frame into an offscreen framebuffer and hands the pixels
 * to a video writer. The frame count is worked out and checked before the writer exists. Each
 * frame then sets the camera, draws and reads back under the frame mutex shared with the main
 * view, and is encoded outside it. The movie counts as made only if no frame was refused and the
 * writer finished its file.
 */
#include <zk_graphics/movie_rendering.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Flythrough.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>
#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace zk::graphics {

namespace {

QString movie_tr(const char* text)
{
    return detail::tr("zk::graphics::offscreen_rendering_surface", text);
}

// The frames are read as 32-bit pixels and handed to the writer as four bytes each.
static_assert(sizeof(zk::color_rgba<unsigned char>) == sizeof(std::uint32_t));

} // namespace

std::optional<movie_frames> movie_frames_of(double length, double speed, unsigned fps)
{
    // Written as !(speed > 0.0) to refuse zero and negative speeds, which would give no usable
    // duration.
    if (!std::isfinite(length) || length < 0.0 || !std::isfinite(speed) || !(speed > 0.0))
        return std::nullopt;
    // Duration times rate, rounded down: length 10 at speed 2 lasts 5 seconds, which at 25 frames
    // per second is 125 frames. A length of 0 gives 0 frames and is refused below.
    const double count = std::trunc(double(fps) * (length / speed));
    // The negated test also catches NaN, which fails every comparison: an overflowing division
    // times 0 fps gives it. The upper bound keeps the conversion to unsigned defined.
    if (!(count >= 1.0) || count > double(std::numeric_limits<unsigned>::max()))
        return std::nullopt;
    return movie_frames { unsigned(count), length };
}

bool offscreen_rendering_surface::make_movie(const QString& path, unsigned width, unsigned height, unsigned fps,
    unsigned writerParameter, zk::utils::video_writer::encoder_type encoder, Flythrough* flythrough, double speed,
    W5Thread* thread)
{
    // Stays false on each early return and each exception that is reported below, so only the last
    // statement of the lambda can turn it to true.
    bool done = false;
    detail::reporting_exceptions(movie_tr("Error while making a movie"), [&] {
        const Trajectory* trajectory = flythrough ? flythrough->trajectory() : nullptr;
        if (!trajectory)
            throw movie_tr("The fly-through has no trajectory");
        // Checked before the file is touched, so that a movie without frames leaves nothing behind.
        const std::optional<movie_frames> frames = movie_frames_of(trajectory->length, speed, fps);
        if (!frames)
            throw movie_tr("A fly-through of length %1 at speed %2 and %3 frames per second gives no frame")
                .arg(trajectory->length)
                .arg(speed)
                .arg(fps);

        zk::utils::video_writer writer(path, width, height, fps, writerParameter, encoder);
        if (!writer.open())
            return;

        const bool isCurrent = make_current();
        ZK_RELEASE_ASSERT(isCurrent, zk::utils::assertion_kind::assertion);
        // The frame mutex lives in the shared resources, so without them drawing cannot be kept
        // apart from the main view.
        if (!m_renderer->shared_resources())
            throw movie_tr("The offscreen rendering surface has no shared rendering resources.");
        std::recursive_mutex& frameMutex = m_renderer->shared_resources()->frame_mutex;
        m_renderer->set_screen_size(int(width), int(height));
        gl_framebuffer offlineBuffer(m_gl_functions);
        {
            const std::lock_guard frame(frameMutex);
            offlineBuffer.init(int(width), int(height), gl_framebuffer::RGB_COLOR_AND_DEPTH);
            offlineBuffer.bind();
            ZK_RELEASE_ASSERT(offlineBuffer.is_bound_for_drawing(), zk::utils::assertion_kind::assertion);
            ZK_RELEASE_ASSERT(offlineBuffer.is_bound_for_reading(), zk::utils::assertion_kind::assertion);
        }

        Camera* camera = m_camera_manager->get_camera();
        camera->setGlobalReference(flythrough->getGlobalReference());
        ProgressHandler progress(movie_tr("Creating Movie"), frames->count, 10, thread);
        // Allocated once and overwritten by each frame. The product is taken in size_t, so large
        // sizes do not overflow unsigned.
        std::vector<zk::color_rgba<unsigned char>> image(std::size_t(width) * height);
        unsigned refused = 0;
        for (unsigned i = 0; i < frames->count; ++i) {
            // Repeated for each frame, so that drawing does not rely on the context still being
            // current after the encoding and progress step of the previous one.
            make_current();
            camera->setCameraViewMatrix(flythrough->cameraInterpolateLength(frames->arc_length(i)));
            {
                // One frame at a time with the main view; the encoding below needs no lock.
                const std::lock_guard frame(frameMutex);
                m_renderer->draw_to_fbo(offlineBuffer);
                // Bound again after drawing, so that the read below does not depend on what
                // draw_to_fbo left bound.
                offlineBuffer.bind();
                const std::vector<std::uint32_t> pixels = offlineBuffer.read_texture_image();
                // The length comes from image, so the read must return at least width times height
                // pixels, the size the framebuffer was set up with.
                std::memcpy(static_cast<void*>(image.data()), pixels.data(), image.size() * sizeof(image[0]));
            }
            if (!writer.append(image)) {
                // A refused frame does not stop the loop; the total is needed for the message
                // after it.
                ++refused;
                ZK_GFX_LOG(log_warning, "Error while rendering frame {} of {}.", i + 1, frames->count);
            }
            progress.step();
        }
        progress.close();
        {
            // Releasing the framebuffer makes GL calls too, so it takes the same lock as drawing.
            const std::lock_guard frame(frameMutex);
            offlineBuffer.unbind();
            offlineBuffer.release();
        }
        // A movie with frames missing is not the movie that was asked for: it replaces nothing.
        if (refused > 0) {
            writer.discard();
            ZK_GFX_LOG_USER(log_error, "{}",
                movie_tr("%1 of %2 frames could not be written to the movie \"%3\".")
                    .arg(refused)
                    .arg(frames->count)
                    .arg(path));
            return;
        }
        // Only a file that was finished and took its name is the movie.
        if (!writer.finish()) {
            ZK_GFX_LOG_USER(log_error, "{}", movie_tr("The movie \"%1\" could not be finished.").arg(path));
            return;
        }
        done = true;
    });
    return done;
}

} // namespace zk::graphics
