#pragma once
#include <gte/gte_export.h>

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace gte {

template<class Real> class Delaunay2;

// Exact Delaunay triangulation of 2-D points. Vertices keep their input index: triangles refer to
// positions in the list given to operator(). Of coincident points one index is used. Points with a
// non-finite coordinate take no part.
template<> class GTE_EXPORT Delaunay2<double>
{
public:
    // True when the triangulation is two-dimensional (three points or more, not all on one line).
    bool operator()(const std::vector<Eigen::Vector2d>& vertices);

    // 0 for no point or coincident points, 1 when all lie on one line, 2 otherwise.
    int GetDimension() const { return m_dimension; }
    std::size_t GetNumTriangles() const { return m_indices.size() / 3; }
    // Three input indices per triangle, counter-clockwise; empty below dimension 2.
    const std::vector<std::size_t>& GetIndices() const { return m_indices; }

private:
    int m_dimension = 0;
    std::vector<std::size_t> m_indices;
};

} // namespace gte
