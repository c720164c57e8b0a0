#pragma once
// The one OpenGL 3.3 core context of a rendering benchmark, on an offscreen surface, with the context
// pool and the project tree's shader resources set up. Shared by the benchmarks of zk_graphics.

#include <zk_graphics/gl_context_pool.hpp>

#include <W5Db/Rendering.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>

#include <cstdlib>
#include <memory>

namespace zk::bench {

struct gl_context
{
    gl_context() = default;
    gl_context(gl_context&&) = default;
    // The pool's contexts go while the application object still exists.
    ~gl_context()
    {
        if (context && context->makeCurrent(surface.get())) {
            zk::db::rendering_resources_trashbin::instance().empty_trashbin();
            zk::graphics::gl_context_pool::instance().clear();
            context->doneCurrent();
        }
        context.reset();
        surface.reset();
    }
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<QOffscreenSurface> surface;
    std::unique_ptr<QOpenGLContext> context;
    QOpenGLFunctions_3_3_Core* f = nullptr;
};

// Made current once, at the first call; the process ends if no 3.3 core context can be made.
inline gl_context& make_gl_context(const char* program_name)
{
    static gl_context s = [program_name] {
        gl_context g;
        static int argc = 1;
        static char* argv[] = { const_cast<char*>(program_name), nullptr };
        g.app = std::make_unique<QGuiApplication>(argc, argv);
        QSurfaceFormat format;
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        format.setDepthBufferSize(24);
        g.surface = std::make_unique<QOffscreenSurface>();
        g.surface->setFormat(format);
        g.surface->create();
        g.context = std::make_unique<QOpenGLContext>();
        g.context->setFormat(format);
        if (!g.context->create() || !g.context->makeCurrent(g.surface.get()))
            std::abort();
        g.f = g.context->versionFunctions<QOpenGLFunctions_3_3_Core>();
        g.f->initializeOpenGLFunctions();
        zk::graphics::gl_context_pool::instance().init(g.context.get(), g.f);
        zk::db::init_resources();
        return g;
    }();
    return s;
}

} // namespace zk::bench
