#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Color.h>

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

// A view of a source array: a growable array or a pointer and an element count.
template<class T> struct gl_array
{
    const T* data = nullptr;
    std::size_t count = 0;

    gl_array() = default;
    gl_array(const T* d, std::size_t n)
        : data(d)
        , count(n)
    { }
    template<class A> gl_array(const std::vector<T, A>& v)
        : data(v.data())
        , count(v.size())
    { }
    template<std::size_t N> gl_array(const std::array<T, N>& v)
        : data(v.data())
        , count(N)
    { }
    bool empty() const { return count == 0; }
};

using rgb8 = zk::color_rgb<unsigned char>;

// One OpenGL buffer object. A vertex buffer is laid out in blocks, one attribute array after the
// other; attribute location i reads block i. Every attribute is stored as GL_FLOAT: byte colours
// are scaled by 1/255 and doubles narrowed on the way.
class ZK_GRAPHICS_EXPORT gl_buffer
{
public:
    enum buffer_type : std::uint32_t {
        VBO = 0x8892,
        IBO = 0x8893,
        TBO = 0x8C2A,
        COPY_READ_BUFFER = 0x8F36,
        COPY_WRITE_BUFFER = 0x8F37,
    };

    struct block_descriptor
    {
        std::uintptr_t offset = 0;
        std::int32_t components = 0;
        std::int32_t stride = 0;
    };

    gl_buffer(QOpenGLFunctions_3_3_Core* f, buffer_type type);
    ~gl_buffer();
    gl_buffer(const gl_buffer&) = delete;
    gl_buffer& operator=(const gl_buffer&) = delete;

    void create();
    bool is_created() const;
    void bind();
    void unbind();
    bool is_bound() const;

    std::int64_t allocate(std::uint64_t bytes);
    std::int64_t allocate_with_data(const void* data, std::uint64_t bytes);
    void update_data(std::uint64_t offset, const void* data, std::uint64_t bytes);

    // Index triplets, 12 bytes per triangle, in one upload; the buffer must be bound.
    std::int64_t fill(gl_array<std::array<std::uint32_t, 3>> triangles);
    std::int64_t fill(gl_array<std::uint32_t> indices);

    void add_data_block(gl_array<float> a, int blockId, std::uintptr_t offset);
    void add_data_block(gl_array<Eigen::Vector2f> a, int blockId, std::uintptr_t offset);
    void add_data_block(gl_array<Eigen::Vector3f> a, int blockId, std::uintptr_t offset);
    void add_data_block(gl_array<Eigen::Vector4f> a, int blockId, std::uintptr_t offset);
    void add_data_block(gl_array<rgb8> a, int blockId, std::uintptr_t offset);
    void add_data_block(gl_array<Eigen::Vector3d> a, int blockId, std::uintptr_t offset);

    // The whole vertex buffer from up to four attribute arrays (empty ones skipped). A vertex array
    // of the current context must be bound for update, so that it records the attribute pointers.
    void compose(gl_array<Eigen::Vector3f> a, gl_array<Eigen::Vector3f> b, gl_array<float> c = {},
        gl_array<float> d = {});
    void compose(gl_array<Eigen::Vector3f> a, gl_array<Eigen::Vector3f> b, gl_array<rgb8> c, gl_array<float> d);
    void compose(gl_array<Eigen::Vector3f> a, gl_array<rgb8> b, gl_array<float> c = {}, gl_array<float> d = {});
    void compose(gl_array<Eigen::Vector3f> a, gl_array<Eigen::Vector3f> b, gl_array<float> c,
        gl_array<Eigen::Vector3f> d);
    void compose(gl_array<Eigen::Vector3f> a, gl_array<Eigen::Vector3f> b, gl_array<Eigen::Vector3f> c,
        gl_array<Eigen::Vector3f> d);
    void compose(gl_array<Eigen::Vector3f> a, gl_array<Eigen::Vector4f> b, gl_array<Eigen::Vector3f> c,
        gl_array<Eigen::Vector3f> d);
    void compose(gl_array<Eigen::Vector3f> a, gl_array<Eigen::Vector4f> b, gl_array<float> c,
        gl_array<Eigen::Vector3f> d);
    void compose(gl_array<Eigen::Vector3f> a, gl_array<float> b, gl_array<float> c = {}, gl_array<float> d = {});
    void compose(gl_array<Eigen::Vector3f> a, gl_array<Eigen::Vector2f> b, gl_array<float> c = {},
        gl_array<float> d = {});
    void compose(gl_array<Eigen::Vector3d> a, gl_array<float> b = {}, gl_array<float> c = {}, gl_array<float> d = {});
    void compose(gl_array<Eigen::Vector4f> a, gl_array<float> b, gl_array<float> c, gl_array<float> d);
    void compose(const std::array<Eigen::Vector4f, 2>& a, gl_array<float> b, gl_array<float> c, gl_array<float> d);
    void compose_positions(gl_array<Eigen::Vector3f> positions);

    // Declares again, in the bound vertex array, the attributes of the last composition.
    void repeat_attributes_initialization();

    std::uint32_t name() const { return m_name; }
    buffer_type type() const { return m_type; }
    std::uint64_t allocated_bytes() const { return m_allocated; }
    const std::vector<block_descriptor>& blocks() const { return m_block_data; }
    static std::uint64_t tot_bytes_allocated();

private:
    template<class A, class B, class C, class D> void compose_arrays(A a, B b, C c, D d);
    template<class T> void add_block(gl_array<T> a, int blockId, std::uintptr_t offset);
    void declare_attribute(int location, const block_descriptor& block);

    QOpenGLFunctions_3_3_Core* m_f;
    std::uint32_t m_name = 0;
    buffer_type m_type;
    std::uint32_t m_usage = 0x88E4; // GL_STATIC_DRAW
    std::uint64_t m_allocated = 0;
    std::vector<block_descriptor> m_block_data;
    unsigned char* m_mapped = nullptr; // the store while compose writes it
};

} // namespace zk::graphics
