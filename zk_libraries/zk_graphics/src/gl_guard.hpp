#pragma once
// What every GL wrapper shares: the exception-reporting block and the share-group check.
#include <zk_graphics/gl_context_pool.hpp>

#include <W5Core/ExceptionSafeApp.h>

#include <QCoreApplication>
#include <QString>

#include <utility>

namespace zk::graphics::detail {

// Runs f; an exception is reported (logged, and shown in a GUI run) with label, never passed on.
template<class F> void reporting_exceptions(const QString& label, F&& f) noexcept
{
    try {
        std::forward<F>(f)();
    } catch (...) {
        try {
            ExceptionSafeApp::reportCurrentException(label);
        } catch (...) {
        }
    }
}

inline QString tr(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

} // namespace zk::graphics::detail

// In builds that turn the check on (the tests do), a wrapper touching GL verifies that a context of
// the pool's share group is current.
#define ZK_GL_CONTEXT_CHECK() ::zk::graphics::gl_context_pool::check_share_group_current(__FILE__, __LINE__)
