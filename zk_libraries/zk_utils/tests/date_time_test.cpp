/*
 * Compares date_time with the C library's gmtime_r over two centuries of random times, then pins
 * down rounding before 1970, normalisation of the time of day, formatting and the current time.
 * Time points must split into UTC fields with milliseconds from 0 to 999, also for negative Unix
 * times. Fields given directly are treated more loosely: the time of day is carried up to hours,
 * but the date is stored as it comes.
 */
#include <zk_utils/date_time.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <random>

using zk::utils::date_time;
namespace chr = std::chrono;

TEST(date_time, from_time_points_matches_gmtime)
{
    std::mt19937_64 rng(7);
    // 1900-01-01 to 2100-12-31, with both signs of the Unix time.
    std::uniform_int_distribution<std::int64_t> ms_dist(-2208988800000LL, 4133980799999LL);
    // These sit on borders: the epoch, the millisecond before it, a midnight before 1970, the last
    // millisecond of the first day and a leap day.
    std::vector<std::int64_t> samples { 0, -1, -500, -86400000, 86399999, 951782400000 /* 2000-02-29 */ };
    for (int i = 0; i < 2000; ++i)
        samples.push_back(ms_dist(rng));
    for (const auto ms : samples) {
        const date_time dt(chr::time_point_cast<date_time::time_point::duration>(
            chr::sys_time<chr::milliseconds>(chr::milliseconds(ms))));
        // Division truncates towards zero, so negative values are shifted first to round down:
        // -500 gives -1499 / 1000 = -1, and -1000 still gives -1.
        const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
        std::tm ref {};
        gmtime_r(&secs, &ref);
        EXPECT_EQ(dt.year, ref.tm_year + 1900) << ms;
        EXPECT_EQ(dt.month, ref.tm_mon + 1) << ms;
        EXPECT_EQ(dt.day, ref.tm_mday) << ms;
        EXPECT_EQ(dt.hours, ref.tm_hour) << ms;
        EXPECT_EQ(dt.minutes, ref.tm_min) << ms;
        EXPECT_EQ(dt.seconds, ref.tm_sec) << ms;
        // Brings a negative remainder into 0 to 999; -1 becomes 999.
        EXPECT_EQ(dt.milliseconds, ((ms % 1000) + 1000) % 1000) << ms;
        EXPECT_FALSE(dt.negative);
    }
}

TEST(date_time, before_1970_rounds_towards_earlier_days)
{
    const auto tp
        = chr::time_point_cast<date_time::time_point::duration>(chr::sys_days(chr::year(1970) / 1 / 1))
        - chr::milliseconds(500) - date_time::time_point::duration(3); // sub-millisecond ticks are dropped
    const date_time dt(tp);
    EXPECT_EQ(dt.year, 1969);
    EXPECT_EQ(dt.month, 12);
    EXPECT_EQ(dt.day, 31);
    EXPECT_EQ(dt.hours, 23);
    EXPECT_EQ(dt.minutes, 59);
    EXPECT_EQ(dt.seconds, 59);
    // The time lies slightly more than 500 ms before the epoch, so rounding down gives 499.
    EXPECT_EQ(dt.milliseconds, 499);
}

TEST(date_time, field_constructor_normalises_the_time_of_day_only)
{
    const date_time a(2024, 5, 6, 0, 75, 0, 0);
    EXPECT_EQ(a.hours, 1);
    EXPECT_EQ(a.minutes, 15);
    // 1001 ms carry a second, which carries a minute and then an hour. The carry stops there,
    // leaving hour 24.
    const date_time b(2024, 5, 6, 23, 59, 59, 1001);
    EXPECT_EQ(b.hours, 24);
    EXPECT_EQ(b.minutes, 0);
    EXPECT_EQ(b.seconds, 0);
    EXPECT_EQ(b.milliseconds, 1);
    EXPECT_EQ(b.day, 6) << "no day carry";
    const date_time c(2024, 13, 40, 0, 0, 0, 0);
    EXPECT_EQ(c.month, 13) << "dates are not validated";
    EXPECT_EQ(c.day, 40);
    const date_time d;
    EXPECT_EQ(d.year, 0);
    EXPECT_EQ(d.month, 0);
    EXPECT_EQ(d.day, 0);
}

TEST(date_time, formats_with_milliseconds_for_percent_z)
{
    const date_time dt(2024, 5, 6, 7, 8, 9, 12);
    EXPECT_EQ(fmt::format("{:%Y-%m-%d %H:%M:%S%z}", dt), "2024-05-06 07:08:09.012");
    EXPECT_EQ(fmt::format("{:%Y-%m-%d}", dt), "2024-05-06");
    EXPECT_EQ(fmt::format("{:%H:%M:%S}", dt), "07:08:09");
    // The milliseconds go to the end of the text, not to the place of %z.
    EXPECT_EQ(fmt::format("{:%H%z:%M}", dt), "07:08.012");
    EXPECT_EQ(fmt::format("{:%z}", dt), ".012");
    EXPECT_EQ(fmt::format("[{}]", dt), "[2024-05-06 07:08:09]");
    EXPECT_EQ(fmt::format("{:%Y-%m-%d}_{:x}_log.txt", dt, 6700), "2024-05-06_1a2c_log.txt");

    const auto t = dt.to_tm();
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mon, 4);
    EXPECT_EQ(t.tm_mday, 6);
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_min, 8);
    EXPECT_EQ(t.tm_sec, 9);
    // The weekday and day of the year stay zero; they aren't derived from the date.
    EXPECT_EQ(t.tm_wday, 0);
    EXPECT_EQ(t.tm_yday, 0);
    EXPECT_EQ(t.tm_isdst, 0);
}

TEST(date_time, now_is_utc)
{
    const auto before = std::time(nullptr);
    const auto dt = date_time::now();
    const auto after = std::time(nullptr);
    std::tm a {}, b {};
    gmtime_r(&before, &a);
    gmtime_r(&after, &b);
    // Each factor exceeds the largest value of its field (61 allows a leap second), so keys sort
    // like the times. The clock may tick between calls, hence the two bounds.
    const auto key = [](int y, int mo, int d, int h, int mi, int s) {
        return ((((std::int64_t(y) * 13 + mo) * 32 + d) * 24 + h) * 60 + mi) * 61 + s;
    };
    const auto k = key(dt.year, dt.month, dt.day, dt.hours, dt.minutes, static_cast<int>(dt.seconds));
    EXPECT_GE(k, key(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec));
    EXPECT_LE(k, key(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec));
}
