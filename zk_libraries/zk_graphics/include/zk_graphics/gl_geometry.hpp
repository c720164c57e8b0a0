#pragma once
#include <zk_graphics/compiled_material.hpp>
#include <zk_graphics/gl_buffer.hpp>
#include <zk_graphics/multi_vao.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

// One piece of vertex data on the GPU: a vertex buffer, its per-context vertex arrays, a count and
// a primitive mode. Always held by shared pointer.
class ZK_GRAPHICS_EXPORT gl_geometry
{
public:
    explicit gl_geometry(QOpenGLFunctions_3_3_Core* f);
    virtual ~gl_geometry();
    gl_geometry(const gl_geometry&) = delete;
    gl_geometry& operator=(const gl_geometry&) = delete;

    static std::shared_ptr<gl_geometry> make_shared(QOpenGLFunctions_3_3_Core* f);

    QOpenGLFunctions_3_3_Core* functions;
    std::shared_ptr<gl_buffer> vertex_buffer;
    multi_vao vao;
    std::uint64_t element_count = 0;
    // GL_POINTS until the creator says otherwise.
    std::uint32_t primitive_mode = 0;

    // Draws with the vertex array of the current pool slot.
    virtual void draw();
};

// Adds an index buffer of 32-bit indices, three per triangle.
class ZK_GRAPHICS_EXPORT gl_indexed_geometry : public gl_geometry
{
public:
    explicit gl_indexed_geometry(QOpenGLFunctions_3_3_Core* f);
    ~gl_indexed_geometry() override;
    void draw() override;

    std::shared_ptr<gl_buffer> index_buffer;
};

ZK_GRAPHICS_EXPORT std::shared_ptr<gl_indexed_geometry> make_indexed_geometry(QOpenGLFunctions_3_3_Core* f);

struct drawable_geometry
{
    explicit drawable_geometry(std::shared_ptr<gl_geometry> g)
        : geometry(std::move(g))
    { }
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    std::shared_ptr<gl_geometry> geometry;
    bool visible = true;
};

struct primitive_geometry
{
    std::int32_t kind = 0;
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    Eigen::Vector3f scale = Eigen::Vector3f::Ones();
    Eigen::Vector3f color = Eigen::Vector3f::Ones();
    std::int32_t texture_id = 0;
    bool enabled = true;
};

// What one drawable needs: transform, geometries, compiled material and technique, texture and
// render category (0 models, 1 solid shapes, 2 others). Owners hand it to the trash bin.
class ZK_GRAPHICS_EXPORT gl_rendering_resources : public zk::db::rendering_resources
{
public:
    explicit gl_rendering_resources(std::int32_t category);
    ~gl_rendering_resources() override;

    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    bool transform_set = false;
    std::vector<drawable_geometry> m_geometries;
    std::shared_ptr<compiled_material> material;
    zk::db::render_technique* technique = nullptr;
    // A texture of the texture pool, owned: removed from the pool with the resources.
    std::int32_t texture_id = 0;
    std::int32_t render_category;
    std::vector<primitive_geometry> primitives;

    void add_geometry(const std::shared_ptr<gl_geometry>& geometry) { m_geometries.emplace_back(geometry); }
};

// A camera seen as a projector: its image (the base's texture id) projected onto the scene by the
// renderer's projector pass through these transforms.
class ZK_GRAPHICS_EXPORT gl_projector_rendering_resources : public gl_rendering_resources
{
public:
    gl_projector_rendering_resources();
    ~gl_projector_rendering_resources() override;

    std::int32_t shadow_map_texture_id = 0;
    Eigen::Matrix4d projector_transform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d eye_coordinate_transform = Eigen::Matrix4d::Identity();
    Eigen::Vector3f projector_position = Eigen::Vector3f::Zero();
    // 0 linear camera, 1 cylinder camera, 2 sphere camera.
    std::int32_t projector_type = 0;
    float shadow_depth_bias = 0.0001f;

    // Gives the image and shadow-map textures back to the pool.
    void release_projector_textures();
};

} // namespace zk::graphics
