#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Model.h>

#include <Eigen/Core>

#include <QImage>

#include <cstdint>
#include <memory>
#include <vector>

class QOpenGLFunctions_3_3_Core;
class W5Entity;
class GridPointCloud;

namespace zk::graphics {

// An offscreen render target of one of five attachment layouts, with read-backs into images, float
// buffers, points and grid point clouds. Its binding is saved by bind() and restored by unbind().
class ZK_GRAPHICS_EXPORT gl_framebuffer
{
public:
    enum type_t {
        RGB_COLOR_AND_DEPTH = 0,
        RGBA_COLOR_AND_DEPTH = 1,
        RGBA_FLOAT_COLOR_AND_DEPTH = 2,
        MONOCHANNEL_COLOR_TEXTURE = 3,
        DEPTH_TEXTURE = 4,
        NONE = 5,
    };

    explicit gl_framebuffer(QOpenGLFunctions_3_3_Core* f);
    ~gl_framebuffer();
    gl_framebuffer(const gl_framebuffer&) = delete;
    gl_framebuffer& operator=(const gl_framebuffer&) = delete;

    // Throws a QString when the framebuffer is not complete.
    void init(int width, int height, type_t type);
    void release();
    bool is_init() const { return m_framebuffer != 0; }
    void bind();
    void unbind();
    void bind_default();
    bool is_bound_for_drawing() const;
    bool is_bound_for_reading() const;
    void detach_texture();

    std::vector<float> read_depth_pixels();
    // Points (3 floats each) of the drawn pixels in the frame of the inverse projection, at pixel
    // centres; status bit 0 marks pixels where nothing was drawn.
    void read_depth_buffer(const Eigen::Matrix4d& inverseProjection, float* points, Model::PointStatus* status,
        float* depthCopy = nullptr);
    void get_raw_points(const Eigen::Matrix4d& inverseProjection, std::vector<float>& points,
        std::vector<Model::PointStatus>& status, std::vector<unsigned char>& colors);
    std::vector<Eigen::Vector4f> to_color_buffer_4f();
    // Top row first.
    QImage to_qimage();
    std::vector<std::uint32_t> read_texture_image();
    // A virtual scan of what the camera saw: "Color RGB" and "Depth" (the distance along the viewing
    // axis) layers, rows top-down.
    std::unique_ptr<GridPointCloud> to_grid_point_cloud(const W5Entity* camera);

    int width() const { return m_width; }
    int height() const { return m_height; }
    type_t type() const { return m_type; }
    std::uint32_t framebuffer_name() const { return m_framebuffer; }
    std::uint32_t texture_name() const { return m_texture; }
    std::uint64_t texture_bytes() const { return m_texture_bytes; }
    static std::uint64_t tot_bytes_allocated();

    // Read-back colour conversion: clamped to [0, 1] and rounded.
    static unsigned char float_to_byte(float value) noexcept;

private:
    std::vector<float> read_color_floats(bool rgba);

    QOpenGLFunctions_3_3_Core* m_f;
    std::uint32_t m_framebuffer = 0;
    std::uint32_t m_texture = 0;
    std::uint32_t m_renderbuffer = 0;
    std::int32_t m_saved_binding = 0;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::uint64_t m_texture_bytes = 0;
    std::uint64_t m_renderbuffer_bytes = 0;
    type_t m_type = NONE;
};

} // namespace zk::graphics
