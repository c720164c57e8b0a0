/*
 * Creates off-screen render targets and reads them back as pixels, images or unprojected 3D
 * points. A gl_framebuffer has one texture, with a depth renderbuffer beside it for the colour
 * types; it is initialised, bound, drawn into, read while still bound, then unbound. A g_buffer
 * has several colour textures plus a depth texture, which later passes sample through texture
 * units assigned by bind_textures and passed on by set_read_uniforms. Both need their GL context
 * current for GL work, restore the previous framebuffer on unbind, and add their texture memory to
 * process-wide counters that release subtracts again.
 */
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/shader_program.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/Entity.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/Camera.h>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/scope_guard.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include <atomic>

namespace zk::graphics {

using zk::utils::assertion_kind;

namespace {

// Totals over all live objects, framebuffers and G-buffers apart. Each object remembers what it
// added, so that its release subtracts exactly that amount.
std::atomic<std::uint64_t> g_framebuffer_bytes { 0 };
std::atomic<std::uint64_t> g_gbuffer_bytes { 0 };

// Parallel over pixels in contiguous ranges, one per worker: each pixel is written by one task.
template<class F> void for_each_pixel(std::size_t n, F&& f)
{
    // hardware_concurrency may return 0 when the count is unknown; the clamp then leaves one
    // worker, and the calling thread does everything.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    // The floor of 65536 pixels keeps small images from paying for threads. With 8 workers, 1920 x
    // 1080 = 2073600 pixels gives chunks of 259200, so 7 threads and the caller; 640 x 480 =
    // 307200 pixels would give 38400, is raised to 65536, and uses 4 threads and the caller.
    const std::size_t chunk = std::max<std::size_t>((n + workers - 1) / workers, 65536);
    std::vector<std::thread> threads;
    for (std::size_t first = chunk; first < n; first += chunk) {
        // The range is captured by value because first changes on the next turn of the loop. f is
        // captured by reference, which holds because every thread is joined before the function
        // returns. f must not throw or call GL: an exception leaving a thread ends the process,
        // and the context is current on the calling thread only.
        threads.emplace_back([&f, first, last = std::min(n, first + chunk)] {
            for (std::size_t i = first; i < last; ++i)
                f(i);
        });
    }
    // The calling thread takes the first chunk itself, which is why the spawned ranges start at
    // chunk and not at 0.
    for (std::size_t i = 0; i < std::min(n, chunk); ++i)
        f(i);
    for (std::thread& t : threads)
        t.join();
}

// Nominal bytes per pixel for the memory counters only; a driver may pad a format, and formats not
// listed count as 4.
std::uint64_t texel_bytes(std::uint32_t internalFormat)
{
    switch (internalFormat) {
    case GL_RGBA16F:
        return 8;
    case GL_RGB32F:
        return 12;
    case GL_RGBA32F:
        return 16;
    case GL_RGB16F:
        return 6;
    case GL_RGBA8:
    case GL_DEPTH_COMPONENT32:
    case GL_DEPTH_COMPONENT32F:
    case GL_DEPTH24_STENCIL8:
    case GL_R32F:
        return 4;
    case GL_RGB8:
        return 3;
    default:
        return 4;
    }
}

} // namespace

// Maps [0, 1] to [0, 255] by rounding and clamps what lies outside. For example 0.5 gives 127.5,
// which rounds to 128. The early returns keep the product within the range of the byte.
unsigned char gl_framebuffer::float_to_byte(float value) noexcept
{
    // NaN fails both comparisons and becomes 0.
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 255;
    return static_cast<unsigned char>(std::lround(value * 255.0f));
}

gl_framebuffer::gl_framebuffer(QOpenGLFunctions_3_3_Core* f)
    : m_f(f)
{ }

gl_framebuffer::~gl_framebuffer()
{
    release();
}

// Allocates the attachments for the given type and checks completeness. It works only on an empty
// object, so a resize has to go through release() first, which resets the size and type tested
// here.
void gl_framebuffer::init(int width, int height, type_t type)
{
    ZK_RELEASE_ASSERT(m_type == NONE, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(width > 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(height > 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_width == 0 && m_height == 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(type != NONE, assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    // Stored before any GL object exists. If a later step throws, the type stays set and the GL
    // names are already in the members, so release() can still free them.
    m_width = width;
    m_height = height;
    m_type = type;
    GLuint name = 0;
    m_f->glGenFramebuffers(1, &name);
    m_framebuffer = name;
    m_f->glGenTextures(1, &name);
    m_texture = name;
    bind();
    // Registered right after bind(), so the previous framebuffer comes back on a normal return and
    // also when the completeness check throws.
    zk::utils::scope_guard restore([this] { unbind(); });

    // Widened before multiplying, so a large size does not overflow int.
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    m_f->glBindTexture(GL_TEXTURE_2D, m_texture);
    GLenum attachmentPoint = GL_COLOR_ATTACHMENT0;
    switch (type) {
    case RGB_COLOR_AND_DEPTH:
        m_f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
        m_texture_bytes = 3 * pixels;
        break;
    case RGBA_COLOR_AND_DEPTH:
        m_f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        m_texture_bytes = 4 * pixels;
        break;
    case RGBA_FLOAT_COLOR_AND_DEPTH:
        m_f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
        m_texture_bytes = 16 * pixels;
        break;
    case MONOCHANNEL_COLOR_TEXTURE:
        m_f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, width, height, 0, GL_RGB, GL_FLOAT, nullptr);
        m_texture_bytes = 4 * pixels;
        break;
    case DEPTH_TEXTURE:
        m_f->glTexImage2D(
            GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, width, height, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
        m_texture_bytes = 4 * pixels;
        // Here the texture itself is the depth attachment, so depth can be sampled later; the
        // other types attach theirs as colour.
        attachmentPoint = GL_DEPTH_ATTACHMENT;
        break;
    case NONE:
        break;
    }
    // Linear filtering would mix depths across an edge into a surface that does not exist. The
    // minifying filter has to be set in any case: GL's default expects mipmaps, and only level 0
    // is allocated.
    const GLint filter = type == DEPTH_TEXTURE ? GL_NEAREST : GL_LINEAR;
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    if (type == DEPTH_TEXTURE) {
        m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    }
    m_f->glFramebufferTexture2D(GL_FRAMEBUFFER, attachmentPoint, GL_TEXTURE_2D, m_texture, 0);
    m_f->glBindTexture(GL_TEXTURE_2D, 0);
    g_framebuffer_bytes += m_texture_bytes;
    if (type == DEPTH_TEXTURE) {
        // With no colour attachment, GL 3.3 reports the framebuffer as incomplete unless the draw
        // and read buffers are set to none.
        m_f->glDrawBuffer(GL_NONE);
        m_f->glReadBuffer(GL_NONE);
    }
    // Only these types get a depth renderbuffer. DEPTH_TEXTURE already has its depth in the
    // texture, and MONOCHANNEL_COLOR_TEXTURE has no depth at all, which is why the point readers
    // refuse it.
    if (type == RGB_COLOR_AND_DEPTH || type == RGBA_COLOR_AND_DEPTH || type == RGBA_FLOAT_COLOR_AND_DEPTH) {
        m_f->glGenRenderbuffers(1, &name);
        m_renderbuffer = name;
        m_f->glBindRenderbuffer(GL_RENDERBUFFER, m_renderbuffer);
        m_f->glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
        m_f->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, m_renderbuffer);
        m_f->glBindRenderbuffer(GL_RENDERBUFFER, 0);
        // Depth and stencil share 4 bytes a pixel. A 100 x 50 RGBA float target thus counts 80000
        // bytes of texture and 20000 of renderbuffer.
        m_renderbuffer_bytes = 4 * pixels;
        g_framebuffer_bytes += m_renderbuffer_bytes;
    }
    const GLenum status = m_f->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        ZK_GFX_LOG(log_error, "GL framebuffer is not complete: error code {:#06x}", status);
        throw detail::tr("gl_framebuffer",
            "GL framebuffer is not complete, therefore is not ready for rendering. Error code: 0x%1")
            .arg(QString::number(status, 16));
    }
}

// Deletes what the object still owns and returns it to the state init() requires. A second call
// finds zero names and zero byte counts, so it changes nothing; the destructor relies on this
// after an explicit release.
void gl_framebuffer::release()
{
    detail::reporting_exceptions(detail::tr("gl_framebuffer", "Exception caught inside gl_framebuffer's destructor"), [&] {
        // An object that was never initialised, or is already released, owns no GL names and can
        // be destroyed without the context check.
        if (m_framebuffer || m_texture || m_renderbuffer)
            ZK_GL_CONTEXT_CHECK();
        if (m_texture) {
            const GLuint name = m_texture;
            m_f->glDeleteTextures(1, &name);
        }
        if (m_renderbuffer) {
            const GLuint name = m_renderbuffer;
            m_f->glDeleteRenderbuffers(1, &name);
        }
        if (m_framebuffer) {
            const GLuint name = m_framebuffer;
            m_f->glDeleteFramebuffers(1, &name);
        }
        g_framebuffer_bytes -= m_texture_bytes + m_renderbuffer_bytes;
        m_texture = m_renderbuffer = m_framebuffer = 0;
        m_texture_bytes = m_renderbuffer_bytes = 0;
        m_width = m_height = 0;
        m_type = NONE;
    });
}

// Binds for both drawing and reading and remembers the framebuffer that was bound for drawing.
// There is one slot for it, so each bind() needs its unbind() before the next: a second bind() in
// a row would save this framebuffer as the one to return to.
void gl_framebuffer::bind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &m_saved_binding);
    m_f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
}

void gl_framebuffer::unbind()
{
    detail::reporting_exceptions(
        detail::tr("gl_framebuffer", "Exception caught while unbinding GL framebuffer %1.").arg(m_framebuffer),
        [&] { m_f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(m_saved_binding)); });
}

// Binds framebuffer 0 whatever bind() saved, unlike unbind(), which goes back to the saved one.
void gl_framebuffer::bind_default()
{
    detail::reporting_exceptions(
        detail::tr("gl_framebuffer", "Exception caught while unbinding GL framebuffer %1.").arg(m_framebuffer),
        [&] { m_f->glBindFramebuffer(GL_FRAMEBUFFER, 0); });
}

// The test for a nonzero name matters before init(): the name is then 0 and would match GL's
// default framebuffer.
bool gl_framebuffer::is_bound_for_drawing() const
{
    GLint bound = 0;
    m_f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    return m_framebuffer != 0 && GLuint(bound) == m_framebuffer;
}

bool gl_framebuffer::is_bound_for_reading() const
{
    GLint bound = 0;
    m_f->glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &bound);
    return m_framebuffer != 0 && GLuint(bound) == m_framebuffer;
}

// Gives up the texture without deleting it: release() will no longer free it and its bytes leave
// the counter. The caller must have taken the texture's name beforehand and becomes responsible
// for deleting it.
void gl_framebuffer::detach_texture()
{
    g_framebuffer_bytes -= m_texture_bytes;
    m_texture_bytes = 0;
    m_texture = 0;
}

// Window depth in [0, 1] from the framebuffer bound for reading, one float per pixel, bottom row
// first.
std::vector<float> gl_framebuffer::read_depth_pixels()
{
    ZK_GL_CONTEXT_CHECK();
    std::vector<float> depth(std::size_t(m_width) * std::size_t(m_height));
    m_f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    m_f->glReadPixels(0, 0, m_width, m_height, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
    return depth;
}

// Unprojects each pixel through the inverse projection into the camera's frame. points needs room
// for three floats per pixel, status for one entry, and depthCopy, when given, for one float.
// Pixels without a point get bit 0 of their status set and their coordinates are not written, so
// callers have to test the status before using a point.
void gl_framebuffer::read_depth_buffer(
    const Eigen::Matrix4d& inverseProjection, float* points, Model::PointStatus* status, float* depthCopy)
{
    const std::vector<float> depth = read_depth_pixels();
    if (depthCopy)
        std::copy(depth.begin(), depth.end(), depthCopy);
    const double invW = 1.0 / m_width;
    const double invH = 1.0 / m_height;
    std::size_t i = 0;
    for (int y = 0; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x, ++i) {
            ZK_RELEASE_ASSERT(i == std::size_t(x) + std::size_t(m_width) * std::size_t(y), assertion_kind::loop_invariant);
            const double d = depth[i];
            // A depth of exactly 1 is the usual clear value, the far end of the depth range, and
            // is taken as nothing drawn.
            if (d == 1.0) {
                status[i].status |= 1u;
                continue;
            }
            status[i].status = 0;
            // Pixel centres: pixel x covers [x, x + 1).
            const Eigen::Vector4d ndc(2.0 * (x + 0.5) * invW - 1.0, 2.0 * (y + 0.5) * invH - 1.0, 2.0 * d - 1.0, 1.0);
            const Eigen::Vector4d p = inverseProjection * ndc;
            // A zero w is a point at infinity; dividing by it would put infinities or NaN in the
            // cloud, so the pixel is marked as empty instead.
            if (p.w() == 0.0) {
                status[i].status = (status[i].status & ~0xFFu) | 1u;
                continue;
            }
            points[3 * i] = float(p.x() / p.w());
            points[3 * i + 1] = float(p.y() / p.w());
            points[3 * i + 2] = float(p.z() / p.w());
        }
    }
}

std::vector<float> gl_framebuffer::read_color_floats(bool rgba)
{
    ZK_GL_CONTEXT_CHECK();
    const int channels = rgba ? 4 : 3;
    std::vector<float> colors(std::size_t(m_width) * std::size_t(m_height) * channels);
    m_f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    m_f->glReadPixels(0, 0, m_width, m_height, rgba ? GL_RGBA : GL_RGB, GL_FLOAT, colors.data());
    return colors;
}

// Fills the arrays in GL's row order, bottom row first, with no flip. Colours are written for the
// two 8-bit colour types only; for the other types the colour vector is left as it came in.
void gl_framebuffer::get_raw_points(const Eigen::Matrix4d& inverseProjection, std::vector<float>& points,
    std::vector<Model::PointStatus>& status, std::vector<unsigned char>& colors)
{
    ZK_RELEASE_ASSERT(is_init(), assertion_kind::precondition);
    ZK_RELEASE_ASSERT(is_bound_for_reading(), assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_type != MONOCHANNEL_COLOR_TEXTURE, assertion_kind::precondition);
    const std::size_t n = std::size_t(m_width) * std::size_t(m_height);
    points.resize(3 * n);
    status.resize(n);
    if (m_type == RGB_COLOR_AND_DEPTH || m_type == RGBA_COLOR_AND_DEPTH) {
        const bool rgba = m_type == RGBA_COLOR_AND_DEPTH;
        const std::vector<float> c = read_color_floats(rgba);
        const int channels = rgba ? 4 : 3;
        colors.resize(3 * n);
        for_each_pixel(n, [&](std::size_t i) {
            for (int k = 0; k < 3; ++k)
                colors[3 * i + k] = float_to_byte(c[channels * i + k]);
        });
    }
    read_depth_buffer(inverseProjection, points.data(), status.data());
}

// Reads straight into the vectors' storage, as an Eigen::Vector4f is four contiguous floats.
// Values are not clamped, and the bottom row comes first.
std::vector<Eigen::Vector4f> gl_framebuffer::to_color_buffer_4f()
{
    ZK_RELEASE_ASSERT(is_init(), assertion_kind::precondition);
    ZK_RELEASE_ASSERT(is_bound_for_reading(), assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_type == RGBA_FLOAT_COLOR_AND_DEPTH, assertion_kind::precondition);
    std::vector<Eigen::Vector4f> out(std::size_t(m_width) * std::size_t(m_height));
    m_f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    m_f->glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_FLOAT, out.data());
    return out;
}

// Returns the colour texture as an 8-bit image with the top row first, or a null image for the
// depth and single-channel types.
QImage gl_framebuffer::to_qimage()
{
    ZK_RELEASE_ASSERT(is_init(), assertion_kind::precondition);
    ZK_RELEASE_ASSERT(is_bound_for_reading(), assertion_kind::precondition);
    QImage image;
    if (m_type == RGB_COLOR_AND_DEPTH || m_type == RGBA_COLOR_AND_DEPTH) {
        const bool rgba = m_type == RGBA_COLOR_AND_DEPTH;
        image = QImage(m_width, m_height, rgba ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        // Rows of a QImage are 4-byte aligned; GL's pack alignment says the same.
        m_f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        m_f->glBindTexture(GL_TEXTURE_2D, m_texture);
        m_f->glGetTexImage(GL_TEXTURE_2D, 0, rgba ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE, image.bits());
        m_f->glBindTexture(GL_TEXTURE_2D, 0);
    } else if (m_type == RGBA_FLOAT_COLOR_AND_DEPTH) {
        const std::vector<float> c = read_color_floats(true);
        image = QImage(m_width, m_height, QImage::Format_RGBA8888);
        const int w = m_width;
        for_each_pixel(std::size_t(m_width) * std::size_t(m_height), [&](std::size_t i) {
            // The flat index is split into row and column: with w = 4, pixel 10 is row 2, column
            // 2, and fills bytes 8 to 11 of that row.
            uchar* row = image.scanLine(int(i / std::size_t(w)));
            const std::size_t x = i % std::size_t(w);
            for (int k = 0; k < 4; ++k)
                row[4 * x + k] = float_to_byte(c[4 * i + k]);
        });
    } else {
        return {};
    }
    // GL stores the bottom row first and QImage the top row, hence the vertical mirror.
    return image.mirrored(false, true);
}

// Reads the texture itself, so the framebuffer need not be bound. On a little-endian machine each
// value reads as 0xAARRGGBB. Rows stay bottom first.
std::vector<std::uint32_t> gl_framebuffer::read_texture_image()
{
    ZK_GL_CONTEXT_CHECK();
    std::vector<std::uint32_t> pixels(std::size_t(m_width) * std::size_t(m_height));
    m_f->glBindTexture(GL_TEXTURE_2D, m_texture);
    m_f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    m_f->glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    m_f->glBindTexture(GL_TEXTURE_2D, 0);
    return pixels;
}

// Builds an organised cloud with one grid point per pixel, placed in the camera's frame, with a
// colour and a depth layer. The camera must be the one the image was rendered with, since its
// projection is inverted to recover the points.
std::unique_ptr<GridPointCloud> gl_framebuffer::to_grid_point_cloud(const W5Entity* camera)
{
    ZK_RELEASE_ASSERT(is_init(), assertion_kind::precondition);
    ZK_RELEASE_ASSERT(is_bound_for_reading(), assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_type != MONOCHANNEL_COLOR_TEXTURE, assertion_kind::precondition);
    const auto* cam = qobject_cast<const Camera*>(camera);
    const auto* lproj = cam ? dynamic_cast<const LinearProjection*>(cam->getProjection()) : nullptr;
    // A null camera, another kind of entity and a projection that is not linear all end here:
    // without a matrix there is nothing to invert.
    ZK_RELEASE_ASSERT(lproj, assertion_kind::postcondition);
    const Eigen::Projective3d projI = lproj->getProjectionMatrix().inverse();
    ZK_RELEASE_ASSERT(projI.matrix().isApprox(Eigen::Matrix4d::Zero()) == false, assertion_kind::postcondition);

    auto grid = std::make_unique<GridPointCloud>();
    // The points come out in camera coordinates, so the grid takes the camera's transform to land
    // at the right place in the scene.
    grid->setModelView(camera->getModelView());
    ZK_RELEASE_ASSERT(grid->safeGetGlobalModelViewMatrix().isApprox(camera->safeGetGlobalModelViewMatrix(), 1e-12),
        assertion_kind::postcondition);
    grid->resize(m_width, m_height);
    const std::size_t n = std::size_t(m_width) * std::size_t(m_height);

    ColorType* colorLayer = grid->addColor(new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b")));
    colorLayer->allocateData(std::uint32_t(n));
    auto* colorData = colorLayer->data<zk::color_rgb<unsigned char>>();
    ZK_RELEASE_ASSERT(colorData, assertion_kind::postcondition);
    const bool rgba = m_type == RGBA_COLOR_AND_DEPTH || m_type == RGBA_FLOAT_COLOR_AND_DEPTH;
    if (m_type != DEPTH_TEXTURE) {
        const std::vector<float> c = read_color_floats(rgba);
        const int channels = rgba ? 4 : 3;
        for_each_pixel(n, [&](std::size_t i) {
            colorData[i] = { float_to_byte(c[channels * i]), float_to_byte(c[channels * i + 1]),
                float_to_byte(c[channels * i + 2]) };
        });
    }
    ColorType* depthLayer = grid->addColor(new ColorType(QStringLiteral("Depth"), QStringLiteral("1f")));
    depthLayer->allocateData(std::uint32_t(n));
    float* depth = depthLayer->data<float>();
    float* points = grid->points();
    Model::PointStatus* status = grid->getPointStatus();
    // The depth layer first receives the raw window depth; the loop below overwrites it, and needs
    // the points and status from this call.
    read_depth_buffer(projI.matrix(), points, status, depth);
    // The window depth is not linear under perspective: the layer holds the distance along the
    // viewing axis of the unprojected point, and the far plane where nothing was drawn.
    const double farPlane = lproj->getFarPlane();
    for (std::size_t i = 0; i < n; ++i)
        depth[i] = (status[i].status & 1u) ? float(farPlane) : -points[3 * i + 2];

    // Turns GL's bottom-first rows into top-first ones. All four arrays are swapped together, or
    // colours and depths would belong to other points. With 5 rows, 0 and 1 trade places with 4
    // and 3, and row 2 stays.
    const int h = m_height;
    const std::size_t w = std::size_t(m_width);
    for (int y = 0; y < h / 2; ++y) {
        const int my = h - 1 - y;
        ZK_RELEASE_ASSERT(my > y && my < h, assertion_kind::loop_invariant);
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t a = std::size_t(y) * w + x;
            const std::size_t b = std::size_t(my) * w + x;
            std::swap(colorData[a], colorData[b]);
            std::swap(depth[a], depth[b]);
            std::swap(status[a], status[b]);
            for (int k = 0; k < 3; ++k)
                std::swap(points[3 * a + k], points[3 * b + k]);
        }
    }
    // Done last, once the flip has put colours, depths and points in their final places.
    colorLayer->markModified();
    depthLayer->markModified();
    grid->computeBoundingBox();
    return grid;
}

std::uint64_t gl_framebuffer::tot_bytes_allocated()
{
    return g_framebuffer_bytes;
}

// G-buffer.

g_buffer::g_buffer(QOpenGLFunctions_3_3_Core* f)
    : m_f(f)
{ }

g_buffer::~g_buffer()
{
    detail::reporting_exceptions(detail::tr("g_buffer", "Exception caught inside g_buffer's destructor"), [&] {
        if (valid())
            release_gl_objects();
    });
}

// The order fixes the bit that selects each attachment in deferred_buffers: colour is bit 0,
// normal is bit 1. A texture of 0 means not created yet, a unit of -1 not bound for reading.
std::vector<g_buffer::attachment> g_buffer::default_attachments()
{
    // Float colour and normal: blended materials add weighted sums into them.
    return {
        { QStringLiteral("color"), GL_RGBA16F, GL_RGBA, GL_FLOAT, 0, -1 },
        { QStringLiteral("normal"), GL_RGBA16F, GL_RGBA, GL_FLOAT, 0, -1 },
    };
}

// Selects the draw targets of the currently bound framebuffer. The list is packed, so fragment
// output 0 goes to the first selected attachment: a value of 2 sends output 0 to the normal
// attachment. With no bit set, no colour is written.
void g_buffer::set_draw_buffers(QOpenGLFunctions_3_3_Core* f, zk::db::deferred_buffers targets)
{
    GLenum list[2];
    GLsizei n = 0;
    for (int i = 0; i < 2; ++i) {
        if (targets.value() & (1u << i))
            list[n++] = GL_COLOR_ATTACHMENT0 + GLenum(i);
    }
    f->glDrawBuffers(n, list);
}

// Relies on the depth entry being last and named "depth". Before init() and after destroy() there
// is none, so the whole list counts as colour.
std::size_t g_buffer::color_attachment_count() const
{
    // The depth texture is the last attachment once the buffer was made.
    return m_attachments.empty() || m_attachments.back().name != QLatin1String("depth") ? m_attachments.size()
                                                                                         : m_attachments.size() - 1;
}

g_buffer::attachment* g_buffer::depth_attachment()
{
    return m_attachments.empty() || m_attachments.back().name != QLatin1String("depth") ? nullptr : &m_attachments.back();
}

// Creates one texture per requested attachment, in list order, then adds the depth texture itself;
// the caller's list should not contain one.
void g_buffer::init(const std::vector<attachment>& attachments, int width, int height)
{
    ZK_RELEASE_ASSERT(!valid(), assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    m_width = width;
    m_height = height;
    m_attachments = attachments;
    GLuint name = 0;
    m_f->glGenFramebuffers(1, &name);
    m_framebuffer = name;
    bind();
    zk::utils::scope_guard restore([this] { unbind(); });
    const std::uint64_t pixels = std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0));
    // Takes the attachment by reference so that the new texture's name is stored in the entry,
    // where binding and release look for it.
    auto makeTexture = [&](attachment& a, GLenum point, bool wrap) {
        GLuint tex = 0;
        m_f->glGenTextures(1, &tex);
        a.texture = tex;
        m_f->glBindTexture(GL_TEXTURE_2D, tex);
        m_f->glTexImage2D(GL_TEXTURE_2D, 0, GLint(a.internal_format), width, height, 0, a.format, a.type, nullptr);
        m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        if (wrap) {
            m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        m_f->glFramebufferTexture2D(GL_FRAMEBUFFER, point, GL_TEXTURE_2D, tex, 0);
        // Counted so that the shutdown check sees attachments that were never released.
        const std::uint64_t bytes = pixels * texel_bytes(a.internal_format);
        m_bytes += bytes;
        g_gbuffer_bytes += bytes;
    };
    for (std::size_t i = 0; i < m_attachments.size(); ++i)
        makeTexture(m_attachments[i], GLenum(GL_COLOR_ATTACHMENT0 + i), true);
    attachment depth { QStringLiteral("depth"), GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT, GL_FLOAT, 0, -1 };
    makeTexture(depth, GL_DEPTH_ATTACHMENT, false);
    // Appended only after its texture exists, because the vector stores a copy. It must stay last
    // for depth_attachment() to find it.
    m_attachments.push_back(depth);
    m_f->glBindTexture(GL_TEXTURE_2D, 0);
    if (m_f->glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        throw QStringLiteral("GL G_buffer is not complete, therefore is not ready for rendering.");
}

void g_buffer::bind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &m_saved_binding);
    m_f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
}

void g_buffer::unbind()
{
    m_f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(m_saved_binding));
}

// Works on whichever framebuffer is bound, so bind() comes first. As in set_draw_buffers, outputs
// are packed in attachment order, here for up to three colour attachments; depth is not a draw
// buffer and is skipped.
void g_buffer::enable_buffers(zk::db::deferred_buffers buffers)
{
    ZK_GL_CONTEXT_CHECK();
    GLenum list[3];
    GLsizei n = 0;
    const std::size_t colors = std::min<std::size_t>(color_attachment_count(), 3);
    for (std::size_t i = 0; i < colors; ++i) {
        if (buffers.value() & (1u << i))
            list[n++] = GL_COLOR_ATTACHMENT0 + GLenum(i);
    }
    m_f->glDrawBuffers(n, list);
}

// Gives each requested attachment the next free texture unit, from 0. With the default attachments
// and a value of 5 (colour and position), colour gets unit 0, depth gets unit 1 in place of the
// position, and normal keeps -1.
void g_buffer::bind_textures(zk::db::deferred_buffers buffers)
{
    ZK_GL_CONTEXT_CHECK();
    // Units from an earlier pass are forgotten, or set_read_uniforms would point samplers at
    // textures no longer bound there.
    for (attachment& a : m_attachments)
        a.unit = -1;
    int unit = 0;
    auto bind = [&](attachment& a) {
        if (a.unit >= 0)
            return;
        a.unit = unit;
        m_f->glActiveTexture(GL_TEXTURE0 + GLenum(unit));
        m_f->glBindTexture(GL_TEXTURE_2D, a.texture);
        ++unit;
    };
    const std::uint32_t bits = buffers.value();
    const std::size_t colors = std::min<std::size_t>(color_attachment_count(), 3);
    for (std::size_t i = 0; i < colors; ++i) {
        if (bits & (1u << i))
            bind(m_attachments[i]);
    }
    // Without a stored position, reading it means reading the depth.
    m_position_bound = (bits & 4u) && colors < 3;
    attachment* depth = depth_attachment();
    if (depth && ((bits & 8u) || m_position_bound))
        bind(*depth);
    m_position_bound = m_position_bound && depth;
    m_f->glActiveTexture(GL_TEXTURE0);
}

// For a pass that reads and writes the same attachment: sampling a texture while rendering into it
// is undefined in GL, so the shader is given a copy. This framebuffer must be bound for reading,
// as the copy is taken from it. With read = 3 and written = 1, colour is read from its copy and
// normal directly.
void g_buffer::bind_textures(zk::db::deferred_buffers read, zk::db::deferred_buffers written)
{
    bind_textures(read);
    const std::uint32_t both = read.value() & written.value();
    const std::size_t colors = std::min<std::size_t>(color_attachment_count(), 3);
    for (std::size_t i = 0; i < colors; ++i) {
        if (!(both & (1u << i)))
            continue;
        attachment& a = m_attachments[i];
        // The copy's texture is made on first need and then reused until release; only its
        // contents are refreshed on each call.
        if (!m_copies[i]) {
            GLuint tex = 0;
            m_f->glGenTextures(1, &tex);
            m_copies[i] = tex;
            m_f->glActiveTexture(GL_TEXTURE0 + GLenum(a.unit));
            m_f->glBindTexture(GL_TEXTURE_2D, tex);
            m_f->glTexImage2D(GL_TEXTURE_2D, 0, GLint(a.internal_format), m_width, m_height, 0, a.format, a.type, nullptr);
            m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            const std::uint64_t bytes = std::uint64_t(std::max(m_width, 0)) * std::uint64_t(std::max(m_height, 0))
                * texel_bytes(a.internal_format);
            m_bytes += bytes;
            g_gbuffer_bytes += bytes;
        }
        m_f->glReadBuffer(GL_COLOR_ATTACHMENT0 + GLenum(i));
        m_f->glActiveTexture(GL_TEXTURE0 + GLenum(a.unit));
        // Replaces the original on the unit it was given, so the sampler uniforms are the same
        // with or without a copy.
        m_f->glBindTexture(GL_TEXTURE_2D, m_copies[i]);
        m_f->glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, m_width, m_height);
    }
    m_f->glReadBuffer(GL_COLOR_ATTACHMENT0);
    m_f->glActiveTexture(GL_TEXTURE0);
}

void g_buffer::unbind_textures()
{
    ZK_GL_CONTEXT_CHECK();
    // Units are handed out from 0, one per attachment at most, so this range covers every unit
    // bind_textures can have used, including the one for depth.
    for (std::size_t i = 0; i < m_attachments.size(); ++i) {
        m_f->glActiveTexture(GL_TEXTURE0 + GLenum(i));
        m_f->glBindTexture(GL_TEXTURE_2D, 0);
    }
    m_f->glActiveTexture(GL_TEXTURE0);
    m_position_bound = false;
}

// Call after bind_textures, which sets the units. Each sampler in the shader must be named like
// its attachment, "depth" included.
void g_buffer::set_read_uniforms(shader_program& program) const
{
    for (const attachment& a : m_attachments) {
        if (a.unit >= 0)
            program.set_uniform_int(a.name.toLatin1().constData(), a.unit);
    }
    // The matrices are needed only when the shader rebuilds the position from depth;
    // set_position_transforms must have stored those of the current view before.
    if (m_position_bound) {
        program.set_uniform_mat4("inverse_projection", m_inverse_projection);
        program.set_uniform_mat4("inverse_view", m_inverse_view);
    }
}

void g_buffer::set_position_transforms(const Eigen::Matrix4d& projection, const Eigen::Matrix4d& view)
{
    m_inverse_projection = projection.inverse();
    m_inverse_view = view.inverse();
}

// Frees the textures, the copies and the framebuffer, zeroing each name so that a repeated call
// deletes nothing twice. m_bytes also includes the copies, so one subtraction settles the global
// counter.
void g_buffer::release_gl_objects()
{
    if (m_framebuffer || m_bytes)
        ZK_GL_CONTEXT_CHECK();
    for (attachment& a : m_attachments) {
        if (a.texture) {
            const GLuint tex = a.texture;
            m_f->glDeleteTextures(1, &tex);
            a.texture = 0;
        }
    }
    for (std::uint32_t& copy : m_copies) {
        if (copy) {
            const GLuint tex = copy;
            m_f->glDeleteTextures(1, &tex);
            copy = 0;
        }
    }
    if (m_framebuffer) {
        const GLuint name = m_framebuffer;
        m_f->glDeleteFramebuffers(1, &name);
        m_framebuffer = 0;
    }
    g_gbuffer_bytes -= m_bytes;
    m_bytes = 0;
}

void g_buffer::destroy()
{
    release_gl_objects();
    // Swapping with an empty vector also frees the storage, which clear() would keep.
    std::vector<attachment>().swap(m_attachments);
}

std::uint64_t g_buffer::total_bytes_allocated()
{
    return g_gbuffer_bytes;
}

} // namespace zk::graphics
