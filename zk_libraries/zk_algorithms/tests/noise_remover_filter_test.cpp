/*
 * Compares the noise filter's flags with a slow reference, then checks refused parameters, the
 * split into ranges and what a cancel leaves behind. The reference follows the same decision for
 * each point: count neighbours, pick the neighbourhood of least entropy, measure the distance to
 * its plane. Results travel in the cloud's own point statuses, where bit 0x200 marks a flagged
 * point. Clouds come from seeded generators, so a test can build the same cloud twice and compare
 * runs.
 */
#include <zk_algorithms/deprecated/noise_remover_filter.hpp>

#include "log_capture.hpp"

#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>

#include <Eigen/Eigenvalues>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace {

using zk::algorithms::testing::log_capture;
using zk::deprecated::NoiseRemoverFilter;

// A noisy plane z = 0.1 x on a 2 cm lattice, points lifted off it, a few isolated points far away,
// and points with a status bit other than 0 set (examined by no one, neighbours of others).
std::unique_ptr<UnstructuredPointCloud> make_noisy_plane(unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::uniform_real_distribution<float> lift(0.03f, 0.1f);
    std::vector<float> xyz;
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 50; ++j) {
            const float x = i * 0.02f + noise(rng), y = j * 0.02f + noise(rng);
            float z = 0.1f * x + noise(rng);
            // Indices 0, 41, ..., 2460 are lifted, 61 points in all, by 3 to 10 cm against a noise
            // of 2 mm.
            if ((i * 50 + j) % 41 == 0)
                z += lift(rng);
            xyz.insert(xyz.end(), { x, y, z });
        }
    // These eight stand 1 m apart and far from the plane, so even the largest radius tested, 0.2,
    // finds only the point itself.
    for (int k = 0; k < 8; ++k)
        xyz.insert(xyz.end(), { 3.0f + k, -2.0f, 1.0f });
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(std::uint32_t(xyz.size() / 3));
    std::copy(xyz.begin(), xyz.end(), cloud->points());
    // Status 0x04 leaves bit 0 clear: such a point is not examined but still counts as a
    // neighbour. Point 7 below gets bit 0 and drops out of both roles.
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); i += 53)
        cloud->getPointStatus()[i].status = 0x04;
    cloud->getPointStatus()[7].status = 1;
    return cloud;
}

// Both lists are indexed by point. Points that are not examined stay 0 in both, so the comparison
// also demands that the filter leaves them unflagged.
struct noise_expectation
{
    std::vector<int> flagged; // 1 flagged, 0 kept
    std::vector<int> borderline; // the decision sits within rounding of a threshold
};

// Brute force in double precision: every pair's distance, the six neighbourhoods, their
// eigen-entropies, the plane distance of the chosen one.
noise_expectation noise_by_hand(const UnstructuredPointCloud& cloud, const NoiseRemoverFilter::Parameters& p)
{
    const std::uint32_t n = cloud.getNumPoints();
    const float* pts = cloud.points();
    noise_expectation e { std::vector<int>(n, 0), std::vector<int>(n, 0) };
    // For radii 0.03 to 0.08, d is 0.025 and the six radii are 0.03, 0.033125, 0.03625, 0.0425,
    // 0.055 and 0.08. They must ascend, because the last one bounds the neighbour search.
    const double d = (double(p.maxRadius) - p.minRadius) * 0.5;
    const double radii[6] = { p.minRadius, p.minRadius + d / 8, p.minRadius + d / 4, p.minRadius + d / 2,
        p.minRadius + d, p.maxRadius };
    for (std::uint32_t i = 0; i < n; ++i) {
        if (cloud.getPointStatus()[i].status != 0)
            continue;
        const Eigen::Vector3d q(pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]);
        std::vector<std::pair<double, Eigen::Vector3d>> near;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (cloud.getPointStatus()[j].status & 1u)
                continue;
            const Eigen::Vector3d o(pts[3 * j], pts[3 * j + 1], pts[3 * j + 2]);
            const double dd = (o - q).squaredNorm();
            // The point itself has distance 0 and passes this test, so every count below includes
            // it.
            if (dd < radii[5] * radii[5]) {
                near.emplace_back(dd, o);
                if (std::fabs(std::sqrt(dd) - radii[5]) < 1e-5)
                    e.borderline[i] = 1;
            }
        }
        // Isolation is judged on the largest radius alone and settles the point: it is flagged or
        // kept here without a plane test.
        if (near.size() < std::size_t(p.minNeighbours)) {
            e.flagged[i] = p.removeIsolated;
            continue;
        }
        // Sorting by squared distance makes each neighbourhood a prefix of near. The loop over the
        // radii stops at the first point outside, so unsorted input would cut neighbourhoods
        // short.
        std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Every candidate's decision; the chosen one is the least entropy, and a decision that
        // another candidate of nearly the same entropy would turn is borderline.
        struct decision
        {
            double entropy;
            bool linear_or_planar;
            double distance;
        };
        std::vector<decision> decisions;
        for (double r : radii) {
            std::size_t m = 0;
            while (m < near.size() && near[m].first < r * r) {
                if (std::fabs(std::sqrt(near[m].first) - r) < 1e-5)
                    e.borderline[i] = 1;
                ++m;
            }
            // Fewer than 21 points, the examined one included, make no candidate. If none of the
            // six radii reaches 21, the point is kept.
            if (m < 21)
                continue;
            Eigen::Vector3d c = Eigen::Vector3d::Zero();
            for (std::size_t k = 0; k < m; ++k)
                c += near[k].second;
            c /= double(m);
            Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
            for (std::size_t k = 0; k < m; ++k)
                cov += (near[k].second - c) * (near[k].second - c).transpose();
            cov /= double(m);
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(cov);
            // Eigen returns the eigenvalues in increasing order, so index 2 is the largest, and
            // column 0 of the eigenvectors is the normal of the best fitting plane.
            const double l1 = es.eigenvalues()[2], l2 = es.eigenvalues()[1], l3 = es.eigenvalues()[0];
            // The three shares add up to 1 and act as probabilities in the entropy. Eigenvalues 4,
            // 2, 1 give 0.5, 0.25, 0.25 and an entropy of 1.5 bits.
            const double a1 = (l1 - l2) / l1, a2 = (l2 - l3) / l1, a3 = l3 / l1;
            decisions.push_back({ -a1 * std::log2(a1) - a2 * std::log2(a2) - a3 * std::log2(a3),
                std::max(a1, a2) > a3, std::fabs((q - c).dot(es.eigenvectors().col(0))) });
        }
        if (decisions.empty())
            continue;
        // A neighbourhood where a3 is largest is scattered in all directions and has no meaningful
        // plane, so its distance never flags the point.
        const auto flag_of = [&](const decision& x) { return x.linear_or_planar && x.distance >= p.distanceThreshold; };
        const decision* best = &decisions.front();
        // Candidates are stored by growing radius and the comparison is strict, so on equal
        // entropy the smaller radius wins.
        for (const decision& x : decisions)
            if (x.entropy < best->entropy)
                best = &x;
        e.flagged[i] = flag_of(*best);
        if (best->linear_or_planar && std::fabs(best->distance - p.distanceThreshold) < 1e-4)
            e.borderline[i] = 1;
        for (const decision& x : decisions)
            if (&x != best && std::fabs(x.entropy - best->entropy) < 1e-4 && flag_of(x) != flag_of(*best))
                e.borderline[i] = 1;
    }
    return e;
}

TEST(noise_remover_filter, flags_equal_a_brute_force_reference)
{
    struct params
    {
        float min_r, max_r, threshold;
        int min_neighbours;
        bool remove_isolated;
    };
    // The second case asks for 30 neighbours but keeps isolated points; the third has a minimum of
    // 0, so nothing counts as isolated although removal is on.
    for (const params& c : { params { 0.03f, 0.08f, 0.015f, 5, true }, params { 0.05f, 0.1f, 0.01f, 30, false },
             params { 0.02f, 0.2f, 0.03f, 0, true } }) {
        auto cloud = make_noisy_plane(4);
        const NoiseRemoverFilter::Parameters p { cloud.get(), c.min_r, c.max_r, c.threshold, c.min_neighbours,
            c.remove_isolated };
        // The reference has to be computed before process() runs, because the filter changes the
        // statuses that decide which points are examined.
        const noise_expectation expected = noise_by_hand(*cloud, p);
        NoiseRemoverFilter filter;
        log_capture logs;
        ASSERT_EQ(filter.process(p), cloud.get());
        int flagged = 0, compared = 0;
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
            const bool is_flagged = cloud->getPointStatus()[i].status & 0x200u;
            if (!expected.borderline[i]) {
                ++compared;
                EXPECT_EQ(is_flagged, bool(expected.flagged[i])) << "point " << i << " max radius " << c.max_r;
            }
            flagged += is_flagged;
        }
        // The cloud has 50 x 50 + 8 = 2508 points. The lower bounds keep the test from passing
        // with nearly everything borderline or nothing flagged.
        EXPECT_GT(compared, 2200); // of 2508
        EXPECT_GT(flagged, 40);
        EXPECT_TRUE(cloud->isModifiedBinaries());
        EXPECT_EQ(logs.count("Points Filtered: " + std::to_string(flagged), 64), 1u);
        // Isolated points: flagged exactly when asked for (the far points have no neighbour but themselves).
        const std::uint32_t far = cloud->getNumPoints() - 1;
        EXPECT_EQ(bool(cloud->getPointStatus()[far].status & 0x200u), c.remove_isolated && c.min_neighbours > 1);
    }
}

TEST(noise_remover_filter, refuses_parameters_it_cannot_run_with)
{
    struct hostile
    {
        const char* what;
        float min_r, max_r;
        int min_neighbours;
    };
    const hostile cases[] = {
        { "negative neighbour count", 0.01f, 0.1f, -1 },
        { "negative radius", -0.01f, 0.1f, 5 },
        { "zero search radius", 0.0f, 0.0f, 5 },
        { "radii in the wrong order", 0.2f, 0.1f, 5 },
        { "radius not a number", 0.01f, std::nanf(""), 5 },
        { "infinite radius", 0.01f, INFINITY, 5 },
    };
    for (const hostile& h : cases) {
        auto cloud = make_noisy_plane(1);
        NoiseRemoverFilter filter;
        log_capture logs;
        EXPECT_EQ(filter.process({ cloud.get(), h.min_r, h.max_r, 0.01f, h.min_neighbours, true }), nullptr) << h.what;
        // A refusal means a null result, exactly one record at level 256 and no flag set.
        EXPECT_EQ(logs.at_level(256).size(), 1u) << h.what;
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
            ASSERT_EQ(cloud->getPointStatus()[i].status & 0x200u, 0u) << h.what;
    }
    // Empty and all-invalid clouds come back unflagged.
    UnstructuredPointCloud empty;
    NoiseRemoverFilter filter;
    EXPECT_EQ(filter.process({ &empty, 0.01f, 0.1f, 0.01f, 5, true }), &empty);
    UnstructuredPointCloud invalid;
    invalid.resize(100);
    invalid.setAllPointStatus(Model::INVALID);
    EXPECT_EQ(filter.process({ &invalid, 0.01f, 0.1f, 0.01f, 5, true }), &invalid);
    for (std::uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(invalid.getPointStatus()[i].status, 1u);
}

// Sparse random points: searches are cheap, so ranges and waves are what is exercised.
std::unique_ptr<UnstructuredPointCloud> sparse_cloud(std::uint32_t n)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(n);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    for (std::uint32_t i = 0; i < 3 * n; ++i)
        cloud->points()[i] = u(rng);
    // Cleared after filling, so that a later isModifiedBinaries() tells only what the filter did.
    cloud->resetModifiedBinaries();
    return cloud;
}

TEST(noise_remover_filter, ranges_of_fifty_thousand_and_a_cancel_changes_nothing)
{
    {
        // About 0.12 points per unit volume leave roughly 0.06 others within radius 0.5, so nearly
        // every point ends at the neighbour count.
        auto cloud = sparse_cloud(120000);
        W5Thread thread;
        NoiseRemoverFilter filter(&thread);
        ASSERT_EQ(filter.process({ cloud.get(), 0.1f, 0.5f, 0.01f, 2, true }), cloud.get());
        EXPECT_EQ(thread.progressFinalValue(), 3u); // [0, 50000), [50000, 100000), [100000, 120000)
    }
    // Canceled before the run: nothing is flagged, the cloud is not marked modified.
    {
        auto cloud = sparse_cloud(60000);
        W5Thread thread;
        thread.cancelProcess();
        NoiseRemoverFilter filter(&thread);
        log_capture logs;
        // A cancelled run still returns the cloud, not null; only the statuses, the modified mark
        // and the log tell it apart.
        ASSERT_EQ(filter.process({ cloud.get(), 0.1f, 0.5f, 0.01f, 2, true }), cloud.get());
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
            ASSERT_EQ(cloud->getPointStatus()[i].status, 0u);
        EXPECT_FALSE(cloud->isModifiedBinaries());
        EXPECT_EQ(logs.count("Noise removal canceled: the cloud is unchanged.", 128), 1u);
    }
    // Canceled from another thread during the run: all of the flags or none of them.
    auto reference = sparse_cloud(500000);
    // Built without a thread object, this run cannot be cancelled from outside and yields the full
    // set of flags. The same seed makes both clouds equal.
    NoiseRemoverFilter().process({ reference.get(), 0.1f, 1.0f, 0.01f, 2, true });
    auto cloud = sparse_cloud(500000);
    W5Thread thread;
    NoiseRemoverFilter filter(&thread);
    std::thread canceller([&] {
        // The cancel may land before, during or after the work, depending on the machine; the
        // checks below accept either outcome but no mixture.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        thread.cancelProcess();
    });
    ASSERT_EQ(filter.process({ cloud.get(), 0.1f, 1.0f, 0.01f, 2, true }), cloud.get());
    // The lambda refers to the local W5Thread, and a std::thread destroyed while joinable ends the
    // program, so the join comes before both leave scope.
    canceller.join();
    std::uint32_t same = 0, untouched = 0;
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
        same += cloud->getPointStatus()[i].status == reference->getPointStatus()[i].status;
        untouched += cloud->getPointStatus()[i].status == 0;
    }
    // The modified mark decides which outcome is required: every status equal to the reference
    // run, or every status still 0.
    if (cloud->isModifiedBinaries())
        EXPECT_EQ(same, cloud->getNumPoints());
    else
        EXPECT_EQ(untouched, cloud->getNumPoints());
}

} // namespace
