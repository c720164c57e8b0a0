#pragma once
// The named materials and techniques of the project tree, with the shader files they name.

#include <W5Db/Rendering.h>

namespace zk::db {

enum class geometry_draw_mode { solid = 0, wireframe = 1, points = 2, solid_wireframe = 3 };

// One colour for everything drawn: 0 triangles with culling off, 1 boxes (first pass less-or-equal
// without depth writes), 2 lines of width 2.
class W5DB_EXPORT ambient_color_technique : public render_technique
{
public:
    explicit ambient_color_technique(int kind = 0);
    void set_color(const QColor& color);
};

class W5DB_EXPORT diffuse_specular_technique : public render_technique
{
public:
    explicit diffuse_specular_technique(const QString& vertexShader = QStringLiteral(":/shaders/position.vert"));
    void set_ambient_color(const QColor& color);
    void set_diffuse_color(const QColor& color);
};

// Per-vertex colours: forward and deferred passes over positions and colours.
class W5DB_EXPORT vertex_color_technique : public render_technique
{
public:
    vertex_color_technique();
};

// Per-vertex scalars mapped through a 256-entry colour table ("color_table", "scalar_min",
// "scalar_max"); the scalar follows the position (and the normal when there is one).
class W5DB_EXPORT scalar_color_technique : public render_technique
{
public:
    scalar_color_technique();
};

class W5DB_EXPORT sphere_shape_technique : public diffuse_specular_technique
{
public:
    sphere_shape_technique();
    void set_radius(float radius);
};

class W5DB_EXPORT plane_shape_technique : public ambient_color_technique
{
public:
    plane_shape_technique();
    void set_size(float width, float height);
};

class W5DB_EXPORT circle_shape_technique : public ambient_color_technique
{
public:
    circle_shape_technique();
};

class W5DB_EXPORT cone_shape_technique : public diffuse_specular_technique
{
public:
    cone_shape_technique();
};

class W5DB_EXPORT cylinder_shape_technique : public diffuse_specular_technique
{
public:
    cylinder_shape_technique();
};

// Lines in one colour ("ambient_color"), for markers whose size the caller sets through "scale".
class W5DB_EXPORT point_shape_technique : public ambient_color_technique
{
public:
    point_shape_technique();
};

// A texture on unit 0 ("texture_image") over positions and texture coordinates, unlit: the
// g-buffer gets no normal, so the lighting pass leaves the texels as they are.
class W5DB_EXPORT texture_technique : public render_technique
{
public:
    texture_technique();
};

// Textured quads whose transparent texels are left out; background colour (0, 0, 0, 0).
class W5DB_EXPORT transparent_texture_technique : public render_technique
{
public:
    transparent_texture_technique();
};

// Screen-aligned sprites; the fragment shader of the first pass may be replaced.
class W5DB_EXPORT sprite_technique : public render_technique
{
public:
    sprite_technique();
};

// A label texture drawn over everything with its lower-left corner at "offset" (normalised device
// coordinates) and a size of 2 x "scale" in those coordinates.
class W5DB_EXPORT annotation_sprite_technique : public sprite_technique
{
public:
    annotation_sprite_technique();
};

class W5DB_EXPORT ambient_color_material : public material
{
public:
    ambient_color_material();
};

class W5DB_EXPORT bounding_box_material : public material
{
public:
    bounding_box_material();
    QColor default_color() const;
    void set_stippled(bool stippled);
};

// 0 point, 1 sphere, 2 cylinder, 3 cone, 4 circle, 5 plane.
class W5DB_EXPORT shape_material : public material
{
public:
    explicit shape_material(int shapeKind);
    int shape_kind() const { return m_kind; }

private:
    int m_kind;
};

// Techniques from the plainest to the richest, so that the compiler (which takes the last one the
// geometry can feed) draws a mesh with what it has: one colour, lit normals, vertex colours, texture.
class W5DB_EXPORT mesh_model_material : public material
{
public:
    mesh_model_material();
    // Both read back from and written to the render pass of the last technique.
    void set_cull_face(bool cull);
    bool cull_face() const;
    void set_geometry_mode(geometry_draw_mode mode);
    geometry_draw_mode geometry_mode() const;
};

class W5DB_EXPORT point_cloud_material : public material
{
public:
    point_cloud_material();
    // 0 scalars, 1 RGB. Only the technique of the kind is usable.
    int color_data_kind = 1;
    void set_color_data_kind(int kind);
    // 2: also show the auxiliary layer.
    int coloring_mode = 0;
    QString aux_color_name;
};

} // namespace zk::db
