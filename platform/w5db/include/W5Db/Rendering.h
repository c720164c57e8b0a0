#pragma once
// Render glue of the project tree: the slots in which items keep GPU resources, the trash bin that
// frees them with a context current, and the render materials, techniques and passes that the
// graphics library compiles. No OpenGL call is made here: GL settings are small indices.

#include <W5Db/w5db_export.h>

#include <W5Core/Color.h>
#include <zk_utils/flags.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QColor>
#include <QHash>
#include <QSet>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace zk::db {

// Polymorphic base of the GPU resources an item carries.
class W5DB_EXPORT rendering_resources
{
public:
    rendering_resources() = default;
    rendering_resources(const rendering_resources&) = delete;
    rendering_resources& operator=(const rendering_resources&) = delete;
    virtual ~rendering_resources();
};

// Keeps discarded resources until a context of the share group is current; only then may their
// destructors delete GL objects.
class W5DB_EXPORT rendering_resources_trashbin
{
public:
    static rendering_resources_trashbin& instance();
    // Takes ownership; never deletes at once. Null is ignored.
    void trash(rendering_resources* resources);
    // The caller guarantees that a context of the share group is current.
    void empty_trashbin();
    bool is_empty() const;

private:
    rendering_resources_trashbin() = default;
    ~rendering_resources_trashbin();
    mutable std::mutex m_mutex;
    std::vector<rendering_resources*> m_trash;
};

// An owning slot: replacing or clearing its content hands the old object to the trash bin.
class W5DB_EXPORT rendering_resources_slot
{
public:
    rendering_resources_slot() = default;
    rendering_resources_slot(const rendering_resources_slot&) = delete;
    rendering_resources_slot& operator=(const rendering_resources_slot&) = delete;
    ~rendering_resources_slot() { clear(); }

    rendering_resources* get() const { return m_resources; }
    void set(rendering_resources* resources);
    void clear() { set(nullptr); }

private:
    rendering_resources* m_resources = nullptr;
};

enum class deferred_buffer : std::uint32_t { color = 1, normal = 2, position = 4, depth = 8 };
using deferred_buffers = zk::utils::flags<deferred_buffer>;

using parameter_value = std::variant<int, unsigned int, float, Eigen::Vector2f, Eigen::Vector3f, Eigen::Vector4f,
    Eigen::Matrix3d, Eigen::Affine3d, zk::color_rgba<float>, QColor, std::array<Eigen::Vector4f, 256>>;

struct W5DB_EXPORT render_pass
{
    enum type_t { forward = 0, deferred = 1 };

    // A deferred pass carries the define "DEFERRED_PASS", which makes the shaders write the three
    // g-buffer targets instead of one colour.
    render_pass(type_t passType, const QString& vertexShader, const QString& fragmentShader,
        const QString& geometryShader = {});

    QSet<QString> defines;
    QHash<QString, parameter_value> parameters;
    bool blend = false;
    bool additive_blend = false;
    bool depth_write = true;
    bool depth_test = true;
    bool cull_face = true;
    bool logic_op = false;
    int reserved_int = 3;
    // Source factors: 0 zero, 1 one, 2 src colour, 3 one - dst colour, 4 src alpha, 5 one - dst alpha;
    // destination factors: 0 zero, 1 one, 2 dst colour, 3 one - src colour, 4 dst alpha, 5 one - src
    // alpha. Transparency is 4 with 5.
    int blend_src = 1;
    int blend_dst = 0;
    // 0 never, 1 less, 2 less-or-equal, 3 greater, 4 not-equal, 5 greater-or-equal, 6 always.
    int depth_func = 1;
    deferred_buffers gbuffer_targets { 15u };
    // 0 clear, 1 set, 2 copy, 3 copy inverted, 4 no-op, 5 invert, 6 and, 7 nand, 8 or, 9 nor, 10 xor,
    // 11 equiv, 12 and reverse, 13 and inverted, 14 or reverse, 15 or inverted.
    int logic_op_kind = 2;
    float point_size = 1.0f;
    float line_width = 1.0f;
    // 0 fill, 1 line, 2 point.
    int polygon_mode = 0;
    // Bit i enables clip distance i.
    unsigned clip_distances = 0;
    type_t type;
    bool reserved_bool = false;
    bool enabled = true;
    QString vertex_shader;
    QString fragment_shader;
    QString geometry_shader;
};

class W5DB_EXPORT render_technique
{
public:
    render_technique() = default;
    render_technique(const render_technique&) = default;
    render_technique& operator=(const render_technique&) = default;
    virtual ~render_technique();

    bool usable = true;
    bool in_use = false;
    std::vector<render_pass> passes;
    int api = 0;
    int version_major = 3;
    int version_minor = 3;
    int version_patch = 0;
    bool needs_positions = true;
    bool needs_normals = false;
    bool reserved = false;
    bool needs_colors = false;
    bool needs_texcoords = false;

    // Appends a copy; technique parameters already set are copied into it.
    void add_render_pass(const render_pass& pass);
    render_pass& pass(int i) { return passes.at(static_cast<std::size_t>(i)); }
    // Into every pass, and remembered for passes added later.
    void set_parameter(const QString& name, const parameter_value& value);
    // True when a pass defines "SPLATS".
    bool needs_splat_radii() const;

private:
    QHash<QString, parameter_value> m_parameters;
};

class W5DB_EXPORT material
{
public:
    material() = default;
    material(const material&) = delete;
    material& operator=(const material&) = delete;
    virtual ~material();

    // Takes ownership, keeps order.
    void add_render_technique(render_technique* technique);
    const std::vector<std::unique_ptr<render_technique>>& techniques() const { return m_techniques; }
    template<class T> T* find_technique() const
    {
        for (const auto& technique : m_techniques) {
            if (auto* found = dynamic_cast<T*>(technique.get()))
                return found;
        }
        return nullptr;
    }
    // Chosen by the last compile; null before.
    render_technique* technique_in_use() const;
    void set_technique_in_use(render_technique* technique);

    // To every technique.
    void set_parameter(const QString& name, const parameter_value& value);
    void set_scale(const Eigen::Vector3f& scale);
    void set_offset(const Eigen::Vector3f& offset);
    void set_alpha(float alpha);
    void set_color(const QColor& color);

private:
    std::vector<std::unique_ptr<render_technique>> m_techniques;
};

// Registers the shader resources of the library.
W5DB_EXPORT void init_resources();

} // namespace zk::db
