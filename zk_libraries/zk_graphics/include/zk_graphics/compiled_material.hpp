#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class shader_program;

// 64-bit FNV-1a of the bytes of text.
ZK_GRAPHICS_EXPORT std::uint64_t fnv1a_64(std::string_view text) noexcept;

// A GL state change around a draw: applied before, restored after. Equal commands have equal texts.
struct gl_state_command
{
    std::function<void()> apply;
    std::function<void()> restore;
    std::uint64_t key = 0;
    std::string text;
};

struct compiled_pass
{
    shader_program* program = nullptr; // owned by the shader compiler
    std::vector<gl_state_command> commands;
    zk::db::render_pass::type_t kind = zk::db::render_pass::forward;
    bool blended = false;
};

// A render material made ready for drawing: per pass of its technique in use, the program and the
// state commands. Shared by every item whose material compiles to the same programs and commands.
class ZK_GRAPHICS_EXPORT compiled_material
{
public:
    explicit compiled_material(QOpenGLFunctions_3_3_Core* f)
        : m_f(f)
    { }

    QOpenGLFunctions_3_3_Core* functions() const { return m_f; }
    std::vector<compiled_pass>& passes() { return m_passes; }
    const std::vector<compiled_pass>& passes() const { return m_passes; }

    // Same functions, passes, programs and command texts in the same order; kinds and blending are
    // not compared.
    bool same_as(const compiled_material& other) const;
    bool has_deferred_pass() const;
    bool has_blended_deferred_pass() const;
    bool has_forward_pass() const;
    bool has_blended_forward_pass() const;

    // Uploads the pass's parameters as uniforms of the program.
    static void apply_parameters(shader_program& program, const zk::db::render_pass& pass);

private:
    QOpenGLFunctions_3_3_Core* m_f;
    std::vector<compiled_pass> m_passes;
};

} // namespace zk::graphics
