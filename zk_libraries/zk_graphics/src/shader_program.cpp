/*
 * Builds an OpenGL program from a vertex, a fragment and an optional geometry shader file, and
 * sets its uniforms. The constructor does all the building: each text gets a common header and its
 * includes expanded, each stage is compiled, and the stages are linked. A failure is thrown as a
 * QString, so no half-built object is left behind. Uniforms go to the program in use, so bind has
 * to come before the set_uniform calls. bind and release also record the name in use in one
 * variable shared by all objects of the class, which the destructor consults.
 */
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/shader_program.hpp>

#include "gl_guard.hpp"

#include <QFile>
#include <QOpenGLFunctions_3_3_Core>
#include <QRegularExpression>

#include <vector>

namespace zk::graphics {

namespace {

// Follows bind, release and the destructor here; a direct glUseProgram call does not change it.
// Zero means no program in use.
std::uint32_t g_current_program = 0;

const QRegularExpression& include_expression()
{
    // Built on first use and then shared. It takes spaces around the # and both quotes and angle
    // brackets: from # include <light.glsl> the group filename captures light.glsl.
    static const QRegularExpression expression(
        QStringLiteral("\\s*#\\s*include\\s*[<\"](?<filename>[^>\"]+)[>\"]"));
    return expression;
}

QString tr_program(const char* text)
{
    return QCoreApplication::translate("shader_program", text);
}

// Shader objects made so far, deleted on every exit path.
struct shader_objects
{
    // Borrowed: it has to outlive this object, whose destructor calls through it.
    QOpenGLFunctions_3_3_Core* f;
    std::vector<GLuint> names;
    ~shader_objects()
    {
        // A shader still attached to a program is merely flagged by this call and goes away with
        // the program, so a successfully linked program stays usable.
        for (GLuint name : names)
            f->glDeleteShader(name);
    }
};

} // namespace

shader_program::shader_program(QOpenGLFunctions_3_3_Core* f, const QString& vertexPath,
    const QString& fragmentPath, const QString& geometryPath, const QSet<QString>& defines)
    : m_f(f)
{
    compile_from_files(vertexPath, fragmentPath, geometryPath, defines);
}

shader_program::~shader_program()
{
    // An exception leaving a destructor would end the process, so the clean-up runs inside this
    // wrapper.
    detail::reporting_exceptions(
        QCoreApplication::translate("GLBuffer", "Exception caught inside shader_program's destructor"), [&] {
            if (m_program == 0)
                return;
            ZK_GL_CONTEXT_CHECK();
            // OpenGL only marks a program for deletion while it is in use. Taking it out of use
            // first lets it go at once and keeps a dead name out of the shared record.
            if (g_current_program == m_program) {
                m_f->glUseProgram(0);
                g_current_program = 0;
            }
            m_f->glDeleteProgram(m_program);
            m_program = 0;
        });
}

// Replaces each include directive by the content of the resource file it names. Inserted text is
// not scanned, so a directive inside an include file stays unexpanded. An include that cannot be
// opened is thrown as a message with its path.
QByteArray shader_program::expand_includes(const QString& text)
{
    QString result = text;
    std::vector<QRegularExpressionMatch> matches;
    auto it = include_expression().globalMatch(text);
    while (it.hasNext())
        matches.push_back(it.next());
    // From the last directive to the first, so that the positions of the earlier ones stay valid and
    // the inserted text is never searched again.
    for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
        const QString path = QStringLiteral(":/shaders/includes/") + m->captured(QStringLiteral("filename"));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw tr_program("Cannot open shader include file %1.").arg(path);
        const QString content = QString::fromUtf8(file.readAll());
        // The pattern's leading white space can swallow the line break before the directive. The
        // added breaks keep the content from joining the line above it or the text after it.
        result.replace(m->capturedStart(), m->capturedLength(), QLatin1Char('\n') + content + QLatin1Char('\n'));
    }
    return result.toUtf8();
}

void shader_program::compile_from_files(const QString& vertexPath, const QString& fragmentPath,
    const QString& geometryPath, const QSet<QString>& defines)
{
    // GLSL wants the version directive ahead of any other code, so the header goes in front of the
    // whole text and a shader file must not carry a version line of its own.
    QByteArray header("#version 330 core\n");
    for (const QString& define : defines)
        header += "#define " + define.toUtf8() + '\n';

    QFile vertexFile(vertexPath);
    if (!vertexFile.open(QIODevice::ReadOnly))
        throw tr_program("Cannot open shader file %1.").arg(vertexPath);
    QFile fragmentFile(fragmentPath);
    if (!fragmentFile.open(QIODevice::ReadOnly))
        throw tr_program("Cannot open shader file %1.").arg(fragmentPath);
    QFile geometryFile(geometryPath);
    const bool hasGeometry = !geometryPath.isEmpty() && geometryFile.open(QIODevice::ReadOnly);

    // The final texts are kept in members because throw_missing_uniform quotes them long after the
    // files are closed.
    m_vertex_source = header + expand_includes(QString::fromUtf8(vertexFile.readAll()));
    vertexFile.close();
    m_fragment_source = header + expand_includes(QString::fromUtf8(fragmentFile.readAll()));
    fragmentFile.close();
    if (hasGeometry)
        m_geometry_source = header + expand_includes(QString::fromUtf8(geometryFile.readAll()));

    ZK_GL_CONTEXT_CHECK();
    shader_objects shaders { m_f, {} };
    auto compileStage = [&](GLenum type, const QByteArray& source, const char* stage, const QString& path) {
        const GLuint shader = m_f->glCreateShader(type);
        // Recorded before the compile check, so that a shader whose check throws is still deleted
        // by the destructor of shaders.
        shaders.names.push_back(shader);
        const char* text = source.constData();
        // One string with no length array means zero-terminated text, which QByteArray data is.
        // OpenGL copies it during the call.
        m_f->glShaderSource(shader, 1, &text, nullptr);
        m_f->glCompileShader(shader);
        check_errors(shader, QString::fromLatin1(stage), path);
        return shader;
    };
    const GLuint vertex = compileStage(GL_VERTEX_SHADER, m_vertex_source, "VERTEX", vertexPath);
    const GLuint fragment = compileStage(GL_FRAGMENT_SHADER, m_fragment_source, "FRAGMENT", fragmentPath);
    GLuint geometry = 0;
    if (hasGeometry)
        geometry = compileStage(GL_GEOMETRY_SHADER, m_geometry_source, "GEOMETRY", geometryPath);

    const GLuint program = m_f->glCreateProgram();
    m_f->glAttachShader(program, vertex);
    m_f->glAttachShader(program, fragment);
    if (geometry)
        m_f->glAttachShader(program, geometry);
    m_f->glLinkProgram(program);
    // The destructor does not run for an object whose constructor throws, so a program that fails
    // to link has to be deleted here. m_program is set after the check has passed.
    try {
        check_errors(program, QStringLiteral("PROGRAM"), vertexPath);
    } catch (...) {
        m_f->glDeleteProgram(program);
        throw;
    }
    m_program = program;
}

// The stage text selects the query: PROGRAM asks for the link status, anything else for the
// compile status. On failure it throws a message with the driver's log, cut to the 1023 characters
// that fit the buffer beside the terminator.
void shader_program::check_errors(std::uint32_t object, const QString& stage, const QString& path)
{
    GLint ok = 0;
    char log[1024] = {};
    GLsizei length = 0;
    if (stage != QLatin1String("PROGRAM")) {
        m_f->glGetShaderiv(object, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            m_f->glGetShaderInfoLog(object, sizeof(log), &length, log);
            throw tr_program("ERROR: GLSL SHADER_COMPILATION_ERROR of type: %1,\nin source file \"%2\".\n%3")
                .arg(stage, path, QString::fromUtf8(log, length));
        }
    } else {
        m_f->glGetProgramiv(object, GL_LINK_STATUS, &ok);
        if (!ok) {
            m_f->glGetProgramInfoLog(object, sizeof(log), &length, log);
            throw tr_program("ERROR: GLSL PROGRAM_LINKING_ERROR of type: %1,\nin source file \"%2\".\n%3")
                .arg(stage, path, QString::fromUtf8(log, length));
        }
    }
}

void shader_program::bind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glUseProgram(m_program);
    g_current_program = m_program;
}

void shader_program::release()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glUseProgram(0);
    g_current_program = 0;
}

std::uint32_t shader_program::current_program()
{
    return g_current_program;
}

// Gives -1 for a name that is no active uniform, which includes one that is declared but that the
// GLSL compiler dropped as unused.
int shader_program::location(const char* name) const
{
    ZK_GL_CONTEXT_CHECK();
    return m_f->glGetUniformLocation(m_program, name);
}

static void throw_missing_uniform(const char* name, const shader_program& p)
{
    // The arg call with several strings replaces all markers in one pass, so a percent sign and
    // digit inside a shader text is not taken for a marker.
    throw QCoreApplication::translate("shader_program",
        "Error in shader_program::set_uniform_value. The uniform variable \"%1\" does not exist.\n\nVertex "
        "shader: %2\n\nGeometry shader: %3.\n\nFragment shader: %4.")
        .arg(QString::fromUtf8(name), QString::fromUtf8(p.vertex_source()), QString::fromUtf8(p.geometry_source()),
            QString::fromUtf8(p.fragment_source()));
}

// The strict setters: a missing uniform throws with all the sources, and the error checks before
// and after tell an error of the lookup from one of the assignment. The set_uniform functions
// below return false for a missing uniform instead.
void shader_program::set_uniform_value(const char* name, int value)
{
    const int loc = location(name);
    ZK_GL_CHECK_ERROR(m_f);
    if (loc < 0)
        throw_missing_uniform(name, *this);
    m_f->glUniform1i(loc, value);
    ZK_GL_CHECK_ERROR(m_f);
}

void shader_program::set_uniform_value(const char* name, float value)
{
    const int loc = location(name);
    ZK_GL_CHECK_ERROR(m_f);
    if (loc < 0)
        throw_missing_uniform(name, *this);
    m_f->glUniform1f(loc, value);
    ZK_GL_CHECK_ERROR(m_f);
}

bool shader_program::set_uniform_int(const char* name, int value)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    m_f->glUniform1i(loc, value);
    return true;
}

bool shader_program::set_uniform_uint(const char* name, unsigned value)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    m_f->glUniform1ui(loc, value);
    return true;
}

bool shader_program::set_uniform_float(const char* name, float value)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    m_f->glUniform1f(loc, value);
    return true;
}

bool shader_program::set_uniform_vec2(const char* name, const Eigen::Vector2f& v)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    m_f->glUniform2f(loc, v.x(), v.y());
    return true;
}

bool shader_program::set_uniform_vec3(const char* name, const Eigen::Vector3f& v)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    m_f->glUniform3f(loc, v.x(), v.y(), v.z());
    return true;
}

bool shader_program::set_uniform_vec4(const char* name, const Eigen::Vector4f& v)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    m_f->glUniform4f(loc, v.x(), v.y(), v.z(), v.w());
    return true;
}

bool shader_program::set_uniform_vec4(const char* name, const zk::color_rgba<float>& c)
{
    // Passed on in the order r, g, b, a, so the shader reads red from x and alpha from w.
    return set_uniform_vec4(name, Eigen::Vector4f(c.r, c.g, c.b, c.a));
}

bool shader_program::set_uniform_color(const char* name, const QColor& c)
{
    return set_uniform_vec4(name, Eigen::Vector4f(float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF())));
}

bool shader_program::set_uniform_mat3(const char* name, const Eigen::Matrix3d& m)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    // The shader takes single precision, so the matrix is narrowed first. Eigen stores columns one
    // after the other by default, as OpenGL expects, hence GL_FALSE for the transpose argument.
    const Eigen::Matrix3f v = m.cast<float>();
    m_f->glUniformMatrix3fv(loc, 1, GL_FALSE, v.data());
    return true;
}

bool shader_program::set_uniform_mat4(const char* name, const Eigen::Matrix4d& m)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    const Eigen::Matrix4f v = m.cast<float>();
    m_f->glUniformMatrix4fv(loc, 1, GL_FALSE, v.data());
    return true;
}

bool shader_program::set_uniform_matrix_forward(const char* name, const Eigen::Affine3d& m)
{
    return set_uniform_mat4(name, m.matrix());
}

bool shader_program::set_uniform_vec4_array(const char* name, const std::array<Eigen::Vector4f, 256>& values)
{
    const int loc = location(name);
    if (loc == -1)
        return false;
    // The array elements lie back to back, four floats each, so the pointer to the first one
    // covers all 256 vectors, or 1024 floats.
    m_f->glUniform4fv(loc, 256, values[0].data());
    return true;
}

} // namespace zk::graphics
