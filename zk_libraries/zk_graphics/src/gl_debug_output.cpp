/*
 * Asks a GL context for its debug extension, starts Qt's debug logger on it and turns driver
 * messages into log lines by severity. The availability check comes first, as the logger needs
 * that extension to initialise.
 */
#include "gl_debug_output.hpp"

#include "graphics_log.hpp"

#include <QOpenGLContext>
#include <QOpenGLDebugLogger>

namespace zk::graphics::detail {

bool debug_output_available(const QOpenGLContext* context, const QString& unavailable)
{
    // A null context takes the same path as a missing extension, so a caller may ask before the
    // view has a context.
    if (context && context->hasExtension(QByteArrayLiteral("GL_KHR_debug")))
        return true;
    ZK_GFX_LOG_USER(log_info, "{}", unavailable);
    return false;
}

bool start_debug_logging(QOpenGLDebugLogger& logger)
{
    if (!logger.initialize()) {
        ZK_GFX_LOG(log_warning, "The GL debug logger cannot be initialised on the current context.");
        return false;
    }
    logger.startLogging(QOpenGLDebugLogger::SynchronousLogging);
    return true;
}

void log_debug_message(const QOpenGLDebugMessage& message)
{
    switch (message.severity()) {
    case QOpenGLDebugMessage::HighSeverity:
        ZK_GFX_LOG(log_error, "{}", message.message());
        break;
    case QOpenGLDebugMessage::MediumSeverity:
        ZK_GFX_LOG(log_warning, "{}", message.message());
        break;
    case QOpenGLDebugMessage::LowSeverity:
        ZK_GFX_LOG(log_info, "{}", message.message());
        break;
    default:
        break;
    }
}

} // namespace zk::graphics::detail
