/*
 * Checks the conversions between Unix time, Julian dates, UTC calendar fields and GPS week and
 * seconds, including the leap seconds between UTC and GPS. The early tests pin fixed values,
 * limits and error codes; later ones compare with independent sources, namely the C library's
 * calendar and the leap-second list installed with the time zone data. The round-trip test goes
 * back and forth around the leap-second steps, where an offset taken from the wrong side shows up
 * as a whole second. Tolerances are needed because a double near Julian date 2.45 million moves in
 * steps of about 40 microseconds.
 */
#include <zk_utils/timeconv.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

using namespace zk::utils::timeconv;

namespace {

// The conversions report failures as std::error_code, so the enum value is wrapped in the same way
// before a comparison.
std::error_code err(timeconv_error e)
{
    return make_error_code(e);
}

// Takes the fields unchecked, so that tests can also build impossible times such as 30 February;
// the defaults give midnight.
utc_time utc(int y, int mo, int d, int h = 0, int mi = 0, double s = 0.0)
{
    utc_time u;
    u.year = y;
    u.month = mo;
    u.day = d;
    u.hour = h;
    u.minute = mi;
    u.seconds = s;
    return u;
}

// Seconds of a UTC time since 1970, from its fields, independent of the code under test.
double unix_seconds_of(const utc_time& u)
{
    // tm counts years from 1900 and months from 0, and timegm reads the fields as UTC whatever the
    // local time zone is. The seconds are added afterwards because tm_sec is an integer and would
    // lose the fraction of 59.25.
    std::tm t {};
    t.tm_year = u.year - 1900;
    t.tm_mon = u.month - 1;
    t.tm_mday = u.day;
    t.tm_hour = u.hour;
    t.tm_min = u.minute;
    return static_cast<double>(timegm(&t)) + u.seconds;
}

// The steps of GPS - UTC from the IERS list shipped with tzdata: (Unix time of the step, offset).
std::vector<std::pair<std::int64_t, int>> iers_gps_steps(const char* path)
{
    std::vector<std::pair<std::int64_t, int>> steps;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::int64_t ntp = 0;
        int tai_minus_utc = 0;
        if (!(fields >> ntp >> tai_minus_utc))
            continue;
        // The list counts seconds from 1900, which is 2208988800 s before 1970. The step of 2017
        // is listed as 3692217600 and becomes Unix time 1483228800.
        const std::int64_t unix_time = ntp - 2208988800LL;
        const int gps_minus_utc = tai_minus_utc - 19; // GPS runs 19 s behind TAI
        // Entries up to 1980 give zero or less and are dropped, for example TAI - UTC = 19 gives
        // 0. The first one kept is 20, which is an offset of 1 s from July 1981.
        if (gps_minus_utc > 0)
            steps.emplace_back(unix_time, gps_minus_utc);
    }
    return steps;
}

} // namespace

TEST(timeconv_error, messages_and_conditions)
{
    // The values 10 and -1 lie outside the known codes and must still give a message instead of
    // failing.
    const std::vector<std::pair<int, const char*>> rows {
        { 0, "no error" },
        { 1, "system API error" },
        { 2, "internal consistency error" },
        { 3, "invalid julian date" },
        { 4, "invalid GPS time of week" },
        { 5, "invalid UTC month" },
        { 6, "invalid UTC day" },
        { 7, "invalid UTC hour" },
        { 8, "invalid UTC minute" },
        { 9, "invalid UTC second" },
        { 10, "unknown error" },
        { -1, "unknown error" },
    };
    for (const auto& [value, message] : rows) {
        const auto ec = make_error_code(static_cast<timeconv_error>(value));
        EXPECT_STREQ(ec.category().name(), "timeconv_error");
        EXPECT_EQ(ec.message(), message);
        // Codes 1 and 2 compare equal to protocol_error and 3 to 9 to invalid_argument. The
        // remaining values have no generic counterpart and keep their own category and value as
        // the default condition.
        if (value == 1 || value == 2)
            EXPECT_TRUE(ec == std::errc::protocol_error) << value;
        else if (value >= 3 && value <= 9)
            EXPECT_TRUE(ec == std::errc::invalid_argument) << value;
        else
            EXPECT_EQ(ec.default_error_condition(), std::error_condition(value, ec.category())) << value;
    }
    EXPECT_FALSE(make_error_code(timeconv_error::no_error));
}

TEST(timeconv, utc_offsets_at_the_table_edges)
{
    // Julian date 2457754.5 is 2017-01-01 00:00 UTC and 2444786.5 is 1981-07-01. The new offset
    // counts from the boundary itself, and a date just before it still has the old one.
    EXPECT_EQ(determine_utc_offset(2457754.5).value(), 18);
    EXPECT_EQ(determine_utc_offset(2457754.4999).value(), 17);
    EXPECT_EQ(determine_utc_offset(2444786.4).value(), 0);
    EXPECT_EQ(determine_utc_offset(2444786.5).value(), 1);
    // Dates before the first step have offset 0 and dates after the last step keep 18; zero is the
    // lowest valid date.
    EXPECT_EQ(determine_utc_offset(0.0).value(), 0);
    EXPECT_EQ(determine_utc_offset(3e6).value(), 18);
    EXPECT_EQ(determine_utc_offset(-1.0).error(), err(timeconv_error::invalid_julian_date));
    EXPECT_EQ(determine_utc_offset(std::nan("")).error(), err(timeconv_error::invalid_julian_date));
}

TEST(timeconv, leap_second_table_matches_the_published_list)
{
    // The list is an optional part of the system, so its absence skips the test instead of failing
    // it.
    const char* path = "/usr/share/zoneinfo/leap-seconds.list";
    if (!std::ifstream(path))
        GTEST_SKIP() << path << " is not installed";
    const auto steps = iers_gps_steps(path);
    ASSERT_EQ(steps.size(), 18u) << "a leap second was announced after 2017: extend the table";
    int previous = 0;
    for (const auto& [unix_time, offset] : steps) {
        // A day has 86400 s and the Unix epoch is Julian date 2440587.5: 1483228800 / 86400 =
        // 17167 days, which gives 2457754.5.
        const double jd = static_cast<double>(unix_time) / 86400.0 + 2440587.5;
        EXPECT_EQ(determine_utc_offset(jd).value(), offset) << unix_time;
        // One second before a step the offset of the preceding step must still hold, which is 0
        // before the first one.
        EXPECT_EQ(determine_utc_offset(jd - 1.0 / 86400.0).value(), previous) << unix_time;
        previous = offset;
    }
    // 4.0e9 s after 1970 falls in the year 2096, far behind the last step, so the last offset must
    // simply continue.
    EXPECT_EQ(determine_utc_offset(2440587.5 + 4.0e9 / 86400.0).value(), previous);
}

TEST(timeconv, documented_examples)
{
    EXPECT_EQ(get_julian_date_from_unix_time(0.0).value(), 2440587.5);
    EXPECT_EQ(get_julian_date_from_unix_time(-86400.0).value(), 2440586.5);
    // Julian date 2444244.5 is 1980-01-06 00:00, where GPS week 0 begins.
    const auto epoch = get_gps_time_from_julian_date(2444244.5, 0).value();
    EXPECT_EQ(epoch.week, 0);
    EXPECT_EQ(epoch.seconds, 0.0);

    // 1483228800 is 315964800 + 1930 * 604800, so 2017-01-01 starts exactly 1930 weeks after the
    // GPS epoch in UTC. The 18 leap seconds then remain as the seconds of the week.
    const auto gps = get_gps_time_from_unix_time(1483228800.0).value();
    EXPECT_EQ(gps.week, 1930);
    EXPECT_NEAR(gps.seconds, 18.0, 1e-4);
    EXPECT_NEAR(get_universal_gps_time(gps), 1930 * 604800.0 + 18.0, 1e-4);

    EXPECT_EQ(get_julian_date_from_utc_time(utc(2000, 1, 1)).value(), 2451544.5);
    EXPECT_EQ(get_unix_time_from_julian_date(2440587.5).value(), 0.0);
    EXPECT_EQ(get_unix_time_from_julian_date(-0.5).error(), err(timeconv_error::invalid_julian_date));
    EXPECT_EQ(get_gps_time_from_julian_date(-1.0, 0).error(), err(timeconv_error::invalid_julian_date));
    // -3e11 s is about 3.47 million days before 1970, which is earlier than Julian date 0.
    EXPECT_EQ(get_gps_time_from_unix_time(-3e11).error(), err(timeconv_error::invalid_julian_date));
    // Weeks beyond 32 bits cannot be represented.
    EXPECT_EQ(get_gps_time_from_julian_date(1e15, 0).error(), err(timeconv_error::invalid_julian_date));
    EXPECT_EQ(get_gps_time_from_julian_date(INFINITY, 0).error(), err(timeconv_error::invalid_julian_date));
}

TEST(timeconv, seconds_of_the_week_are_checked)
{
    // One value above the week, one below zero and NaN. NaN needs its own case because ordinary
    // range comparisons with it are false.
    for (const double s : { 604800.5, -0.001, std::nan("") }) {
        const gps_time gps { 1930, s };
        EXPECT_EQ(
            get_julian_date_from_gps_time(gps, 18).error(), err(timeconv_error::invalid_gps_time_of_week))
            << s;
        EXPECT_EQ(get_unix_time_from_gps_time(gps).error(), err(timeconv_error::invalid_gps_time_of_week))
            << s;
        EXPECT_EQ(get_utc_time_from_gps_time(gps).error(), err(timeconv_error::invalid_gps_time_of_week))
            << s;
    }
    // Both ends of the range are accepted, including the full 604800 s.
    for (const double s : { 0.0, 604800.0 }) {
        const gps_time gps { 1930, s };
        EXPECT_TRUE(get_julian_date_from_gps_time(gps, 18).has_value()) << s;
        EXPECT_TRUE(get_unix_time_from_gps_time(gps).has_value()) << s;
        EXPECT_TRUE(get_utc_time_from_gps_time(gps).has_value()) << s;
    }
    // Exactly 604800 seconds is the start of the next week.
    EXPECT_NEAR(get_unix_time_from_gps_time({ 1930, 604800.0 }).value(),
        get_unix_time_from_gps_time({ 1931, 0.0 }).value(), 1e-4);
    // Before the GPS epoch the Julian date would be negative.
    EXPECT_EQ(
        get_unix_time_from_gps_time({ -400000, 0.0 }).error(), err(timeconv_error::invalid_julian_date));
}

TEST(timeconv, utc_fields_are_validated_in_order)
{
    struct row
    {
        utc_time u;
        timeconv_error expected;
    };
    // The sixth row has every field from the month on out of range and expects the month error,
    // which fixes that the month is checked before the others.
    const std::vector<row> rows {
        { utc(2000, 2, 30), timeconv_error::invalid_utc_day },
        { utc(2001, 2, 29), timeconv_error::invalid_utc_day },
        { utc(2000, 4, 31), timeconv_error::invalid_utc_day },
        { utc(2000, 1, 0), timeconv_error::invalid_utc_day },
        { utc(2000, 0, 1), timeconv_error::invalid_utc_month },
        { utc(2000, 13, 40, 25, 61, 99.0), timeconv_error::invalid_utc_month },
        { utc(2000, 1, 1, 24), timeconv_error::invalid_utc_hour },
        { utc(2000, 1, 1, -1), timeconv_error::invalid_utc_hour },
        { utc(2000, 1, 1, 0, 60), timeconv_error::invalid_utc_minute },
        { utc(2000, 1, 1, 0, 0, 60.001), timeconv_error::invalid_utc_second },
        { utc(2000, 1, 1, 0, 0, -0.5), timeconv_error::invalid_utc_second },
        { utc(2000, 1, 1, 0, 0, std::nan("")), timeconv_error::invalid_utc_second },
    };
    for (const auto& r : rows) {
        EXPECT_EQ(get_julian_date_from_utc_time(r.u).error(), err(r.expected));
        EXPECT_EQ(get_gps_time_from_utc_time(r.u).error(), err(r.expected));
    }
    // Second 60.0 is accepted so that a leap second can be written, while 60.001 in the table
    // above is refused.
    EXPECT_TRUE(get_julian_date_from_utc_time(utc(2016, 12, 31, 23, 59, 60.0)).has_value());
    EXPECT_TRUE(get_julian_date_from_utc_time(utc(2000, 2, 29)).has_value());
}

TEST(timeconv, days_of_the_week_and_of_the_month)
{
    // Julian days begin at noon, so the weekday changes where the fraction is .5: 2451544.4 is
    // still Friday (5), 2451544.5 is the midnight that starts Saturday 2000-01-01 (6), and
    // 2451545.5 starts Sunday (0).
    const std::vector<std::pair<double, int>> weekdays {
        { 2451545.0, 6 }, { 2451544.5, 6 }, { 2451544.4, 5 }, { 2451545.49, 6 }, { 2451545.5, 0 },
        { 2440587.5, 4 }, { 2444244.5, 0 }, // 1970-01-01 was a Thursday, the GPS epoch a Sunday
    };
    for (const auto& [jd, day] : weekdays)
        EXPECT_EQ(get_day_of_week_from_julian_date(jd).value(), day) << jd;
    // The weekday function reports unusable dates as an internal consistency error, unlike the
    // conversions, which answer invalid_julian_date.
    EXPECT_EQ(
        get_day_of_week_from_julian_date(-10.0).error(), err(timeconv_error::internal_consistency_error));
    EXPECT_EQ(
        get_day_of_week_from_julian_date(1e12).error(), err(timeconv_error::internal_consistency_error));

    struct month_row
    {
        std::uint16_t year;
        std::uint8_t month;
        int days;
    };
    // 1900 and 2100 are divisible by 100 but not by 400 and have 28 days in February; 2000 is
    // divisible by 400 and has 29. The month is cast to int for the message because a std::uint8_t
    // would print as a character.
    for (const auto& r : std::vector<month_row> { { 1900, 2, 28 }, { 2000, 2, 29 }, { 2024, 2, 29 },
             { 2023, 2, 28 }, { 2100, 2, 28 }, { 2023, 4, 30 }, { 2023, 9, 30 }, { 2023, 12, 31 },
             { 2023, 1, 31 }, { 2023, 7, 31 } })
        EXPECT_EQ(get_number_of_days_in_month(r.year, r.month).value(), r.days)
            << r.year << "-" << int(r.month);
    EXPECT_EQ(get_number_of_days_in_month(2000, 13).error(), err(timeconv_error::internal_consistency_error));
    EXPECT_EQ(get_number_of_days_in_month(2000, 0).error(), err(timeconv_error::internal_consistency_error));
    EXPECT_TRUE(is_a_leap_year(2000));
    EXPECT_TRUE(is_a_leap_year(1996));
    EXPECT_FALSE(is_a_leap_year(1900));
    EXPECT_FALSE(is_a_leap_year(2023));
}

TEST(timeconv, calendar_matches_the_c_library)
{
    // A fixed seed draws the same samples in each run, so a failure can be repeated.
    std::mt19937_64 rng(3);
    // 1800 to 2300: the Gregorian calendar holds beyond the years 1901 to 2099 as well.
    std::uniform_int_distribution<std::int64_t> second_dist(-5364662400LL, 10413792000LL);
    std::vector<std::int64_t> samples { 0, 946684800, 951782400, 4107542400 /* 2100-03-01 */,
        -2203891200 /* 1900-03-01 */, -2208988800 /* 1900-01-01 */ };
    for (int i = 0; i < 5000; ++i)
        samples.push_back(second_dist(rng));
    for (const auto t : samples) {
        // The quarter second is exact in binary and shows whether a fraction survives the
        // conversion.
        const double unix_time = static_cast<double>(t) + 0.25;
        const auto jd = get_julian_date_from_unix_time(unix_time).value();
        const auto u = get_utc_time_from_julian_date(jd).value();
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm ref {};
        // gmtime_r, like Unix time itself, knows no leap seconds and therefore serves as the
        // reference for the plain calendar.
        gmtime_r(&tt, &ref);
        EXPECT_EQ(u.year, ref.tm_year + 1900) << t;
        EXPECT_EQ(u.month, ref.tm_mon + 1) << t;
        EXPECT_EQ(u.day, ref.tm_mday) << t;
        EXPECT_EQ(u.hour, ref.tm_hour) << t;
        EXPECT_EQ(u.minute, ref.tm_min) << t;
        EXPECT_NEAR(u.seconds, ref.tm_sec + 0.25, 1e-3) << t;
        // 1e-8 days are slightly less than a millisecond, in line with the 1e-3 s allowed for the
        // seconds above.
        EXPECT_NEAR(get_julian_date_from_utc_time(u).value(), jd, 1e-8) << t;
    }
}

TEST(timeconv, round_trips_across_every_leap_second)
{
    const std::vector<utc_time> steps {
        utc(1981, 7, 1),
        utc(1982, 7, 1),
        utc(1983, 7, 1),
        utc(1985, 7, 1),
        utc(1988, 1, 1),
        utc(1990, 1, 1),
        utc(1991, 1, 1),
        utc(1992, 7, 1),
        utc(1993, 7, 1),
        utc(1994, 7, 1),
        utc(1996, 1, 1),
        utc(1997, 7, 1),
        utc(1999, 1, 1),
        utc(2006, 1, 1),
        utc(2009, 1, 1),
        utc(2012, 7, 1),
        utc(2015, 7, 1),
        utc(2017, 1, 1),
    };
    // Unix time of the GPS epoch, 1980-01-06 00:00 UTC.
    const double gps_epoch_unix = 315964800.0;
    int offset = 0;
    for (const auto& step : steps) {
        // Each entry adds one second, so the offset after the n-th step is n. The list must
        // therefore stay complete and in order.
        ++offset;
        const double step_unix = unix_seconds_of(step);
        for (const double delta : { -86400.0, -1.5, -0.75, -0.25, 0.0, 0.25, 0.75, 1.5, 86400.0 }) {
            const double t = step_unix + delta;
            // The step instant already has the new offset. For 2017, a delta of -0.25 expects 17
            // and 0.0 expects 18.
            const int expected_offset = delta < 0 ? offset - 1 : offset;

            // Unix -> GPS carries the offset; GPS -> Unix gives the instant back.
            const auto gps = get_gps_time_from_unix_time(t).value();
            // A result outside the week would make the following conversions fail, so the test
            // stops here.
            ASSERT_GE(gps.seconds, 0.0);
            ASSERT_LE(gps.seconds, 604800.0);
            // Both terms count seconds from the GPS epoch, one with leap seconds and one without,
            // so their difference is the offset alone.
            EXPECT_NEAR(get_universal_gps_time(gps) - (t - gps_epoch_unix), expected_offset, 1e-4) << t;
            EXPECT_NEAR(get_unix_time_from_gps_time(gps).value(), t, 1e-4) << t;

            // UTC -> GPS -> UTC.
            const auto jd = get_julian_date_from_unix_time(t).value();
            const auto u = get_utc_time_from_julian_date(jd).value();
            const auto gps_from_utc = get_gps_time_from_utc_time(u).value();
            EXPECT_NEAR(get_universal_gps_time(gps_from_utc), get_universal_gps_time(gps), 1e-4) << t;
            const auto u_back = get_utc_time_from_gps_time(gps_from_utc).value();
            EXPECT_NEAR(unix_seconds_of(u_back), t, 1e-4) << t;

            // Julian -> GPS with the leap seconds of the date -> Julian.
            const auto leap = static_cast<std::uint8_t>(determine_utc_offset(jd).value());
            EXPECT_EQ(leap, expected_offset) << t;
            const auto gps_from_jd = get_gps_time_from_julian_date(jd, leap).value();
            EXPECT_NEAR(get_julian_date_from_gps_time(gps_from_jd, leap).value(), jd, 1e-9) << t;
        }
        // Over the last UTC second before the step, GPS time advances by two seconds.
        const double before = get_universal_gps_time(get_gps_time_from_unix_time(step_unix - 1.0).value());
        const double at = get_universal_gps_time(get_gps_time_from_unix_time(step_unix).value());
        EXPECT_NEAR(at - before, 2.0, 1e-4);
    }
}

TEST(timeconv, current_times_agree)
{
    // The two readings of std::time bracket the calls. It drops the fraction of the second, hence
    // the extra second on the upper side.
    const double before = static_cast<double>(std::time(nullptr));
    const double unix_now = get_current_unix_time().value();
    const double jd = get_current_julian_date().value();
    const auto gps = get_current_gps_time().value();
    const double universal = get_current_universal_gps_time().value();
    const auto u = get_current_utc_time().value();
    const double after = static_cast<double>(std::time(nullptr)) + 1.0;
    EXPECT_GE(unix_now, before);
    EXPECT_LE(unix_now, after);
    // Each function reads the clock anew, so the results may differ by the time passed between the
    // calls; two seconds are allowed.
    EXPECT_NEAR(jd, unix_now / 86400.0 + 2440587.5, 2.0 / 86400.0);
    EXPECT_NEAR(get_universal_gps_time(gps) - (unix_now - 315964800.0), 18.0, 2.0);
    EXPECT_NEAR(universal, get_universal_gps_time(gps), 2.0);
    EXPECT_NEAR(unix_seconds_of(u), unix_now, 2.0);
}
