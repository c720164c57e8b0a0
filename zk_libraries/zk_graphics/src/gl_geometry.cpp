/*
 * Draws vertex data, with or without an index buffer, and gives back the pooled textures that
 * rendering resources hold by id. A new geometry starts as GL_POINTS; draw() reads primitive_mode
 * and element_count as they stand, so both must match the uploaded buffers first.
 */
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/texture.hpp>

#include <QOpenGLFunctions_3_3_Core>

namespace zk::graphics {

gl_geometry::gl_geometry(QOpenGLFunctions_3_3_Core* f)
    : functions(f)
    , vertex_buffer(std::make_shared<gl_buffer>(f, gl_buffer::VBO))
    , vao(f)
    , primitive_mode(GL_POINTS)
{ }

gl_geometry::~gl_geometry()
{
    vao.destroy_all();
}

std::shared_ptr<gl_geometry> gl_geometry::make_shared(QOpenGLFunctions_3_3_Core* f)
{
    return std::make_shared<gl_geometry>(f);
}

void gl_geometry::draw()
{
    multi_vao::rendering_binder binder(vao, *vertex_buffer);
    functions->glDrawArrays(primitive_mode, 0, GLsizei(element_count));
}

gl_indexed_geometry::gl_indexed_geometry(QOpenGLFunctions_3_3_Core* f)
    : gl_geometry(f)
    , index_buffer(std::make_shared<gl_buffer>(f, gl_buffer::IBO))
{ }

gl_indexed_geometry::~gl_indexed_geometry() = default;

void gl_indexed_geometry::draw()
{
    multi_vao::rendering_binder binder(vao, *vertex_buffer, *index_buffer);
    // The null pointer is byte offset 0 into the bound index buffer, so the index binder has to be
    // alive during this call.
    functions->glDrawElements(primitive_mode, GLsizei(element_count), GL_UNSIGNED_INT, nullptr);
}

std::shared_ptr<gl_indexed_geometry> make_indexed_geometry(QOpenGLFunctions_3_3_Core* f)
{
    return std::make_shared<gl_indexed_geometry>(f);
}

gl_rendering_resources::gl_rendering_resources(std::int32_t category)
    : render_category(category)
{ }

gl_rendering_resources::~gl_rendering_resources()
{
    // Id 0 means that no texture is held.
    if (texture_id != 0)
        texture_pool::instance().remove_texture(std::uint32_t(texture_id));
    primitives.clear();
    material.reset();
    m_geometries.clear();
}

gl_projector_rendering_resources::gl_projector_rendering_resources()
    : gl_rendering_resources(2)
{ }

gl_projector_rendering_resources::~gl_projector_rendering_resources()
{
    release_projector_textures();
}

void gl_projector_rendering_resources::release_projector_textures()
{
    if (texture_id != 0)
        texture_pool::instance().remove_texture(std::uint32_t(texture_id));
    if (shadow_map_texture_id != 0)
        texture_pool::instance().remove_texture(std::uint32_t(shadow_map_texture_id));
    // Zeroed ids let this run twice, and they stop the base destructor, which runs after this
    // class's own and tests texture_id, from removing the same texture again.
    texture_id = 0;
    shadow_map_texture_id = 0;
}

} // namespace zk::graphics
