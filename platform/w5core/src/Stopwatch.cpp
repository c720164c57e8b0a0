/*
 * Measures elapsed milliseconds and formats them as text. A negative m_stoppedAt means the watch
 * is still running; the first stop freezes the reading, later stops change nothing, and start
 * clears it.
 */
#include <W5Core/Format.h>
#include <W5Core/Stopwatch.h>

void W5Stopwatch::start()
{
    m_stoppedAt = -1;
    m_timer.start();
}

void W5Stopwatch::stop()
{
    if (m_timer.isValid() && m_stoppedAt < 0)
        m_stoppedAt = m_timer.elapsed();
}

qint64 W5Stopwatch::elapsedMilliseconds() const
{
    if (!m_timer.isValid())
        return 0;
    return m_stoppedAt >= 0 ? m_stoppedAt : m_timer.elapsed();
}

QString W5Stopwatch::elapsedTimeString() const
{
    const qint64 ms = elapsedMilliseconds();
    const QLocale locale = zk::Format::default_locale();
    if (ms < 60'000)
        return locale.toString(static_cast<double>(ms) / 1000.0, 'f', 3) + QStringLiteral(" s");
    // For example, 125 960 ms gives 2 whole minutes; the remaining 5 960 ms hold 59 whole tenths,
    // so the text reads 2 min 5.9 s in a locale with a decimal point.
    if (ms < 3'600'000) {
        const qint64 minutes = ms / 60'000;
        // Tenths are truncated so that 59.96 s never shows as "60.0 s".
        const double seconds = static_cast<double>((ms % 60'000) / 100) / 10.0;
        return locale.toString(minutes) + QStringLiteral(" min ") + locale.toString(seconds, 'f', 1)
            + QStringLiteral(" s");
    }
    const qint64 hours = ms / 3'600'000;
    const qint64 minutes = (ms % 3'600'000) / 60'000;
    const qint64 seconds = (ms % 60'000) / 1000;
    return locale.toString(hours) + QStringLiteral(" h ") + locale.toString(minutes) + QStringLiteral(" min ")
        + locale.toString(seconds) + QStringLiteral(" s");
}
