#pragma once
// GL debug output of a view's context, shared by the views.
#include <QString>

class QOpenGLContext;
class QOpenGLDebugLogger;
class QOpenGLDebugMessage;

namespace zk::graphics::detail {

// Whether the context offers debug output; when it does not (or there is no context yet) the text is
// logged at info and at user-info level.
bool debug_output_available(const QOpenGLContext* context, const QString& unavailable);

// Initialises the logger on the current context and starts synchronous logging: each message is
// handed over inside the GL call that caused it. False, logged, when the logger cannot be initialised.
bool start_debug_logging(QOpenGLDebugLogger& logger);

// The message's text at error level for high severity, warning for medium, info for low;
// notifications are not logged.
void log_debug_message(const QOpenGLDebugMessage& message);

} // namespace zk::graphics::detail
