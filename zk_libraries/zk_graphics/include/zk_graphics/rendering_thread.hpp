#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <QThread>

#include <atomic>

namespace zk::graphics {

// Turns change marks into repaint requests at most every 35 ms while a continuous navigation runs.
// Never touches GL.
class ZK_GRAPHICS_EXPORT rendering_thread : public QThread
{
    Q_OBJECT
public:
    static rendering_thread& instance();
    ~rendering_thread() override;

    // Asks a running loop to end; does not wait.
    void safe_stop();
    void set_changes_pending(bool pending) { m_changes_pending.store(pending, std::memory_order_relaxed); }
    bool get_changes_pending() const { return m_changes_pending.load(std::memory_order_relaxed); }
    void set_must_stop(bool stop) { m_must_stop.store(stop, std::memory_order_relaxed); }
    bool get_must_stop() const { return m_must_stop.load(std::memory_order_relaxed); }

Q_SIGNALS:
    void render();

protected:
    void run() override;

private:
    rendering_thread();

    std::atomic<bool> m_changes_pending { false };
    std::atomic<bool> m_must_stop { false };
};

} // namespace zk::graphics
