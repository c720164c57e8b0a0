#include <W5Core/Format.h>
#include <W5Core/Stopwatch.h>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Runs a test body under a fixed default locale.
struct default_locale
{
    explicit default_locale(const QLocale& locale)
        : m_previous(QLocale())
    {
        QLocale::setDefault(locale);
    }
    ~default_locale() { QLocale::setDefault(m_previous); }
    QLocale m_previous;
};

} // namespace

TEST(format, precision_and_non_finite_values)
{
    default_locale german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(zk::Format::format_precision_localized(1234.5678, 2), QStringLiteral("1.234,57"));
    EXPECT_EQ(zk::Format::format_precision_localized(std::numeric_limits<double>::quiet_NaN(), 3),
        QStringLiteral("nan"));
    EXPECT_EQ(zk::Format::format_precision_localized(std::numeric_limits<double>::infinity(), 3),
        QStringLiteral("inf"));
    EXPECT_EQ(zk::Format::format_precision_localized(-std::numeric_limits<double>::infinity(), 3),
        QStringLiteral("-inf"));
}

TEST(format, memory_strings_use_binary_units)
{
    struct memory_case
    {
        quint64 bytes;
        const char* c;
        const char* german;
    };
    const memory_case cases[] = {
        { 0, "0 B", "0 B" },
        { 1023, "1023 B", "1.023 B" },
        { 1024, "1.00 KiB", "1,00 KiB" },
        { 1536ull << 20, "1.50 GiB", "1,50 GiB" },
        { 5ull << 40, "5.00 TiB", "5,00 TiB" },
        // Beyond the largest unit the number grows instead.
        { 2048ull << 40, "2048.00 TiB", "2.048,00 TiB" },
    };
    default_locale german(QLocale(QLocale::German, QLocale::Germany));
    for (const memory_case& c : cases) {
        EXPECT_EQ(zk::Format::memory_string(c.bytes), QString::fromUtf8(c.c));
        EXPECT_EQ(zk::Format::memory_string_localized(c.bytes), QString::fromUtf8(c.german));
    }
}

TEST(stopwatch, durations_by_magnitude)
{
    struct duration_case
    {
        qint64 ms;
        const char* text;
    };
    const duration_case cases[] = {
        { 0, "0.000 s" },
        { 1234, "1.234 s" },
        { 59999, "59.999 s" },
        { 60000, "1 min 0.0 s" },
        { 61250, "1 min 1.2 s" },
        { 3599999, "59 min 59.9 s" },
        { 3600000, "1 h 0 min 0 s" },
        { 3723400, "1 h 2 min 3 s" },
        { -5, "0.000 s" },
    };
    default_locale c(QLocale::c());
    for (const duration_case& d : cases)
        EXPECT_EQ(W5Stopwatch::formatDuration(d.ms), QString::fromLatin1(d.text)) << d.ms;

    W5Stopwatch watch;
    EXPECT_EQ(watch.elapsedMilliseconds(), 0);
    watch.start();
    watch.stop();
    const qint64 stopped = watch.elapsedMilliseconds();
    // A stopped watch keeps its time.
    EXPECT_EQ(watch.elapsedMilliseconds(), stopped);
    EXPECT_EQ(watch.elapsedTimeString(), W5Stopwatch::formatDuration(stopped));
}
