#pragma once
#include <zk_graphics/compiled_material.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_renderer;
class shader_program;

// Attribute bits a geometry offers to compile().
enum attribute_bits : unsigned {
    attribute_positions = 1,
    attribute_normals = 2,
    attribute_colors = 4,
    attribute_texcoords = 8,
};

// Turns render materials into shared compiled materials: chooses the technique the geometry can
// feed, builds or reuses the programs of its passes and the GL state commands of each pass.
// Shared by the views of a share group, which may draw on different threads.
class ZK_GRAPHICS_EXPORT shader_compiler
{
public:
    shader_compiler(gl_renderer* owner, QOpenGLFunctions_3_3_Core* f);
    ~shader_compiler();
    shader_compiler(const shader_compiler&) = delete;
    shader_compiler& operator=(const shader_compiler&) = delete;

    // Empty when no technique qualifies or a pass's program cannot be built (the item is not drawn).
    std::shared_ptr<compiled_material> compile(zk::db::material& material, unsigned attributes);
    // Null after a logged failure; a failing program is reported once and not tried again.
    shader_program* get_program(const zk::db::render_pass& pass);
    std::vector<gl_state_command> compile_pass_state(const zk::db::render_pass& pass, bool& blending);

    // The cache key: the sorted defines and the three paths, each ended by a separator.
    static std::string program_key_text(const zk::db::render_pass& pass);
    std::size_t programs_built() const
    {
        const std::lock_guard lock(m_mutex);
        return m_programs.size();
    }
    std::size_t compiled_materials() const
    {
        const std::lock_guard lock(m_mutex);
        return m_compiled.size();
    }

private:
    // Views on other threads compile too; compile() takes it again through get_program().
    mutable std::recursive_mutex m_mutex;
    // A technique's passes as compile() read them, and the compiled material they gave.
    struct reuse_entry
    {
        std::vector<zk::db::render_pass> passes;
        std::shared_ptr<compiled_material> compiled;
    };
    static std::size_t compile_inputs_hash(const std::vector<zk::db::render_pass>& passes);
    static bool same_compile_inputs(const std::vector<zk::db::render_pass>& a, const std::vector<zk::db::render_pass>& b);

    std::vector<std::shared_ptr<compiled_material>> m_compiled;
    // Repeated compiles of equal passes skip the key texts, the state commands and the comparisons.
    std::unordered_map<std::size_t, std::vector<reuse_entry>> m_reuse;
    // The last compile of each technique. Its copies share the technique's defines and paths while
    // they are unchanged, so that comparing them is a pointer comparison.
    std::unordered_map<const zk::db::render_technique*, reuse_entry> m_last;
    std::size_t m_warnings = 0;
    std::unordered_map<std::string, std::unique_ptr<shader_program>> m_programs;
    std::unordered_set<std::string> m_failed;
    QOpenGLFunctions_3_3_Core* m_f;
    gl_renderer* m_owner;
};

} // namespace zk::graphics
