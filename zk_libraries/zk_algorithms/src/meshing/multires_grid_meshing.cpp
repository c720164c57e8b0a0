/*
 * Turns a grid point cloud into a coloured, optionally textured triangle mesh whose triangles are
 * larger where the surface allows it. process stores the parameters, runs the triangulation on the
 * grid and then calls build_mesh, which depends on both being in place. The triangulation speaks
 * in grid cell indices, and build_mesh renumbers the cells in use into a compact vertex list with
 * positions, colours and texture coordinates. The texture image is written next to the scan, and a
 * failure there is logged without stopping the mesh.
 */
#include <zk_algorithms/meshing/multires_grid_meshing.hpp>

#include "algorithms_log.hpp"
#include "meshing/multires_grid_triangulation.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/File.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>
#include <W5Core/TriangleMeshes.h>

#include <QImage>
#include <QSaveFile>

#include <exception>

namespace zk::meshing {

namespace {
constexpr const char* multires_context = "multires_grid_meshing";

QString multires_tr(const char* text)
{
    return zk::algorithms::detail::translated(multires_context, text);
}

// Written beside the scan through a temporary file, so that a failed write leaves no torn image.
void save_texture(const QImage& image, const QString& path)
{
    using namespace zk::algorithms::detail;
    try {
        QSaveFile file(path);
        // Each step runs if the one before it succeeded. Without the final commit, QSaveFile
        // discards its temporary file and an older image at the path stays untouched.
        const bool saved = file.open(QIODevice::WriteOnly) && image.save(&file, "TIFF") && file.flush() && file.commit();
        if (!saved)
            ZK_ALG_LOG_USER(log_warning, "{}", multires_tr("Unable to save %1").arg(path).toStdString());
    } catch (const std::exception& e) {
        ZK_ALG_LOG_USER(log_error, "{}",
            multires_tr("An exception has occurred while saving an image to %1. Exception dump: %2")
                .arg(path, QString::fromUtf8(e.what()))
                .toStdString());
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "{}",
            multires_tr("An unknown error has occurred while saving an image to %1.").arg(path).toStdString());
    }
}
} // namespace

struct multires_grid_meshing::data
{
    parameters params;
    multires_grid_triangulation triangulation;
};

multires_grid_meshing::multires_grid_meshing(W5Thread* thread)
    : i_algorithm(thread)
    , d_(std::make_unique<data>())
{ }

multires_grid_meshing::~multires_grid_meshing() = default;

TriangleMeshes* multires_grid_meshing::process(const parameters& p)
{
    using namespace zk::algorithms::detail;
    if (p.grid == nullptr)
        return nullptr;
    // build_mesh takes no arguments and reads the parameters from here.
    d_->params = p;
    // Declared outside the try block so that the handler can return it; it is still null if the
    // exception comes before build_mesh has finished.
    std::unique_ptr<TriangleMeshes> mesh;
    try {
        ProgressHandler progress(multires_tr("Multiresolution grid triangulation"), 2, 10, m_thread);
        grid_triangulation_parameters tp;
        tp.max_level = p.max_level;
        tp.min_quality = p.min_quality;
        tp.max_error = p.max_error;
        tp.refine_at_status_bit4 = p.refine_at_status_bit4;
        if (!d_->triangulation.build_triangulation(*p.grid, tp))
            return nullptr;
        progress.increment(1);
        // The exception is caught a few lines below in this same method, so a cancel at this point
        // reaches the caller as null.
        if (m_thread->isProcessCanceled())
            throw W5::ProcessCancelException(QStringLiteral("multiresolution grid meshing cancel requested"));
        ZK_ALG_LOG_USER(log_info, "{}", multires_tr("Multiresolution meshing: saving the final mesh...").toStdString());
        mesh.reset(build_mesh());
        if (!mesh)
            return nullptr;
        progress.increment(1);
    } catch (...) {
        // A cancel seen by the last progress step still hands over the finished mesh.
        return mesh.release();
    }
    return mesh.release();
}

// Needs a successful triangulation of the same grid, whose cell indices it follows into the points
// and the colour layer. Returns null without a readable colour layer, even when a texture is
// wanted, because the vertex colours come from it.
TriangleMeshes* multires_grid_meshing::build_mesh()
{
    const parameters& p = d_->params;
    GridPointCloud* grid = p.grid;
    // Keeps the grid from signalling while the layer is fetched and read; the earlier state is put
    // back afterwards, in case the signals were already blocked.
    const bool blocked = grid->blockSignals(true);
    ColorType* layer = grid->getColor(p.color_index);
    const void* values = layer ? layer->readData() : nullptr;
    grid->blockSignals(blocked);
    // A layer that does not load would colour every vertex from missing data.
    if (layer == nullptr || values == nullptr)
        return nullptr;

    auto meshes = std::make_unique<TriangleMeshes>();
    meshes->setFilePath(p.file_path);
    meshes->setModelView(grid->getModelView());
    IndexedMesh* mesh = meshes->addMesh(QStringLiteral("GridMesh"));
    if (mesh == nullptr)
        return nullptr;
    mesh->m_flags.hasTexture = p.textured;
    mesh->m_flags.hasVertexColors = true;
    mesh->m_flags.hasNormals = false;

    if (p.textured) {
        QImage image;
        if (!grid->getImageFromColor(p.color_index, image)) {
            grid->getColorAutoContrast(p.color_index);
            grid->getImageFromColor(p.color_index, image);
        }
        // The layer name is one component of the file name: it must not lead out of the folder.
        const QString name = W5File::getBasename(grid->getFilePath()) + QStringLiteral("-")
            + W5File::sanitizeFilename(layer->getColorName()) + QStringLiteral(".tif");
        const QString path = W5File::makeAbsoluteLocation(W5File::getAbsoluteDir(grid->getFilePath()), name);
        mesh->setTexturePath(path);
        save_texture(image, path);
    }

    const auto& triangles = d_->triangulation.triangles();
    const int w = grid->getWidth(), h = grid->getHeight();
    // Maps a grid cell to its vertex number, with -1 for a cell that has none yet. A first pass
    // counts the distinct cells so that the vertex lists can be reserved at their exact size.
    std::vector<std::int32_t> vertex_of(std::size_t(w) * h, -1);
    std::int32_t count = 0;
    for (const auto& t : triangles)
        for (const auto c : t)
            if (vertex_of[c] < 0)
                vertex_of[c] = count++;
    // The second pass again takes -1 to mean that the vertex is not written yet, so the numbers
    // from the counting pass must go.
    std::fill(vertex_of.begin(), vertex_of.end(), -1);
    auto& positions = mesh->getRawVertexes();
    auto& colours = mesh->getVertexColors();
    auto& uvs = mesh->getTextureCoordinates();
    auto& out = mesh->getTriangleVertexes();
    positions.reserve(std::size_t(count));
    colours.reserve(std::size_t(count));
    if (p.textured)
        uvs.reserve(std::size_t(count));
    out.reserve(triangles.size());
    const float* points = grid->points();
    std::int32_t next = 0;
    // Vertices are numbered in order of first use: the cell triples (5,6,9) and (9,6,10) become
    // (0,1,2) and (2,1,3) with four vertices.
    for (const auto& t : triangles) {
        IndexedTriangleVertexes tv;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t c = t[k];
            if (vertex_of[c] < 0) {
                // next equals the number of positions written so far, so the number handed out is
                // the place where the next line appends. Colours and texture coordinates must be
                // appended in the same branch to stay in step.
                vertex_of[c] = next++;
                positions.emplace_back(points[3 * std::size_t(c)], points[3 * std::size_t(c) + 1], points[3 * std::size_t(c) + 2]);
                colours.push_back(layer->rgb_mapping(c));
                if (p.textured) {
                    const auto column = static_cast<int>(c % std::uint32_t(w)), row = static_cast<int>(c / std::uint32_t(w));
                    // The half points at the pixel's centre, and v is turned over so that row 0
                    // gets the highest value. In a grid 4 wide and 2 high, cell 5 is column 1, row
                    // 1, which gives u = 1.5 / 4 = 0.375 and v = 1 - 1.5 / 2 = 0.25.
                    uvs.emplace_back((float(column) + 0.5f) / float(w), 1.0f - (float(row) + 0.5f) / float(h));
                }
            }
            tv.v[k] = static_cast<std::uint32_t>(vertex_of[c]);
        }
        out.push_back(tv);
    }
    meshes->computeBoundingBox();
    meshes->computeNormals();
    meshes->updateStatistics();
    return meshes.release();
}

} // namespace zk::meshing
