#pragma once
#include <W5Core/w5core_export.h>

#include <QString>

#include <atomic>

class W5Thread;

// The progress report of one phase of an algorithm, forwarded to its owner thread (may be null).
// step, increment and setProgressValue throw W5::ProcessCancelException once the owner is canceled.
// Thread-safe: workers call one handler concurrently.
class W5CORE_EXPORT ProgressHandler
{
public:
    // granularity: percent points between reports (1 or 10).
    ProgressHandler(const QString& title, unsigned total, int granularity, W5Thread* owner);
    ~ProgressHandler();

    ProgressHandler(const ProgressHandler&) = delete;
    ProgressHandler& operator=(const ProgressHandler&) = delete;

    void step(unsigned n = 1);
    void increment(unsigned n = 1) { step(n); }
    void setProgressValue(unsigned value);
    // Ends the report at the total; idempotent.
    void close();

    unsigned value() const { return m_value.load(std::memory_order_relaxed); }
    unsigned total() const { return m_total; }

private:
    void throwIfCanceled() const;

    QString m_title;
    unsigned m_total;
    W5Thread* m_owner;
    std::atomic<unsigned> m_value { 0 };
    std::atomic<bool> m_closed { false };
};
