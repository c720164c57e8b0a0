/*
 * Turns a material's description into linked shader programs and lists of GL state commands, each
 * command with its undo, and shares the results between equal materials. compile() chooses a
 * technique, then looks for a finished result by technique and by content before it builds one
 * from get_program and compile_pass_state. Programs are cached by a text of their defines and
 * paths, and failures are remembered too. Compiled passes hold plain pointers to programs owned by
 * the compiler, so they must not be used after it is gone. compile() calls get_program with
 * m_mutex already held, so that mutex must be recursive.
 */
#include <zk_graphics/compiled_material.hpp>
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/shader_program.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QOpenGLFunctions_3_3_Core>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <exception>

namespace zk::graphics {

std::uint64_t fnv1a_64(std::string_view text) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Reading the bytes as unsigned matters: a signed 0xE9 would be sign-extended and flip the
    // upper bits of the hash as well. The multiplication wraps modulo 2 to the 64.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Compiled materials.

bool compiled_material::same_as(const compiled_material& other) const
{
    // Programs are compared by address, which is enough because get_program hands out one object
    // per key. The apply and restore functions cannot be compared, so a command's text must
    // contain each value they capture. kind and blended need no check: a deferred pass adds a
    // g-buffer command, and a blended one adds glEnable(GL_BLEND).
    if (m_f != other.m_f || m_passes.size() != other.m_passes.size())
        return false;
    for (std::size_t i = 0; i < m_passes.size(); ++i) {
        const compiled_pass& a = m_passes[i];
        const compiled_pass& b = other.m_passes[i];
        if (a.program != b.program || a.commands.size() != b.commands.size())
            return false;
        for (std::size_t k = 0; k < a.commands.size(); ++k) {
            // The key is a hash: equal keys are confirmed by the texts.
            if (a.commands[k].key != b.commands[k].key || a.commands[k].text != b.commands[k].text)
                return false;
        }
    }
    return true;
}

bool compiled_material::has_deferred_pass() const
{
    // kind is the pass type copied in by compile(), so the 1 here and the 0 for forward passes
    // must stay in step with that enumeration.
    return std::any_of(m_passes.begin(), m_passes.end(), [](const compiled_pass& p) { return p.kind == 1; });
}

bool compiled_material::has_blended_deferred_pass() const
{
    return std::any_of(
        m_passes.begin(), m_passes.end(), [](const compiled_pass& p) { return p.kind == 1 && p.blended; });
}

bool compiled_material::has_forward_pass() const
{
    return std::any_of(m_passes.begin(), m_passes.end(), [](const compiled_pass& p) { return p.kind == 0; });
}

bool compiled_material::has_blended_forward_pass() const
{
    return std::any_of(
        m_passes.begin(), m_passes.end(), [](const compiled_pass& p) { return p.kind == 0 && p.blended; });
}

void compiled_material::apply_parameters(shader_program& program, const zk::db::render_pass& pass)
{
    if (pass.parameters.isEmpty())
        return;
    // Uniforms are set on the bound program. The guard below releases it on every way out,
    // including an exception from a setter.
    program.bind();
    struct release_on_exit
    {
        shader_program& p;
        ~release_on_exit() { p.release(); }
    } releaser { program };
    for (auto it = pass.parameters.cbegin(); it != pass.parameters.cend(); ++it) {
        // name owns the bytes that n points to, so it has to live until the visit is over.
        const QByteArray name = it.key().toUtf8();
        const char* n = name.constData();
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The branch is chosen at compile time from the type held by the variant: an
                // Eigen::Vector3f ends in set_uniform_vec3. A type added to the variant compiles
                // without a branch here, but its parameter is only logged and not set.
                if constexpr (std::is_same_v<T, int>)
                    program.set_uniform_int(n, v);
                else if constexpr (std::is_same_v<T, unsigned int>)
                    program.set_uniform_uint(n, v);
                else if constexpr (std::is_same_v<T, float>)
                    program.set_uniform_float(n, v);
                else if constexpr (std::is_same_v<T, Eigen::Vector2f>)
                    program.set_uniform_vec2(n, v);
                else if constexpr (std::is_same_v<T, Eigen::Vector3f>)
                    program.set_uniform_vec3(n, v);
                else if constexpr (std::is_same_v<T, Eigen::Vector4f>)
                    program.set_uniform_vec4(n, v);
                else if constexpr (std::is_same_v<T, Eigen::Matrix3d>)
                    program.set_uniform_mat3(n, v);
                else if constexpr (std::is_same_v<T, Eigen::Affine3d>)
                    program.set_uniform_matrix_forward(n, v);
                else if constexpr (std::is_same_v<T, zk::color_rgba<float>>)
                    program.set_uniform_vec4(n, v);
                else if constexpr (std::is_same_v<T, QColor>)
                    program.set_uniform_color(n, v);
                else if constexpr (std::is_same_v<T, std::array<Eigen::Vector4f, 256>>)
                    program.set_uniform_vec4_array(n, v);
                else
                    ZK_GFX_LOG(log_error, "No variant alternative found for parameter {}", it.key());
            },
            it.value());
    }
}

// Shader compiler.

shader_compiler::shader_compiler(gl_renderer* owner, QOpenGLFunctions_3_3_Core* f)
    : m_f(f)
    , m_owner(owner)
{
    m_programs.max_load_factor(1.0f);
}

shader_compiler::~shader_compiler()
{
    // Compiled passes point at the programs: the handles go first.
    m_last.clear();
    m_reuse.clear();
    m_compiled.clear();
    m_programs.clear();
}

namespace {

std::size_t mix(std::size_t hash, std::size_t value)
{
    // The multiplication makes the result depend on the order of the values, so the same passes in
    // another order hash differently.
    return (hash ^ value) * 0x100000001b3ull;
}

} // namespace

std::size_t shader_compiler::compile_inputs_hash(const std::vector<zk::db::render_pass>& passes)
{
    // The hash only picks a bucket in m_reuse, and same_compile_inputs decides. It must therefore
    // be equal for equal inputs but may collide for different ones.
    std::size_t hash = passes.size();
    for (const zk::db::render_pass& p : passes) {
        std::size_t defines = 0; // the order of a set is not part of it
        for (const QString& d : p.defines)
            defines += qHash(d);
        hash = mix(hash, defines);
        // Materials differ by their defines far more than by their paths, which the comparison
        // checks in full: the lengths are enough here.
        hash = mix(hash, std::size_t(p.vertex_shader.size()) | std::size_t(p.fragment_shader.size()) << 20
                | std::size_t(p.geometry_shader.size()) << 40);
        // Blend settings, culling, the depth flags and the logic operation are left out: passes
        // that differ only there share a bucket and are told apart by the full comparison.
        hash = mix(hash, std::size_t(p.type) | std::size_t(p.depth_func) << 8 | std::size_t(p.polygon_mode) << 16
                | std::size_t(p.clip_distances) << 24 | std::size_t(p.gbuffer_targets.value()) << 32);
        // Hashing the bits and not the values matches the comparison, which also goes by bits. The
        // shift binds tighter than the XOR, so the line width fills the upper half and the point
        // size the lower.
        hash = mix(hash, std::bit_cast<std::uint32_t>(p.point_size) ^ std::size_t(std::bit_cast<std::uint32_t>(p.line_width)) << 32);
    }
    return hash;
}

// Every setting compile() reads; floats bit for bit, so that a NaN size still finds its entry.
bool shader_compiler::same_compile_inputs(
    const std::vector<zk::db::render_pass>& a, const std::vector<zk::db::render_pass>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const zk::db::render_pass& x = a[i];
        const zk::db::render_pass& y = b[i];
        // A setting that compile_pass_state starts to read must be added here too, or a change to
        // it would return the old compiled result. Parameters are left out because they are not
        // part of the compiled commands; apply_parameters sets them separately.
        const bool same = x.type == y.type && x.blend == y.blend && x.additive_blend == y.additive_blend
            && x.blend_src == y.blend_src && x.blend_dst == y.blend_dst && x.cull_face == y.cull_face
            && std::bit_cast<std::uint32_t>(x.point_size) == std::bit_cast<std::uint32_t>(y.point_size)
            && std::bit_cast<std::uint32_t>(x.line_width) == std::bit_cast<std::uint32_t>(y.line_width)
            && x.gbuffer_targets.value() == y.gbuffer_targets.value() && x.depth_write == y.depth_write
            && x.depth_test == y.depth_test && x.depth_func == y.depth_func && x.logic_op == y.logic_op
            && x.logic_op_kind == y.logic_op_kind && x.polygon_mode == y.polygon_mode
            && x.clip_distances == y.clip_distances && x.vertex_shader == y.vertex_shader
            && x.fragment_shader == y.fragment_shader && x.geometry_shader == y.geometry_shader
            && x.defines == y.defines;
        if (!same)
            return false;
    }
    return true;
}

std::string shader_compiler::program_key_text(const zk::db::render_pass& pass)
{
    QStringList defines(pass.defines.cbegin(), pass.defines.cend());
    // A set has no fixed iteration order; without sorting, the same defines could give two keys
    // and the program would be compiled twice.
    defines.sort();
    std::string text;
    for (const QString& d : defines) {
        text += d.toStdString();
        text += '\n';
    }
    text += '\x1f';
    // An empty path still gets its separator, so the three paths keep their places and a missing
    // geometry shader cannot be confused with another missing stage. Defines A and B with a.vert
    // and b.frag give A and B on lines of their own, a separator, a.vert, a separator, b.frag and
    // two separators.
    for (const QString* path : { &pass.vertex_shader, &pass.fragment_shader, &pass.geometry_shader }) {
        text += path->toStdString();
        text += '\x1f';
    }
    return text;
}

shader_program* shader_compiler::get_program(const zk::db::render_pass& pass)
{
    const std::lock_guard lock(m_mutex);
    const std::string key = program_key_text(pass);
    // The caller gets a plain pointer and does not own the program. The map holds it through a
    // unique_ptr, so a rehash does not move it.
    if (auto it = m_programs.find(key); it != m_programs.end())
        return it->second.get();
    // A program that failed once is not tried again while its key is in m_failed, so a broken
    // shader does not cost a compilation on each call.
    if (m_failed.count(key))
        return nullptr;
    QString error;
    // An exception while the program is built ends here as a null result, and the map gets no
    // entry for it.
    try {
        auto program = std::make_unique<shader_program>(
            m_f, pass.vertex_shader, pass.fragment_shader, pass.geometry_shader, pass.defines);
        // The address is taken before the move, which leaves program empty.
        shader_program* p = program.get();
        m_programs.emplace(key, std::move(program));
        return p;
    } catch (const QString& text) {
        error = text;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown exception");
    }
    ZK_GFX_LOG(log_error, "shader_program compilation failed: {}", error);
    m_failed.insert(key);
    return nullptr;
}

namespace {

// The settings in a render pass are indices into these tables, so the order must not change:
// source 4 with destination 5 gives GL_SRC_ALPHA and GL_ONE_MINUS_SRC_ALPHA, ordinary
// transparency.
constexpr GLenum kSourceFactors[] = { GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_DST_COLOR, GL_SRC_ALPHA,
    GL_ONE_MINUS_DST_ALPHA };
constexpr GLenum kDestinationFactors[] = { GL_ZERO, GL_ONE, GL_DST_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_DST_ALPHA,
    GL_ONE_MINUS_SRC_ALPHA };
// Index 1 (GL_LESS) needs no command.
constexpr GLenum kDepthFunctions[] = { GL_NEVER, GL_LESS, GL_LEQUAL, GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS };
// The selection polygon's logic_op_kind of 10 arrives at GL_XOR here.
constexpr GLenum kLogicOps[] = { GL_CLEAR, GL_SET, GL_COPY, GL_COPY_INVERTED, GL_NOOP, GL_INVERT, GL_AND, GL_NAND,
    GL_OR, GL_NOR, GL_XOR, GL_EQUIV, GL_AND_REVERSE, GL_AND_INVERTED, GL_OR_REVERSE, GL_OR_INVERTED };

template<std::size_t N> bool table_value(const GLenum (&table)[N], int index, GLenum& value)
{
    // value stays untouched when the index is negative or past the end, so callers must check the
    // result before using it.
    if (index < 0 || std::size_t(index) >= N)
        return false;
    value = table[index];
    return true;
}

gl_state_command make_command(std::string text, std::function<void()> apply, std::function<void()> restore)
{
    gl_state_command c;
    // The hash has to be taken before the text is moved away on the next line.
    c.key = fnv1a_64(text);
    c.text = std::move(text);
    c.apply = std::move(apply);
    c.restore = std::move(restore);
    return c;
}

} // namespace

std::vector<gl_state_command> shader_compiler::compile_pass_state(const zk::db::render_pass& pass, bool& blending)
{
    // Commands cover only what differs from a fixed baseline: no blending, culling or logic
    // operation, depth test and writes on, GL_LESS, filled polygons. A restore returns to that
    // baseline, not to whatever was set before. The functions capture f and plain values, not
    // this, so they do not refer to the compiler.
    QOpenGLFunctions_3_3_Core* f = m_f;
    std::vector<gl_state_command> commands;
    blending = false;
    auto bad_index = [&](const char* what, int index) {
        // compile() compares this counter before and after to see whether a pass had an ignored
        // setting.
        ++m_warnings;
        ZK_GFX_LOG(log_warning, "Render pass {} index {} has no GL value; the setting is ignored.", what, index);
    };
    // Additive blending takes precedence, and blend_src and blend_dst are then not looked at.
    if (pass.additive_blend) {
        blending = true;
        commands.push_back(make_command(
            "glEnable(GL_BLEND)", [f] { f->glEnable(GL_BLEND); }, [f] { f->glDisable(GL_BLEND); }));
        // Colour is scaled by its alpha and added: 0.8 at alpha 0.5 over 0.3 gives 0.7. The alpha
        // channels are added unscaled.
        commands.push_back(make_command(
            "glBlendFuncSeparate(GL_SRC_ALPHA,GL_ONE,GL_ONE,GL_ONE)",
            [f] { f->glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE, GL_ONE, GL_ONE); },
            [f] { f->glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_ONE, GL_ZERO); }));
    } else if (pass.blend) {
        GLenum src = 0;
        GLenum dst = 0;
        // One factor out of range drops blending for the pass altogether, and the blending flag
        // stays false.
        if (!table_value(kSourceFactors, pass.blend_src, src) || !table_value(kDestinationFactors, pass.blend_dst, dst)) {
            bad_index("blend factor", pass.blend_src);
        } else {
            blending = true;
            commands.push_back(make_command(
                "glEnable(GL_BLEND)", [f] { f->glEnable(GL_BLEND); }, [f] { f->glDisable(GL_BLEND); }));
            // The factors appear in the text as numbers, glBlendFunc(770,771) for ordinary
            // transparency, so different factors give different commands.
            commands.push_back(make_command(
                fmt::format("glBlendFunc({},{})", src, dst), [f, src, dst] { f->glBlendFunc(src, dst); },
                [f] { f->glBlendFunc(GL_ONE, GL_ZERO); }));
        }
    }
    if (pass.cull_face)
        commands.push_back(make_command(
            "glEnable(GL_CULL_FACE)", [f] { f->glEnable(GL_CULL_FACE); }, [f] { f->glDisable(GL_CULL_FACE); }));
    if (!(pass.point_size == 1.0f)) {
        const float size = pass.point_size;
        // The renderer lets shaders size their points; a pass of its own size turns that off meanwhile,
        // or the size set here would not apply.
        commands.push_back(make_command(
            fmt::format("glPointSize({})", size),
            [f, size] {
                f->glDisable(GL_PROGRAM_POINT_SIZE);
                f->glPointSize(size);
            },
            [f] {
                f->glPointSize(1.0f);
                f->glEnable(GL_PROGRAM_POINT_SIZE);
            }));
    }
    if (!(pass.line_width == 1.0f)) {
        const float width = pass.line_width;
        commands.push_back(make_command(
            fmt::format("glLineWidth({})", width), [f, width] { f->glLineWidth(width); },
            [f] { f->glLineWidth(1.0f); }));
    }
    if (pass.type == zk::db::render_pass::deferred) {
        // Issued on the g-buffer bound when the pass runs, whichever renderer owns it.
        const std::uint32_t targets = pass.gbuffer_targets.value();
        commands.push_back(make_command(
            fmt::format("g_buffer::enable_buffers({})", targets),
            [f, targets] { g_buffer::set_draw_buffers(f, zk::db::deferred_buffers(targets)); },
            [f] { g_buffer::set_draw_buffers(f, zk::db::deferred_buffers(15u)); }));
    }
    if (!pass.depth_write)
        commands.push_back(make_command(
            "glDepthMask(GL_FALSE)", [f] { f->glDepthMask(GL_FALSE); }, [f] { f->glDepthMask(GL_TRUE); }));
    // While the depth test is disabled GL writes no depth either, whatever the mask says.
    if (!pass.depth_test)
        commands.push_back(make_command(
            "glDisable(GL_DEPTH_TEST)", [f] { f->glDisable(GL_DEPTH_TEST); }, [f] { f->glEnable(GL_DEPTH_TEST); }));
    if (pass.depth_func != 1) {
        GLenum fn = 0;
        if (!table_value(kDepthFunctions, pass.depth_func, fn))
            bad_index("depth function", pass.depth_func);
        else
            commands.push_back(make_command(
                fmt::format("glDepthFunc({})", fn), [f, fn] { f->glDepthFunc(fn); }, [f] { f->glDepthFunc(GL_LESS); }));
    }
    // GL applies no blending while a colour logic operation is enabled, so this setting overrides
    // the blend commands above.
    if (pass.logic_op) {
        GLenum op = 0;
        if (!table_value(kLogicOps, pass.logic_op_kind, op)) {
            bad_index("logic operation", pass.logic_op_kind);
        } else {
            commands.push_back(make_command(
                "glEnable(GL_COLOR_LOGIC_OP)", [f] { f->glEnable(GL_COLOR_LOGIC_OP); },
                [f] { f->glDisable(GL_COLOR_LOGIC_OP); }));
            commands.push_back(make_command(
                fmt::format("glLogicOp({})", op), [f, op] { f->glLogicOp(op); }, [f] { f->glLogicOp(GL_COPY); }));
        }
    }
    if (pass.polygon_mode != 0) {
        // 0 marks an unknown mode here, as neither GL_LINE nor GL_POINT has that value. Mode 0 of
        // the pass is the filled default and needs no command.
        const GLenum mode = pass.polygon_mode == 1 ? GL_LINE : pass.polygon_mode == 2 ? GL_POINT : 0;
        if (mode == 0)
            bad_index("polygon mode", pass.polygon_mode);
        else
            commands.push_back(make_command(
                fmt::format("glPolygonMode({})", mode), [f, mode] { f->glPolygonMode(GL_FRONT_AND_BACK, mode); },
                [f] { f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL); }));
    }
    for (int i = 0; i < 6; ++i) {
        // Bit i switches on clip distance i: a value of 5 enables distances 0 and 2. The GL
        // constants are consecutive, so the index can be added to the first.
        if (pass.clip_distances & (1u << i)) {
            const GLenum cap = GL_CLIP_DISTANCE0 + GLenum(i);
            commands.push_back(make_command(
                fmt::format("glEnable(GL_CLIP_DISTANCE{})", i), [f, cap] { f->glEnable(cap); },
                [f, cap] { f->glDisable(cap); }));
        }
    }
    return commands;
}

std::shared_ptr<compiled_material> shader_compiler::compile(zk::db::material& material, unsigned attributes)
{
    const std::lock_guard lock(m_mutex);
    // Clearing the flags first leaves at most one technique in use on return, and none when the
    // call fails.
    for (const auto& technique : material.techniques())
        technique->in_use = false;
    zk::db::render_technique* chosen = nullptr;
    const auto& techniques = material.techniques();
    // Goes from the last technique to the first, so a later one wins when several fit.
    for (auto it = techniques.rbegin(); it != techniques.rend(); ++it) {
        const zk::db::render_technique& t = **it;
        // Versions compare as (major, minor): 4.0 serves a 3.3 context's needs, 3.4 would not exist.
        const bool version_ok = t.version_major > 3 || (t.version_major == 3 && t.version_minor >= 3);
        // Only missing attributes rule a technique out; geometry may offer more than it needs.
        const bool attributes_ok = (!t.needs_positions || (attributes & attribute_positions))
            && (!t.needs_normals || (attributes & attribute_normals))
            && (!t.needs_colors || (attributes & attribute_colors))
            && (!t.needs_texcoords || (attributes & attribute_texcoords));
        if (t.api == 0 && version_ok && t.usable && attributes_ok) {
            chosen = it->get();
            break;
        }
    }
    if (!chosen) {
        ZK_GFX_LOG(log_error, "No available render technique found for material");
        return {};
    }
    chosen->in_use = true;
    // The quickest way out, for a technique compiled before with the same settings. The key is an
    // address, which a new technique may take over from a deleted one; comparing the inputs keeps
    // that from returning a wrong result.
    if (const auto last = m_last.find(chosen);
        last != m_last.end() && same_compile_inputs(last->second.passes, chosen->passes))
        return last->second.compiled;
    // The copies kept hold no parameters: sharing those would make every later parameter change of
    // the technique copy them.
    const auto inputs_of = [](const std::vector<zk::db::render_pass>& passes) {
        std::vector<zk::db::render_pass> copy = passes;
        for (zk::db::render_pass& p : copy)
            p.parameters.clear();
        return copy;
    };
    const auto remember = [&](const std::shared_ptr<compiled_material>& result) {
        // Techniques come and go with their items: a full table starts again.
        if (m_last.size() >= 65536)
            m_last.clear();
        // Losing these entries costs only the shortcut, since the next call can still find the
        // result through m_reuse.
        m_last[chosen] = { inputs_of(chosen->passes), result };
        return result;
    };
    const std::size_t inputs = compile_inputs_hash(chosen->passes);
    // The second lookup goes by content, so separate techniques with equal settings share one
    // result without building it again.
    if (const auto found = m_reuse.find(inputs); found != m_reuse.end()) {
        for (const reuse_entry& entry : found->second)
            if (same_compile_inputs(entry.passes, chosen->passes))
                return remember(entry.compiled);
    }
    // Taken before the passes are built, to notice whether any of them adds a warning.
    const std::size_t warnings = m_warnings;
    auto compiled = std::make_shared<compiled_material>(m_f);
    for (const zk::db::render_pass& pass : chosen->passes) {
        // Must be read before get_program, which adds a failing key to m_failed; afterwards a
        // first failure would look like an old one and go unreported.
        const bool known_failure = m_failed.count(program_key_text(pass)) != 0;
        shader_program* program = get_program(pass);
        if (!program) {
            // A shader that is missing or does not compile costs the item its drawing, not the
            // program its life; each failing program is reported once.
            if (!known_failure)
                ZK_GFX_LOG_USER(log_warning, "{}",
                detail::tr("shader_compiler", "Failed to compile shader %1: the item using it is not drawn.")
                    .arg(pass.vertex_shader + QLatin1Char(' ') + pass.fragment_shader));
            // Nothing is cached on this way out. The next call comes here again, but get_program
            // then returns at once from m_failed.
            chosen->in_use = false;
            return {};
        }
        compiled_pass cp;
        cp.program = program;
        cp.commands = compile_pass_state(pass, cp.blended);
        cp.kind = pass.type;
        compiled->passes().push_back(std::move(cp));
    }
    std::shared_ptr<compiled_material> result;
    // Different inputs can still lead to the same commands, for example when blend_src differs
    // while blending is off. Such materials end up sharing one object.
    for (const auto& existing : m_compiled) {
        if (existing->same_as(*compiled)) {
            result = existing;
            break;
        }
    }
    if (!result) {
        m_compiled.push_back(compiled);
        result = compiled;
    }
    // Settings that were warned about are compiled, and warned about, every time.
    if (m_warnings == warnings) {
        // One hash can stand for several different inputs, so each bucket is a list. This point is
        // reached only when the search above found no equal entry, so the list gets no duplicates.
        m_reuse[inputs].push_back({ inputs_of(chosen->passes), result });
        return remember(result);
    }
    // Reached only after a warning. The object stays in m_compiled, so a repeated call builds the
    // passes again but returns the same result.
    return result;
}

} // namespace zk::graphics
