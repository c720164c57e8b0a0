#pragma once

#include <zk_math/zk_math_export.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace zk::math::polygon_2d {

// Splits a simple counter-clockwise polygon (closed implicitly: the last vertex joins the first) into
// triangles over its vertex indices: checks first, then x-monotone polygons by a plane sweep, then the stack
// method on each of them.
class ZK_MATH_EXPORT triangulator
{
public:
    struct ZK_MATH_EXPORT indexed_triangle
    {
        indexed_triangle(std::uint32_t a_, std::uint32_t b_, std::uint32_t c_)
            : a(a_)
            , b(b_)
            , c(c_)
        { }
        std::uint32_t a;
        std::uint32_t b;
        std::uint32_t c;
    };

    enum error_code_t : int {
        TRIANGULATION_ERROR_NONE = 0,
        TRIANGULATION_ERROR_DUPLICATE_VERTICES = 1,
        TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE = 2, // also: fewer than three vertices
        TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING = 3,
        TRIANGULATION_ERROR_NOT_COMPUTED = 4,
    };

    // The range must not repeat the first vertex at its end.
    triangulator(const Eigen::Vector2f* first, const Eigen::Vector2f* last);
    triangulator(const Eigen::Vector2d* first, const Eigen::Vector2d* last);
    ~triangulator();
    triangulator(const triangulator&) = delete;
    triangulator& operator=(const triangulator&) = delete;

    // Runs the checks only; the first problem found wins (duplicates, orientation, self-intersection).
    error_code_t check_morphological_errors();
    // Checks and, when they pass, triangulates: n − 2 counter-clockwise triangles.
    error_code_t compute();
    error_code_t error_code() const;
    // Valid until the next compute or check, or the destruction.
    const std::vector<indexed_triangle>& triangulation() const;

private:
    class impl;
    std::unique_ptr<impl> m_d;
};

} // namespace zk::math::polygon_2d
