/*
 * Wraps one OpenGL buffer object, packs up to four arrays into it as consecutive blocks and points
 * the vertex attributes at them. A compose overload sizes the store, maps it, writes each
 * non-empty array through add_block and declares its attribute; without a mapping the same path
 * uploads with glBufferSubData. Blocks are stored as 32-bit floats, so colours and doubles are
 * converted on the way. The block layout is remembered so that it can be declared again for
 * another vertex array. The buffer must be bound before fill or compose.
 */
#include <zk_graphics/gl_buffer.hpp>

#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"

#include <QOpenGLFunctions_3_3_Core>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <atomic>

namespace zk::graphics {

using zk::utils::assertion_kind;

namespace {

// Sum of m_allocated over the live buffers. It is atomic because buffers may be changed from
// several threads, each with its own context.
std::atomic<std::uint64_t> g_buffer_bytes { 0 };

// How an element of a source array is stored: components, stride, and whether it is converted.
template<class T> struct element_layout;
template<> struct element_layout<float>
{
    static constexpr int components = 1;
    static constexpr bool convert = false;
};
template<> struct element_layout<Eigen::Vector2f>
{
    static constexpr int components = 2;
    static constexpr bool convert = false;
};
template<> struct element_layout<Eigen::Vector3f>
{
    static constexpr int components = 3;
    static constexpr bool convert = false;
};
template<> struct element_layout<Eigen::Vector4f>
{
    static constexpr int components = 4;
    static constexpr bool convert = false;
};
// Three bytes per colour in the source become three floats in the store, 12 bytes instead of 3.
template<> struct element_layout<rgb8>
{
    static constexpr int components = 3;
    static constexpr bool convert = true;
};
// Doubles are narrowed to floats, 12 bytes instead of 24, so large coordinates lose their fine
// digits.
template<> struct element_layout<Eigen::Vector3d>
{
    static constexpr int components = 3;
    static constexpr bool convert = true;
};

// Size of one element in the buffer, not in the source array: each component is a 4-byte float
// there.
template<class T> constexpr int stride_of()
{
    return element_layout<T>::components * 4;
}

template<class T> std::uint64_t stored_bytes(const gl_array<T>& a)
{
    return std::uint64_t(a.count) * stride_of<T>();
}

inline void convert_elements(const rgb8* in, std::size_t n, float* out)
{
    // Maps the byte range to 0..1: 255 becomes 1.0 and 51 becomes 0.2.
    constexpr float scale = 1.0f / 255.0f;
    for (std::size_t i = 0; i < n; ++i) {
        out[3 * i] = float(in[i].r) * scale;
        out[3 * i + 1] = float(in[i].g) * scale;
        out[3 * i + 2] = float(in[i].b) * scale;
    }
}

inline void convert_elements(const Eigen::Vector3d* in, std::size_t n, float* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        out[3 * i] = float(in[i].x());
        out[3 * i + 1] = float(in[i].y());
        out[3 * i + 2] = float(in[i].z());
    }
}

// Converted blocks are written in pieces of this many elements, so the temporary stays small and
// in cache whatever the block size.
constexpr std::size_t kConversionPiece = 1u << 16;

} // namespace

gl_buffer::gl_buffer(QOpenGLFunctions_3_3_Core* f, buffer_type type)
    : m_f(f)
    , m_type(type)
{
    create();
}

gl_buffer::~gl_buffer()
{
    // An exception leaving a destructor would end the program, so the work runs inside a reporting
    // wrapper. The bytes are taken off the global count here, which
    // gl_context_pool::ensure_all_gpu_memory_freed expects to reach 0.
    detail::reporting_exceptions(detail::tr("gl_buffer", "Exception caught inside gl_buffer's destructor"), [&] {
        if (m_name != 0) {
            ZK_GL_CONTEXT_CHECK();
            const GLuint name = m_name;
            if (m_f->glIsBuffer(name))
                m_f->glDeleteBuffers(1, &name);
        }
        m_name = 0;
        g_buffer_bytes -= m_allocated;
        m_allocated = 0;
    });
}

void gl_buffer::create()
{
    // Generating a second name would overwrite m_name and lose the first buffer, so this throws
    // instead.
    if (is_created()) {
        const char* expression = "!is_created()";
        const char* kind = "Assertion";
        zk::utils::logging::logger::instance().log(__FILE__, __LINE__, zk::utils::logging::log_level::error,
            fmt::format("{} failed at {} ({}): {}", kind, __FILE__, __LINE__, expression));
        throw std::runtime_error(
            fmt::format("{} failed!\n\nExpression: \"{}\".\nSource file: {}\nLine: {}.\nFunction: \"{}\"\n{}.", kind,
                expression, __FILE__, __LINE__, "zk::graphics::gl_buffer::create",
                "Cannot create the gl_buffer because it is already created"));
    }
    ZK_GL_CONTEXT_CHECK();
    GLuint name = 0;
    m_f->glGenBuffers(1, &name);
    m_name = name;
}

bool gl_buffer::is_created() const
{
    // GL counts a generated name as a buffer only once it has been bound, so this is false between
    // create and the first bind.
    return m_name != 0 && m_f->glIsBuffer(m_name);
}

void gl_buffer::bind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBindBuffer(m_type, m_name);
}

void gl_buffer::unbind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBindBuffer(m_type, 0);
}

bool gl_buffer::is_bound() const
{
    // glGetIntegerv wants the name of the binding query, not the target, hence the translation for
    // the vertex and index types.
    GLenum binding = m_type;
    if (m_type == VBO)
        binding = GL_ARRAY_BUFFER_BINDING;
    else if (m_type == IBO)
        binding = GL_ELEMENT_ARRAY_BUFFER_BINDING;
    GLint bound = 0;
    m_f->glGetIntegerv(binding, &bound);
    return bound != 0 && GLuint(bound) == m_name;
}

std::int64_t gl_buffer::allocate(std::uint64_t bytes)
{
    return allocate_with_data(nullptr, bytes);
}

// Replaces the whole store, so earlier contents are gone and offsets into them mean nothing. A
// null data pointer reserves the bytes without filling them. Returns the change in size, which is
// negative when the buffer shrinks: from 100 to 40 bytes gives -60.
std::int64_t gl_buffer::allocate_with_data(const void* data, std::uint64_t bytes)
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBufferData(m_type, GLsizeiptr(bytes), data, m_usage);
    const std::int64_t change = std::int64_t(bytes) - std::int64_t(m_allocated);
    // When the buffer shrinks, the unsigned difference wraps: 40 - 100 is 2^64 - 60, and adding
    // that lowers the counter by 60.
    g_buffer_bytes += bytes - m_allocated; // wraps like the counter itself
    m_allocated = bytes;
    return change;
}

// Writes into the existing store without resizing it, so offset + bytes must stay within the last
// allocation, and the buffer must be bound.
void gl_buffer::update_data(std::uint64_t offset, const void* data, std::uint64_t bytes)
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBufferSubData(m_type, GLintptr(offset), GLsizeiptr(bytes), data);
}

std::int64_t gl_buffer::fill(gl_array<std::array<std::uint32_t, 3>> triangles)
{
    ZK_RELEASE_ASSERT(is_bound(), assertion_kind::precondition);
    // Three 4-byte indices per triangle: 10 triangles take 120 bytes.
    return allocate_with_data(triangles.data, std::uint64_t(triangles.count) * 12);
}

std::int64_t gl_buffer::fill(gl_array<std::uint32_t> indices)
{
    ZK_RELEASE_ASSERT(is_bound(), assertion_kind::precondition);
    return allocate_with_data(indices.data, std::uint64_t(indices.count) * 4);
}

void gl_buffer::declare_attribute(int location, const block_descriptor& block)
{
    // GL records the currently bound GL_ARRAY_BUFFER and this layout in the bound vertex array, so
    // both must be bound before the call. With a buffer bound, the pointer argument is read as a
    // byte offset into it.
    m_f->glVertexAttribPointer(GLuint(location), block.components, GL_FLOAT, GL_FALSE, block.stride,
        reinterpret_cast<const void*>(block.offset));
    m_f->glEnableVertexAttribArray(GLuint(location));
}

// Writes one array at a byte offset, by one of three ways: into the mapped store, converted in
// pieces, or uploaded as it is. Then it declares and records the block. The store must already be
// large enough, since nothing here allocates.
template<class T> void gl_buffer::add_block(gl_array<T> a, int blockId, std::uintptr_t offset)
{
    constexpr int stride = stride_of<T>();
    if (m_mapped) {
        // Written straight into the store that compose mapped: no temporary, no second copy.
        float* out = reinterpret_cast<float*>(m_mapped + offset);
        if constexpr (element_layout<T>::convert)
            convert_elements(a.data, a.count, out);
        else
            std::memcpy(out, a.data, stored_bytes(a));
    } else if constexpr (element_layout<T>::convert) {
        // Sized for the largest piece, so a short array takes only what it needs and an empty one
        // takes nothing.
        std::vector<float> piece(std::min(a.count, kConversionPiece) * element_layout<T>::components);
        for (std::size_t first = 0; first < a.count; first += kConversionPiece) {
            const std::size_t n = std::min(kConversionPiece, a.count - first);
            convert_elements(a.data + first, n, piece.data());
            // The offset counts stored bytes, not source bytes. With 150000 colours the pieces
            // hold 65536, 65536 and 18928 elements, and the second starts 65536 * 12 = 786432
            // bytes into the block.
            update_data(offset + first * stride, piece.data(), std::uint64_t(n) * stride);
        }
    } else {
        static_assert(sizeof(T) == stride, "elements are stored as they are");
        update_data(offset, a.data, stored_bytes(a));
    }
    const block_descriptor block { offset, element_layout<T>::components, stride };
    declare_attribute(blockId, block);
    m_block_data.push_back(block);
    // A block's place in m_block_data is its attribute location, so blocks must be added in order
    // 0, 1, 2 with no gap; repeat_attributes_initialization relies on it.
    ZK_RELEASE_ASSERT(m_block_data.size() == std::size_t(blockId) + 1, assertion_kind::postcondition);
}

void gl_buffer::add_data_block(gl_array<float> a, int blockId, std::uintptr_t offset)
{
    add_block(a, blockId, offset);
}
void gl_buffer::add_data_block(gl_array<Eigen::Vector2f> a, int blockId, std::uintptr_t offset)
{
    add_block(a, blockId, offset);
}
void gl_buffer::add_data_block(gl_array<Eigen::Vector3f> a, int blockId, std::uintptr_t offset)
{
    add_block(a, blockId, offset);
}
void gl_buffer::add_data_block(gl_array<Eigen::Vector4f> a, int blockId, std::uintptr_t offset)
{
    add_block(a, blockId, offset);
}
void gl_buffer::add_data_block(gl_array<rgb8> a, int blockId, std::uintptr_t offset)
{
    add_block(a, blockId, offset);
}
void gl_buffer::add_data_block(gl_array<Eigen::Vector3d> a, int blockId, std::uintptr_t offset)
{
    add_block(a, blockId, offset);
}

// Common body of the compose overloads. The arrays lie one after the other in argument order, and
// empty ones use neither bytes nor a location. With 10 Vector3f, an empty array and 10 floats, the
// positions get location 0 at offset 0, the floats location 1 at offset 120, and the total is 160
// bytes.
template<class A, class B, class C, class D> void gl_buffer::compose_arrays(A a, B b, C c, D d)
{
    ZK_RELEASE_ASSERT(m_type == gl_buffer::VBO, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(is_bound(), assertion_kind::precondition);
    m_block_data.clear();
    m_block_data.reserve(4);
    const std::uint64_t sizes[4] = { stored_bytes(a), stored_bytes(b), stored_bytes(c), stored_bytes(d) };
    const std::uint64_t total = sizes[0] + sizes[1] + sizes[2] + sizes[3];
    allocate(total);
    // One mapping of the new store for all blocks: the data is written (and converted) once, in
    // place, with no temporary array.
    if (total > 0) {
        // A zero-length mapping is a GL error, hence the test on total. If mapping fails the
        // pointer is null, and add_block then uploads each block instead.
        m_mapped = static_cast<unsigned char*>(m_f->glMapBufferRange(
            m_type, 0, GLsizeiptr(total), GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
    }
    std::uintptr_t offset = 0;
    int next = 0;
    // Taking the array as auto lets overload resolution pick the add_data_block for its element
    // type.
    auto add = [&](auto array, std::uint64_t bytes) {
        if (!array.empty()) {
            add_data_block(array, next, offset);
            ++next;
        }
        offset += bytes;
    };
    add(a, sizes[0]);
    add(b, sizes[1]);
    add(c, sizes[2]);
    add(d, sizes[3]);
    if (m_mapped) {
        // Cleared before unmapping, because the pointer is invalid afterwards and the rewrite
        // below must take the upload path of add_block.
        m_mapped = nullptr;
        if (m_f->glUnmapBuffer(m_type) == GL_FALSE) {
            // The store was lost while mapped (GL says this can happen): write it again block by block.
            m_block_data.clear();
            offset = 0;
            next = 0;
            add(a, sizes[0]);
            add(b, sizes[1]);
            add(c, sizes[2]);
            add(d, sizes[3]);
        }
    }
    // A vertex array composed before may still have more attributes on: they would read past the
    // new store.
    for (int location = next; location < 4; ++location)
        m_f->glDisableVertexAttribArray(GLuint(location));
}

using v2f = Eigen::Vector2f;
using v3f = Eigen::Vector3f;
using v4f = Eigen::Vector4f;
using v3d = Eigen::Vector3d;

// The overloads fix which element types may be combined. Argument order gives the attribute order,
// but an empty array moves the later ones down one location, so the shader in use must match the
// arrays really filled.
void gl_buffer::compose(gl_array<v3f> a, gl_array<v3f> b, gl_array<float> c, gl_array<float> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<v3f> b, gl_array<rgb8> c, gl_array<float> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<rgb8> b, gl_array<float> c, gl_array<float> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<v3f> b, gl_array<float> c, gl_array<v3f> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<v3f> b, gl_array<v3f> c, gl_array<v3f> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<v4f> b, gl_array<v3f> c, gl_array<v3f> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<v4f> b, gl_array<float> c, gl_array<v3f> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<float> b, gl_array<float> c, gl_array<float> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3f> a, gl_array<v2f> b, gl_array<float> c, gl_array<float> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v3d> a, gl_array<float> b, gl_array<float> c, gl_array<float> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(gl_array<v4f> a, gl_array<float> b, gl_array<float> c, gl_array<float> d)
{
    compose_arrays(a, b, c, d);
}
void gl_buffer::compose(const std::array<v4f, 2>& a, gl_array<float> b, gl_array<float> c, gl_array<float> d)
{
    compose_arrays(gl_array<v4f>(a), b, c, d);
}
void gl_buffer::compose_positions(gl_array<v3f> positions)
{
    compose_arrays(positions, gl_array<float>(), gl_array<float>(), gl_array<float>());
}

void gl_buffer::repeat_attributes_initialization()
{
    // Declares the recorded layout again, for a vertex array that has not seen it: vertex arrays
    // are not shared between contexts, while the buffer is. The data is not uploaded again. Both
    // the vertex array and this buffer must be bound by the caller.
    ZK_RELEASE_ASSERT(!m_block_data.empty(), assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    for (std::size_t i = 0; i < m_block_data.size(); ++i)
        declare_attribute(int(i), m_block_data[i]);
    for (std::size_t location = m_block_data.size(); location < 4; ++location)
        m_f->glDisableVertexAttribArray(GLuint(location));
}

std::uint64_t gl_buffer::tot_bytes_allocated()
{
    return g_buffer_bytes;
}

} // namespace zk::graphics
