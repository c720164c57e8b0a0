/*
 * Holds the description of how items are drawn and the delayed deletion of their GL resources. A
 * material owns techniques, a technique owns passes, and a pass carries shader paths, defines,
 * render state and parameters. Setting a parameter on a material travels down through its
 * techniques to their passes, while the technique and material constructors below choose the
 * shaders and state. Resources that are no longer needed go to a shared trash bin, which deletes
 * them when empty_trashbin() is called; that call needs a current GL context.
 */
#include <W5Db/Rendering.h>
#include <W5Db/Techniques.h>

#include <QtCore/QtGlobal>

// Q_INIT_RESOURCE cannot be used inside a namespace, hence this global helper for
// zk::db::init_resources().
static void initW5dbShaderResources()
{
    Q_INIT_RESOURCE(w5db_shaders);
}

namespace zk::db {

rendering_resources::~rendering_resources() = default;

rendering_resources_trashbin& rendering_resources_trashbin::instance()
{
    static rendering_resources_trashbin bin;
    return bin;
}

rendering_resources_trashbin::~rendering_resources_trashbin()
{
    // At process exit no context may be current any more: what is left is dropped, not deleted.
    m_trash.clear();
}

// Takes over the pointer; deletion waits for empty_trashbin(). The same object must not be handed
// in twice, or it would be deleted twice. Null is ignored, so callers can pass on an empty
// previous value.
void rendering_resources_trashbin::trash(rendering_resources* resources)
{
    if (!resources)
        return;
    std::lock_guard lock(m_mutex);
    m_trash.push_back(resources);
}

void rendering_resources_trashbin::empty_trashbin()
{
    // Destructors may trash further objects (resources owning resources): keep going until empty.
    for (;;) {
        // The list is swapped out under the lock but deleted without it, because a destructor that
        // calls trash() needs m_mutex itself. If A's destructor trashes B, the first round deletes
        // A, the second deletes B and the third finds nothing and returns.
        std::vector<rendering_resources*> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_trash);
        }
        if (batch.empty())
            return;
        for (rendering_resources* resources : batch)
            delete resources;
    }
}

bool rendering_resources_trashbin::is_empty() const
{
    std::lock_guard lock(m_mutex);
    return m_trash.empty();
}

void rendering_resources_slot::set(rendering_resources* resources)
{
    // Setting the same object again must not trash it, since the slot goes on using it.
    if (resources == m_resources)
        return;
    rendering_resources* previous = m_resources;
    m_resources = resources;
    rendering_resources_trashbin::instance().trash(previous);
}

render_pass::render_pass(
    type_t passType, const QString& vertexShader, const QString& fragmentShader, const QString& geometryShader)
    : type(passType)
    , vertex_shader(vertexShader)
    , fragment_shader(fragmentShader)
    , geometry_shader(geometryShader)
{
    // The define follows the type given here. Code that changes the type afterwards has to adjust
    // the define itself, as ambient_color_technique does.
    if (passType == deferred)
        defines.insert(QStringLiteral("DEFERRED_PASS"));
}

render_technique::~render_technique() = default;

void render_technique::add_render_pass(const render_pass& pass)
{
    passes.push_back(pass);
    // Parameters set before this pass existed are copied into it, so set_parameter() and
    // add_render_pass() may come in either order. A stored value replaces one of the same name
    // that the pass brought along.
    for (auto it = m_parameters.cbegin(); it != m_parameters.cend(); ++it)
        passes.back().parameters.insert(it.key(), it.value());
}

void render_technique::set_parameter(const QString& name, const parameter_value& value)
{
    m_parameters.insert(name, value);
    for (render_pass& p : passes)
        p.parameters.insert(name, value);
}

bool render_technique::needs_splat_radii() const
{
    for (const render_pass& p : passes) {
        if (p.defines.contains(QStringLiteral("SPLATS")))
            return true;
    }
    return false;
}

material::~material() = default;

// The material takes ownership. The order of adding matters: technique_in_use() returns the first
// marked technique, and mesh_model_material reads its state back from the last.
void material::add_render_technique(render_technique* technique)
{
    if (technique)
        m_techniques.emplace_back(technique);
}

render_technique* material::technique_in_use() const
{
    for (const auto& technique : m_techniques) {
        if (technique->in_use)
            return technique.get();
    }
    return nullptr;
}

// Leaves at most one technique in use. Passing null, or a technique this material does not own,
// leaves none.
void material::set_technique_in_use(render_technique* technique)
{
    for (const auto& t : m_techniques)
        t->in_use = t.get() == technique;
}

// Reaches the techniques added so far and, unlike render_technique, stores nothing for later ones.
// Constructors therefore add their techniques before they set values.
void material::set_parameter(const QString& name, const parameter_value& value)
{
    for (const auto& technique : m_techniques)
        technique->set_parameter(name, value);
}

void material::set_scale(const Eigen::Vector3f& scale)
{
    set_parameter(QStringLiteral("scale"), scale);
}

void material::set_offset(const Eigen::Vector3f& offset)
{
    set_parameter(QStringLiteral("offset"), offset);
}

void material::set_alpha(float alpha)
{
    set_parameter(QStringLiteral("alpha"), alpha);
}

// Components run from 0 to 1: QColor(255, 200, 0) becomes about (1, 0.78, 0, 1).
static Eigen::Vector4f colorVector(const QColor& color)
{
    return { float(color.redF()), float(color.greenF()), float(color.blueF()), float(color.alphaF()) };
}

void material::set_color(const QColor& color)
{
    set_parameter(QStringLiteral("ambient_color"), colorVector(color));
}

void init_resources()
{
    initW5dbShaderResources();
}

// Techniques and materials.

static const QString kShaderPosition = QStringLiteral(":/shaders/position.vert");
static const QString kShaderAmbient = QStringLiteral(":/shaders/ambient_color.frag");
static const QString kShaderDiffuse = QStringLiteral(":/shaders/diffuse_specular.frag");

// The kind picks the render state of a single pass: 0 is deferred, 1 is forward with a depth test
// that leaves the depth buffer unwritten, 2 is forward with lines of width 2. These three draw
// both face sides; another value keeps the defaults of a deferred pass.
ambient_color_technique::ambient_color_technique(int kind)
{
    render_pass p(render_pass::deferred, kShaderPosition, kShaderAmbient);
    if (kind == 0) {
        p.cull_face = false;
    } else if (kind == 1) {
        p.type = render_pass::forward;
        // The constructor above was called with deferred and has set this define, so a switch to
        // forward must take it out again.
        p.defines.remove(QStringLiteral("DEFERRED_PASS"));
        p.depth_func = 2; // less-or-equal
        p.depth_write = false;
        p.cull_face = false;
    } else if (kind == 2) {
        p.type = render_pass::forward;
        p.defines.remove(QStringLiteral("DEFERRED_PASS"));
        p.line_width = 2.0f;
        p.cull_face = false;
    }
    add_render_pass(p);
}

void ambient_color_technique::set_color(const QColor& color)
{
    set_parameter(QStringLiteral("ambient_color"), colorVector(color));
}

diffuse_specular_technique::diffuse_specular_technique(const QString& vertexShader)
{
    render_pass p(render_pass::deferred, vertexShader, kShaderDiffuse);
    // The define and needs_normals belong together: one makes the shader expect normals, the other
    // asks for them to be supplied.
    p.defines.insert(QStringLiteral("WITH_NORMALS"));
    needs_normals = true;
    add_render_pass(p);
}

void diffuse_specular_technique::set_ambient_color(const QColor& color)
{
    // The name differs from the "ambient_color" that material::set_color() writes, so that call
    // leaves this technique's ambient and diffuse colours as they are.
    set_parameter(QStringLiteral("material.ambient"), colorVector(color));
}

void diffuse_specular_technique::set_diffuse_color(const QColor& color)
{
    set_parameter(QStringLiteral("material.diffuse"), colorVector(color));
}

vertex_color_technique::vertex_color_technique()
{
    needs_colors = true;
    render_pass p(render_pass::deferred, QStringLiteral(":/shaders/position_color.vert"),
        QStringLiteral(":/shaders/vertex_color.frag"));
    p.cull_face = false;
    add_render_pass(p);
}

scalar_color_technique::scalar_color_technique()
{
    needs_colors = true;
    render_pass p(render_pass::deferred, QStringLiteral(":/shaders/position_scalar.vert"),
        QStringLiteral(":/shaders/vertex_color.frag"));
    p.cull_face = false;
    add_render_pass(p);
}

sphere_shape_technique::sphere_shape_technique()
    : diffuse_specular_technique(QStringLiteral(":/shaders/sphere_shape.vert"))
{ }

void sphere_shape_technique::set_radius(float radius)
{
    set_parameter(QStringLiteral("radius"), radius);
}

plane_shape_technique::plane_shape_technique()
    : ambient_color_technique(0)
{
    // The base constructor has already added its one pass; replacing the vertex shader keeps the
    // rest of that pass's state.
    passes.front().vertex_shader = QStringLiteral(":/shaders/plane_shape.vert");
}

void plane_shape_technique::set_size(float width, float height)
{
    set_parameter(QStringLiteral("size"), Eigen::Vector2f(width, height));
}

circle_shape_technique::circle_shape_technique()
    : ambient_color_technique(2)
{
    passes.front().vertex_shader = QStringLiteral(":/shaders/circle_shape.vert");
}

cone_shape_technique::cone_shape_technique()
    : diffuse_specular_technique(QStringLiteral(":/shaders/cone_shape.vert"))
{ }

cylinder_shape_technique::cylinder_shape_technique()
    : diffuse_specular_technique(QStringLiteral(":/shaders/cylinder_shape.vert"))
{ }

point_shape_technique::point_shape_technique()
    : ambient_color_technique(2)
{
    passes.front().vertex_shader = QStringLiteral(":/shaders/point_shape.vert");
}

texture_technique::texture_technique()
{
    needs_texcoords = true;
    render_pass p(render_pass::deferred, kShaderPosition, QStringLiteral(":/shaders/texture.frag"));
    p.defines.insert(QStringLiteral("WITH_TEXCOORDS"));
    p.cull_face = false;
    add_render_pass(p);
}

transparent_texture_technique::transparent_texture_technique()
{
    needs_texcoords = true;
    render_pass p(render_pass::forward, kShaderPosition, QStringLiteral(":/shaders/transparent_texture.frag"));
    p.defines.insert(QStringLiteral("WITH_TEXCOORDS"));
    p.cull_face = false;
    add_render_pass(p);
    // A starting value, fully transparent black, that a later set_parameter() call of the same
    // name replaces.
    set_parameter(QStringLiteral("background_color"), zk::color_rgba<float>(0.0f, 0.0f, 0.0f, 0.0f));
}

sprite_technique::sprite_technique()
{
    needs_texcoords = true;
    render_pass p(
        render_pass::forward, QStringLiteral(":/shaders/sprite.vert"), QStringLiteral(":/shaders/sprite.frag"));
    p.cull_face = false;
    // Without a depth test, sprites are drawn over whatever is already there.
    p.depth_test = false;
    add_render_pass(p);
}

annotation_sprite_technique::annotation_sprite_technique()
{
    // Adjusts the pass that the base class has already added, so this must stay in the constructor
    // body.
    pass(0).vertex_shader = QStringLiteral(":/shaders/annotation_sprite.vert");
    pass(0).depth_write = false;
}

ambient_color_material::ambient_color_material()
{
    add_render_technique(new ambient_color_technique(0));
}

bounding_box_material::bounding_box_material()
{
    add_render_technique(new ambient_color_technique(1));
    // Must follow add_render_technique(), because a colour set on a material without techniques is
    // lost.
    set_color(default_color());
}

QColor bounding_box_material::default_color() const
{
    return QColor(255, 200, 0);
}

void bounding_box_material::set_stippled(bool stippled)
{
    // Changes the defines of existing passes in place. Repeating a call with the same value has no
    // further effect.
    for (const auto& technique : techniques()) {
        for (render_pass& p : technique->passes) {
            if (stippled)
                p.defines.insert(QStringLiteral("STIPPLED"));
            else
                p.defines.remove(QStringLiteral("STIPPLED"));
        }
    }
}

shape_material::shape_material(int shapeKind)
    : m_kind(shapeKind)
{
    switch (shapeKind) {
    case 1:
        add_render_technique(new sphere_shape_technique);
        break;
    case 2:
        add_render_technique(new cylinder_shape_technique);
        break;
    case 3:
        add_render_technique(new cone_shape_technique);
        break;
    case 4:
        add_render_technique(new circle_shape_technique);
        break;
    case 5:
        add_render_technique(new plane_shape_technique);
        break;
    // Any kind outside 1 to 5 is drawn as a point.
    default:
        add_render_technique(new point_shape_technique);
        break;
    }
}

mesh_model_material::mesh_model_material()
{
    add_render_technique(new ambient_color_technique(0));
    add_render_technique(new diffuse_specular_technique);
    add_render_technique(new vertex_color_technique);
    add_render_technique(new texture_technique);
}

void mesh_model_material::set_cull_face(bool cull)
{
    for (const auto& technique : techniques())
        for (render_pass& p : technique->passes)
            p.cull_face = cull;
}

bool mesh_model_material::cull_face() const
{
    // set_cull_face() gives all passes the same value, so one pass can answer for all. Before the
    // first such call the answer is that of the texture technique, which starts with false.
    return techniques().back()->passes.front().cull_face;
}

void mesh_model_material::set_geometry_mode(geometry_draw_mode mode)
{
    // A solid wireframe is filled like a solid (0) and differs from it by the SOLID_WIREFRAME
    // define alone.
    const int polygon = mode == geometry_draw_mode::wireframe ? 1 : mode == geometry_draw_mode::points ? 2 : 0;
    for (const auto& technique : techniques()) {
        for (render_pass& p : technique->passes) {
            p.polygon_mode = polygon;
            if (mode == geometry_draw_mode::solid_wireframe)
                p.defines.insert(QStringLiteral("SOLID_WIREFRAME"));
            else
                p.defines.remove(QStringLiteral("SOLID_WIREFRAME"));
        }
    }
}

geometry_draw_mode mesh_model_material::geometry_mode() const
{
    const render_pass& p = techniques().back()->passes.front();
    // The define has to be tested first: solid and solid_wireframe both have polygon mode 0, so
    // the mode alone would report solid for either.
    if (p.defines.contains(QStringLiteral("SOLID_WIREFRAME")))
        return geometry_draw_mode::solid_wireframe;
    return p.polygon_mode == 1 ? geometry_draw_mode::wireframe
        : p.polygon_mode == 2  ? geometry_draw_mode::points
                               : geometry_draw_mode::solid;
}

point_cloud_material::point_cloud_material()
{
    add_render_technique(new ambient_color_technique(0));
    add_render_technique(new scalar_color_technique);
    add_render_technique(new vertex_color_technique);
    // Applies the member's starting value, so that the usable flags agree with it from the
    // beginning.
    set_color_data_kind(color_data_kind);
}

void point_cloud_material::set_color_data_kind(int kind)
{
    // Kind 0 makes the scalar technique usable and kind 1 the vertex colour one; another kind
    // disables both. The plain ambient technique is not touched, so it remains as a fallback.
    color_data_kind = kind;
    if (auto* scalars = find_technique<scalar_color_technique>())
        scalars->usable = kind == 0;
    if (auto* rgb = find_technique<vertex_color_technique>())
        rgb->usable = kind == 1;
}

} // namespace zk::db
