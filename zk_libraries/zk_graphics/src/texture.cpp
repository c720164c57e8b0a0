#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/texture.hpp>

#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"

#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>

#include <atomic>

namespace zk::graphics {

using zk::utils::assertion_kind;

namespace {
std::atomic<std::uint64_t> g_texture_bytes { 0 };
}

texture_options::texture_options(int preset)
{
    if (preset != 0) {
        clamp = 0;
        filter = 0;
        flip = false;
        mipmaps = false;
    }
}

texture::texture(QOpenGLFunctions_3_3_Core* f)
    : m_f(f)
{
    create();
}

texture::~texture()
{
    detail::reporting_exceptions(
        QCoreApplication::translate("GLBuffer", "Exception caught inside texture's destructor"), [&] { release(); });
}

texture::texture(QOpenGLFunctions_3_3_Core* f, adopt_t)
    : m_f(f)
{ }

void texture::create()
{
    ZK_GL_CONTEXT_CHECK();
    GLuint id = 0;
    m_f->glGenTextures(1, &id);
    m_id = id;
    m_created = true;
}

void texture::bind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBindTexture(GL_TEXTURE_2D, m_id);
}

void texture::unbind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBindTexture(GL_TEXTURE_2D, 0);
}

void texture::set_bytes(std::uint64_t bytes)
{
    g_texture_bytes += bytes - m_bytes; // wraps like the counter itself
    m_bytes = bytes;
}

void texture::bind_if_needed()
{
    GLint bound = 0;
    m_f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    if (GLuint(bound) != m_id)
        m_f->glBindTexture(GL_TEXTURE_2D, m_id);
}

bool texture::load(const QImage& image, const texture_options& options)
{
    ZK_RELEASE_ASSERT(is_created(), assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    bind_if_needed();
    GLint maxSize = 0;
    m_f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    const int w = std::min(image.width(), int(maxSize));
    const int h = std::min(image.height(), int(maxSize));
    QImage img = (w != image.width() || h != image.height())
        ? image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        : image;
    if (options.flip)
        img = img.mirrored(false, true);
    m_width = img.width();
    m_height = img.height();
    GLint internalFormat = GL_RGB8;
    GLenum format = GL_RGB;
    std::uint64_t bytes = std::uint64_t(m_width) * std::uint64_t(m_height);
    if (img.hasAlphaChannel()) {
        img = img.convertToFormat(QImage::Format_RGBA8888);
        internalFormat = GL_RGBA8;
        format = GL_RGBA;
        bytes *= 4;
    } else {
        img = img.convertToFormat(QImage::Format_RGB888);
        bytes *= 3;
    }
    const GLint wrap = options.clamp != 0 ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    const GLint filter = options.filter == 1 ? GL_LINEAR : GL_NEAREST;
    // Mipmaps that are generated must also be sampled, or they only cost memory.
    const GLint minFilter = !options.mipmaps ? filter
        : options.filter == 1               ? GL_LINEAR_MIPMAP_LINEAR
                                            : GL_NEAREST_MIPMAP_NEAREST;
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // QImage rows are 4-byte aligned.
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    m_f->glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, m_width, m_height, 0, format, GL_UNSIGNED_BYTE, img.constBits());
    if (options.mipmaps) {
        m_f->glGenerateMipmap(GL_TEXTURE_2D);
        bytes = std::uint64_t(double(bytes) * 1.333333);
    }
    set_bytes(bytes);
    return true;
}

bool texture::load(const float* rgb, int width, int height)
{
    ZK_RELEASE_ASSERT(is_created(), assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    bind_if_needed();
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    m_f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    m_width = width;
    m_height = height;
    set_bytes(std::uint64_t(width) * std::uint64_t(height) * 12);
    return true;
}

void texture::release()
{
    if (!m_created)
        return;
    ZK_GL_CONTEXT_CHECK();
    GLint bound = 0;
    m_f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    if (GLuint(bound) == m_id)
        m_f->glBindTexture(GL_TEXTURE_2D, 0);
    const GLuint id = m_id;
    m_f->glDeleteTextures(1, &id);
    m_id = 0;
    m_width = m_height = 0;
    m_created = false;
    set_bytes(0);
}

std::uint64_t texture::tot_bytes_allocated()
{
    return g_texture_bytes;
}

texture_pool& texture_pool::instance()
{
    static texture_pool pool;
    return pool;
}

texture_pool::texture_pool()
{
    m_textures.max_load_factor(1.0f);
}

texture_pool::~texture_pool()
{
    // At process exit no context is current: the names are dropped, not deleted.
    for (auto& entry : m_textures) {
        entry.second->m_created = false;
        entry.second->set_bytes(0);
    }
}

std::shared_ptr<texture> texture_pool::load_texture(
    const QImage& image, QOpenGLFunctions_3_3_Core* f, const texture_options& options)
{
    auto t = std::make_shared<texture>(f);
    t->load(image, options);
    const std::lock_guard lock(m_mutex);
    m_textures[t->id()] = t;
    return t;
}

std::shared_ptr<texture> texture_pool::insert_texture(gl_framebuffer& framebuffer, QOpenGLFunctions_3_3_Core* f)
{
    if (framebuffer.type() != gl_framebuffer::DEPTH_TEXTURE || framebuffer.texture_name() == 0)
        return nullptr;
    // Built around the framebuffer's name: no new GL name is generated.
    std::shared_ptr<texture> t(new texture(f, texture::adopt));
    t->m_id = framebuffer.texture_name();
    t->m_width = framebuffer.width();
    t->m_height = framebuffer.height();
    t->m_created = true;
    t->set_bytes(framebuffer.texture_bytes());
    framebuffer.detach_texture();
    const std::lock_guard lock(m_mutex);
    const auto inserted = m_textures.emplace(t->id(), t);
    ZK_RELEASE_ASSERT(inserted.second, assertion_kind::postcondition);
    return t;
}

std::shared_ptr<texture> texture_pool::find_texture(std::uint32_t id) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_textures.find(id);
    return it == m_textures.end() ? nullptr : it->second;
}

bool texture_pool::remove_texture(std::uint32_t id)
{
    std::shared_ptr<texture> removed; // deleted outside the lock: it makes a GL call
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_textures.find(id);
        if (it == m_textures.end())
            return false;
        ZK_RELEASE_ASSERT(it->first == it->second->id(), assertion_kind::postcondition);
        removed = std::move(it->second);
        m_textures.erase(it);
    }
    return true;
}

std::size_t texture_pool::size() const
{
    const std::lock_guard lock(m_mutex);
    return m_textures.size();
}

void texture_pool::clear()
{
    std::unordered_map<std::uint32_t, std::shared_ptr<texture>> removed;
    const std::lock_guard lock(m_mutex);
    removed.swap(m_textures);
}

} // namespace zk::graphics
