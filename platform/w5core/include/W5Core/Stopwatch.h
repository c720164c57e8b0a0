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
    // "S.mmm s" below a minute, "M min S.s s" below an hour, "H h M min S s" above.
    QString elapsedTimeString() const;

private:
    QElapsedTimer m_timer;
    qint64 m_stoppedAt = -1;
};
