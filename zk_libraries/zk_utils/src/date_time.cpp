/*
 * Splits time points into calendar and clock fields and formats them through fmt. Both
 * constructors reduce the time of day to one millisecond count and divide it into fields.
 * Formatting goes through to_tm, which has no room for milliseconds, so the formatter appends them
 * itself.
 */
#include <zk_utils/date_time.hpp>

#include <fmt/chrono.h>

#include <chrono>
#include <string>

namespace zk::utils {

date_time::date_time(time_point tp)
{
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day stays non-negative before 1970 too: one
    // millisecond before the epoch becomes 1969-12-31 23:59:59.999.
    const auto day_start = floor<days>(tp);
    const year_month_day ymd { sys_days(day_start) };
    year = static_cast<std::int16_t>(static_cast<int>(ymd.year()));
    month = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month()));
    day = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()));

    const auto ms_of_day = duration_cast<std::chrono::milliseconds>(tp - day_start).count();
    hours = static_cast<std::int32_t>(ms_of_day / 3'600'000);
    minutes = static_cast<std::int32_t>(ms_of_day / 60'000 % 60);
    seconds = ms_of_day / 1000 % 60;
    milliseconds = ms_of_day % 1000;
}

date_time::date_time(int year_, unsigned month_, unsigned day_, unsigned hour, unsigned minute,
    unsigned second, unsigned millisecond)
    : year(static_cast<std::int16_t>(year_))
    , month(static_cast<std::uint8_t>(month_))
    , day(static_cast<std::uint8_t>(day_))
{
    // Excess units carry upwards: hour 1 with minute 90 becomes 2 hours 30 minutes. Hours do not
    // carry into the day, so 25 stays 25.
    std::int64_t total = ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    negative = total < 0;
    if (negative)
        total = -total;
    hours = static_cast<std::int32_t>(total / 3'600'000);
    minutes = static_cast<std::int32_t>(total / 60'000 % 60);
    seconds = total / 1000 % 60;
    milliseconds = total % 1000;
}

date_time date_time::now()
{
    return date_time(std::chrono::time_point_cast<time_point::duration>(std::chrono::system_clock::now()));
}

std::tm date_time::to_tm() const
{
    std::tm t {};
    // std::tm counts years from 1900 and months from 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hours;
    t.tm_min = minutes;
    t.tm_sec = static_cast<int>(seconds);
    t.tm_wday = 0;
    t.tm_yday = 0;
    t.tm_isdst = 0;
    return t;
}

} // namespace zk::utils

fmt::format_context::iterator fmt::formatter<zk::utils::date_time>::format(
    const zk::utils::date_time& value, format_context& ctx) const
{
    std::string tm_spec(spec.data(), spec.size());
    bool with_milliseconds = false;
    // Here %z requests milliseconds. Wherever it stands, it is removed and they are appended at
    // the end, so "%H:%M:%S%z" prints 12:30:05.042.
    for (auto pos = tm_spec.find("%z"); pos != std::string::npos; pos = tm_spec.find("%z", pos)) {
        tm_spec.erase(pos, 2);
        with_milliseconds = true;
    }
    auto out = ctx.out();
    const std::tm t = value.to_tm();
    // fmt 9 prints nothing for an empty time specification; later versions print date and time.
    if (tm_spec.empty() && !with_milliseconds)
        tm_spec = "%Y-%m-%d %H:%M:%S";
    // The specification is assembled at run time, so it needs fmt::runtime; with "%z" alone this
    // step is skipped and only the milliseconds appear.
    if (!tm_spec.empty())
        out = fmt::format_to(out, fmt::runtime("{:" + tm_spec + "}"), t);
    if (with_milliseconds)
        out = fmt::format_to(out, ".{:03d}", value.milliseconds);
    return out;
}
