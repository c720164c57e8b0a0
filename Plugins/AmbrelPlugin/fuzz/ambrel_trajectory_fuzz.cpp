// Trajectory text files: the records read with every record step the import offers, the path built
// from them and sampled along its time range and its length.
#include "ambrel_trajectory_text.h"

#include <zk_fuzz/fuzz_support.hpp>

#include <W5Core/Trajectory.h>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string trajectory_record(double t, double yaw, double pitch, double roll, double x, double y, double z)
{
    std::string line;
    for (double v : { t, yaw, pitch, roll, x, y, z })
        line += (line.empty() ? "" : " ") + QString::number(v, 'g', 17).toStdString();
    return line + "\n";
}

// Walks as the import tests write them: a straight walk, a turn, a text with bad records among good
// ones, and Windows line ends.
void write_trajectory_seeds(const std::filesystem::path& seeds)
{
    std::string walk, turn, mixed;
    for (int i = 0; i < 8; ++i) {
        walk += trajectory_record(1.7e9 + 0.1 * i, 0.0, 0.0, 0.0, 0.5 * i, 0.0, 1.6);
        turn += trajectory_record(1.7e9 + 0.1 * i, 0.4 * i, 0.01 * i, -0.02 * i, std::cos(0.4 * i), std::sin(0.4 * i), 1.6);
    }
    mixed = walk.substr(0, walk.size() / 2) + "12 x 0 0 0 0 0\n1  2 3 4 5 6 7\n1 2 3 4 5 6\nnan 0 0 0 0 0 0\n"
        + walk.substr(walk.size() / 2) + trajectory_record(1.7e9, 0, 0, 0, 9, 9, 9);
    std::string crlf;
    for (char c : turn)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    zk::fuzz::write_seed(seeds, "walk", walk);
    zk::fuzz::write_seed(seeds, "turn", turn);
    zk::fuzz::write_seed(seeds, "bad_records", mixed);
    zk::fuzz::write_seed(seeds, "crlf", crlf);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_trajectory_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    QByteArray text(reinterpret_cast<const char*>(bytes), int(size));
    for (int step : { 1, 3 }) {
        QBuffer buffer(&text);
        buffer.open(QIODevice::ReadOnly | QIODevice::Text);
        int records = 0;
        const std::vector<KeyPair> samples = zk::ambrel::read_trajectory_text(buffer, step, &records);
        if (records < int(samples.size()))
            std::abort();
        std::unique_ptr<Trajectory> trajectory(Trajectory::computeTrajectory(samples));
        if (!trajectory || trajectory->isEmpty())
            continue;
        const double first = trajectory->getFirstTime(), last = trajectory->getLastTime();
        double sum = 0.0;
        for (int i = 0; i <= 8; ++i) {
            const KeyPair at = trajectory->interpolateTime(first + (last - first) * i / 8.0);
            sum += at.position.sum() + at.orientation.w();
            sum += trajectory->interpolateLength(trajectory->length * i / 8.0).position.sum();
            sum += trajectory->lengthAtTime(first + (last - first) * i / 8.0);
        }
        (void)sum;
    }
    return 0;
}
