/*
 * Projects the vertices of a model through cameras into images and gives each triangle to the
 * image in which it covers the largest area. The coordinates travel through files:
 * generate_texture_coords writes one layer beside each image, and create_textured_submeshes reads
 * the layers back by the paths kept in the textures list. create_clustered_mesh has to run first,
 * because the later steps work on its flat vertex and triangle lists. create_unused_mesh comes
 * last and collects the triangles that no image won. Triangles refer to images by position in the
 * textures list, so that order must hold between these steps.
 */
#include <zk_algorithms/meshing/texture_map_builder.hpp>

#include "algorithms_log.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/UniformTriangleGrid.h>

#include <QFileInfo>
#include <QImage>
#include <QThreadPool>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zk::meshing {

namespace {

constexpr const char* texture_builder_context = "texture_map_builder";

QString texture_layer_folder(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

// The coordinates of an image are the layer named after its whole file name ("room.east.jpg" gives
// "room.east.jpg.2f"), so that two images of one folder never share a layer.
QString texture_coordinates_name(const QString& image_path)
{
    return W5File::getFilename(image_path);
}

// The layer name back from a coordinates file: its name without the layer's suffix.
QString texture_layer_name_of(const QString& coordinates_path)
{
    return W5File::getFilename(W5File::removeLastSuffix(coordinates_path));
}

// The vertices of every sub-mesh in order, in the model's frame (each through its sub-mesh transform).
template<class Visit> void for_each_model_vertex(const TriangleMeshes& meshes, Visit&& visit)
{
    // This walk fixes the vertex numbering used everywhere else: vertex i of a sub-mesh has the
    // index i plus the sizes of the sub-meshes before it. The coordinate layers carry no indices,
    // so changing this order would mismatch layers already written.
    for (int m = 0; m < meshes.getNumMeshes(); ++m) {
        const IndexedMesh* sub = meshes.mesh(m);
        const auto count = static_cast<std::uint32_t>(sub->getRawVertexes().size());
        for (std::uint32_t i = 0; i < count; ++i)
            visit(sub->getTransformedVertex(i));
    }
}

} // namespace

// The model must not be null, since its model view and triangle count are read here. A triangle
// starts with texture -1, meaning none, and best area 0, so only a positive projected area can
// claim it.
texture_map_builder::texture_map_builder(TriangleMeshes* model_)
    : W5Thread(nullptr)
    , model(model_)
    , processed_model(std::make_unique<TriangleMeshes>(model_->getModelView()))
{
    const auto triangles = static_cast<std::size_t>(model->getNumTriangles());
    triangle_texture.assign(triangles, -1);
    triangle_best_area.assign(triangles, 0.0f);
    triangle_texture_corners.assign(triangles, IndexedTriangleVertexes {});
}

texture_map_builder::~texture_map_builder() = default;

bool texture_map_builder::add_texture(const QString& image_path)
{
    // The image is opened to reject unreadable files and to learn its size, which later turns
    // normalised coordinates back into pixels.
    const QImage image(image_path);
    if (image.isNull())
        return false;
    // Coordinates named after the image's stem only, as older files are, when none carry its whole name.
    QString coordinates = texture_layer_folder(image_path) + QLatin1Char('/')
        + ColorType(texture_coordinates_name(image_path), QStringLiteral("2f")).defaultFileName();
    const QString stem_named = W5File::replaceLastSuffix(image_path, QStringLiteral("2f"));
    // The file with the whole image name wins when both exist. When neither exists that path is
    // kept as well, and the lack shows only when load_texture_coordinates tries to read it.
    if (!QFileInfo::exists(coordinates) && QFileInfo::exists(stem_named))
        coordinates = stem_named;
    textures.push_back({ coordinates, image_path, image.width(), image.height() });
    return true;
}

// Drops the first record whose path equals the given string exactly; the coordinates file stays on
// disk. Erasing shifts the positions of later records, so it belongs before
// create_textured_submeshes, which stores those positions in triangle_texture.
bool texture_map_builder::remove_texture(const QString& image_path)
{
    const auto it = std::find_if(
        textures.begin(), textures.end(), [&](const texture_record& r) { return r.image_path == image_path; });
    if (it == textures.end())
        return false;
    textures.erase(it);
    return true;
}

// Computes one coordinate pair per model vertex, in parallel blocks, then saves the pairs and
// records the image. Returns false when the model cannot be loaded or the layer cannot be written,
// and in both cases the textures list is left as it was.
bool texture_map_builder::generate_texture_coords(Camera* camera, const QString& image_path, bool occlusion)
{
    const Eigen::Affine3d model_view = model->safeGetGlobalModelViewMatrix();
    const Eigen::Affine3d camera_view = camera->safeGetGlobalCameraViewMatrix();
    // The occlusion ray starts at the camera centre: the camera view maps the world into the camera
    // frame, so its translation is not the camera's position; the model view's is.
    const Eigen::Vector3d eye = camera->safeGetGlobalModelViewMatrix().translation();
    const Projection* projection = camera->getProjection();
    const int width = projection->getResolutionWidth();
    const int height = projection->getResolutionHeight();

    if (!model->load())
        return false;
    if (!model->validTriangleNormals())
        model->computeNormals();

    UniformTriangleGrid grid;
    // The grid is built only when occlusion is asked for. If setModel returns false the ray test
    // is skipped, and a vertex in front of the camera then counts as visible.
    const bool hidden_test = occlusion && grid.setModel(model, 0, true);

    std::vector<Eigen::Vector3d> world;
    world.reserve(static_cast<std::size_t>(model->getNumVertices()));
    // The world positions are filled by one thread before the blocks start, so the workers only
    // read them.
    for_each_model_vertex(*model, [&](const Eigen::Vector3d& p) { world.push_back(model_view * p); });
    const auto n = static_cast<int>(world.size());

    const int blocks = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    // Adding one before the cut to an integer makes the blocks cover the remainder. With 10
    // vertices and 4 blocks, 2.5 + 1 gives 3, and the ranges are 0-3, 3-6, 6-9 and 9-10.
    const auto block = static_cast<int>(static_cast<float>(n) / static_cast<float>(blocks) + 1.0f);
    // One slot per block: a worker writes to its own slot alone, so no lock is needed, and joining
    // the slots in order restores the vertex order.
    std::vector<std::vector<Eigen::Vector2f>> results(static_cast<std::size_t>(blocks));
    // Progress counts vertices, so the workers' steps add up without loss.
    setProgressFinalValue(QCoreApplication::translate(texture_builder_context, "Computing texture coordinates..."),
        static_cast<unsigned>(std::max(n, 1)));
    w5std::ParallelFor<w5std::DefaultCall>::run(0, blocks, [&](int k) {
        // Both ends are clamped to n, because with few vertices the last blocks start past the
        // end. With 2 vertices and 4 blocks, blocks 2 and 3 are empty.
        const int first = std::min(n, k * block);
        const int last = std::min(n, first + block);
        auto& out = results[static_cast<std::size_t>(k)];
        out.reserve(static_cast<std::size_t>(last - first));
        int unreported = 0;
        for (int i = first; i < last; ++i) {
            // The pair (-1, -1) marks a vertex the camera does not see. It still takes its place
            // in the output, since the position in the layer is the vertex index.
            Eigen::Vector2f uv(-1.0f, -1.0f);
            const Eigen::Vector3d& p = world[static_cast<std::size_t>(i)];
            const Eigen::Vector3d local = camera_view * p;
            double distance = 0.0;
            // A point behind the camera would be mirrored into the image.
            if (projection->depthOf(local) > 0.0 && (!hidden_test || !grid.testIntersectionAndDistance(eye, p, distance))) {
                // Dividing by the resolution makes the pair independent of the image size: pixel
                // 960 of a width of 1920 becomes 0.5. A point in front of the camera but beside
                // the frame gets a value outside 0 to 1, which is stored unchanged and filtered
                // when the sub-meshes are made.
                const Eigen::Vector3d pixel = projection->normalizedProjectedPoint(local);
                uv = Eigen::Vector2f(static_cast<float>(pixel.x() / width), static_cast<float>(pixel.y() / height));
            }
            out.push_back(uv);
            // Progress is reported in batches to keep the workers from calling stepProgress per
            // vertex. A block of 2500 vertices reports 1000, 1000 and, after the loop, 500.
            if (++unreported == 1000) {
                stepProgress(unreported);
                unreported = 0;
            }
        }
        stepProgress(unreported);
    });

    std::vector<Eigen::Vector2f> coords;
    coords.reserve(world.size());
    for (const auto& r : results)
        coords.insert(coords.end(), r.begin(), r.end());
    const QString location = save_texture_coordinates(coords, image_path);
    if (location.isEmpty())
        return false;
    texture_record record { location, image_path, width, height };
    // Generating the same image again replaces its record in place, so the list gets no second
    // entry for one coordinates file and the other positions do not move.
    const auto same = std::find_if(textures.begin(), textures.end(),
        [&](const texture_record& r) { return r.coordinates_path == record.coordinates_path; });
    if (same != textures.end())
        *same = std::move(record);
    else
        textures.push_back(std::move(record));
    return true;
}

// Writes the pairs as a layer in the image's folder and returns its location, or an empty string
// when allocation or writing fails.
QString texture_map_builder::save_texture_coordinates(const std::vector<Eigen::Vector2f>& coords, const QString& image_path)
{
    ColorType layer(texture_coordinates_name(image_path), QStringLiteral("2f"));
    if (!layer.allocateData(static_cast<std::uint32_t>(coords.size())))
        return QString();
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!coords.empty())
        std::memcpy(layer.readData(), coords.data(), coords.size() * sizeof(Eigen::Vector2f));
    layer.setPathName(texture_layer_folder(image_path));
    if (!layer.writeData(QString()))
        return QString();
    return layer.getLocation();
}

// Returns one pair per model vertex, or an empty vector after a warning when the layer cannot be
// read. A model without vertices takes the same path. Callers tell the cases apart by comparing
// the size with the vertex count.
std::vector<Eigen::Vector2f> texture_map_builder::load_texture_coordinates(const QString& coordinates_path)
{
    const auto count = static_cast<std::uint32_t>(model->getNumVertices());
    ColorType layer(texture_layer_name_of(coordinates_path), QStringLiteral("2f"));
    layer.setPathName(texture_layer_folder(coordinates_path));
    // Exactly count pairs are copied from the buffer below, so the layer is told this number
    // before readData.
    layer.setExpectedCount(count);
    const auto* values = count > 0 ? static_cast<const Eigen::Vector2f*>(layer.readData()) : nullptr;
    if (values == nullptr) {
        using namespace zk::algorithms::detail;
        ZK_ALG_LOG_USER(log_warning, "{}",
            QCoreApplication::translate(texture_builder_context,
                "The texture coordinates %1 cannot be read for %2 vertices: the image textures no triangle.")
                .arg(layer.getLocation())
                .arg(count)
                .toStdString());
        return {};
    }
    // The pairs are copied out because the layer object ends with this call.
    return std::vector<Eigen::Vector2f>(values, values + count);
}

// Flattens the sub-meshes into one vertex list and one triangle list, both in the model's frame.
// The triangle order here is the index into triangle_texture, triangle_best_area and
// triangle_texture_corners.
void texture_map_builder::create_clustered_mesh()
{
    clustered_vertices.clear();
    clustered_triangles.clear();
    clustered_vertices.reserve(static_cast<std::size_t>(model->getNumVertices()));
    clustered_triangles.reserve(static_cast<std::size_t>(model->getNumTriangles()));
    std::uint32_t offset = 0;
    for (int m = 0; m < model->getNumMeshes(); ++m) {
        const IndexedMesh* sub = model->mesh(m);
        // The triangle is taken by value, so shifting its corners leaves the model untouched.
        for (IndexedTriangleVertexes t : sub->getTriangleVertexes()) {
            // If the first sub-mesh has 100 vertices, corner 5 of the second becomes 105, which is
            // where for_each_model_vertex puts that vertex.
            for (int c = 0; c < 3; ++c)
                t[c] += offset;
            clustered_triangles.push_back(t);
        }
        offset += static_cast<std::uint32_t>(sub->getRawVertexes().size());
    }
    for_each_model_vertex(*model, [&](const Eigen::Vector3d& p) { clustered_vertices.push_back(p.cast<float>()); });
    // The model may have been unloaded when the builder was made.
    triangle_texture.resize(clustered_triangles.size(), -1);
    triangle_best_area.resize(clustered_triangles.size(), 0.0f);
    triangle_texture_corners.resize(clustered_triangles.size());
}

// Runs a contest over the images: each one is tried on the flat triangles, and a triangle
// remembers the image with the largest projected area so far. With keep_all, vertices outside the
// image are kept too, including those marked -1.
void texture_map_builder::create_textured_submeshes(bool keep_all)
{
    const std::size_t vertex_count = clustered_vertices.size();
    std::vector<IndexedMesh*> submeshes;
    for (std::size_t k = 0; k < textures.size(); ++k) {
        const texture_record& record = textures[k];
        const std::vector<Eigen::Vector2f> coords = load_texture_coordinates(record.coordinates_path);
        QString name = W5File::getBasename(record.coordinates_path);
        if (name.isEmpty())
            name = QStringLiteral("Texture %1").arg(k + 1);
        IndexedMesh* sub = processed_model->addMesh(name);
        // A sub-mesh is added for each record, even one without usable coordinates, so that
        // position k here matches texture k. The pointers are used again after further addMesh
        // calls and must stay valid across them.
        submeshes.push_back(sub);
        sub->setTexturePath(record.image_path);
        sub->m_flags = { true, false, false };
        // The clustered vertices already went through their sub-mesh transforms; another transform
        // would move them twice.
        sub->setTransform(Eigen::Affine3d::Identity());
        if (coords.size() != vertex_count)
            continue;

        // Zero is a valid local index, so the largest value stands for a vertex that is not in
        // this sub-mesh.
        constexpr std::uint32_t left_out = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> local(vertex_count, left_out);
        auto& vertices = sub->getRawVertexes();
        auto& uvs = sub->getTextureCoordinates();
        for (std::size_t j = 0; j < vertex_count; ++j) {
            const Eigen::Vector2f& uv = coords[j];
            if (keep_all || (uv.x() >= 0.0f && uv.x() <= 1.0f && uv.y() >= 0.0f && uv.y() <= 1.0f)) {
                local[j] = static_cast<std::uint32_t>(vertices.size());
                vertices.push_back(clustered_vertices[j]);
                uvs.push_back(uv);
            }
        }
        for (std::size_t i = 0; i < clustered_triangles.size(); ++i) {
            const IndexedTriangleVertexes& t = clustered_triangles[i];
            // The range checks come first, because local and coords are indexed by these same
            // corners.
            if (t[0] >= vertex_count || t[1] >= vertex_count || t[2] >= vertex_count || local[t[0]] == left_out
                || local[t[1]] == left_out || local[t[2]] == left_out)
                continue;
            // Areas are compared in pixels, so that of two images showing a triangle at the same
            // relative size, the one with the higher resolution wins.
            const float x1 = coords[t[0]].x() * float(record.width), y1 = coords[t[0]].y() * float(record.height);
            const float x2 = coords[t[1]].x() * float(record.width), y2 = coords[t[1]].y() * float(record.height);
            const float x3 = coords[t[2]].x() * float(record.width), y3 = coords[t[2]].y() * float(record.height);
            // This area is signed by the corner order: (0,0), (10,0), (0,10) gives 50, and
            // swapping two corners gives -50. As the best area starts at 0, a triangle seen with
            // the reversed order never takes this image.
            const float area = 0.5f * (x3 * y1 - x2 * y1 + x1 * y2 - x3 * y2 - x1 * y3 + x2 * y3);
            // The comparison is strict, so on equal areas the earlier image keeps the triangle.
            if (area > triangle_best_area[i]) {
                triangle_best_area[i] = area;
                triangle_texture[i] = static_cast<std::int32_t>(k);
                // The corners are stored in the numbering of sub-mesh k and are replaced together
                // with the texture when a later image wins.
                triangle_texture_corners[i] = { { local[t[0]], local[t[1]], local[t[2]] } };
            }
        }
    }
    // Triangles are handed out only after the last image was tried, so each ends up in at most one
    // sub-mesh. Vertices copied for triangles that went elsewhere stay in their sub-mesh.
    for (std::size_t i = 0; i < triangle_texture.size(); ++i)
        if (triangle_texture[i] >= 0)
            submeshes[static_cast<std::size_t>(triangle_texture[i])]->getTriangleVertexes().push_back(
                triangle_texture_corners[i]);
}

// Gathers the triangles still marked -1 into one untextured sub-mesh with only the vertices they
// use. It must follow create_textured_submeshes, as before that the marks do not yet tell which
// triangles were left over.
void texture_map_builder::create_unused_mesh()
{
    IndexedMesh unused(QStringLiteral("Unused triangles"));
    unused.m_flags = { false, false, false };
    unused.setTransform(Eigen::Affine3d::Identity());
    const std::size_t vertex_count = clustered_vertices.size();
    std::vector<char> used(vertex_count, 0);
    for (std::size_t i = 0; i < clustered_triangles.size(); ++i)
        if (triangle_texture[i] == -1)
            for (int c = 0; c < 3; ++c)
                if (clustered_triangles[i][c] < vertex_count)
                    used[clustered_triangles[i][c]] = 1;
    // The initial zeros are never read as indices: a triangle is emitted only if its three corners
    // are in range, and those were marked as used above.
    std::vector<std::uint32_t> renumbered(vertex_count, 0);
    auto& vertices = unused.getRawVertexes();
    for (std::size_t j = 0; j < vertex_count; ++j)
        if (used[j] != 0) {
            // Used vertices are numbered in their old order: if 2, 5 and 7 are used, they become
            // 0, 1 and 2.
            renumbered[j] = static_cast<std::uint32_t>(vertices.size());
            vertices.push_back(clustered_vertices[j]);
        }
    auto& triangles = unused.getTriangleVertexes();
    for (std::size_t i = 0; i < clustered_triangles.size(); ++i) {
        const IndexedTriangleVertexes& t = clustered_triangles[i];
        if (triangle_texture[i] != -1)
            continue;
        if (t[0] >= vertex_count || t[1] >= vertex_count || t[2] >= vertex_count)
            continue;
        triangles.push_back({ { renumbered[t[0]], renumbered[t[1]], renumbered[t[2]] } });
    }
    if (!triangles.empty())
        processed_model->addMesh(unused);
}

} // namespace zk::meshing
