/*
 * Tracks the progress of a job and announces it, with cancellation, through signals. A job begins
 * with setProgressFinalValue, advances through setProgressValue or stepProgress, and ends with
 * closeProgress. The counters are relaxed atomics, so several threads can step at once, while the
 * text is guarded by a mutex. The shared m_lastEmitted mark decides whether a new percentage is
 * worth a signal.
 */
#include <W5Core/Thread.h>

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>

W5Thread::W5Thread(QObject* parent)
    : QThread(parent)
{ }

W5Thread::~W5Thread() = default;

void W5Thread::run() { }

void W5Thread::resetProcessCanceled()
{
    setCanceled(false);
}

void W5Thread::cancelProcess()
{
    setCanceled(true);
    Q_EMIT processCanceled();
}

void W5Thread::setProgressFinalValue(const QString& text, unsigned finalValue, int step)
{
    {
        // The lock ends with this block, before startProcess is emitted, so a directly connected
        // slot can call progressText without deadlocking.
        QMutexLocker lock(&m_textMutex);
        m_text = text;
    }
    // A step below 1 would satisfy the test in emitIfDue even when the percentage has not moved,
    // and every call would emit.
    m_step.store(std::max(1, step), std::memory_order_relaxed);
    m_finalValue.store(finalValue, std::memory_order_relaxed);
    m_value.store(0, std::memory_order_relaxed);
    m_lastEmitted.store(0, std::memory_order_relaxed);
    Q_EMIT startProcess(text);
}

void W5Thread::setProgressFinalValue(unsigned finalValue)
{
    setProgressFinalValue(progressText(), finalValue, m_step.load(std::memory_order_relaxed));
}

void W5Thread::setProgressValue(unsigned value)
{
    m_value.store(value, std::memory_order_relaxed);
    // A value set back lowers the mark, so progress from there on is reported again.
    const int percent = progressPercent();
    int last = m_lastEmitted.load(std::memory_order_relaxed);
    while (percent < last && !m_lastEmitted.compare_exchange_weak(last, percent, std::memory_order_relaxed)) {
    }
    emitIfDue();
}

void W5Thread::stepProgress(int n)
{
    if (n >= 0) {
        m_value.fetch_add(static_cast<unsigned>(n), std::memory_order_relaxed);
    } else {
        // Widened before negation because the lowest int has no positive counterpart in int.
        const unsigned down = static_cast<unsigned>(-static_cast<long long>(n));
        unsigned current = m_value.load(std::memory_order_relaxed);
        // Stops at 0 instead of wrapping: a value of 3 stepped by -5 becomes 0. A failed exchange
        // reloads current, so the result is recomputed from the newest value.
        while (!m_value.compare_exchange_weak(
            current, current > down ? current - down : 0u, std::memory_order_relaxed)) { }
    }
    emitIfDue();
}

void W5Thread::emitProgress()
{
    const int percent = progressPercent();
    m_lastEmitted.store(percent, std::memory_order_relaxed);
    Q_EMIT updateProgress(percent);
}

void W5Thread::closeProgress()
{
    m_value.store(m_finalValue.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_lastEmitted.store(100, std::memory_order_relaxed);
    Q_EMIT updateProgress(100);
    Q_EMIT processFinish();
}

int W5Thread::progressPercent() const
{
    const unsigned long long finalValue = m_finalValue.load(std::memory_order_relaxed);
    // With no final value set there is nothing to divide by, so progress reads 0.
    if (finalValue == 0)
        return 0;
    const unsigned long long value = m_value.load(std::memory_order_relaxed);
    return static_cast<int>(std::min<unsigned long long>(100, value * 100 / finalValue));
}

QString W5Thread::progressText() const
{
    QMutexLocker lock(&m_textMutex);
    return m_text;
}

void W5Thread::emitIfDue()
{
    // With step 5 and the last mark at 10, 14 percent stays silent and 15 is emitted. Reaching 100
    // is reported even when less than a step remains.
    const int percent = progressPercent();
    const int step = m_step.load(std::memory_order_relaxed);
    int last = m_lastEmitted.load(std::memory_order_relaxed);
    // Concurrent steppers race for each mark; only the winner emits, so a mark is reported once.
    while (percent - last >= step || (percent == 100 && last < 100)) {
        if (m_lastEmitted.compare_exchange_weak(last, percent, std::memory_order_relaxed)) {
            Q_EMIT updateProgress(percent);
            return;
        }
    }
}

namespace W5 {

System::System()
    : W5Thread(nullptr)
{
    setObjectName(QStringLiteral("W5::System"));
}

System* System::instance()
{
    // Lives until exit; never started.
    static System* system = [] {
        // The first caller may be on any thread, so the object is moved to the application's
        // thread, where its queued slots then run.
        auto* created = new System();
        if (QCoreApplication* app = QCoreApplication::instance())
            created->moveToThread(app->thread());
        return created;
    }();
    return system;
}

void System::cancelProcess() { }

} // namespace W5
