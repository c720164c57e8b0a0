#pragma once
#include <zk_utils/log_message.hpp>
#include <zk_utils/zk_utils_export.h>

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace zk::utils {

// A UTC civil date and a time of day with millisecond resolution; no time-zone conversion ever.
class ZK_UTILS_EXPORT date_time
{
public:
    using time_point = logging::log_time_point;

    date_time() = default;
    // Days are counted towards earlier days for times before 1970; sub-millisecond ticks are dropped.
    explicit date_time(time_point tp);
    // Date fields are stored unchanged (truncated, not validated); the time of day is normalised from
    // its total of milliseconds, so hours may exceed 23 (no day carry).
    date_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
        unsigned millisecond);

    static date_time now();

    std::tm to_tm() const;

    std::int16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::int32_t hours = 0;
    std::int32_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t milliseconds = 0;
    bool negative = false;
};

} // namespace zk::utils

// The specification is a strftime-style time format applied to to_tm(); "%z" is taken out of it
// wherever it stands and appends a point and the milliseconds with three digits.
template<> struct ZK_UTILS_EXPORT fmt::formatter<zk::utils::date_time>
{
    fmt::string_view spec;

    constexpr format_parse_context::iterator parse(format_parse_context& ctx)
    {
        auto it = ctx.begin();
        const auto end = ctx.end();
        while (it != end && *it != '}')
            ++it;
        spec = fmt::string_view(ctx.begin(), static_cast<std::size_t>(it - ctx.begin()));
        return it;
    }

    format_context::iterator format(const zk::utils::date_time& value, format_context& ctx) const;
};
