/*
 * Converts between GPS week and seconds, Unix seconds, UTC calendar fields and Julian dates. A
 * Julian date in a double, counted in UTC, is the hub: conversions between the other forms go into
 * it and out again, which limits them to steps of about 40 microseconds for present-day dates.
 * Leap seconds come from one table, added on the way to GPS time and taken off on the way back.
 * Calendar work is done in whole days with integers, and the fraction of the day is handled apart.
 * Bad input comes back as an error code of the category defined here.
 */
#include <zk_utils/timeconv.hpp>

#include <chrono>
#include <climits>
#include <cmath>
#include <string>

namespace zk::utils::timeconv {

namespace {

class timeconv_error_category final : public std::error_category
{
public:
    const char* name() const noexcept override { return "timeconv_error"; }

    std::string message(int value) const override
    {
        // There is no default label, so a compiler can warn about an enumerator without a text;
        // foreign values drop through to the last return.
        switch (static_cast<timeconv_error>(value)) {
        case timeconv_error::no_error:
            return "no error";
        case timeconv_error::system_api_error:
            return "system API error";
        case timeconv_error::internal_consistency_error:
            return "internal consistency error";
        case timeconv_error::invalid_julian_date:
            return "invalid julian date";
        case timeconv_error::invalid_gps_time_of_week:
            return "invalid GPS time of week";
        case timeconv_error::invalid_utc_month:
            return "invalid UTC month";
        case timeconv_error::invalid_utc_day:
            return "invalid UTC day";
        case timeconv_error::invalid_utc_hour:
            return "invalid UTC hour";
        case timeconv_error::invalid_utc_minute:
            return "invalid UTC minute";
        case timeconv_error::invalid_utc_second:
            return "invalid UTC second";
        }
        return "unknown error";
    }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        // These are raw timeconv_error values, so renumbering the enum changes which std::errc an
        // error compares equal to. Values outside both ranges, 0 included, stay in this category.
        if (value == 1 || value == 2)
            return std::errc::protocol_error;
        if (value >= 3 && value <= 9)
            return std::errc::invalid_argument;
        return std::error_condition(value, *this);
    }
};

// An error_code keeps a pointer to its category and compares it by address, so all codes must
// refer to this one object.
const timeconv_error_category the_timeconv_error_category;

tl::unexpected<std::error_code> fail(timeconv_error e)
{
    return tl::make_unexpected(make_error_code(e));
}

// GPS minus UTC from the Julian date of the UTC instant on.
struct leap_step
{
    double julian_date;
    int offset;
};

// Rows must stay in ascending date order, because the lookup stops at the first later row. The row
// at 0.0 covers every valid date before the first step, and the last row holds for all dates after
// it.
constexpr leap_step leap_table[] = {
    { 0.0, 0 },
    { 2444786.5, 1 },
    { 2445151.5, 2 },
    { 2445516.5, 3 },
    { 2446247.5, 4 },
    { 2447161.5, 5 },
    { 2447892.5, 6 },
    { 2448257.5, 7 },
    { 2448804.5, 8 },
    { 2449169.5, 9 },
    { 2449534.5, 10 },
    { 2450083.5, 11 },
    { 2450630.5, 12 },
    { 2451179.5, 13 },
    { 2453736.5, 14 },
    { 2454832.5, 15 },
    { 2456109.5, 16 },
    { 2457204.5, 17 },
    { 2457754.5, 18 },
};

int table_offset(double julian_date)
{
    int offset = 0;
    for (const auto& step : leap_table) {
        // A step applies from its own date on: 2457754.5 gives 18, and anything slightly earlier
        // gives 17.
        if (step.julian_date > julian_date)
            break;
        offset = step.offset;
    }
    return offset;
}

bool valid_julian_date(double x)
{
    return x >= 0.0 && std::isfinite(x); // NaN fails the comparison
}

// The end of the week is included, because get_gps_time_from_julian_date carries only above it and
// can return exactly that value. NaN fails both comparisons.
bool valid_seconds_of_week(double s)
{
    return s >= 0.0 && s <= seconds_per_week;
}

double julian_date_from_gps(const gps_time& gps, double leap_seconds)
{
    // Leap seconds come off first, as the result counts UTC. Week 1 with 302400 s and no leap
    // seconds is (0.5 + 1) * 7 = 10.5 days after the GPS epoch.
    return ((gps.seconds - leap_seconds) / seconds_per_week + gps.week) * 7.0 + julian_date_of_gps_epoch;
}

// GPS to UTC: the offset belongs to the UTC instant, which is unknown until the offset is; four
// rounds settle it across every step of the table.
double julian_date_with_leap_fix_point(const gps_time& gps)
{
    int offset = 0;
    double jd = 0.0;
    // Take an instant 10 s before the step from 17 to 18. Round one, with offset 0, lands 7 s
    // after the step and picks 18; round two lands 11 s before it and picks 17; rounds three and
    // four both give 10 s before.
    for (int round = 0; round < 4; ++round) {
        jd = julian_date_from_gps(gps, offset);
        offset = table_offset(jd);
    }
    return jd;
}

std::error_code validate(const utc_time& utc)
{
    // The month goes first, since the narrowing to 8 bits below could turn a wrong month into a
    // valid one: 257 would become 1.
    if (utc.month < 1 || utc.month > 12)
        return make_error_code(timeconv_error::invalid_utc_month);
    const auto days = get_number_of_days_in_month(
        static_cast<std::uint16_t>(utc.year), static_cast<std::uint8_t>(utc.month));
    if (utc.day < 1 || !days || utc.day > *days)
        return make_error_code(timeconv_error::invalid_utc_day);
    if (utc.hour < 0 || utc.hour > 23)
        return make_error_code(timeconv_error::invalid_utc_hour);
    if (utc.minute < 0 || utc.minute > 59)
        return make_error_code(timeconv_error::invalid_utc_minute);
    // 60.0 is allowed so that a leap second can be expressed. Written as a negated range so that
    // NaN is refused too.
    if (!(utc.seconds >= 0.0 && utc.seconds <= 60.0))
        return make_error_code(timeconv_error::invalid_utc_second);
    return {};
}

double now_unix_seconds()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}

// Days from 1970-01-01 of a proleptic Gregorian date, and back, counted in 400-year cycles of
// 146097 days with years starting on 1 March (so the leap day ends a year). 64-bit throughout, so
// every int year works.
constexpr std::int64_t days_per_cycle = 146097;
constexpr std::int64_t days_0000_03_01_to_1970_01_01 = 719468;

// Plain division rounds toward zero, which breaks for negative years: -1 / 400 is 0, but the cycle
// must be -1 so that the year within it comes out as 399.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    // January and February belong to the year that began the previous March. For 1970-01-01 this
    // gives year 1969, cycle 4, year 369 and day 306, hence 584388 + 135080 - 719468 = 0.
    if (m <= 2)
        --y;
    const std::int64_t cycle = floor_div(y, 400);
    const std::int64_t year_of_cycle = y - cycle * 400;
    const std::int64_t month_from_march = (m + 9) % 12;
    // (153 * month + 2) / 5 is the number of days before a month counted from March: 0, 31, 61, 92
    // and so on. Integer division reproduces the pattern of 31 and 30 days.
    const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + d - 1;
    const std::int64_t day_of_cycle
        = year_of_cycle * 365 + year_of_cycle / 4 - year_of_cycle / 100 + day_of_year;
    return cycle * days_per_cycle + day_of_cycle - days_0000_03_01_to_1970_01_01;
}

void civil_from_days(std::int64_t days, utc_time& utc)
{
    const std::int64_t z = days + days_0000_03_01_to_1970_01_01;
    const std::int64_t cycle = floor_div(z, days_per_cycle);
    const std::int64_t day_of_cycle = z - cycle * days_per_cycle;
    // Leap days are taken out before dividing by 365. The last term matters only for day 146096,
    // the final leap day of a cycle: it yields 145999 / 365 = 399, where 146000 would give year
    // 400.
    const std::int64_t year_of_cycle
        = (day_of_cycle - day_of_cycle / 1460 + day_of_cycle / 36524 - day_of_cycle / 146096) / 365;
    const std::int64_t day_of_year
        = day_of_cycle - (365 * year_of_cycle + year_of_cycle / 4 - year_of_cycle / 100);
    // Inverse of the month formula in days_from_civil: day 30 gives 152 / 153 = 0, March, and day
    // 31 gives 157 / 153 = 1, April.
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t m = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    utc.year = static_cast<std::int32_t>(year_of_cycle + cycle * 400 + (m <= 2 ? 1 : 0));
    utc.month = static_cast<std::int32_t>(m);
    utc.day = static_cast<std::int32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
}

// Far beyond any calendar we represent, and where the integer conversions would overflow.
constexpr double largest_julian_date = 2147483647.0;

} // namespace

std::error_code make_error_code(timeconv_error e) noexcept
{
    return { static_cast<int>(e), the_timeconv_error_category };
}

result<int> determine_utc_offset(double julian_date)
{
    if (!valid_julian_date(julian_date))
        return fail(timeconv_error::invalid_julian_date);
    return table_offset(julian_date);
}

// The caller chooses the leap seconds, and no table is consulted. A date 10.5 days after the epoch
// with 18 leap seconds gives week 1 and 907200 - 604800 + 18 = 302418 s.
result<gps_time> get_gps_time_from_julian_date(double julian_date, std::uint8_t leap_seconds)
{
    if (!valid_julian_date(julian_date))
        return fail(timeconv_error::invalid_julian_date);
    const double d = julian_date - julian_date_of_gps_epoch;
    const double weeks = std::trunc(d / 7.0);
    // A week number beyond 32 bits is not a GPS time we can represent.
    if (weeks >= 2147483647.0 || weeks < -2147483648.0)
        return fail(timeconv_error::invalid_julian_date);
    gps_time gps;
    gps.week = static_cast<std::int32_t>(weeks);
    gps.seconds = d * seconds_per_day - gps.week * seconds_per_week + leap_seconds;
    // Adding leap seconds can pass the end of the week: 604790 + 18 becomes 8 s of the next week.
    // The increment fits, because the check above keeps weeks below 2147483647.
    if (gps.seconds > seconds_per_week) {
        gps.week += 1;
        gps.seconds -= seconds_per_week;
    }
    return gps;
}

result<gps_time> get_gps_time_from_unix_time(double unix_time)
{
    const double x = unix_time / seconds_per_day + julian_date_of_unix_epoch;
    const auto offset = determine_utc_offset(x);
    if (!offset)
        return tl::make_unexpected(offset.error());
    // The narrowing loses nothing, as the table holds offsets from 0 to 18.
    return get_gps_time_from_julian_date(x, static_cast<std::uint8_t>(*offset));
}

result<gps_time> get_gps_time_from_utc_time(const utc_time& utc)
{
    const auto x = get_julian_date_from_utc_time(utc);
    if (!x)
        return tl::make_unexpected(x.error());
    const auto offset = determine_utc_offset(*x);
    if (!offset)
        return tl::make_unexpected(offset.error());
    return get_gps_time_from_julian_date(*x, static_cast<std::uint8_t>(*offset));
}

// Uses the caller's leap seconds; the GPS to Unix and GPS to UTC conversions look them up instead.
result<double> get_julian_date_from_gps_time(const gps_time& gps, std::uint8_t leap_seconds)
{
    if (!valid_seconds_of_week(gps.seconds))
        return fail(timeconv_error::invalid_gps_time_of_week);
    return julian_date_from_gps(gps, leap_seconds);
}

result<double> get_julian_date_from_unix_time(double unix_time)
{
    return unix_time / seconds_per_day + julian_date_of_unix_epoch;
}

result<double> get_julian_date_from_utc_time(const utc_time& utc)
{
    if (const auto ec = validate(utc))
        return tl::make_unexpected(ec);
    // Whole days counted so that adding 1720981.5 gives the Julian date of the day's midnight; the
    // proleptic Gregorian count is right for every year, not only for 1901 to 2099.
    const auto whole_days = days_from_civil(utc.year, utc.month, utc.day) + 719606;
    // The two constants add up to 2440587.5, the Julian date of 1970-01-01 at midnight. Noon on
    // that day gives 719606 + 0.5 + 1720981.5 = 2440588.0.
    return static_cast<double>(whole_days) + utc.hour / 24.0 + utc.minute / 1440.0
        + utc.seconds / seconds_per_day + 1720981.5;
}

result<double> get_unix_time_from_julian_date(double julian_date)
{
    if (!valid_julian_date(julian_date))
        return fail(timeconv_error::invalid_julian_date);
    return (julian_date - julian_date_of_unix_epoch) * seconds_per_day;
}

result<double> get_unix_time_from_gps_time(const gps_time& gps)
{
    if (!valid_seconds_of_week(gps.seconds))
        return fail(timeconv_error::invalid_gps_time_of_week);
    const double jd = julian_date_with_leap_fix_point(gps);
    // The seconds are in range here, but a far negative week can still lead to a date before
    // Julian day 0.
    if (!valid_julian_date(jd))
        return fail(timeconv_error::invalid_julian_date);
    return (jd - julian_date_of_unix_epoch) * seconds_per_day;
}

result<utc_time> get_utc_time_from_gps_time(const gps_time& gps)
{
    if (!valid_seconds_of_week(gps.seconds))
        return fail(timeconv_error::invalid_gps_time_of_week);
    return get_utc_time_from_julian_date(julian_date_with_leap_fix_point(gps));
}

result<utc_time> get_utc_time_from_julian_date(double julian_date)
{
    if (!valid_julian_date(julian_date) || julian_date > largest_julian_date)
        return fail(timeconv_error::invalid_julian_date);
    // Julian days begin at noon, so half a day is added to make whole numbers fall on midnight.
    // 2440588.25 becomes 2440588.75: day 0 from 1970-01-01 and a fraction of 0.75, which is 18:00.
    const double z = julian_date + 0.5;
    const double whole = std::floor(z);
    const double f = z - whole;

    utc_time utc;
    // Julian day number 2440588 is 1970-01-01.
    civil_from_days(static_cast<std::int64_t>(whole) - 2440588, utc);
    const double day_with_fraction = utc.day + f;
    utc.day = static_cast<int>(day_with_fraction);
    const double hours = 24.0 * (day_with_fraction - utc.day);
    utc.hour = static_cast<int>(hours);
    const double minutes = 60.0 * (hours - utc.hour);
    utc.minute = static_cast<int>(minutes);
    utc.seconds = 60.0 * (minutes - utc.minute);

    // Rounding may leave 60 seconds; carry it up through the calendar.
    if (utc.seconds >= 60.0) {
        utc.seconds -= 60.0;
        ++utc.minute;
    }
    // The carries must run from the smallest unit up, as each may trigger the next: 23:59:60 on 31
    // December ends as 00:00:00 on 1 January of the following year.
    if (utc.minute >= 60) {
        utc.minute = 0;
        ++utc.hour;
    }
    if (utc.hour >= 24) {
        utc.hour = 0;
        ++utc.day;
    }
    const auto length = get_number_of_days_in_month(
        static_cast<std::uint16_t>(utc.year), static_cast<std::uint8_t>(utc.month));
    if (length && utc.day > *length) {
        utc.day = 1;
        ++utc.month;
    }
    if (utc.month > 12) {
        utc.month = 1;
        ++utc.year;
    }
    return utc;
}

result<int> get_day_of_week_from_julian_date(double julian_date)
{
    if (!std::isfinite(julian_date))
        return fail(timeconv_error::internal_consistency_error);
    double n = std::floor(julian_date);
    // Rounds to the Julian day whose noon lies in the same civil day, so the weekday changes at
    // midnight. 2440587.5 rounds to 2440588, leaving 3 modulo 7 and the result 4, Thursday, with
    // Sunday as 0.
    if (julian_date - n >= 0.5)
        n = std::floor(julian_date + 0.5);
    if (n > static_cast<double>(INT_MAX) || n < static_cast<double>(INT_MIN))
        return fail(timeconv_error::internal_consistency_error);
    const int r = static_cast<std::int32_t>(n) % 7;
    if (r < 0)
        return fail(timeconv_error::internal_consistency_error);
    return (r + 1) % 7;
}

result<int> get_number_of_days_in_month(std::uint16_t year, std::uint8_t month)
{
    switch (month) {
    case 2:
        return is_a_leap_year(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
        return 31;
    default:
        return fail(timeconv_error::internal_consistency_error);
    }
}

// One running count of seconds without leap steps: week 2 with 10 s gives 1209610. The seconds are
// not checked against the week length.
double get_universal_gps_time(const gps_time& gps)
{
    return gps.week * seconds_per_week + gps.seconds;
}

bool is_a_leap_year(std::uint16_t year)
{
    // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

result<double> get_current_julian_date()
{
    return now_unix_seconds() / seconds_per_day + julian_date_of_unix_epoch;
}

result<double> get_current_unix_time()
{
    return now_unix_seconds();
}

result<gps_time> get_current_gps_time()
{
    const double x = now_unix_seconds() / seconds_per_day + julian_date_of_unix_epoch;
    return get_gps_time_from_julian_date(x, static_cast<std::uint8_t>(table_offset(x)));
}

result<double> get_current_universal_gps_time()
{
    const auto gps = get_current_gps_time();
    if (!gps)
        return tl::make_unexpected(gps.error());
    return get_universal_gps_time(*gps);
}

result<utc_time> get_current_utc_time()
{
    // No leap correction is needed, since Unix time already follows UTC days of 86400 seconds.
    return get_utc_time_from_julian_date(now_unix_seconds() / seconds_per_day + julian_date_of_unix_epoch);
}

} // namespace zk::utils::timeconv
