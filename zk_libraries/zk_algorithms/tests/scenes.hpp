#pragma once
// Generated clouds with a known geometry, brute-force neighbour searches to check the filters
// against, and a way to stop a job from another thread while it runs.
#include <W5Core/ColorType.h>
#include <W5Core/JobHandler.h>
#include <W5Core/PointCloud.h>

#include <QObject>

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace zk::algorithms::testing {

using points3 = std::vector<Eigen::Vector3f>;

inline std::unique_ptr<UnstructuredPointCloud> make_cloud(
    const points3& points, const QString& name = "cloud")
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->setName(name);
    cloud->resize(static_cast<std::uint32_t>(points.size()));
    float* p = cloud->points();
    for (std::size_t i = 0; i < points.size(); ++i) {
        p[3 * i] = points[i].x();
        p[3 * i + 1] = points[i].y();
        p[3 * i + 2] = points[i].z();
    }
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    return cloud;
}

inline Eigen::Vector3f point_of(const UnstructuredPointCloud& cloud, std::uint32_t i)
{
    const float* p = cloud.points() + 3 * std::size_t(i);
    return { p[0], p[1], p[2] };
}

// Points of the plane through `origin` spanned by u and v, on a jittered grid of `side` x `side`
// cells of edge `spacing`, moved along the plane's normal by Gaussian noise.
inline points3 noisy_plane(int side, float spacing, const Eigen::Vector3f& origin, const Eigen::Vector3f& u,
    const Eigen::Vector3f& v, float noise, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    std::normal_distribution<float> off(0.0f, 1.0f);
    const Eigen::Vector3f n = u.cross(v).normalized();
    points3 out;
    out.reserve(std::size_t(side) * side);
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b)
            out.push_back(origin + u.normalized() * (spacing * (a + jitter(rng)))
                + v.normalized() * (spacing * (b + jitter(rng))) + n * (noise * off(rng)));
    return out;
}

// Evenly spread points on a sphere (a Fibonacci lattice), moved radially by Gaussian noise.
inline points3 noisy_sphere(
    int count, float radius, const Eigen::Vector3f& centre, float noise, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> off(0.0f, 1.0f);
    points3 out;
    out.reserve(std::size_t(count));
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        const double z = 1.0 - 2.0 * (i + 0.5) / count;
        const double r = std::sqrt(1.0 - z * z);
        const double phi = golden * i;
        const Eigen::Vector3f dir(float(r * std::cos(phi)), float(r * std::sin(phi)), float(z));
        out.push_back(centre + dir * (radius + noise * off(rng)));
    }
    return out;
}

// Sparse points spread over a spherical shell: the outliers around a scene.
inline points3 outlier_shell(
    int count, float inner, float outer, const Eigen::Vector3f& centre, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_real_distribution<float> radius(inner, outer);
    points3 out;
    for (int i = 0; i < count; ++i) {
        Eigen::Vector3f d(g(rng), g(rng), g(rng));
        out.push_back(centre + d.normalized() * radius(rng));
    }
    return out;
}

// Squared distances and indices of the k nearest points (the point itself included), by brute force.
struct brute_neighbours
{
    std::vector<std::uint32_t> index;
    std::vector<float> sq_dist;
};

inline std::vector<brute_neighbours> brute_knn(
    const points3& points, std::size_t k, const std::vector<bool>* usable = nullptr)
{
    std::vector<brute_neighbours> all(points.size());
    std::vector<std::pair<float, std::uint32_t>> d;
    for (std::size_t i = 0; i < points.size(); ++i) {
        d.clear();
        for (std::size_t j = 0; j < points.size(); ++j)
            if (usable == nullptr || (*usable)[j])
                d.emplace_back((points[i] - points[j]).squaredNorm(), static_cast<std::uint32_t>(j));
        const std::size_t m = std::min(k, d.size());
        std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(m), d.end());
        for (std::size_t r = 0; r < m; ++r) {
            all[i].sq_dist.push_back(d[r].first);
            all[i].index.push_back(d[r].second);
        }
    }
    return all;
}

// Counts what a job reports, and can ask it to stop from another thread as soon as a chosen
// progress step arrives: the reporting worker waits until the request is made, so the stop is seen
// mid-run without any timing assumption.
class job_observer : public QObject
{
public:
    explicit job_observer(zk::job_system::job_handler& handler, int stop_at_step = -1)
        : m_handler(handler)
        , m_stop_at(stop_at_step)
    {
        connect(
            &handler, &zk::job_system::job_handler::task_announced, this,
            [this](const QString&, int steps) {
                ++m_tasks;
                m_announced += steps;
            },
            Qt::DirectConnection);
        connect(
            &handler, &zk::job_system::job_handler::task_progressed, this,
            [this](int steps) { on_progress(steps); }, Qt::DirectConnection);
        if (m_stop_at >= 0)
            m_stopper = std::thread([this] {
                if (m_reached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready)
                    m_handler.request_interruption();
                m_requested.set_value();
            });
    }

    ~job_observer() override
    {
        if (m_stopper.joinable()) {
            if (!m_fired.exchange(true))
                m_reached.set_value();
            m_stopper.join();
        }
    }

    int tasks() const { return m_tasks; }
    long long announced() const { return m_announced; }
    long long progressed() const { return m_progressed; }

private:
    void on_progress(int steps)
    {
        const long long reached = m_progressed.fetch_add(steps) + steps;
        if (m_stop_at >= 0 && reached >= m_stop_at && !m_fired.exchange(true)) {
            auto done = m_requested.get_future();
            m_reached.set_value();
            done.wait_for(std::chrono::seconds(60));
        }
    }

    zk::job_system::job_handler& m_handler;
    int m_stop_at;
    std::atomic<int> m_tasks { 0 };
    std::atomic<long long> m_announced { 0 };
    std::atomic<long long> m_progressed { 0 };
    std::atomic<bool> m_fired { false };
    std::promise<void> m_reached;
    std::promise<void> m_requested;
    std::thread m_stopper;
};

// Statuses as a plain vector, to compare before and after a run.
inline std::vector<std::uint32_t> statuses(const UnstructuredPointCloud& cloud)
{
    std::vector<std::uint32_t> out(cloud.getNumPoints());
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
        out[i] = cloud.getPointStatus()[i].status;
    return out;
}

// Sets the worker limit of the parallel loops for one test.
class thread_limit
{
public:
    explicit thread_limit(int threads);
    ~thread_limit();

private:
    int m_previous;
};

} // namespace zk::algorithms::testing
