/*
 * Builds a CGAL tetrahedralisation of the finite points and keeps it, so that hull extraction and
 * point location can query it later. Building numbers the finite cells, and that number links a
 * cell's info, its handle in the impl and its four entries in m_indices. GetHull and
 * GetContainingTetrahedron read this state and need a successful build first; they change nothing
 * in the object, the search position being kept in the caller's SearchInfo.
 */
#include <gte/delaunay3.hpp>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_cell_base_with_info_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {
using kernel3 = CGAL::Exact_predicates_inexact_constructions_kernel;
using vertex_base3 = CGAL::Triangulation_vertex_base_with_info_3<std::size_t, kernel3>;
// A finite cell carries its tetrahedron number, an infinite one gte::Delaunay3<double>::invalid.
using cell_base3 = CGAL::Triangulation_cell_base_with_info_3<std::size_t, kernel3,
    CGAL::Delaunay_triangulation_cell_base_3<kernel3>>;
using tds3 = CGAL::Triangulation_data_structure_3<vertex_base3, cell_base3>;
using delaunay_3 = CGAL::Delaunay_triangulation_3<kernel3, tds3>;
} // namespace

namespace gte {

// The handles point into the triangulation beside them, so the two are built, replaced and moved
// as one heap object.
struct Delaunay3<double>::impl
{
    delaunay_3 triangulation;
    std::vector<delaunay_3::Cell_handle> cells; // by tetrahedron number
};

// These members are defined here because unique_ptr needs the complete impl to destroy it.
Delaunay3<double>::Delaunay3() = default;
Delaunay3<double>::~Delaunay3() = default;
Delaunay3<double>::Delaunay3(Delaunay3&&) noexcept = default;
Delaunay3<double>& Delaunay3<double>::operator=(Delaunay3&&) noexcept = default;

bool Delaunay3<double>::operator()(const std::vector<Eigen::Vector3d>& vertices)
{
    m_dimension = 0;
    m_indices.clear();
    // A fresh impl drops the old triangulation together with the handles into it.
    m_impl = std::make_unique<impl>();
    std::vector<std::pair<kernel3::Point_3, std::size_t>> input;
    input.reserve(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i)
        if (vertices[i].allFinite())
            input.emplace_back(kernel3::Point_3(vertices[i].x(), vertices[i].y(), vertices[i].z()), i);

    delaunay_3& t = m_impl->triangulation;
    t.insert(input.begin(), input.end());
    m_dimension = std::max(t.dimension(), 0);
    if (m_dimension != 3)
        return false;

    // Every cell is marked first, infinite ones included; the loop below then overwrites the
    // finite ones. In the reverse order the numbers would be lost.
    for (auto cell = t.all_cells_begin(); cell != t.all_cells_end(); ++cell)
        cell->info() = invalid;
    m_impl->cells.reserve(t.number_of_finite_cells());
    m_indices.reserve(4 * t.number_of_finite_cells());
    for (auto cell = t.finite_cells_begin(); cell != t.finite_cells_end(); ++cell) {
        // The number is taken before the push, so tetrahedron n has cells[n] and m_indices[4n] to
        // m_indices[4n + 3].
        cell->info() = m_impl->cells.size();
        m_impl->cells.push_back(cell);
        for (int k = 0; k < 4; ++k)
            m_indices.push_back(cell->vertex(k)->info());
    }
    return true;
}

bool Delaunay3<double>::GetHull(std::vector<std::size_t>& indices) const
{
    indices.clear();
    // A moved-from object keeps its dimension but has no impl, so both are tested.
    if (m_dimension != 3 || !m_impl)
        return false;
    const delaunay_3& t = m_impl->triangulation;
    std::vector<delaunay_3::Cell_handle> outside;
    // Each cell around the infinite vertex stands on exactly one hull facet, so this yields every
    // hull triangle once.
    t.incident_cells(t.infinite_vertex(), std::back_inserter(outside));
    indices.reserve(3 * outside.size());
    for (const delaunay_3::Cell_handle& cell : outside) {
        // The facet opposite the infinite vertex is a hull triangle; the finite cell behind it has
        // the fourth vertex inside, and the triangle is turned to face away from it.
        const int infinite = cell->index(t.infinite_vertex());
        const delaunay_3::Cell_handle inner = cell->neighbor(infinite);
        delaunay_3::Vertex_handle v[3];
        for (int k = 0, n = 0; k < 4; ++k)
            if (k != infinite)
                v[n++] = cell->vertex(k);
        // The index of a neighbour is also the index of the vertex opposite the shared facet, here
        // the corner of inner that is not on the hull triangle.
        const delaunay_3::Vertex_handle apex = inner->vertex(inner->index(cell));
        // Positive means counter-clockwise seen from the apex, that is from inside: (0,0,0),
        // (1,0,0), (0,1,0) with apex (0,0,1) is positive and gets turned.
        if (CGAL::orientation(v[0]->point(), v[1]->point(), v[2]->point(), apex->point()) == CGAL::POSITIVE)
            std::swap(v[1], v[2]);
        for (const auto& vertex : v)
            indices.push_back(vertex->info());
    }
    return true;
}

std::size_t Delaunay3<double>::GetContainingTetrahedron(const Eigen::Vector3d& p, SearchInfo& info) const
{
    if (m_dimension != 3 || !m_impl)
        throw std::logic_error("point location needs a three-dimensional triangulation");
    // Reset before any return, so a miss leaves invalid here, while initialTetrahedron keeps the
    // last hit as the next start.
    info.finalTetrahedron = invalid;
    if (!p.allFinite())
        return invalid;
    const delaunay_3& t = m_impl->triangulation;
    // A number out of range, such as one left from a larger triangulation, gives a null handle,
    // and CGAL then picks the start itself.
    const delaunay_3::Cell_handle start = info.initialTetrahedron < m_impl->cells.size()
        ? m_impl->cells[info.initialTetrahedron]
        : delaunay_3::Cell_handle();
    delaunay_3::Locate_type type;
    int li = 0, lj = 0;
    delaunay_3::Cell_handle cell = t.locate(kernel3::Point_3(p.x(), p.y(), p.z()), type, li, lj, start);
    if (type == delaunay_3::OUTSIDE_CONVEX_HULL || type == delaunay_3::OUTSIDE_AFFINE_HULL)
        return invalid;
    if (t.is_infinite(cell)) {
        // On the hull's boundary: any finite cell that shares the located face holds the point.
        std::vector<delaunay_3::Cell_handle> around;
        // The located facet is the one opposite vertex li, so the cell across it is the neighbour
        // with the same index.
        if (type == delaunay_3::FACET) {
            around.push_back(cell->neighbor(li));
        } else {
            // For a vertex, any finite cell around it will do; for an edge, only cells that also
            // have its other end qualify.
            t.finite_incident_cells(cell->vertex(li), std::back_inserter(around));
            if (type == delaunay_3::EDGE) {
                const delaunay_3::Vertex_handle other = cell->vertex(lj);
                around.erase(std::remove_if(around.begin(), around.end(),
                                 [&](const delaunay_3::Cell_handle& c) { return !c->has_vertex(other); }),
                    around.end());
            }
        }
        cell = around.empty() ? delaunay_3::Cell_handle() : around.front();
        if (cell == delaunay_3::Cell_handle() || t.is_infinite(cell))
            return invalid;
    }
    info.finalTetrahedron = cell->info();
    info.initialTetrahedron = cell->info();
    return cell->info();
}

} // namespace gte
