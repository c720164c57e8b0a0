#pragma once
#include <gte/gte_export.h>

#include <Eigen/Core>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace gte {

template<class Real> class Delaunay3;

// Exact Delaunay tetrahedralisation of 3-D points. Vertices keep their input index: tetrahedra and
// hull triangles refer to positions in the list given to operator(). Of coincident points one index
// is used. Points with a non-finite coordinate take no part.
template<> class GTE_EXPORT Delaunay3<double>
{
public:
    static constexpr std::size_t invalid = std::numeric_limits<std::size_t>::max();

    // Where a point search starts and where the last one ended. One record serves a run of
    // searches; each starts where the previous one found its tetrahedron.
    struct SearchInfo
    {
        std::size_t initialTetrahedron = 0;
        std::size_t finalTetrahedron = invalid;
    };

    Delaunay3();
    ~Delaunay3();
    Delaunay3(Delaunay3&&) noexcept;
    Delaunay3& operator=(Delaunay3&&) noexcept;
    Delaunay3(const Delaunay3&) = delete;
    Delaunay3& operator=(const Delaunay3&) = delete;

    // True when the triangulation is three-dimensional.
    bool operator()(const std::vector<Eigen::Vector3d>& vertices);

    // 0 for no point or coincident points, 1 collinear, 2 coplanar, 3 otherwise.
    int GetDimension() const { return m_dimension; }
    std::size_t GetNumTetrahedra() const { return m_indices.size() / 4; }
    // Four input indices per tetrahedron; empty below dimension 3.
    const std::vector<std::size_t>& GetIndices() const { return m_indices; }

    // Three input indices per boundary triangle, counter-clockwise seen from outside. False, and
    // indices empty, unless the triangulation is three-dimensional.
    bool GetHull(std::vector<std::size_t>& indices) const;

    // The tetrahedron holding p (its boundary included), or invalid when p lies outside the hull.
    // Throws std::logic_error unless the triangulation is three-dimensional.
    std::size_t GetContainingTetrahedron(const Eigen::Vector3d& p, SearchInfo& info) const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
    int m_dimension = 0;
    std::vector<std::size_t> m_indices;
};

} // namespace gte
