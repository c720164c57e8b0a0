/*
 * Turns the solved implicit function into triangles in three passes: it blends a colour field from
 * the samples, lets the kit extract the level set at iso_value into its own mesh, then copies that
 * mesh out. The copy maps vertices through m, the inverse of the cube transform, and keeps their
 * order, so polygon indices and the returned densities need no remapping. Empty samples or
 * sample_data switch the colour field off.
 */
#pragma once
// Iso-surface of a solved reconstruction as a TriangleMeshes in the cloud's coordinates.
#include "meshing/poisson_reconstruct.hpp"
#include "meshing/upc_point_stream.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <cmath>
#include <thread>

namespace zk::meshing {

// Filled by the extraction callback in extract_mesh; of data, the copy into the output mesh reads
// the colour alone.
template<class Real> struct poisson_vertex
{
    poisson::Point<Real> point;
    PointData<Real> data;
    Real density = 0;
};

template<class Real, unsigned SolutionSignature>
poisson_result extract_mesh(const poisson_mesher::parameters& params, const poisson::FEMTree<Real>& tree,
    const poisson::DenseNodeData<Real, poisson::UIntPack<SolutionSignature, SolutionSignature, SolutionSignature>>&
        solution,
    Real iso_value, const std::vector<poisson::NodeAndPointSample<Real>>& samples,
    const std::vector<PointData<Real>>& sample_data, const poisson::DensityEstimator<Real, 2>* density,
    const std::array<Real, 16>& m)
{
    using namespace poisson;
    using Sol = UIntPack<SolutionSignature, SolutionSignature, SolutionSignature>;
    using ColourSig = UIntPack<0, 0, 0>;
    using Vertex = poisson_vertex<Real>;

    // Same thread count as the pool is started with in poisson_mesher::compute; keep the two
    // equal.
    CoredVectorMeshData<Vertex, std::uint32_t> kit_mesh(std::thread::hardware_concurrency());
    std::optional<SparseNodeData<ProjectiveData<PointData<Real>, Real>, ColourSig>> colour;
    if (!samples.empty() && !sample_data.empty()) {
        colour = tree.setExtrapolatedDataField(
            ColourSig(), samples, sample_data, static_cast<const DensityEstimator<Real, 2>*>(nullptr));
        // Weights each node's colour by color_pull^depth, so that finer nodes dominate the blend
        // when the pull is above 1: with a pull of 2, depth 5 gets 32 and depth 2 gets 4, a ratio
        // of 8 to 1.
        for (std::size_t i = 0; i < colour->size(); ++i) {
            int depth, x, y, z;
            unpack_key(colour->key(i), depth, x, y, z);
            (*colour)[i] *= static_cast<Real>(std::pow(static_cast<double>(params.color_pull), depth));
        }
    }
    const PointData<Real> zero;
    IsoSurfaceExtractor<Real, Vertex>::template Extract<Sol, 2, ColourSig>(Sol(), UIntPack<2>(), ColourSig(),
        tree, density, colour ? &*colour : nullptr, solution, iso_value, kit_mesh, zero,
        [](Vertex& v, const Point<Real>& p, const Point<Real>&, Real d, const PointData<Real>& data) {
            v.point = p;
            v.data = data;
            v.density = d;
        },
        !params.linear_fit, false, false, false, false);
    colour.reset();

    auto meshes = std::make_unique<TriangleMeshes>();
    IndexedMesh* mesh = meshes->addMesh(QStringLiteral("poisson_mesh"));
    if (mesh == nullptr)
        return tl::make_unexpected(make_error_code(algorithms_error::failed_to_load_scan));

    const std::size_t n = kit_mesh.vertexNum();
    auto& positions = mesh->getRawVertexes();
    positions.resize(n);
    auto& colours = mesh->getVertexColors();
    if (params.use_color) {
        mesh->m_flags.hasVertexColors = true;
        colours.resize(n);
    }
    std::vector<float> densities(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const Vertex& v = kit_mesh.vertices[i];
        // m is column-major with the translation in m[12..14]. For an extent of 0 to 10 in a cube
        // of edge 12.8 the scale is 12.8 and the offset -1.4, so 0.5 comes back as 6.4 - 1.4 = 5,
        // the centre.
        for (int k = 0; k < 3; ++k)
            positions[i][k] = static_cast<float>(
                m[k] * v.point[0] + m[4 + k] * v.point[1] + m[8 + k] * v.point[2] + m[12 + k]);
        if (params.use_color)
            colours[i] = { color_byte(static_cast<double>(v.data.color[0])),
                color_byte(static_cast<double>(v.data.color[1])),
                color_byte(static_cast<double>(v.data.color[2])) };
        densities[i] = static_cast<float>(v.density);
    }

    const std::size_t polygons = kit_mesh.polygonNum();
    auto& triangles = mesh->getTriangleVertexes();
    if (triangles.capacity() < polygons)
        triangles.reserve(polygons);
    kit_mesh.resetIterator();
    std::vector<std::uint32_t> polygon;
    // Polygons with another vertex count are skipped, so the reserved size is an upper bound for
    // the triangles added.
    for (std::size_t i = 0; i < polygons && kit_mesh.nextPolygon(polygon); ++i)
        if (polygon.size() == 3) {
            IndexedTriangleVertexes t;
            t.v[0] = polygon[0];
            t.v[1] = polygon[1];
            t.v[2] = polygon[2];
            triangles.push_back(t);
        }
    meshes->computeNormals();
    meshes->computeBoundingBox();
    return std::make_pair(std::move(meshes), std::move(densities));
}

} // namespace zk::meshing
