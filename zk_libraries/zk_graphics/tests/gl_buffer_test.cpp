/*
 * Checks how vertex and index data are packed into GL buffers, how attributes are declared in
 * vertex arrays, and how both are counted and freed. Data goes in through the compose and fill
 * calls while a binder holds the vertex array, and is then read back from GL or compared with the
 * counters. Vertex arrays exist per context slot, so one case switches slots and follows their
 * created and dirty flags up to deletion. Misuse is covered by death checks, and two short cases
 * cover GL error reporting and the matrix stack, which needs no context.
 */
#include "gl_test_support.hpp"

#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/matrix_stack.hpp>

#include <zk_test_support/log_capture.hpp>

#include <Eigen/Geometry>

#include <cstring>

using namespace zk::graphics;
using zk::graphics::test::gl;
using zk::graphics::test::make_slot_current;

namespace {

std::vector<float> read_back(gl_buffer& buffer)
{
    // Reads the whole store as 4-byte floats. The buffer has to be a vertex buffer, since the read
    // goes through GL_ARRAY_BUFFER, and it is left bound there.
    std::vector<float> out(buffer.allocated_bytes() / 4);
    buffer.bind();
    gl().f->glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(buffer.allocated_bytes()), out.data());
    return out;
}

// The functions of whichever pool context is current.
QOpenGLFunctions_3_3_Core* cf()
{
    return QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_3_3_Core>();
}

struct attribute_state
{
    GLint enabled = 0, size = 0, stride = 0;
    GLintptr offset = 0;
};

// Reads one attribute from the vertex array bound in the current context, so it must run while a
// binder is active. GL returns the offset into the buffer in the form of a pointer, hence the
// cast.
attribute_state attribute(GLuint location)
{
    attribute_state a;
    cf()->glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &a.enabled);
    cf()->glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_SIZE, &a.size);
    cf()->glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &a.stride);
    void* pointer = nullptr;
    cf()->glGetVertexAttribPointerv(location, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
    a.offset = reinterpret_cast<GLintptr>(pointer);
    return a;
}

} // namespace

class GlBuffer : public zk::graphics::test::gl_fixture
{ };

TEST_F(GlBuffer, ComposePacksNonEmptyArraysAsConsecutiveBlocks)
{
    auto geometry = gl_geometry::make_shared(f());
    std::vector<Eigen::Vector3f> positions(10, Eigen::Vector3f(1, 2, 3));
    std::vector<float> scalars(10, 0.5f);
    const std::uint64_t before = gl_buffer::tot_bytes_allocated();
    {
        multi_vao::updating_binder binder(geometry->vao);
        geometry->vertex_buffer->bind();
        // Empty arrays take neither space nor a location, so the scalars, passed third, become
        // attribute 1. Ten positions at 12 bytes fill 120 bytes, which is where the scalars start;
        // their 40 bytes bring the total to 160.
        geometry->vertex_buffer->compose(positions, std::vector<Eigen::Vector3f>(), scalars, std::vector<float>());
        const auto a0 = attribute(0);
        const auto a1 = attribute(1);
        EXPECT_EQ(a0.enabled, 1);
        EXPECT_EQ(a0.size, 3);
        EXPECT_EQ(a0.stride, 12);
        EXPECT_EQ(a0.offset, 0);
        EXPECT_EQ(a1.size, 1);
        EXPECT_EQ(a1.stride, 4);
        EXPECT_EQ(a1.offset, 120);
        EXPECT_EQ(attribute(2).enabled, 0);
    }
    EXPECT_EQ(geometry->vertex_buffer->allocated_bytes(), 160u);
    EXPECT_EQ(gl_buffer::tot_bytes_allocated() - before, 160u);
    ASSERT_EQ(geometry->vertex_buffer->blocks().size(), 2u);
    EXPECT_EQ(geometry->vertex_buffer->blocks()[1].offset, 120u);
    const auto data = read_back(*geometry->vertex_buffer);
    // Index 29 is the z of the tenth position (9 * 3 + 2), and index 30 is the first scalar
    // directly after it.
    EXPECT_FLOAT_EQ(data[29], 3.0f);
    EXPECT_FLOAT_EQ(data[30], 0.5f);
}

TEST_F(GlBuffer, ConversionsOfByteColoursAndDoublePositions)
{
    auto geometry = gl_geometry::make_shared(f());
    multi_vao::updating_binder binder(geometry->vao);
    geometry->vertex_buffer->bind();
    const std::vector<Eigen::Vector3f> positions { { 0, 0, 0 } };
    const std::vector<rgb8> colours { { 255, 128, 0 } };
    geometry->vertex_buffer->compose(positions, colours);
    auto data = read_back(*geometry->vertex_buffer);
    ASSERT_EQ(data.size(), 6u);
    EXPECT_FLOAT_EQ(data[3], 1.0f);
    // Byte colours become floats from 0 to 1: 128 / 255 is about 0.50196. The single position
    // takes the first three floats, so the colour starts at index 3.
    EXPECT_FLOAT_EQ(data[4], 128.0f * (1.0f / 255.0f));
    EXPECT_NEAR(data[4], 0.50196, 1e-5);
    EXPECT_FLOAT_EQ(data[5], 0.0f);

    // Doubles are narrowed to float, so one position still takes three floats. Composing again
    // replaces the earlier two blocks with one.
    const std::vector<Eigen::Vector3d> far { { 1e20, 0, 0 } };
    geometry->vertex_buffer->compose(far);
    data = read_back(*geometry->vertex_buffer);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0], float(1e20));
    EXPECT_EQ(geometry->vertex_buffer->blocks().size(), 1u);

    // Positions alone: one attribute, 12 bytes a vertex.
    const std::vector<Eigen::Vector3f> many(7);
    geometry->vertex_buffer->compose_positions(many);
    EXPECT_EQ(geometry->vertex_buffer->allocated_bytes(), 84u);
    // The earlier position and colour layout had used attribute 1. It must be switched off now, or
    // draws would read it from data that is gone.
    EXPECT_EQ(attribute(1).enabled, 0);
}

TEST_F(GlBuffer, AllocationsCorrectTheTotalByTheirChange)
{
    const std::uint64_t before = gl_buffer::tot_bytes_allocated();
    {
        gl_buffer buffer(f(), gl_buffer::VBO);
        buffer.bind();
        EXPECT_EQ(buffer.allocate(100), 100);
        // The return value is the change in size: 40 - 100 = -60. Adding this change keeps the
        // static total right when a store is replaced.
        EXPECT_EQ(buffer.allocate(40), -60);
        EXPECT_EQ(gl_buffer::tot_bytes_allocated() - before, 40u);
        gl_buffer indices(f(), gl_buffer::IBO);
        indices.bind();
        const std::vector<std::array<std::uint32_t, 3>> triangles { { 0, 1, 2 }, { 2, 1, 3 } };
        // Two triangles of three 4-byte indices, 24 bytes.
        EXPECT_EQ(indices.fill(triangles), 24);
        EXPECT_TRUE(indices.is_bound());
    }
    EXPECT_EQ(gl_buffer::tot_bytes_allocated(), before);
}

TEST_F(GlBuffer, IndexBufferBindingBelongsToTheVertexArray)
{
    multi_vao vao(f());
    gl_buffer indices(f(), gl_buffer::IBO);
    {
        multi_vao::updating_binder binder(vao);
        indices.bind();
        EXPECT_TRUE(indices.is_bound());
    }
    // With no vertex array bound the element binding is another one.
    EXPECT_FALSE(indices.is_bound());
    // The element buffer binding is part of the vertex array's state, so binding the array brings
    // the index buffer back without binding it again.
    vao.bind(0);
    EXPECT_TRUE(indices.is_bound());
    vao.bind(0);
    f()->glBindVertexArray(0);
}

TEST_F(GlBuffer, ProgrammingErrorsEndTheProcess)
{
    ZK_EXPECT_DEATH(
        {
            gl_buffer indices(f(), gl_buffer::IBO);
            indices.bind();
            indices.compose_positions(std::vector<Eigen::Vector3f>(3));
        },
        "m_type == gl_buffer::VBO");
    ZK_EXPECT_DEATH(
        {
            gl_buffer vertices(f(), gl_buffer::VBO);
            vertices.compose_positions(std::vector<Eigen::Vector3f>(3));
        },
        "is_bound\\(\\)");
    // An empty position list is accepted but leaves no blocks, so there is no layout to declare a
    // second time and the request ends the process.
    ZK_EXPECT_DEATH(
        {
            multi_vao vao(f());
            multi_vao::updating_binder binder(vao);
            gl_buffer vertices(f(), gl_buffer::VBO);
            vertices.bind();
            vertices.compose_positions(std::vector<Eigen::Vector3f>());
            EXPECT_EQ(vertices.allocated_bytes(), 0u);
            vertices.repeat_attributes_initialization();
        },
        "!m_block_data.empty\\(\\)");
}

// One table over the life of a drawable's vertex arrays across pool slots.
TEST_F(GlBuffer, VertexArraysAreMadePerSlotAndDeletedInTheirOwnContext)
{
    auto& pool = gl_context_pool::instance();
    const std::uint64_t vaosBefore = multi_vao::tot_vaos_count();
    auto geometry = gl_geometry::make_shared(f());
    geometry->element_count = 3;
    {
        multi_vao::updating_binder binder(geometry->vao);
        geometry->vertex_buffer->bind();
        geometry->vertex_buffer->compose_positions(std::vector<Eigen::Vector3f>(3, Eigen::Vector3f::Zero()));
    }
    EXPECT_TRUE(geometry->vao.is_created(0));
    EXPECT_FALSE(geometry->vao.dirty(0));
    // Slot 2 has no vertex array yet and counts as dirty, so the first draw there has to build
    // one.
    EXPECT_TRUE(geometry->vao.dirty(2));

    struct step
    {
        int slot;
        bool update; // new data instead of a draw
        bool created0, created2, dirty0, dirty2;
    };
    // The steps build on each other, so their order matters; the flags are the state expected
    // after each step.
    const step table[] = {
        { 2, false, true, true, false, false }, // first draw in slot 2 builds its object
        { 2, false, true, true, false, false }, // a second draw declares nothing
        { 2, true, true, true, true, false }, // new data in slot 2 marks slot 0 dirty
        { 0, false, true, true, false, false }, // slot 0 declares again before drawing
    };
    for (const step& s : table) {
        SCOPED_TRACE(::testing::Message() << "slot " << s.slot << (s.update ? " update" : " draw"));
        make_slot_current(s.slot);
        if (s.update) {
            multi_vao::updating_binder binder(geometry->vao);
            geometry->vertex_buffer->bind();
            geometry->vertex_buffer->compose_positions(std::vector<Eigen::Vector3f>(6, Eigen::Vector3f::Zero()));
        } else {
            // Makes the current slot's vertex array if needed and, when it is dirty, declares the
            // attributes again from the blocks the vertex buffer remembers. Vertex arrays are not
            // shared between contexts, though the buffers are.
            multi_vao::rendering_binder binder(geometry->vao, *geometry->vertex_buffer);
            const auto a0 = attribute(0);
            EXPECT_EQ(a0.enabled, 1);
            EXPECT_EQ(a0.size, 3);
        }
        EXPECT_EQ(geometry->vao.is_created(0), s.created0);
        EXPECT_EQ(geometry->vao.is_created(2), s.created2);
        EXPECT_EQ(geometry->vao.dirty(0), s.dirty0);
        EXPECT_EQ(geometry->vao.dirty(2), s.dirty2);
        EXPECT_EQ(gl_check_error(cf(), __FILE__, __LINE__), 0u);
    }
    EXPECT_EQ(multi_vao::tot_vaos_count() - vaosBefore, 2u);
    // Destroyed with slot 0 current: slot 0's object goes now, slot 2's waits for slot 2.
    make_slot_current(0);
    // Has to be read before the geometry is destroyed, because the name is needed to ask GL about
    // the object afterwards.
    const GLuint name2 = geometry->vao.name(2);
    geometry.reset();
    EXPECT_EQ(multi_vao::tot_vaos_count(), vaosBefore);
    EXPECT_EQ(pool.queued_vaos(2), 1u);
    // Makes the context current directly, without the pool, so the queued deletion has not run yet
    // and the object still exists. The pool's own switch to slot 2 then empties the queue and
    // deletes it. The vertex array total had already dropped at destruction.
    ASSERT_TRUE(pool.context_at(2).context->makeCurrent(gl().surface.get()));
    auto* f2 = cf();
    EXPECT_TRUE(f2->glIsVertexArray(name2));
    pool.set_current_context(2);
    EXPECT_FALSE(f2->glIsVertexArray(name2));
    EXPECT_EQ(pool.queued_vaos(2), 0u);
}

TEST_F(GlBuffer, CheckErrorLogsAndReturnsThePendingCodes)
{
    zk::test_support::log_capture log;
    // Errors left from earlier calls would be reported in place of the ones provoked here.
    gl_clear_errors(f());
    f()->glBindBuffer(0x1234, 0); // GL_INVALID_ENUM
    f()->glEnable(0x9999); // GL_INVALID_ENUM again, the first is reported first
    EXPECT_EQ(gl_check_error(f(), "scene.cpp", 42), unsigned(GL_INVALID_ENUM));
    EXPECT_TRUE(log.contains(16, "Error 0x500 during OpenGL call in file scene.cpp, line 42."));
    f()->glBufferData(GL_ARRAY_BUFFER, -1, nullptr, GL_STATIC_DRAW); // GL_INVALID_VALUE or an operation error
    const unsigned second = gl_check_error(f(), "scene.cpp", 43);
    EXPECT_NE(second, 0u);
    gl_clear_errors(f());
    EXPECT_EQ(gl_check_error(f(), "scene.cpp", 44), 0u);
}

TEST(MatrixStack, PushMultiplyPop)
{
    matrix_stack stack;
    EXPECT_TRUE(stack.top().isIdentity());
    stack.push_matrix();
    const Eigen::Matrix4d t = Eigen::Affine3d(Eigen::Translation3d(1, 2, 3)).matrix();
    const Eigen::Matrix4d s = Eigen::Affine3d(Eigen::Scaling(2.0)).matrix();
    // Both factors are multiplied on the right, so the last one acts on the vector first: x = 1 *
    // 2 + 1 = 3 and z = 1 * 2 + 3 = 5.
    stack.multiply_top(t);
    stack.multiply_top(s);
    const Eigen::Vector4d v = stack.top() * Eigen::Vector4d(1, 1, 1, 1);
    EXPECT_DOUBLE_EQ(v.x(), 3.0); // scaled first, then moved
    EXPECT_DOUBLE_EQ(v.z(), 5.0);
    stack.pop_matrix();
    EXPECT_TRUE(stack.top().isIdentity());
    // Each push copies the top, so the moves add up: seven steps of 3 in z give 21. The size is 8
    // because the initial identity stays at the bottom.
    for (int i = 0; i < 7; ++i) {
        stack.push_matrix();
        stack.multiply_top(t);
    }
    EXPECT_EQ(stack.size(), 8u);
    EXPECT_DOUBLE_EQ(stack.top()(2, 3), 21.0);
}
