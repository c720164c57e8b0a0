#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Thread.h>
#include <W5Core/TriangleMeshes.h>

#include <Eigen/Core>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class Camera;

namespace zk::meshing {

// Textures a mesh from photographs: per-vertex coordinates for each camera image (a "2f" layer
// beside the image), every triangle given to the image in which it appears largest, one textured
// sub-mesh per image and one sub-mesh of the triangles no image covers. Call, in this order: the
// registrations (generate_texture_coords or add_texture), create_clustered_mesh,
// create_textured_submeshes, create_unused_mesh, then get_processed_model.
//
// Coordinates are kept for every vertex of every sub-mesh, numbered as in the clustered mesh
// (sub-meshes in order). A vertex hidden from the camera, or behind it, has (-1, -1).
class ZK_ALGORITHMS_EXPORT texture_map_builder : public W5Thread
{
    Q_OBJECT

public:
    struct texture_record
    {
        QString coordinates_path; // the key of the record
        QString image_path;
        std::int32_t width = 0; // pixels the coordinates are scaled by
        std::int32_t height = 0;
    };

    // model is not owned and must outlive the builder.
    explicit texture_map_builder(TriangleMeshes* model);
    ~texture_map_builder() override;

    // Registers an image whose coordinates layer already exists; false when the image does not load.
    bool add_texture(const QString& image_path);
    // Removes the first record of that image; false when there is none.
    bool remove_texture(const QString& image_path);
    void clear_textures() { textures.clear(); }

    // Projects the model into the camera, hiding occluded vertices when occlusion is set, saves the
    // coordinates beside the image and registers it (replacing a record of the same coordinates
    // file). False, with nothing registered, when the model does not load or the layer cannot be
    // written.
    bool generate_texture_coords(Camera* camera, const QString& image_path, bool occlusion);
    // The layer file written, or an empty string.
    QString save_texture_coordinates(const std::vector<Eigen::Vector2f>& coords, const QString& image_path);
    // One entry per model vertex; empty (with a warning) when the layer does not read with that count.
    std::vector<Eigen::Vector2f> load_texture_coordinates(const QString& coordinates_path);

    void create_clustered_mesh();
    void create_textured_submeshes(bool keep_all);
    void create_unused_mesh();

    // Owned by the builder.
    TriangleMeshes* get_processed_model() const { return processed_model.get(); }

private:
    TriangleMeshes* model;
    std::unique_ptr<TriangleMeshes> processed_model;
    std::vector<Eigen::Vector3f> clustered_vertices;
    std::vector<IndexedTriangleVertexes> clustered_triangles;
    std::vector<std::int32_t> triangle_texture;
    std::vector<float> triangle_best_area;
    std::vector<IndexedTriangleVertexes> triangle_texture_corners;
    std::vector<texture_record> textures;
};

} // namespace zk::meshing
