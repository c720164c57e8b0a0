/*
 * Triangulates the finite points with CGAL and flattens the faces into index triples. Each point
 * is inserted together with its position in the caller's list, so the triples stay right although
 * insertion reorders the points and non-finite ones are left out.
 */
#include <gte/delaunay2.hpp>

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <utility>

namespace {
using kernel2 = CGAL::Exact_predicates_inexact_constructions_kernel;
using vertex_base2 = CGAL::Triangulation_vertex_base_with_info_2<std::size_t, kernel2>;
using tds2 = CGAL::Triangulation_data_structure_2<vertex_base2>;
using delaunay_2 = CGAL::Delaunay_triangulation_2<kernel2, tds2>;
} // namespace

namespace gte {

bool Delaunay2<double>::operator()(const std::vector<Eigen::Vector2d>& vertices)
{
    m_dimension = 0;
    m_indices.clear();
    std::vector<std::pair<kernel2::Point_2, std::size_t>> input;
    input.reserve(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i)
        if (vertices[i].allFinite())
            input.emplace_back(kernel2::Point_2(vertices[i].x(), vertices[i].y()), i);

    delaunay_2 triangulation;
    // Spatially sorted insertion; each vertex keeps the index that came with its point.
    triangulation.insert(input.begin(), input.end());
    // CGAL reports -1 for an empty triangulation; the clamp makes that 0, the same as for a single
    // point.
    m_dimension = std::max(triangulation.dimension(), 0);
    if (m_dimension != 2)
        return false;
    m_indices.reserve(3 * triangulation.number_of_faces());
    // Only finite faces are walked, because the others have the infinite vertex as a corner, which
    // stands for no input point.
    for (auto face = triangulation.finite_faces_begin(); face != triangulation.finite_faces_end(); ++face)
        for (int k = 0; k < 3; ++k)
            m_indices.push_back(face->vertex(k)->info());
    return true;
}

} // namespace gte
