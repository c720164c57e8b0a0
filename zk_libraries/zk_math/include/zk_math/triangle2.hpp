#pragma once

#include <zk_utils/release_assert.hpp>

#include <Eigen/Core>

#include <array>

namespace zk::math {

// A triangle of three 2-D points with its side lengths: side k is opposite vertex k.
template<class real> class triangle2
{
public:
    using point = Eigen::Matrix<real, 2, 1>;

    triangle2(const point& a, const point& b, const point& c)
        : m_vertices { a, b, c }
        , m_lengths { (c - b).norm(), (a - c).norm(), (b - a).norm() }
    { }

    const point& vertex(int k) const { return m_vertices[k]; }

    // Needs a triangle with a side of some length.
    real perimeter() const
    {
        ZK_RELEASE_ASSERT(m_lengths[0] > real(0.0) || m_lengths[1] > real(0.0) || m_lengths[2] > real(0.0),
            zk::utils::assertion_kind::precondition);
        return m_lengths[0] + m_lengths[1] + m_lengths[2];
    }

    std::array<point, 3> m_vertices;
    std::array<real, 3> m_lengths;
};

} // namespace zk::math
