#pragma once
#include <W5Core/w5core_export.h>

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

// A worker thread shown in the process list, and equally a never-started progress-and-cancel record.
// Cancel flag and counters are atomic; signals are emitted on the calling thread.
class W5CORE_EXPORT W5Thread : public QThread
{
    Q_OBJECT

public:
    explicit W5Thread(QObject* parent = nullptr);
    ~W5Thread() override;

    void run() override;

    bool isProcessCanceled() const { return m_canceled.load(std::memory_order_acquire); }
    void resetProcessCanceled();

    // Sets text, final value and emission step (percent points), resets the value, emits startProcess.
    void setProgressFinalValue(const QString& text, unsigned finalValue, int step = 1);
    void setProgressFinalValue(unsigned finalValue);
    void setProgressValue(unsigned value);
    // Safe from concurrent workers.
    void stepProgress(int n = 1);
    void emitProgress();
    // Value becomes the final value; emits updateProgress(100), then processFinish.
    void closeProgress();

    unsigned progressValue() const { return m_value.load(std::memory_order_relaxed); }
    unsigned progressFinalValue() const { return m_finalValue.load(std::memory_order_relaxed); }
    // 0 while the final value is 0, else min(100, value * 100 / final).
    int progressPercent() const;
    QString progressText() const;

public Q_SLOTS:
    virtual void cancelProcess();

Q_SIGNALS:
    void updateProgress(int percent);
    void startProcess(const QString& text);
    void message(const QString& text);
    void processFinish();
    void processCanceled();

protected:
    void setCanceled(bool canceled) { m_canceled.store(canceled, std::memory_order_release); }

private:
    // Emits when the percent grew by at least the step since the last emission, or reached 100.
    void emitIfDue();

    std::atomic<bool> m_canceled { false };
    std::atomic<unsigned> m_value { 0 };
    std::atomic<unsigned> m_finalValue { 0 };
    std::atomic<int> m_step { 1 };
    std::atomic<int> m_lastEmitted { 0 };
    mutable QMutex m_textMutex;
    QString m_text;
};

namespace W5 {

// The process-wide progress record of algorithms run without a thread of their own; never canceled.
class W5CORE_EXPORT System final : public W5Thread
{
    Q_OBJECT

public:
    static System* instance();

    void cancelProcess() override;

private:
    System();
};

} // namespace W5
