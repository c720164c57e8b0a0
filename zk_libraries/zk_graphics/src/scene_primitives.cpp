#include <zk_graphics/scene_primitives.hpp>

#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/shader_compiler.hpp>

#include <QOpenGLFunctions_3_3_Core>

namespace zk::graphics {

scene_primitives::scene_primitives(QOpenGLFunctions_3_3_Core* f, shader_compiler& compiler)
    : m_quad(gl_geometry::make_shared(f))
    , m_background_material(std::make_unique<zk::db::material>())
{
    {
        multi_vao::updating_binder binder(m_quad->vao);
        m_quad->vertex_buffer->bind();
        const std::vector<Eigen::Vector3f> corners { { -1, -1, 0 }, { 1, -1, 0 }, { -1, 1, 0 }, { 1, 1, 0 } };
        const std::vector<Eigen::Vector2f> uv { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } };
        m_quad->vertex_buffer->compose(corners, uv);
        m_quad->element_count = 4;
        m_quad->primitive_mode = GL_TRIANGLE_STRIP;
    }
    auto* technique = new zk::db::render_technique;
    zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/background.vert"),
        QStringLiteral(":/shaders/gradient.frag"));
    // Drawn on the far plane after the scene: it fills only what nothing covered.
    pass.depth_func = 2;
    pass.depth_write = false;
    pass.cull_face = false;
    technique->add_render_pass(pass);
    m_background_material->add_render_technique(technique);
    m_background = new gl_rendering_resources(2);
    m_background->material = compiler.compile(*m_background_material, attribute_positions);
    m_background->technique = m_background_material->technique_in_use();
    m_background->add_geometry(m_quad);
}

scene_primitives::~scene_primitives()
{
    zk::db::rendering_resources_trashbin::instance().trash(m_background);
}

zk::db::render_technique* scene_primitives::background_technique() const
{
    return m_background_material->technique_in_use();
}

} // namespace zk::graphics
