#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include <cmath>
#include <limits>

namespace zk::ambrel_camera_processing {

qint64 unixTimeToAmbrelTime(double unixSeconds, double offset)
{
    // Rounding, not truncation: a double seconds value rarely holds the exact microsecond, and
    // truncating a value just below it loses one microsecond on every round trip.
    const double us = (unixSeconds - offset) * 1000000.0 - static_cast<double>(AMBREL_EPOCH_US);
    constexpr double limit = 9.2233720368547748e18; // 2^63
    if (!(us > -limit && us < limit))
        return us > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return std::llround(us);
}

double ambrelTimeToUnixTime(qint64 ambrelTime, double offset)
{
    qint64 us = 0;
    // Exact in 64-bit integers; only a corrupt time near the type's limits falls back to doubles.
    if (__builtin_add_overflow(ambrelTime, AMBREL_EPOCH_US, &us))
        return (static_cast<double>(ambrelTime) + static_cast<double>(AMBREL_EPOCH_US)) / 1000000.0 + offset;
    return static_cast<double>(us) / 1000000.0 + offset;
}

} // namespace zk::ambrel_camera_processing
