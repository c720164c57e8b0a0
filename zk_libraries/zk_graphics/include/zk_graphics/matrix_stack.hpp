#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <Eigen/Core>

#include <vector>

namespace zk::graphics {

// The renderer's stack of model matrices; the identity stays at the bottom.
class ZK_GRAPHICS_EXPORT matrix_stack
{
public:
    matrix_stack();
    void push_matrix();
    void pop_matrix();
    Eigen::Matrix4d& top() { return m_matrix_stack.back(); }
    const Eigen::Matrix4d& top() const { return m_matrix_stack.back(); }
    // top := top * m: m is applied to vertices first.
    void multiply_top(const Eigen::Matrix4d& m);
    std::size_t size() const { return m_matrix_stack.size(); }

private:
    std::vector<Eigen::Matrix4d> m_matrix_stack;
};

} // namespace zk::graphics
