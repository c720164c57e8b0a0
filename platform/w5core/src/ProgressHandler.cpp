#include <W5Core/Exceptions.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>

#include <algorithm>

ProgressHandler::ProgressHandler(const QString& title, unsigned total, int granularity, W5Thread* owner)
    : m_title(title)
    , m_total(total)
    , m_owner(owner)
{
    if (m_owner)
        m_owner->setProgressFinalValue(title, total, granularity);
}

ProgressHandler::~ProgressHandler()
{
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the owner's signals reach only Qt slots here.
    }
}

void ProgressHandler::step(unsigned n)
{
    unsigned current = m_value.load(std::memory_order_relaxed);
    unsigned next = 0;
    do {
        next = current + std::min(n, m_total - std::min(current, m_total));
    } while (!m_value.compare_exchange_weak(current, next, std::memory_order_relaxed));
    // The owner gets the clamped difference, so concurrent steps add up to exactly the total there too.
    if (m_owner && next > current)
        m_owner->stepProgress(static_cast<int>(std::min<unsigned>(next - current, 0x7fffffffu)));
    throwIfCanceled();
}

void ProgressHandler::setProgressValue(unsigned value)
{
    const unsigned clamped = std::min(value, m_total);
    m_value.store(clamped, std::memory_order_relaxed);
    if (m_owner)
        m_owner->setProgressValue(clamped);
    throwIfCanceled();
}

void ProgressHandler::close()
{
    if (m_closed.exchange(true))
        return;
    m_value.store(m_total, std::memory_order_relaxed);
    if (!m_owner)
        return;
    m_owner->setProgressValue(m_total);
    // An empty phase stays at 0 % while it runs and shows as done once closed.
    if (m_total == 0)
        Q_EMIT m_owner->updateProgress(100);
}

void ProgressHandler::throwIfCanceled() const
{
    if (m_owner && m_owner->isProcessCanceled())
        throw W5::ProcessCancelException(m_title);
}
