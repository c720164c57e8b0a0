/*
 * Checks the way from shader files and render passes to OpenGL state. shader_program reads,
 * expands and links the sources and throws a QString when that fails. shader_compiler picks one
 * technique of a material, turns its passes into lists of state commands and hands out the same
 * program and compiled material for equal settings. The commands are compared as text in one test,
 * and in another they are applied, read back from OpenGL and restored in reverse order.
 * compiled_material holds the passes and carries their parameters to the uniforms.
 */
#include "gl_test_support.hpp"

#include <zk_graphics/compiled_material.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/shader_program.hpp>

#include <W5Db/Techniques.h>

#include <zk_test_support/log_capture.hpp>

#include <QFile>

#include <limits>

using namespace zk::graphics;
using zk::db::render_pass;

namespace {

// Catches QString alone, so any other exception escapes and fails the test. A call that does not
// throw gives a marker text, which matches none of the expected messages.
QString thrown_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const QString& text) {
        return text;
    }
    return QStringLiteral("<nothing thrown>");
}

// A resource that cannot be opened gives an empty string, so the failure shows up in the caller's
// text checks.
QString read_resource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The defines are cleared so that a pass starts with none, whatever the constructor puts there.
// Source headers, keys and program counts then depend on what a test adds itself.
render_pass plain_pass(render_pass::type_t type = render_pass::forward)
{
    render_pass p(type, QStringLiteral(":/shaders/test_plain.vert"), QStringLiteral(":/shaders/test_plain.frag"));
    p.defines.clear();
    return p;
}

// Keeps the order of the commands, which is part of what is compared, and gives lists that are
// readable when a check fails.
std::vector<std::string> command_texts(const std::vector<gl_state_command>& commands)
{
    std::vector<std::string> texts;
    for (const auto& c : commands)
        texts.push_back(c.text);
    return texts;
}

} // namespace

class ShaderProgram : public zk::graphics::test::gl_fixture
{ };

// The failures come out of the constructor, so a caller never holds a half-built program.
TEST_F(ShaderProgram, FailuresAreThrownAsReadableTexts)
{
    const QString v = QStringLiteral(":/shaders/test_plain.vert");
    const QString fr = QStringLiteral(":/shaders/test_plain.frag");
    EXPECT_EQ(thrown_text([&] { shader_program p(f(), QStringLiteral(":/shaders/nothing.vert"), fr); }),
        QStringLiteral("Cannot open shader file :/shaders/nothing.vert."));
    EXPECT_EQ(thrown_text([&] { shader_program p(f(), v, QStringLiteral(":/shaders/nothing.frag")); }),
        QStringLiteral("Cannot open shader file :/shaders/nothing.frag."));
    // Includes are looked up in the includes directory, and the message gives the full path tried,
    // not the shader that asked for it.
    EXPECT_EQ(thrown_text([&] { shader_program p(f(), v, QStringLiteral(":/shaders/test_missing_include.frag")); }),
        QStringLiteral("Cannot open shader include file :/shaders/includes/test_missing.glsl."));
    // Compile and link messages are matched only at their start, because what follows is the
    // driver's own log and differs between systems.
    EXPECT_TRUE(thrown_text([&] { shader_program p(f(), QStringLiteral(":/shaders/test_bad.vert"), fr); })
                    .startsWith(QStringLiteral(
                        "ERROR: GLSL SHADER_COMPILATION_ERROR of type: VERTEX,\nin source file \":/shaders/test_bad.vert\".\n")));
    EXPECT_TRUE(thrown_text([&] { shader_program p(f(), v, fr, QStringLiteral(":/shaders/test_bad.geom")); })
                    .startsWith(QStringLiteral(
                        "ERROR: GLSL SHADER_COMPILATION_ERROR of type: GEOMETRY,\nin source file \":/shaders/test_bad.geom\".\n")));
    // Both files get through compilation and fail only when linked together. The message then
    // names the vertex file for the whole program.
    const QString link = thrown_text([&] {
        shader_program p(f(), QStringLiteral(":/shaders/test_link_a.vert"), QStringLiteral(":/shaders/test_link_b.frag"));
    });
    EXPECT_TRUE(link.startsWith(QStringLiteral(
        "ERROR: GLSL PROGRAM_LINKING_ERROR of type: PROGRAM,\nin source file \":/shaders/test_link_a.vert\".\n")))
        << link.toStdString();
}

TEST_F(ShaderProgram, IncludesAreExpandedInPlaceOneLevelOnly)
{
    const QByteArray text = shader_program::expand_includes(read_resource(QStringLiteral(":/shaders/test_includes.vert")));
    const QString expanded = QString::fromUtf8(text);
    EXPECT_TRUE(expanded.startsWith(QStringLiteral("\n#define FIRST 1\n\n"))) << text.toStdString();
    // The second include brings an include line of its own, which stays in the text as it is: the
    // content of an included file is not searched again.
    EXPECT_TRUE(expanded.contains(QStringLiteral("in vec3 position;\n#define SECOND 2\n#include \"test_never_expanded.glsl\"\n\n")))
        << text.toStdString();
    // The two includes stand on either side of the layout line, so each was put in at its own
    // place and not gathered at the top.
    EXPECT_LT(expanded.indexOf(QStringLiteral("FIRST 1")), expanded.indexOf(QStringLiteral("layout")));
    EXPECT_LT(expanded.indexOf(QStringLiteral("layout")), expanded.indexOf(QStringLiteral("SECOND 2")));
}

TEST_F(ShaderProgram, HeaderDefinesSettersAndTheCurrentProgram)
{
    QSet<QString> defines { QStringLiteral("WITH_A") };
    auto p = std::make_unique<shader_program>(
        f(), QStringLiteral(":/shaders/test_plain.vert"), QStringLiteral(":/shaders/test_plain.frag"), QString(), defines);
    // GLSL wants #version before any other statement, so the defines can only go between it and
    // the text of the file.
    EXPECT_TRUE(p->vertex_source().startsWith("#version 330 core\n#define WITH_A\n"));
    EXPECT_TRUE(p->geometry_source().isEmpty());
    // The glUniform calls write to the program in use, so the program has to be bound before a
    // value is set.
    p->bind();
    EXPECT_EQ(shader_program::current_program(), p->program_id());
    p->set_uniform_value("mode", 3);
    GLint mode = 0;
    // Reads the value back from OpenGL by program id, so the check does not rest on the class
    // under test.
    f()->glGetUniformiv(p->program_id(), f()->glGetUniformLocation(p->program_id(), "mode"), &mode);
    EXPECT_EQ(mode, 3);
    // The two setters report a missing uniform differently: set_uniform_float returns false, while
    // set_uniform_value throws a text that includes both shader sources.
    EXPECT_FALSE(p->set_uniform_float("no_such_uniform", 1.0f));
    const QString missing = thrown_text([&] { p->set_uniform_value("no_such_uniform", 1.0f); });
    EXPECT_TRUE(missing.startsWith(QStringLiteral(
        "Error in shader_program::set_uniform_value. The uniform variable \"no_such_uniform\" does not exist.\n\nVertex shader: #version 330 core")))
        << missing.toStdString();
    EXPECT_TRUE(missing.contains(QStringLiteral("Fragment shader: #version 330 core")));

    auto other = std::make_unique<shader_program>(
        f(), QStringLiteral(":/shaders/test_plain.vert"), QStringLiteral(":/shaders/test_plain.frag"));
    other.reset(); // not current: the binding stays
    EXPECT_EQ(shader_program::current_program(), p->program_id());
    // Deleting a program that is in use only marks it for deletion in OpenGL. The destructor
    // therefore has to unbind it as well, or the old id would still be current.
    p.reset();
    EXPECT_EQ(shader_program::current_program(), 0u);
    GLint bound = -1;
    f()->glGetIntegerv(GL_CURRENT_PROGRAM, &bound);
    EXPECT_EQ(bound, 0);
}

TEST_F(ShaderProgram, EveryPassOfTheProjectTreeMaterialsCompiles)
{
    zk::db::init_resources();
    std::vector<std::unique_ptr<zk::db::material>> materials;
    materials.push_back(std::make_unique<zk::db::mesh_model_material>());
    materials.push_back(std::make_unique<zk::db::point_cloud_material>());
    materials.push_back(std::make_unique<zk::db::bounding_box_material>());
    for (int kind = 0; kind <= 5; ++kind)
        materials.push_back(std::make_unique<zk::db::shape_material>(kind));
    // Several techniques can share one material here because the loop below compiles each of them
    // directly, without the compiler choosing one.
    auto textured = std::make_unique<zk::db::material>();
    textured->add_render_technique(new zk::db::transparent_texture_technique);
    textured->add_render_technique(new zk::db::sprite_technique);
    textured->add_render_technique(new zk::db::ambient_color_technique(1));
    textured->add_render_technique(new zk::db::ambient_color_technique(2));
    materials.push_back(std::move(textured));
    for (const auto& m : materials) {
        for (const auto& t : m->techniques()) {
            for (const auto& pass : t->passes) {
                // The inner try turns a thrown text into a readable failure and lets the loop go
                // on with the next pass. Exceptions of another type still fail EXPECT_NO_THROW.
                EXPECT_NO_THROW({
                    try {
                        shader_program p(f(), pass.vertex_shader, pass.fragment_shader, pass.geometry_shader, pass.defines);
                    } catch (const QString& text) {
                        ADD_FAILURE() << text.toStdString();
                    }
                });
            }
        }
    }
}

TEST(ShaderKeys, FnvVectorsAndCanonicalProgramKeys)
{
    // The empty text gives the starting value of the 64-bit FNV-1a hash, since no byte has been
    // mixed in.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(fnv1a_64("glEnable(GL_BLEND)"), 0x9bde76e899692157ull);

    // A and B must not give the key of AB, or two different programs would be taken for one. ba
    // gets the same defines in the opposite order, as the order of insertion in a set must not
    // reach the key.
    render_pass ab = plain_pass();
    ab.defines = { QStringLiteral("A"), QStringLiteral("B") };
    render_pass joined = plain_pass();
    joined.defines = { QStringLiteral("AB") };
    render_pass ba = plain_pass();
    ba.defines.insert(QStringLiteral("B"));
    ba.defines.insert(QStringLiteral("A"));
    EXPECT_NE(shader_compiler::program_key_text(ab), shader_compiler::program_key_text(joined));
    EXPECT_EQ(shader_compiler::program_key_text(ab), shader_compiler::program_key_text(ba));
    // A path may not run into the next one.
    render_pass split(render_pass::forward, QStringLiteral("a"), QStringLiteral("bc"));
    // Both pairs of paths join to "abc", so their keys differ only if the boundary between the
    // paths is part of the text.
    render_pass split2(render_pass::forward, QStringLiteral("ab"), QStringLiteral("c"));
    EXPECT_NE(shader_compiler::program_key_text(split), shader_compiler::program_key_text(split2));
}

class ShaderCompiler : public zk::graphics::test::gl_fixture
{ };

// Compares the list of commands for one changed setting at a time. Nothing is applied here, so the
// OpenGL state stays as it was.
TEST_F(ShaderCompiler, StateCommandsOfEachSettingInOrder)
{
    shader_compiler compiler(nullptr, f());
    struct row
    {
        const char* what;
        std::function<void(render_pass&)> set;
        std::vector<std::string> texts;
        bool blending;
    };
    // A setting at its OpenGL default gives no command, and neither does an index outside its
    // table. From the third row on culling is off, so that a list shows just the setting its row
    // names.
    const std::vector<row> table = {
        { "defaults", [](render_pass&) {}, { "glEnable(GL_CULL_FACE)" }, false },
        { "deferred", [](render_pass& p) { p.type = render_pass::deferred; },
            { "glEnable(GL_CULL_FACE)", "g_buffer::enable_buffers(15)" }, false },
        { "additive wins over blend",
            [](render_pass& p) {
                // With both flags set, only the additive function may be listed, since a plain
                // glBlendFunc after it would replace it.
                p.additive_blend = true;
                p.blend = true;
                p.cull_face = false;
            },
            { "glEnable(GL_BLEND)", "glBlendFuncSeparate(GL_SRC_ALPHA,GL_ONE,GL_ONE,GL_ONE)" }, true },
        { "transparency",
            [](render_pass& p) {
                // Blend factors are indices into a table, not OpenGL values: 4 becomes 770,
                // GL_SRC_ALPHA, and 5 becomes 771, GL_ONE_MINUS_SRC_ALPHA.
                p.blend = true;
                p.blend_src = 4;
                p.blend_dst = 5;
                p.cull_face = false;
            },
            { "glEnable(GL_BLEND)", "glBlendFunc(770,771)" }, true },
        { "point size 1.5", [](render_pass& p) { p.cull_face = false, p.point_size = 1.5f; }, { "glPointSize(1.5)" }, false },
        { "point size 1", [](render_pass& p) { p.cull_face = false; }, {}, false },
        { "depth never",
            [](render_pass& p) {
                // Index 0 is GL_NEVER, 512. The table does not follow OpenGL's numbering: index 2
                // gives 515, GL_LEQUAL, in the tests below, where 512 + 2 would be GL_EQUAL.
                p.cull_face = false;
                p.depth_func = 0;
            },
            { "glDepthFunc(512)" }, false },
        { "depth off",
            [](render_pass& p) {
                p.cull_face = false;
                p.depth_write = false;
                p.depth_test = false;
            },
            { "glDepthMask(GL_FALSE)", "glDisable(GL_DEPTH_TEST)" }, false },
        { "xor", [](render_pass& p) { p.cull_face = false, p.logic_op = true, p.logic_op_kind = 10; },
            { "glEnable(GL_COLOR_LOGIC_OP)", "glLogicOp(5382)" }, false },
        { "clip 63", [](render_pass& p) { p.cull_face = false, p.clip_distances = 63; },
            { "glEnable(GL_CLIP_DISTANCE0)", "glEnable(GL_CLIP_DISTANCE1)", "glEnable(GL_CLIP_DISTANCE2)",
                "glEnable(GL_CLIP_DISTANCE3)", "glEnable(GL_CLIP_DISTANCE4)", "glEnable(GL_CLIP_DISTANCE5)" },
            false },
        { "index outside the table", [](render_pass& p) { p.cull_face = false, p.depth_func = 9; }, {}, false },
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.what);
        render_pass p = plain_pass();
        r.set(p);
        // Starts with the opposite of the expected value, so a flag that is not written at all
        // fails the check.
        bool blending = !r.blending;
        const auto commands = compiler.compile_pass_state(p, blending);
        EXPECT_EQ(command_texts(commands), r.texts);
        EXPECT_EQ(blending, r.blending);
        for (const auto& c : commands)
            EXPECT_EQ(c.key, fnv1a_64(c.text));
    }
}

TEST_F(ShaderCompiler, ApplyAndRestoreSetAndResetTheGlState)
{
    shader_compiler compiler(nullptr, f());
    // The settings below differ from OpenGL's defaults so that both applying and restoring them
    // can be seen. Culling is on without being set, as the pass has it by default.
    render_pass p = plain_pass(render_pass::deferred);
    p.blend = true;
    p.blend_src = 4;
    p.blend_dst = 5;
    p.point_size = 3.0f;
    p.depth_write = false;
    p.depth_test = false;
    p.depth_func = 2;
    p.logic_op = true;
    p.logic_op_kind = 10;
    p.polygon_mode = 1;
    // Bits 0 and 2 are set, so clip distances 0 and 2 are enabled and 1 between them stays off.
    p.clip_distances = 0b101;
    // Two targets are asked for, but only one draw buffer is in use once the command has been
    // applied.
    p.gbuffer_targets = zk::db::deferred_buffers(1u | 4u);
    bool blending = false;
    const auto commands = compiler.compile_pass_state(p, blending);

    // The deferred command needs a framebuffer with attachments bound, and no renderer.
    g_buffer gbuffer(f());
    gbuffer.init(g_buffer::default_attachments(), 8, 8);
    // Draw buffers belong to the bound framebuffer, so this one stays bound until the last
    // restore(). The default framebuffer would not accept a colour attachment as draw buffer.
    gbuffer.bind();
    auto integer = [&](GLenum what) {
        GLint v = 0;
        f()->glGetIntegerv(what, &v);
        return v;
    };
    auto enabled = [&](GLenum cap) { return f()->glIsEnabled(cap) == GL_TRUE; };
    for (const auto& c : commands)
        c.apply();
    EXPECT_TRUE(enabled(GL_BLEND));
    EXPECT_EQ(integer(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
    EXPECT_EQ(integer(GL_BLEND_DST_RGB), GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_TRUE(enabled(GL_CULL_FACE));
    GLfloat size = 0;
    f()->glGetFloatv(GL_POINT_SIZE, &size);
    EXPECT_FLOAT_EQ(size, 3.0f);
    // The position is written with the depth: no draw buffer of its own.
    EXPECT_EQ(integer(GL_DRAW_BUFFER0), GL_COLOR_ATTACHMENT0);
    EXPECT_EQ(integer(GL_DRAW_BUFFER1), GL_NONE);
    EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), GL_FALSE);
    EXPECT_FALSE(enabled(GL_DEPTH_TEST));
    EXPECT_EQ(integer(GL_DEPTH_FUNC), GL_LEQUAL);
    EXPECT_TRUE(enabled(GL_COLOR_LOGIC_OP));
    EXPECT_EQ(integer(GL_LOGIC_OP_MODE), GL_XOR);
    GLint modes[2] = {};
    f()->glGetIntegerv(GL_POLYGON_MODE, modes);
    EXPECT_EQ(modes[0], GL_LINE);
    EXPECT_TRUE(enabled(GL_CLIP_DISTANCE0));
    EXPECT_FALSE(enabled(GL_CLIP_DISTANCE1));
    EXPECT_TRUE(enabled(GL_CLIP_DISTANCE2));

    // Undone last to first, so that each restore() meets the state its own command left.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it)
        it->restore();
    // Afterwards the values are those a new OpenGL context starts with, such as GL_ONE and GL_ZERO
    // for blending and GL_LESS for depth.
    EXPECT_FALSE(enabled(GL_BLEND));
    EXPECT_EQ(integer(GL_BLEND_SRC_RGB), GL_ONE);
    EXPECT_EQ(integer(GL_BLEND_DST_RGB), GL_ZERO);
    EXPECT_FALSE(enabled(GL_CULL_FACE));
    f()->glGetFloatv(GL_POINT_SIZE, &size);
    EXPECT_FLOAT_EQ(size, 1.0f);
    // Restoring the draw buffers switches both colour attachments on again, whichever of them the
    // pass had asked for.
    EXPECT_EQ(integer(GL_DRAW_BUFFER0), GL_COLOR_ATTACHMENT0);
    EXPECT_EQ(integer(GL_DRAW_BUFFER1), GL_COLOR_ATTACHMENT1);
    EXPECT_EQ(integer(GL_DRAW_BUFFER2), GL_NONE);
    EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), GL_TRUE);
    EXPECT_TRUE(enabled(GL_DEPTH_TEST));
    EXPECT_EQ(integer(GL_DEPTH_FUNC), GL_LESS);
    EXPECT_FALSE(enabled(GL_COLOR_LOGIC_OP));
    EXPECT_EQ(integer(GL_LOGIC_OP_MODE), GL_COPY);
    f()->glGetIntegerv(GL_POLYGON_MODE, modes);
    EXPECT_EQ(modes[0], GL_FILL);
    EXPECT_FALSE(enabled(GL_CLIP_DISTANCE0));
    EXPECT_FALSE(enabled(GL_CLIP_DISTANCE2));
    gbuffer.unbind();
    gbuffer.destroy();
    // A call with an invalid value leaves the state alone and sets an error, which would still be
    // pending here.
    EXPECT_EQ(f()->glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(ShaderCompiler, ChoosesTheLastQualifyingTechnique)
{
    zk::test_support::log_capture log;
    shader_compiler compiler(nullptr, f());
    // Nobody owns the new technique until it is added to a material, so each call has to be
    // followed by add_render_technique.
    auto technique = [](int major, int minor, bool needsColors) {
        auto* t = new zk::db::render_technique;
        t->version_major = major;
        t->version_minor = minor;
        t->needs_colors = needsColors;
        t->add_render_pass(plain_pass());
        return t;
    };
    zk::db::material empty;
    // A material without techniques gives a null handle and one log line, not an exception.
    EXPECT_EQ(compiler.compile(empty, 7), nullptr);
    EXPECT_EQ(log.count(16, "No available render technique found for material"), 1u);

    zk::db::material colored;
    colored.add_render_technique(technique(3, 3, true));
    // The second argument says what the data offers: with 1 a technique that needs colours is
    // passed over, with 5 it is taken. A compile that finds nothing leaves technique_in_use()
    // null.
    EXPECT_EQ(compiler.compile(colored, 1), nullptr);
    EXPECT_EQ(colored.technique_in_use(), nullptr);
    EXPECT_NE(compiler.compile(colored, 5), nullptr);
    EXPECT_EQ(colored.technique_in_use(), colored.techniques()[0].get());

    struct version_row
    {
        int major, minor;
        bool qualifies;
    };
    // The limit is 3.3, and the major number counts first: 4.0 passes although its minor number is
    // below 3, and 2.9 fails although its minor number is above it.
    for (const version_row v : { version_row { 3, 3, true }, { 4, 0, true }, { 4, 5, true }, { 3, 2, false }, { 2, 9, false } }) {
        zk::db::material m;
        m.add_render_technique(technique(v.major, v.minor, false));
        EXPECT_EQ(compiler.compile(m, 1) != nullptr, v.qualifies) << v.major << "." << v.minor;
    }

    zk::db::material two;
    two.add_render_technique(technique(3, 3, false));
    two.add_render_technique(technique(3, 3, false));
    // The last technique cannot be used, so the choice falls on the one before it, index 1. Index
    // 0 qualifies as well but must not be marked as in use.
    auto* unusable = technique(3, 3, false);
    unusable->usable = false;
    two.add_render_technique(unusable);
    ASSERT_NE(compiler.compile(two, 1), nullptr);
    EXPECT_EQ(two.technique_in_use(), two.techniques()[1].get());
    EXPECT_FALSE(two.techniques()[0]->in_use);
}

TEST_F(ShaderCompiler, EqualCompilationsShareOneMaterialAndProgram)
{
    shader_compiler compiler(nullptr, f());
    zk::db::point_cloud_material a;
    zk::db::point_cloud_material b;
    // a and b are separate objects with equal passes. They get the same handle, so the lookup goes
    // by content and not by the address of the material.
    const auto first = compiler.compile(a, 5);
    const auto again = compiler.compile(a, 5);
    const auto other = compiler.compile(b, 5);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, other);
    EXPECT_EQ(compiler.programs_built(), 1u);
    const auto plain = compiler.compile(a, 1); // the ambient technique: another program
    EXPECT_NE(plain, first);
    EXPECT_EQ(compiler.programs_built(), 2u);
    EXPECT_TRUE(first->has_deferred_pass());
    EXPECT_FALSE(first->has_forward_pass());
}

// A material compiled again after a change of any setting that reaches the commands or the program
// gets what a first compile of the changed passes gives, never the handle of its earlier settings.
TEST_F(ShaderCompiler, RecompilingAChangedMaterialFollowsTheChange)
{
    zk::test_support::log_capture log;
    shader_compiler compiler(nullptr, f());
    zk::db::material m;
    auto* t = new zk::db::render_technique;
    t->add_render_pass(plain_pass());
    m.add_render_technique(t);
    // The pass is edited in place through this reference. No call announces the change, so
    // compile() has to notice it from the settings themselves.
    render_pass& pass = m.techniques()[0]->pass(0);
    const auto first = compiler.compile(m, 1);
    ASSERT_NE(first, nullptr);
    const auto texts = [](const std::shared_ptr<compiled_material>& c) {
        return command_texts(c->passes().at(0).commands);
    };
    struct row
    {
        const char* what;
        std::function<void(render_pass&)> change;
        std::vector<std::string> commands;
        // Programs built since the start of the test, not per row. State changes reuse the first
        // program, and only the define needs a second one, so that row has to stay last.
        std::size_t programs;
    };
    const std::vector<row> table = {
        { "point size", [](render_pass& p) { p.point_size = 2.0f; }, { "glEnable(GL_CULL_FACE)", "glPointSize(2)" }, 1 },
        { "line width", [](render_pass& p) { p.line_width = 3.0f; }, { "glEnable(GL_CULL_FACE)", "glLineWidth(3)" }, 1 },
        { "culling", [](render_pass& p) { p.cull_face = false; }, {}, 1 },
        { "blend factors",
            [](render_pass& p) {
                p.blend = true;
                p.blend_src = 4;
                p.blend_dst = 5;
            },
            { "glEnable(GL_BLEND)", "glBlendFunc(770,771)", "glEnable(GL_CULL_FACE)" }, 1 },
        { "depth function", [](render_pass& p) { p.depth_func = 2; }, { "glEnable(GL_CULL_FACE)", "glDepthFunc(515)" }, 1 },
        { "clip distance", [](render_pass& p) { p.clip_distances = 4; }, { "glEnable(GL_CULL_FACE)", "glEnable(GL_CLIP_DISTANCE2)" }, 1 },
        { "deferred targets",
            [](render_pass& p) {
                p.type = render_pass::deferred;
                p.gbuffer_targets = zk::db::deferred_buffers(3u);
            },
            { "glEnable(GL_CULL_FACE)", "g_buffer::enable_buffers(3)" }, 1 },
        { "a define", [](render_pass& p) { p.defines.insert(QStringLiteral("EXTRA")); }, { "glEnable(GL_CULL_FACE)" }, 2 },
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.what);
        // Put back after each change, so that the rows do not add up and first is again the right
        // answer.
        const render_pass before = pass;
        r.change(pass);
        const auto changed = compiler.compile(m, 1);
        ASSERT_NE(changed, nullptr);
        EXPECT_NE(changed, first);
        EXPECT_EQ(texts(changed), r.commands);
        // Compiling once more without a change gives the same handle, and going back to the old
        // settings below gives first again.
        EXPECT_EQ(compiler.compile(m, 1), changed);
        EXPECT_EQ(compiler.programs_built(), r.programs);
        pass = before;
        EXPECT_EQ(compiler.compile(m, 1), first);
        EXPECT_TRUE(m.techniques()[0]->in_use);
        // The same settings reached through another material share the handle.
        zk::db::material twin;
        auto* copy = new zk::db::render_technique;
        // The change is made on m's pass only to copy the result into the twin. m gets its old
        // pass back before anything is compiled.
        r.change(pass);
        copy->add_render_pass(pass);
        pass = before;
        twin.add_render_technique(copy);
        EXPECT_EQ(compiler.compile(twin, 1), changed);
    }
    // Counted after the table, so the check at the end sees only what the compiles below add.
    const std::size_t compiled = compiler.compiled_materials();

    // A setting without a GL value is warned about on every compile, as on the first.
    pass.depth_func = 9;
    // Index 9 gives no depth command, so the handle is the one of the first compile. The warning
    // must still come with each of the two calls, even when the handle is already there.
    EXPECT_EQ(compiler.compile(m, 1), first);
    EXPECT_EQ(compiler.compile(m, 1), first);
    EXPECT_EQ(log.containing("depth function index 9 has no GL value").size(), 2u);
    // A size that is not a number compiles to one material however often it is compiled.
    pass.depth_func = 1;
    // NaN is not equal to itself, so a lookup that compared the float settings would miss each
    // time and add one material per compile.
    pass.point_size = std::numeric_limits<float>::quiet_NaN();
    const auto nan = compiler.compile(m, 1);
    EXPECT_EQ(compiler.compile(m, 1), nan);
    EXPECT_EQ(compiler.compiled_materials(), compiled + 1);
}

TEST_F(ShaderCompiler, SameAsIgnoresKindAndBlendingButNotCommandOrder)
{
    shader_program program(f(), QStringLiteral(":/shaders/test_plain.vert"), QStringLiteral(":/shaders/test_plain.frag"));
    // Only the text and its key are filled in, which is enough for a comparison; these commands
    // are not applied.
    auto command = [](const char* text) {
        gl_state_command c;
        c.text = text;
        c.key = fnv1a_64(text);
        return c;
    };
    // The materials share one program object, so a different answer can only come from the kind,
    // the blending or the commands.
    auto make = [&](zk::db::render_pass::type_t kind, bool blended, std::vector<const char*> texts) {
        compiled_material m(f());
        compiled_pass p;
        p.program = &program;
        p.kind = kind;
        p.blended = blended;
        for (const char* t : texts)
            p.commands.push_back(command(t));
        m.passes().push_back(p);
        return m;
    };
    const auto base = make(render_pass::forward, false, { "glEnable(GL_CULL_FACE)", "glDepthMask(GL_FALSE)" });
    EXPECT_TRUE(base.same_as(make(render_pass::deferred, true, { "glEnable(GL_CULL_FACE)", "glDepthMask(GL_FALSE)" })));
    // The same two commands swapped make another material, as commands run in order. So does a
    // list that is only the beginning of the other.
    EXPECT_FALSE(base.same_as(make(render_pass::forward, false, { "glDepthMask(GL_FALSE)", "glEnable(GL_CULL_FACE)" })));
    EXPECT_FALSE(base.same_as(make(render_pass::forward, false, { "glEnable(GL_CULL_FACE)" })));
}

TEST_F(ShaderCompiler, AMaterialWhoseProgramCannotBeBuiltIsNotDrawnAndTheProgramGoesOn)
{
    zk::test_support::log_capture log;
    shader_compiler compiler(nullptr, f());
    zk::db::material broken;
    auto* t = new zk::db::render_technique;
    t->add_render_pass(render_pass(render_pass::forward, QStringLiteral(":/shaders/test_bad.vert"),
        QStringLiteral(":/shaders/test_plain.frag")));
    broken.add_render_technique(t);
    // Compiled twice on purpose: both calls give null, but the failure is reported for the first
    // alone, as the counts below show.
    EXPECT_EQ(compiler.compile(broken, 1), nullptr);
    EXPECT_EQ(compiler.compile(broken, 1), nullptr);
    EXPECT_EQ(broken.technique_in_use(), nullptr);
    EXPECT_EQ(log.containing("Failed to compile shader").size(), 2u); // once plain, once for the user
    EXPECT_EQ(log.at_level(128).size(), 1u);
    EXPECT_EQ(log.containing("shader_program compilation failed: ERROR: GLSL SHADER_COMPILATION_ERROR").size(), 1u);
    // A good material still compiles afterwards.
    zk::db::point_cloud_material good;
    EXPECT_NE(compiler.compile(good, 1), nullptr);
}

TEST_F(ShaderCompiler, ParametersReachTheUniformsOfTheirKinds)
{
    shader_program program(f(), QStringLiteral(":/shaders/test_plain.vert"), QStringLiteral(":/shaders/test_plain.frag"));
    // The values have different types, int, QColor, vector, colour and float, and each has to
    // arrive in a uniform of its own kind.
    render_pass pass = plain_pass();
    pass.parameters.insert(QStringLiteral("mode"), 7);
    // QColor channels run from 0 to 255 and the uniform gets 0 to 1, so 255 arrives as 1.0.
    pass.parameters.insert(QStringLiteral("tint"), QColor(255, 0, 0, 255));
    pass.parameters.insert(QStringLiteral("shift"), Eigen::Vector2f(0.25f, 0.5f));
    pass.parameters.insert(QStringLiteral("paint"), zk::color_rgba<float>(1, 0, 0, 1));
    pass.parameters.insert(QStringLiteral("lift"), 2.5f);
    pass.parameters.insert(QStringLiteral("absent"), 1.0f); // skipped silently
    compiled_material::apply_parameters(program, pass);
    // After a pass with parameters no program is bound, so code that draws next has to bind its
    // own again.
    EXPECT_EQ(shader_program::current_program(), 0u);
    const GLuint id = program.program_id();
    auto loc = [&](const char* n) { return f()->glGetUniformLocation(id, n); };
    GLint mode = 0;
    f()->glGetUniformiv(id, loc("mode"), &mode);
    EXPECT_EQ(mode, 7);
    // The array is reused for all reads. OpenGL writes as many values as the uniform has
    // components, so after reading shift only v[0] and v[1] are new.
    GLfloat v[4] = {};
    f()->glGetUniformfv(id, loc("tint"), v);
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_FLOAT_EQ(v[1], 0.0f);
    EXPECT_FLOAT_EQ(v[3], 1.0f);
    f()->glGetUniformfv(id, loc("shift"), v);
    EXPECT_FLOAT_EQ(v[0], 0.25f);
    EXPECT_FLOAT_EQ(v[1], 0.5f);
    f()->glGetUniformfv(id, loc("paint"), v);
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_FLOAT_EQ(v[3], 1.0f);
    f()->glGetUniformfv(id, loc("lift"), v);
    EXPECT_FLOAT_EQ(v[0], 2.5f);

    // No parameters: the bound program is left alone.
    shader_program other(f(), QStringLiteral(":/shaders/test_plain.vert"), QStringLiteral(":/shaders/test_plain.frag"));
    // A different program is bound on purpose: binding program or releasing the current one
    // without need would both change the id checked below.
    other.bind();
    compiled_material::apply_parameters(program, plain_pass());
    EXPECT_EQ(shader_program::current_program(), other.program_id());
    other.release();
}
