#include <zk_graphics/rendering_thread.hpp>

#include "graphics_log.hpp"

#include <QCoreApplication>

namespace zk::graphics {

rendering_thread& rendering_thread::instance()
{
    static rendering_thread thread;
    return thread;
}

rendering_thread::rendering_thread()
{
    setObjectName(QStringLiteral("Rendering thread"));
}

rendering_thread::~rendering_thread()
{
    // A QThread destroyed while it runs ends the process: a program leaving during walk mode
    // stops the loop here, at the latest at static destruction.
    if (isRunning()) {
        m_must_stop = true;
        wait();
    }
}

void rendering_thread::safe_stop()
{
    if (isRunning())
        m_must_stop = true;
}

void rendering_thread::run()
{
    ZK_GFX_LOG_USER(log_info, "Rendering thread is running");
    while (!m_must_stop.load(std::memory_order_relaxed)) {
        if (m_changes_pending.exchange(false, std::memory_order_relaxed))
            Q_EMIT render();
        QThread::msleep(35);
    }
    m_must_stop = false;
    ZK_GFX_LOG_USER(log_info, "Rendering thread has stopped");
}

} // namespace zk::graphics
