/*
 * Logs or discards pending OpenGL errors, and keeps a stack of 4x4 matrices for nested transforms.
 * The stack starts with an identity, so there is a top to multiply from the beginning.
 */
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/matrix_stack.hpp>

#include <zk_utils/release_assert.hpp>

#include "graphics_log.hpp"

#include <QOpenGLFunctions_3_3_Core>

namespace zk::graphics {

unsigned gl_check_error(QOpenGLFunctions_3_3_Core* f, const char* file, int line)
{
    // glGetError returns one recorded flag and resets it, so a call reports at most one error and
    // further ones wait for the next call.
    const GLenum code = f->glGetError();
    if (code == GL_NO_ERROR)
        return 0;
    ZK_GFX_LOG(log_error, "Error {:#04x} during OpenGL call in file {}, line {}.", code, file ? file : "", line);
    return code;
}

void gl_clear_errors(QOpenGLFunctions_3_3_Core* f)
{
    // Bounded: a lost context may report an error forever.
    for (int i = 0; i < 64 && f->glGetError() != GL_NO_ERROR; ++i) {
    }
}

matrix_stack::matrix_stack()
{
    m_matrix_stack.reserve(6);
    m_matrix_stack.push_back(Eigen::Matrix4d::Identity());
}

void matrix_stack::push_matrix()
{
    // The new top is a copy, so multiply_top leaves the saved matrix below it unchanged until
    // pop_matrix uncovers it.
    const Eigen::Matrix4d copy = m_matrix_stack.back();
    m_matrix_stack.push_back(copy);
}

void matrix_stack::pop_matrix()
{
    ZK_RELEASE_ASSERT(!m_matrix_stack.empty(), zk::utils::assertion_kind::precondition);
    m_matrix_stack.pop_back();
}

void matrix_stack::multiply_top(const Eigen::Matrix4d& m)
{
    // m goes on the right, so a column vector is transformed by m first and by the former top
    // after it.
    m_matrix_stack.back() = m_matrix_stack.back() * m;
}

} // namespace zk::graphics
