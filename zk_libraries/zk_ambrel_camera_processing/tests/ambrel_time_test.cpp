/*
 * Checks the conversion between Unix seconds, held in a double, and device time, held in whole
 * microseconds since the epoch. The offset in seconds is subtracted on the way to device time and
 * added on the way back.
 */
#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include <QtCore/QDateTime>
#include <iomanip>
#include <limits>

#include <gtest/gtest.h>

#include <random>

using namespace zk::ambrel_camera_processing;

// The epoch constant is derived again from a calendar date; toMSecsSinceEpoch gives milliseconds,
// hence the factor 1000.
TEST(ambrel_time, epoch_is_the_last_hour_of_2014_in_utc)
{
    const QDateTime epoch(QDate(2014, 12, 31), QTime(23, 0, 0, 0), Qt::UTC);
    EXPECT_EQ(epoch.toMSecsSinceEpoch() * 1000, AMBREL_EPOCH_US);
}

TEST(ambrel_time, converts_known_times_both_ways)
{
    struct ToDevice
    {
        double unix;
        double offset;
        qint64 ambrel;
    };
    // 1420066801.75 less 0.25 is 1.5 s after the epoch, so 1500000. The last two rows need
    // rounding to nearest: doubles of this size are about 0.24 microseconds apart, so a truncated
    // result could be off by one.
    for (const auto& c : { ToDevice { 1420066800.0, 0.0, 0 }, ToDevice { 1420066802.5, 2.5, 0 },
             ToDevice { 1420066799.0, 0.0, -1000000 }, ToDevice { 1420066801.75, 0.25, 1500000 },
             ToDevice { 1420066800.000001, 0.0, 1 }, ToDevice { 1420066799.999999, 0.0, -1 } })
        EXPECT_EQ(unixTimeToAmbrelTime(c.unix, c.offset), c.ambrel) << std::setprecision(17) << c.unix;

    struct ToUnix
    {
        qint64 ambrel;
        double offset;
        double unix;
    };
    for (const auto& c : { ToUnix { 0, 0.0, 1420066800.0 }, ToUnix { 1500000, 0.25, 1420066801.75 },
             ToUnix { -1000000, 0.0, 1420066799.0 }, ToUnix { 0, -18.0, 1420066782.0 } })
        EXPECT_DOUBLE_EQ(ambrelTimeToUnixTime(c.ambrel, c.offset), c.unix);
}

// Device time -> Unix seconds -> device time must give back the same microsecond: frame times
// survive every read and rewrite of a camera file.
TEST(ambrel_time, round_trips_every_microsecond_exactly)
{
    std::mt19937_64 rng(20240611);
    // Up to 40 years after the epoch, and a little before it.
    std::uniform_int_distribution<qint64> ambrel(
        -Q_INT64_C(3600000000), Q_INT64_C(40) * 365 * 86400 * 1000000);
    // 0.1 has no exact binary form, unlike the other offsets, so it adds a rounding error of its
    // own.
    for (const double offset : { 0.0, 2.5, 18.0, -3600.25, 0.1 }) {
        int failures = 0;
        for (int i = 0; i < 200000; ++i) {
            const qint64 a = ambrel(rng);
            const double unix = ambrelTimeToUnixTime(a, offset);
            // Every mismatch is counted, but only the first four are printed.
            if (unixTimeToAmbrelTime(unix, offset) != a && ++failures < 5)
                ADD_FAILURE() << "device time " << a << " offset " << offset << " came back as "
                              << unixTimeToAmbrelTime(unix, offset);
        }
        EXPECT_EQ(failures, 0) << "offset " << offset;
    }
}

TEST(ambrel_time, survives_values_outside_the_range_of_the_type)
{
    // Results beyond the type stop at its limits, and NaN gives the minimum.
    EXPECT_EQ(unixTimeToAmbrelTime(1e300, 0.0), std::numeric_limits<qint64>::max());
    EXPECT_EQ(unixTimeToAmbrelTime(-1e300, 0.0), std::numeric_limits<qint64>::min());
    EXPECT_EQ(unixTimeToAmbrelTime(std::numeric_limits<double>::quiet_NaN(), 0.0),
        std::numeric_limits<qint64>::min());
    // A damaged record's time near the limit still converts without overflow.
    EXPECT_GT(ambrelTimeToUnixTime(std::numeric_limits<qint64>::max(), 0.0), 9.2e12);
}
