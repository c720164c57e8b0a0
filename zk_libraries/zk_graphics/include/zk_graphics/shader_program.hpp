#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Color.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QByteArray>
#include <QColor>
#include <QSet>
#include <QString>

#include <array>
#include <cstdint>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

// One linked GLSL 3.30 core program from shader files of the Qt resources. Each stage gets the
// header "#version 330 core" and one "#define" line per define; include directives are expanded
// one level from ":/shaders/includes/". Failures are thrown as QString texts.
class ZK_GRAPHICS_EXPORT shader_program
{
public:
    shader_program(QOpenGLFunctions_3_3_Core* f, const QString& vertexPath, const QString& fragmentPath,
        const QString& geometryPath = {}, const QSet<QString>& defines = {});
    ~shader_program();
    shader_program(const shader_program&) = delete;
    shader_program& operator=(const shader_program&) = delete;

    void bind();
    void release();
    std::uint32_t program_id() const { return m_program; }
    static std::uint32_t current_program();

    // Checked: throws when the uniform does not exist.
    void set_uniform_value(const char* name, int value);
    void set_uniform_value(const char* name, float value);

    // Unchecked: false, and nothing set, when the uniform does not exist.
    bool set_uniform_int(const char* name, int value);
    bool set_uniform_uint(const char* name, unsigned value);
    bool set_uniform_float(const char* name, float value);
    bool set_uniform_vec2(const char* name, const Eigen::Vector2f& value);
    bool set_uniform_vec3(const char* name, const Eigen::Vector3f& value);
    bool set_uniform_vec4(const char* name, const Eigen::Vector4f& value);
    bool set_uniform_vec4(const char* name, const zk::color_rgba<float>& value);
    bool set_uniform_color(const char* name, const QColor& value);
    bool set_uniform_mat3(const char* name, const Eigen::Matrix3d& value);
    bool set_uniform_mat4(const char* name, const Eigen::Matrix4d& value);
    bool set_uniform_matrix_forward(const char* name, const Eigen::Affine3d& value);
    bool set_uniform_vec4_array(const char* name, const std::array<Eigen::Vector4f, 256>& value);

    const QByteArray& vertex_source() const { return m_vertex_source; }
    const QByteArray& geometry_source() const { return m_geometry_source; }
    const QByteArray& fragment_source() const { return m_fragment_source; }

    // The text of one stage with its include directives expanded (one level).
    static QByteArray expand_includes(const QString& text);

private:
    void compile_from_files(const QString& vertexPath, const QString& fragmentPath, const QString& geometryPath,
        const QSet<QString>& defines);
    void check_errors(std::uint32_t object, const QString& stage, const QString& path);
    int location(const char* name) const;

    std::uint32_t m_program = 0;
    QOpenGLFunctions_3_3_Core* m_f;
    QByteArray m_vertex_source;
    QByteArray m_geometry_source;
    QByteArray m_fragment_source;
};

} // namespace zk::graphics
