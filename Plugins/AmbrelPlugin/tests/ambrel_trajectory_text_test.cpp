#include "ambrel_trajectory_text.h"

#include <W5Core/AmbrelTrajectory.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QBuffer>

#include <gtest/gtest.h>

using zk::utils::logging::log_level;

namespace {

std::vector<KeyPair> read_text(QByteArray text, int step, int* records)
{
    QBuffer buffer(&text);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    return zk::ambrel::read_trajectory_text(buffer, step, records);
}

} // namespace

TEST(AmbrelTrajectoryText, RecordsAreSevenNumbersBetweenSingleBlanks)
{
    const struct
    {
        const char* line;
        bool valid;
    } cases[] = {
        { "1700000000.5 0.1 -0.2 0.3 1 2 3", true },
        { "1e9 0 0 0 -1.5e3 0 +2", true },
        { "1 0 0 0 1 2", false }, // six fields
        { "1 0 0 0 1 2 3 4", false }, // eight
        { "1  0 0 0 1 2 3", false }, // a doubled blank is an empty field
        { " 1 0 0 0 1 2 3", false },
        { "1 0 0 0 1 2 3 ", false },
        { "1\t0\t0\t0\t1\t2\t3", false }, // tabs do not separate
        { "1 0 0 0 1 2 x", false },
        { "nan 0 0 0 1 2 3", false },
        { "1 0 0 0 inf 2 3", false },
        { "1 0 0 0 1e400 2 3", false },
        { "", false },
    };
    for (const auto& c : cases) {
        KeyPair sample;
        EXPECT_EQ(zk::ambrel::parse_trajectory_line(QString::fromLatin1(c.line), sample), c.valid) << c.line;
    }
    KeyPair sample;
    ASSERT_TRUE(zk::ambrel::parse_trajectory_line(QStringLiteral("12.25 0.7 -0.4 2.9 4 5 6"), sample));
    EXPECT_EQ(sample.time, 12.25);
    EXPECT_EQ(sample.position, Eigen::Vector3d(4, 5, 6));
    // The orientation is the record's yaw, pitch and roll, as a unit quaternion.
    EXPECT_NEAR(sample.orientation.norm(), 1.0, 1e-12);
    const Eigen::Matrix3d expected = AmbrelTrajectory::ypr2R(0.7, -0.4, 2.9).linear();
    EXPECT_TRUE(sample.orientation.toRotationMatrix().isApprox(expected, 1e-12));
}

TEST(AmbrelTrajectoryText, EveryStepthValidRecordIsKeptAndBadLinesAreReported)
{
    const QByteArray text = "0 0 0 0 0 0 0\r\n"
                            "bad line\n"
                            "1 0 0 0 1 0 0\n"
                            "2 0 0 0 2 0 0\n"
                            "\n"
                            "3 0 0 0 3 0 0\n"
                            "4 0 0 0 4 0 0"; // no line end after the last record
    const struct
    {
        int step;
        std::vector<double> times;
    } cases[] = {
        { 1, { 0, 1, 2, 3, 4 } },
        { 0, { 0, 1, 2, 3, 4 } }, // a step below 1 keeps every record
        { 2, { 0, 2, 4 } },
        { 3, { 0, 3 } },
        { 9, { 0 } },
    };
    for (const auto& c : cases) {
        zk::test_support::log_capture log;
        int records = -1;
        const std::vector<KeyPair> samples = read_text(text, c.step, &records);
        std::vector<double> times;
        for (const KeyPair& s : samples)
            times.push_back(s.time);
        EXPECT_EQ(times, c.times) << "step " << c.step;
        EXPECT_EQ(records, 5) << "step " << c.step;
        EXPECT_EQ(log.count(log_level::warning, "Ambrel importer: invalid trajectory record found"), 2u)
            << "step " << c.step;
    }
    int records = -1;
    EXPECT_TRUE(read_text(QByteArray(), 1, &records).empty());
    EXPECT_EQ(records, 0);
    // Read as UTF-8: a record after a multi-byte line is still found.
    EXPECT_EQ(read_text("\xc3\xa9t\xc3\xa9\n5 0 0 0 0 0 0\n", 1, nullptr).size(), 1u);
}
