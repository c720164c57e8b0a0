/*
 * Turns a grid of points into a triangle mesh by joining neighbouring grid points. Meshable points
 * first become vertices, with a table that maps grid positions to vertex numbers. The cells of the
 * grid are then visited row by row, and each gives two, one or no triangles depending on how many
 * of its corners have a vertex.
 */
#include <zk_algorithms/meshing/uniform_grid_meshing.hpp>

#include "algorithms_log.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/TriangleMeshes.h>

#include <memory>
#include <new>
#include <vector>

namespace zk::meshing {

namespace {
constexpr const char* uniform_context = "uniform_grid_meshing";
}

// The caller owns the returned mesh. Null comes back when the requested colour layer is missing or
// unreadable, when memory runs out while reserving triangles, or when triangulation throws.
// Without a colour index the vertices are red.
TriangleMeshes* uniform_grid_meshing::process(
    GridPointCloud* grid, std::optional<int> color_index, const QString& file_path, bool show_progress)
{
    using namespace zk::algorithms::detail;
    auto meshes = std::make_unique<TriangleMeshes>();
    meshes->setName(grid->name());
    meshes->setFilePath(file_path);
    meshes->setModelView(grid->getModelView());
    IndexedMesh* mesh = meshes->addMesh(QStringLiteral("GridMesh"));
    if (mesh == nullptr)
        return nullptr;
    mesh->m_flags.hasTexture = false;
    mesh->m_flags.hasVertexColors = true;
    mesh->m_flags.hasNormals = false;

    ColorType* layer = nullptr;
    if (color_index) {
        layer = grid->getColor(*color_index);
        if (layer == nullptr || layer->readData() == nullptr)
            return nullptr;
    }

    const std::uint32_t n = grid->getNumPoints();
    const float* points = grid->points();
    // Maps a grid position to its vertex number, with -1 for points left out. If only points 0 and
    // 2 are meshable, the table begins 0, -1, 1.
    std::vector<std::int32_t> vertex_of(n, -1);
    auto& positions = mesh->getRawVertexes();
    auto& colours = mesh->getVertexColors();
    positions.reserve(n);
    colours.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!grid->isPointMeshable(i))
            continue;
        vertex_of[i] = static_cast<std::int32_t>(positions.size());
        positions.emplace_back(points[3 * std::size_t(i)], points[3 * std::size_t(i) + 1], points[3 * std::size_t(i) + 2]);
        colours.push_back(layer ? layer->rgb_mapping(i) : zk::color_rgb<unsigned char>(255, 0, 0));
    }

    auto& triangles = mesh->getTriangleVertexes();
    try {
        // A cell gives at most two triangles and there are fewer cells than grid points. Reserving
        // here lets a lack of memory be reported before the triangulation starts.
        triangles.reserve(2 * positions.size());
    } catch (const std::bad_alloc&) {
        ZK_ALG_LOG_USER(log_error, "{}",
            translated(uniform_context,
                "The uniform meshing of the grid %1 couldn't be performed: not enough RAM memory available.")
                .arg(grid->name())
                .toStdString());
        return nullptr;
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "{}",
            translated(uniform_context, "An unknown error happened while performing uniform meshing of the grid %1.")
                .arg(grid->name())
                .toStdString());
        return nullptr;
    }

    try {
        // The progress total is two steps per cell, matching the increment below: width 4 and
        // height 3 give 4 * 3 = 12 for six cells.
        const int w = grid->getWidth(), h = grid->getHeight();
        std::unique_ptr<ProgressHandler> progress;
        if (show_progress && w > 1 && h > 1)
            progress = std::make_unique<ProgressHandler>(
                translated(uniform_context, "Uniform grid triangulation of %1").arg(grid->name()),
                static_cast<unsigned>((2 * h - 2) * (w - 1)), 10, m_thread);
        // A point count below width x height leaves the missing corners out instead of reading past.
        const auto meshable = [&](std::uint32_t i) { return i < n && vertex_of[i] >= 0; };
        const auto add = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
            IndexedTriangleVertexes t;
            t.v[0] = static_cast<std::uint32_t>(vertex_of[a]);
            t.v[1] = static_cast<std::uint32_t>(vertex_of[b]);
            t.v[2] = static_cast<std::uint32_t>(vertex_of[c]);
            triangles.push_back(t);
        };
        for (int r = 0; r + 1 < h; ++r)
            for (int c = 0; c + 1 < w; ++c) {
                // Points are numbered row by row. At width 4, the cell at row 1 and column 2 has
                // the corners 6 and 7 above 10 and 11.
                const auto tl = static_cast<std::uint32_t>(r * w + c), tr = tl + 1;
                const auto bl = tl + static_cast<std::uint32_t>(w), br = bl + 1;
                const bool mtl = meshable(tl), mtr = meshable(tr), mbl = meshable(bl), mbr = meshable(br);
                // A full cell is split along the diagonal from tl to br. The branches list the
                // corners in the same turning direction, so neighbouring triangles face the same
                // way; keep that order when changing one.
                if (mtl && mtr && mbl && mbr) {
                    add(tl, br, tr);
                    add(tl, bl, br);
                } else if (mtl && mtr && mbl)
                    add(tl, bl, tr);
                else if (mtl && mtr && mbr)
                    add(tl, br, tr);
                else if (mtl && mbl && mbr)
                    add(tl, bl, br);
                else if (mtr && mbl && mbr)
                    add(tr, bl, br);
                if (progress)
                    progress->increment(2);
            }
        // Bounds and statistics come last, as they depend on the finished geometry.
        meshes->computeBoundingBox();
        meshes->updateStatistics();
    } catch (...) {
        return nullptr;
    }
    return meshes.release();
}

} // namespace zk::meshing
