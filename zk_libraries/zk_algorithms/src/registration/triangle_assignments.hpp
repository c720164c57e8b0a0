#pragma once
// The six ways the vertices of one triangle can be laid onto another's.
#include <array>

namespace zk::registration::detail {

struct triangle_assignment
{
    std::array<int, 3> sides; // side of the second triangle matched with side 01, 12, 20 of the first
    std::array<int, 3> vertex_of; // vertex of the second triangle that vertex 0, 1, 2 of the first goes to
};

inline constexpr std::array<triangle_assignment, 6> triangle_assignments { {
    { { 0, 1, 2 }, { 0, 1, 2 } },
    { { 0, 2, 1 }, { 1, 0, 2 } },
    { { 2, 1, 0 }, { 0, 2, 1 } },
    { { 2, 0, 1 }, { 2, 0, 1 } },
    { { 1, 0, 2 }, { 2, 1, 0 } },
    { { 1, 2, 0 }, { 1, 2, 0 } },
} };

} // namespace zk::registration::detail
