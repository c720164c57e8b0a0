#pragma once
#include <W5Core/w5core_export.h>

#include <QElapsedTimer>
#include <QString>

// Wall-clock timing of one operation for logs. One object per thread.
class W5CORE_EXPORT W5Stopwatch
{
public:
    W5Stopwatch() = default;

    void start();
    void restart() { start(); }
    void stop();

    // Time from start to stop, or to now while running; 0 before the first start.
    qint64 elapsedMilliseconds() const;
    // The elapsed time as formatDuration writes it.
    QString elapsedTimeString() const;
    // "S.mmm s" below a minute, "M min S.s s" below an hour, "H h M min S s" above.
    static QString formatDuration(qint64 milliseconds);

private:
    QElapsedTimer m_timer;
    qint64 m_stoppedAt = -1;
};
