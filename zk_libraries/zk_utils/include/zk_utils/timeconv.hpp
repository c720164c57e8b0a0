#pragma once
#include <zk_utils/zk_utils_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <system_error>

// GPS time (week and seconds of the week since 1980-01-06 00:00 UTC, ahead of UTC by the leap
// seconds), UTC calendar time, Julian dates (days since the Julian epoch, days start at noon) and
// Unix time (seconds since 1970-01-01 00:00 UTC).
namespace zk::utils::timeconv {

struct gps_time
{
    std::int32_t week = 0;
    double seconds = 0.0; // 0 to 604800 inclusive
};

struct utc_time
{
    std::int32_t year = 0;
    std::int32_t month = 0; // 1 to 12
    std::int32_t day = 0; // 1 to the length of the month
    std::int32_t hour = 0; // 0 to 23
    std::int32_t minute = 0; // 0 to 59
    double seconds = 0.0; // 0 to 60 inclusive; 60 during a leap second
};

inline constexpr double julian_date_of_unix_epoch = 2440587.5;
inline constexpr double julian_date_of_gps_epoch = 2444244.5;
inline constexpr double seconds_per_day = 86400.0;
inline constexpr double seconds_per_week = 604800.0;

enum class timeconv_error : int {
    no_error = 0,
    system_api_error = 1,
    internal_consistency_error = 2,
    invalid_julian_date = 3,
    invalid_gps_time_of_week = 4,
    invalid_utc_month = 5,
    invalid_utc_day = 6,
    invalid_utc_hour = 7,
    invalid_utc_minute = 8,
    invalid_utc_second = 9,
};

ZK_UTILS_EXPORT std::error_code make_error_code(timeconv_error e) noexcept;

template<class T> using result = tl::expected<T, std::error_code>;

ZK_UTILS_EXPORT result<double> get_current_julian_date();
ZK_UTILS_EXPORT result<double> get_current_unix_time();
ZK_UTILS_EXPORT result<gps_time> get_current_gps_time();
ZK_UTILS_EXPORT result<double> get_current_universal_gps_time();
ZK_UTILS_EXPORT result<utc_time> get_current_utc_time();

// GPS time minus UTC in whole seconds for the UTC instant at this Julian date.
ZK_UTILS_EXPORT result<int> determine_utc_offset(double julian_date);

ZK_UTILS_EXPORT result<gps_time> get_gps_time_from_julian_date(double julian_date, std::uint8_t leap_seconds);
ZK_UTILS_EXPORT result<gps_time> get_gps_time_from_unix_time(double unix_time);
ZK_UTILS_EXPORT result<gps_time> get_gps_time_from_utc_time(const utc_time& utc);

ZK_UTILS_EXPORT result<double> get_julian_date_from_gps_time(const gps_time& gps, std::uint8_t leap_seconds);
ZK_UTILS_EXPORT result<double> get_julian_date_from_unix_time(double unix_time);
ZK_UTILS_EXPORT result<double> get_julian_date_from_utc_time(const utc_time& utc);

ZK_UTILS_EXPORT result<double> get_unix_time_from_julian_date(double julian_date);
ZK_UTILS_EXPORT result<double> get_unix_time_from_gps_time(const gps_time& gps);

ZK_UTILS_EXPORT result<utc_time> get_utc_time_from_gps_time(const gps_time& gps);
ZK_UTILS_EXPORT result<utc_time> get_utc_time_from_julian_date(double julian_date);

// 0 Sunday to 6 Saturday, for the civil day that contains the instant (midnight begins a day).
ZK_UTILS_EXPORT result<int> get_day_of_week_from_julian_date(double julian_date);
ZK_UTILS_EXPORT result<int> get_number_of_days_in_month(std::uint16_t year, std::uint8_t month);

ZK_UTILS_EXPORT double get_universal_gps_time(const gps_time& gps);
ZK_UTILS_EXPORT bool is_a_leap_year(std::uint16_t year);

} // namespace zk::utils::timeconv

template<> struct std::is_error_code_enum<zk::utils::timeconv::timeconv_error> : std::true_type
{
};
