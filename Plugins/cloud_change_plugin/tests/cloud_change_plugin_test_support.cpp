/*
 * Lets a test stop a worker thread at a chosen log message, and builds a small scan whose changes
 * are known cell by cell. A log_gate arms one shared state; the sink, called in the logging
 * thread, reports its arrival there and waits until the gate is released. Install the sink first,
 * then create the gate before starting the work that logs.
 */
#include "cloud_change_plugin_test_support.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <zk_utils/logger.hpp>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace cloud_change_test {

namespace {

struct gate_state
{
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool armed = false;
    bool arrived = false;
};

// One state serves the sink and each log_gate, so two gates must not overlap: the second would
// replace the text of the first.
gate_state& gate()
{
    static gate_state state;
    return state;
}

class gate_sink : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        // The GUI thread is let through, since a test that waits and releases there would
        // otherwise block itself for good.
        const QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread())
            return;
        gate_state& g = gate();
        std::unique_lock lock(g.mutex);
        // rfind from position 0 can match at the start alone, so this is a test for a prefix.
        if (!g.armed || msg.text.rfind(g.text, 0) != 0)
            return;
        g.arrived = true;
        g.changed.notify_all();
        // Waiting gives up the mutex, which lets wait_for_arrival() and release() in; the
        // predicate guards against spurious wake-ups.
        g.changed.wait(lock, [&g] { return !g.armed; });
    }
};

} // namespace

void install_log_gate()
{
    zk::utils::logging::logger::instance().sinks.push_back(std::make_unique<gate_sink>());
}

log_gate::log_gate(std::string text)
{
    gate_state& g = gate();
    std::lock_guard lock(g.mutex);
    g.text = std::move(text);
    g.armed = true;
    g.arrived = false;
}

log_gate::~log_gate()
{
    release();
}

bool log_gate::wait_for_arrival(int ms) const
{
    gate_state& g = gate();
    std::unique_lock lock(g.mutex);
    // The predicate is tested before waiting, so an arrival before this call counts too. A timeout
    // returns false.
    return g.changed.wait_for(lock, std::chrono::milliseconds(ms), [&g] { return g.arrived; });
}

void log_gate::release()
{
    gate_state& g = gate();
    std::lock_guard lock(g.mutex);
    g.armed = false;
    g.changed.notify_all();
}

std::unique_ptr<GridPointCloud> make_wall(const wall_scan& wall, const QString& path)
{
    auto cloud = std::make_unique<GridPointCloud>();
    cloud->resize(wall.width, wall.height);
    auto* normals = cloud->addColor(new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f")));
    auto* radius = cloud->addColor(new ColorType(QStringLiteral("Radius"), QStringLiteral("1f")));
    auto* distance = cloud->addColor(new ColorType(QStringLiteral("Distance"), QStringLiteral("1f")));
    distance->setDataSemantics(ColorType::Distance);
    float* p = cloud->points();
    auto* n = static_cast<float*>(normals->readData());
    auto* r = static_cast<float*>(radius->readData());
    auto* d = static_cast<float*>(distance->readData());
    // A fixed seed gives the same noise in each run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
    for (int row = 0; row < wall.height; ++row)
        for (int column = 0; column < wall.width; ++column) {
            const int i = row * wall.width + column;
            // Integer halves centre the grid on a point: with 80 columns and 0.02 spacing, x runs
            // from -0.8 to 0.78.
            p[3 * i + 0] = (column - wall.width / 2) * wall.spacing;
            p[3 * i + 1] = (wall.height / 2 - row) * wall.spacing;
            p[3 * i + 2] = 3.0f;
            n[3 * i + 0] = 0.0f;
            n[3 * i + 1] = 0.0f;
            n[3 * i + 2] = -1.0f;
            r[i] = wall.radius;
            // With the default rectangle, columns 30 to 53 and rows 20 to 37 hold the change,
            // which makes 432 cells.
            d[i] = wall.changed.contains(column, row) ? wall.change : noise(rng);
            if (column == 0)
                cloud->setPointStatus(i, Model::INVALID);
        }
    cloud->recompute_num_valid_points();
    cloud->setObjectName(QStringLiteral("wall"));
    cloud->setFilePath(path);
    if (!cloud->save(true))
        return nullptr;
    return cloud;
}

} // namespace cloud_change_test
