#pragma once
#include <zk_graphics/zk_graphics_export.h>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

// Reads the GL error state once; a pending error is logged with the caller's position and returned.
ZK_GRAPHICS_EXPORT unsigned gl_check_error(QOpenGLFunctions_3_3_Core* f, const char* file, int line);
// Discards stale errors.
ZK_GRAPHICS_EXPORT void gl_clear_errors(QOpenGLFunctions_3_3_Core* f);

} // namespace zk::graphics

#define ZK_GL_CHECK_ERROR(f) ::zk::graphics::gl_check_error((f), __FILE__, __LINE__)
