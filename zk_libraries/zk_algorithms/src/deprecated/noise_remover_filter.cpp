/*
 * Flags points that lie off the locally flat or line-like surface around them. process() checks
 * the parameters, loads the kd-tree, cuts the cloud into index ranges and hands them to the thread
 * pool in waves; find_noise() judges the points of a range and writes its verdicts into a byte
 * buffer. The statuses are touched after the last wave, followed by the bounding box and the count
 * of valid points. noise_remover() makes the same judgement for one range on the calling thread
 * and applies it at once.
 */
#include <zk_algorithms/deprecated/noise_remover_filter.hpp>

#include "algorithms_log.hpp"
#include "filtering/sor_statistics.hpp"

#include <zk_algorithms/pca_frame.hpp>

#include <W5Core/Exceptions.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <nanoflann.hpp>

#include <cmath>
#include <deque>
#include <vector>

namespace zk::deprecated {

using namespace zk::algorithms::detail;

namespace {

constexpr std::uint32_t noise_flag = 0x200;
constexpr std::size_t noise_range_size = 50000;
// A radius with fewer neighbours than this yields no candidate; a point whose six radii all fall
// short is left unflagged.
constexpr int noise_min_neighbourhood = 21;

using noise_range = std::pair<std::size_t, std::size_t>;

// One radius's principal axes and the shares derived from their eigenvalues. a1, a2 and a3 add up
// to 1 by construction, and entropy is low when one of them dominates.
struct noise_candidate
{
    zk::pca_frame frame;
    float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, entropy = 0.0f;
};

// Writes 1 into flags[p - range.first] for every noisy point p of the range.
void find_noise(const NoiseRemoverFilter::Parameters& parameters, const noise_range& range, std::uint8_t* flags)
{
    UnstructuredPointCloud& cloud = *parameters.cloud;
    const Model::PointStatus* status = cloud.getPointStatus();
    const float* points = cloud.points();
    const UpcTreePositions I = cloud.pointIndexes();
    const UpcKdtree::index_t& tree = *cloud.kdtree();

    // Half the span, so the six radii grow from the minimum to the maximum with closer steps at
    // the small end. For radii 1 and 3, d is 1 and r becomes 1, 1.125, 1.25, 1.5, 2, 3.
    const float d = (parameters.maxRadius - parameters.minRadius) * 0.5f;
    const float r[6] = { parameters.minRadius, parameters.minRadius + d / 8.0f, parameters.minRadius + d / 4.0f,
        parameters.minRadius + d / 2.0f, parameters.minRadius + d, parameters.maxRadius };
    float s[6];
    for (int k = 0; k < 6; ++k)
        s[k] = r[k] * r[k];

    std::vector<std::pair<std::uint32_t, float>> found;
    std::vector<float> neighbours;
    std::vector<float> distances;
    std::vector<noise_candidate> candidates;
    found.reserve(64);
    neighbours.reserve(3 * 64);
    distances.reserve(64);
    candidates.reserve(6);
    nanoflann::SearchParams search;
    // Ascending order is what lets one search at the largest radius serve all six: the neighbours
    // within a smaller radius are then a prefix of the list.
    search.sorted = true;
    for (std::size_t p = range.first; p < range.second; ++p) {
        if (status[p].status != 0)
            continue;
        const float* q = points + 3 * p;
        tree.radiusSearch(q, s[5], found, search);
        if (found.size() < std::size_t(parameters.minNeighbours)) {
            if (parameters.removeIsolated)
                flags[p - range.first] = 1;
            continue;
        }
        neighbours.clear();
        distances.clear();
        for (const auto& [position, distance] : found) {
            const float* n = points + 3 * std::size_t(I[position]);
            neighbours.insert(neighbours.end(), n, n + 3);
            distances.push_back(distance);
        }
        candidates.clear();
        std::size_t size = 0;
        for (int k = 0; k < 6; ++k) {
            // The radii ascend, so size carries on from the previous one instead of restarting.
            // The distances are squared, hence the comparison with s and not r.
            while (size < distances.size() && distances[size] < s[k])
                ++size;
            if (size < std::size_t(noise_min_neighbourhood))
                continue;
            noise_candidate c;
            c.frame = zk::compute_pca_frame(neighbours.data(), neighbours.data() + 3 * size);
            const Eigen::Vector3f& l = c.frame.eigenvalues;
            // Eigenvalues 4, 2 and 1 give shares 0.5, 0.25 and 0.25 and an entropy of 1.5 bits.
            // The formulas rely on descending eigenvalues; otherwise a share could turn negative
            // and its logarithm NaN.
            c.a1 = (l[0] - l[1]) / l[0];
            c.a2 = (l[1] - l[2]) / l[0];
            c.a3 = l[2] / l[0];
            c.entropy = -c.a1 * std::log2(c.a1) - c.a2 * std::log2(c.a2) - c.a3 * std::log2(c.a3);
            candidates.push_back(c);
        }
        if (candidates.empty())
            continue;
        const noise_candidate* best = &candidates.front();
        for (const noise_candidate& c : candidates)
            if (best->entropy > c.entropy) // equal entropies keep the smaller radius; NaN never wins
                best = &c;
        // Where the third share is at least as large as the others there is no clear line or plane
        // to measure a distance from, so the point stays.
        const float m = best->a1 > best->a2 ? best->a1 : best->a2;
        if (m > best->a3) {
            const Eigen::Vector3f point(q[0], q[1], q[2]);
            const float distance = std::fabs((point - best->frame.centroid).dot(best->frame.axes.col(2)));
            if (distance >= parameters.distanceThreshold)
                flags[p - range.first] = 1;
        }
    }
}

template<class Future> void wait_for_wave(Future& future)
{
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        future.waitForFinished();
    }
}

} // namespace

// The kd-tree must already be loaded and the parameters valid, since neither is checked here. An
// empty or reversed range gives an empty buffer and changes nothing. The bounding box, the
// modified mark and the valid count are not updated.
bool noise_remover(NoiseRemoverFilter::Parameters parameters, std::pair<std::size_t, std::size_t> range)
{
    std::vector<std::uint8_t> flags(range.second > range.first ? range.second - range.first : 0, 0);
    find_noise(parameters, range, flags.data());
    Model::PointStatus* status = parameters.cloud->getPointStatus();
    for (std::size_t p = range.first; p < range.second; ++p)
        if (flags[p - range.first])
            status[p].status |= noise_flag;
    return true;
}

NoiseRemoverFilter::NoiseRemoverFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

NoiseRemoverFilter::~NoiseRemoverFilter() = default;

Model* NoiseRemoverFilter::process(Parameters parameters)
{
    UnstructuredPointCloud* cloud = parameters.cloud;
    if (cloud == nullptr)
        return nullptr;
    if (cloud->getNumPoints() == 0)
        return cloud;
    // Written as a negated conjunction so that a NaN radius, for which these comparisons are
    // false, is refused too. A negative neighbour count would become huge when find_noise() casts
    // it to std::size_t.
    if (!(parameters.minRadius >= 0.0f && parameters.maxRadius > 0.0f && parameters.minRadius <= parameters.maxRadius
            && std::isfinite(parameters.maxRadius))
        || parameters.minNeighbours < 0) {
        ZK_ALG_LOG_USER(log_error,
            "Noise remover: the radii ({}, {}) must be positive with the smaller first, and the neighbour count ({}) "
            "at least 0.",
            parameters.minRadius, parameters.maxRadius, parameters.minNeighbours);
        return nullptr;
    }
    try {
        cloud->loadKdtree(Model::INVALID);
        const std::uint32_t before = cloud->recompute_num_valid_points();
        const std::size_t n = cloud->getNumPoints();
        std::deque<noise_range> queue;
        for (std::size_t first = 0; first < n; first += noise_range_size)
            queue.emplace_back(first, std::min(n, first + noise_range_size));
        ProgressHandler progress(QStringLiteral("Removing noise."), unsigned(queue.size()), 1, hosting_thread());
        // Flags are chosen apart and applied only after the last range, so a cancel changes nothing.
        std::vector<std::uint8_t> flags(n, 0);
        zk::filters::detail::sor_first_exception failure;
        // A wave holds one range per thread the pool may run, so that no thread idles while the
        // last ranges of a wave run.
        const int wave_size = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
        while (!queue.empty()) {
            std::vector<noise_range> wave;
            while (!queue.empty() && int(wave.size()) < wave_size) {
                wave.push_back(queue.front());
                queue.pop_front();
            }
            // Each range writes its own slice of flags, one byte a point, so the threads need no
            // lock. Exceptions are caught inside the task and rethrown on this thread after the
            // wave; tasks that start after a failure return early.
            auto future = QtConcurrent::map(wave, [&](const noise_range& range) {
                if (failure.failed())
                    return;
                try {
                    find_noise(parameters, range, flags.data() + range.first);
                } catch (...) {
                    failure.record(std::current_exception());
                }
            });
            wait_for_wave(future);
            failure.rethrow_if_failed();
            try {
                progress.step(unsigned(wave.size()));
            } catch (const W5::ProcessCancelException&) {
                ZK_ALG_LOG(log_user_warning, "Noise removal canceled: the cloud is unchanged.");
                return cloud;
            }
        }
        Model::PointStatus* status = cloud->getPointStatus();
        for (std::size_t p = 0; p < n; ++p)
            if (flags[p])
                status[p].status |= noise_flag;
        cloud->computeBoundingBox();
        cloud->setModifiedBinaries();
        const std::uint32_t after = cloud->recompute_num_valid_points();
        ZK_ALG_LOG(log_user_info, "Points Filtered: {}", std::int64_t(before) - std::int64_t(after));
        return cloud;
    } catch (const std::exception& error) {
        ZK_ALG_LOG_USER(log_error, "Noise remover: {}", error.what());
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "Noise remover: unknown error.");
    }
    return nullptr;
}

} // namespace zk::deprecated
