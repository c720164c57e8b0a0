/*
 * Runs the confidence filter on synthetic clouds and reads the result back from the "Confidence"
 * colour layer. The value under test is a weighted mean of a range, a reflectance and an incidence
 * term, scaled by the maximum confidence. Hand-worked cases come first, then random points against
 * a double precision formula; the later tests fix what survives a cancel or refused parameters,
 * and where the new layer ends up. The positional parameters are cloud, maximum confidence,
 * minimum and maximum range, then the weights of range, reflectance and incidence.
 */
#include <zk_algorithms/deprecated/confidence_average_filter.hpp>

#include "grid_scenes.hpp"
#include "log_capture.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::ConfidenceAverageFilter;

// Gives null when the cloud has no such layer, so a test has to check the result or know that the
// layer exists.
const float* confidence_of(UnstructuredPointCloud& cloud)
{
    ColorType* layer = cloud.findColor(QStringLiteral("Confidence"));
    return layer ? static_cast<const float*>(layer->readData()) : nullptr;
}

TEST(confidence_average_filter, range_reflectance_and_incidence_terms)
{
    struct point_case
    {
        const char* what;
        Eigen::Vector3f p;
        float reflectance;
        Eigen::Vector3f normal;
        std::uint32_t status;
        // The range term falls from 1 at range 2 to 0 at range 10. A missing layer drops out of
        // both the sum and the divisor: at range 6 the plain cloud gives 2 * 0.5 / 1 = 1, although
        // two weights of 0.5 are passed as well. With both layers the divisor is 1 + 0.5 + 0.5 =
        // 2.
        float range_only, with_layers; // maxConfidence 2, range 2 .. 10, weights 1, 0.5, 0.5
    };
    // In the first row the normal points back at the origin, yet the incidence term counts in full
    // because the sign of the dot product is ignored: 2 * (1 + 0.5 * 0.4 + 0.5 * 1) / 2 = 1.7. The
    // last row would score 1.5 by its geometry; its non-zero status forces 0.
    const point_case cases[] = {
        { "at the minimum range", { 0, 2, 0 }, 0.4f, { 0, -1, 0 }, 0, 2.0f, 2.0f * (1 + 0.2f + 0.5f) / 2 },
        { "beyond the maximum", { 0, 0, 12 }, 0.4f, { 0, 0, 1 }, 0, 0.0f, 2.0f * (0 + 0.2f + 0.5f) / 2 },
        { "halfway, normal across the ray", { 6, 0, 0 }, 1.0f, { 0, 1, 0 }, 0, 1.0f, 2.0f * (0.5f + 0.5f + 0) / 2 },
        { "without a measurement", { 6, 0, 0 }, 1.0f, { 1, 0, 0 }, 1, 0.0f, 0.0f },
    };
    UnstructuredPointCloud plain, layered;
    for (UnstructuredPointCloud* c : { &plain, &layered }) {
        c->resize(4);
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 3; ++k)
                c->points()[3 * i + k] = cases[i].p[k];
            c->getPointStatus()[i].status = cases[i].status;
        }
    }
    std::vector<float> reflectance;
    std::vector<Eigen::Vector3f> normals;
    for (const point_case& c : cases) {
        reflectance.push_back(c.reflectance);
        normals.push_back(c.normal);
    }
    add_float_layer(layered, QStringLiteral("Reflectance"), reflectance);
    add_vector_layer(layered, QStringLiteral("Inclination"), normals);
    W5Thread thread;
    for (UnstructuredPointCloud* c : { &plain, &layered }) {
        ConfidenceAverageFilter filter(&thread);
        ASSERT_EQ(filter.process({ c, 2.0, 2.0, 10.0, 1.0, 0.5, 0.5 }), c);
        const float* values = confidence_of(*c);
        ASSERT_NE(values, nullptr);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(values[i], c == &plain ? cases[i].range_only : cases[i].with_layers, 1e-6f) << cases[i].what;
        // The mapped maximum is 1 even though maxConfidence is 2 and values reach 2.
        EXPECT_EQ(c->findColor(QStringLiteral("Confidence"))->getMaxMappedValue(), 1.0);
    }
    EXPECT_EQ(thread.progressFinalValue(), 0u); // fewer than 10000 points
}

TEST(confidence_average_filter, values_equal_a_double_precision_reference)
{
    constexpr int n = 30000;
    UnstructuredPointCloud cloud;
    cloud.resize(n);
    std::mt19937 rng(2);
    // Coordinates up to 20 per axis allow ranges up to about 34.6, so points can fall on either
    // side of the limits 3 and 25 and reach both ends of the clamp.
    std::uniform_real_distribution<float> u(-20.0f, 20.0f), r01(0.0f, 1.0f);
    std::vector<float> reflectance(n);
    std::vector<Eigen::Vector3f> normals(n);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k)
            cloud.points()[3 * i + k] = u(rng);
        reflectance[i] = r01(rng);
        normals[i] = Eigen::Vector3f(u(rng), u(rng), u(rng)).normalized();
    }
    add_float_layer(cloud, QStringLiteral("Reflectance"), reflectance);
    add_vector_layer(cloud, QStringLiteral("Inclination"), normals);
    ConfidenceAverageFilter().process({ &cloud, 0.8, 3.0, 25.0, 2.0, 1.0, 0.5 });
    const float* values = confidence_of(cloud);
    ASSERT_NE(values, nullptr);
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d p = Eigen::Vector3f(cloud.points() + 3 * i).cast<double>();
        const double R = p.norm();
        const double range_term = 1.0 - std::clamp((R - 3.0) / 22.0, 0.0, 1.0);
        const double incidence = std::fabs(p.dot(normals[i].cast<double>()) / R);
        // 3.5 is the sum of the weights 2, 1 and 0.5. Range 14 gives a range term of 0.5, so with
        // reflectance 0.5 and incidence 1 the value is 0.8 * (1 + 0.5 + 0.5) / 3.5, about 0.457.
        const double expected = 0.8 * (2.0 * range_term + reflectance[i] + 0.5 * incidence) / 3.5;
        ASSERT_NEAR(values[i], expected, 2e-6) << i;
    }
}

TEST(confidence_average_filter, cancel_and_refusals_keep_the_previous_layer)
{
    auto make = [] {
        auto cloud = std::make_unique<UnstructuredPointCloud>();
        cloud->resize(200000);
        for (std::uint32_t i = 0; i < 3 * 200000u; ++i)
            cloud->points()[i] = float(i % 97) * 0.1f;
        // 0.25 is exact in float, so untouched can compare with !=.
        add_float_layer(*cloud, QStringLiteral("Confidence"), std::vector<float>(200000, 0.25f));
        return cloud;
    };
    const auto untouched = [](UnstructuredPointCloud& cloud) {
        const float* values = confidence_of(cloud);
        for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
            if (values[i] != 0.25f)
                return false;
        return true;
    };
    {
        auto cloud = make();
        W5Thread thread;
        // Cancelled before process starts, so the outcome does not depend on timing.
        thread.cancelProcess();
        log_capture logs;
        ConfidenceAverageFilter(&thread).process({ cloud.get(), 1.0, 0.0, 10.0, 1.0, 0.0, 0.0 });
        EXPECT_TRUE(untouched(*cloud));
        EXPECT_EQ(logs.count("Confidence calculation canceled by the user.", 128), 1u);
    }
    // The first three rows have an empty range, no weight at all and a NaN limit. The cloud is
    // null here because each row gets a fresh one below.
    for (const auto& hostile : { ConfidenceAverageFilter::Parameters { nullptr, 1.0, 10.0, 10.0, 1.0, 0.0, 0.0 },
             ConfidenceAverageFilter::Parameters { nullptr, 1.0, 0.0, 10.0, 0.0, 0.0, 0.0 },
             ConfidenceAverageFilter::Parameters { nullptr, 1.0, std::nan(""), 10.0, 1.0, 0.0, 0.0 },
             // Weights only on layers the cloud does not have.
             ConfidenceAverageFilter::Parameters { nullptr, 1.0, 0.0, 10.0, 0.0, 1.0, 0.0 },
             ConfidenceAverageFilter::Parameters { nullptr, 1.0, 0.0, 10.0, 0.0, 0.0, 1.0 } }) {
        auto cloud = make();
        auto p = hostile;
        p.cloud = cloud.get();
        log_capture logs;
        EXPECT_EQ(ConfidenceAverageFilter().process(p), cloud.get());
        EXPECT_TRUE(untouched(*cloud));
        EXPECT_EQ(logs.at_level(256).size(), 1u);
    }
    // A cancel from another thread: the old layer, or the whole new one.
    auto cloud = make();
    W5Thread thread;
    // The delay may end before, during or after the run, so either layer is accepted, but not a
    // mix of both.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        thread.cancelProcess();
    });
    ConfidenceAverageFilter(&thread).process({ cloud.get(), 1.0, 0.0, 1000.0, 1.0, 0.0, 0.0 });
    canceller.join();
    if (!untouched(*cloud)) {
        const float* values = confidence_of(*cloud);
        // Coordinates go up to 9.6, so the range stays under 16.7 and the new confidence above 1 -
        // 16.7 / 1000, about 0.98. A leftover 0.25 would fail here.
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
            ASSERT_GT(values[i], 0.9f) << i;
    }
}

TEST(confidence_average_filter, the_layer_is_written_beside_the_cloud_or_kept_in_memory)
{
    QTemporaryDir dir;
    UnstructuredPointCloud saved;
    saved.resize(3);
    saved.setFilePath(dir.filePath(QStringLiteral("scan")));
    // Cleared so that the attribute flag checked below has to come from process.
    saved.resetModifiedAttributes();
    log_capture logs;
    ConfidenceAverageFilter().process({ &saved, 1.0, 0.0, 10.0, 1.0, 0.0, 0.0 });
    ColorType* layer = saved.findColor(QStringLiteral("Confidence"));
    ASSERT_NE(layer, nullptr);
    EXPECT_FALSE(layer->is_data_loaded());
    EXPECT_TRUE(QFileInfo::exists(layer->getLocation()));
    EXPECT_TRUE(saved.isModifiedAttributes());
    EXPECT_EQ(logs.at_level(256).size(), 0u);

    // Without a folder to write into, the values stay attached and the failure is reported.
    UnstructuredPointCloud memory;
    memory.resize(3);
    ConfidenceAverageFilter().process({ &memory, 1.0, 0.0, 10.0, 1.0, 0.0, 0.0 });
    EXPECT_EQ(logs.count("Error while saving confidence data.", 256), 1u);
    ASSERT_NE(confidence_of(memory), nullptr);
    EXPECT_FLOAT_EQ(confidence_of(memory)[0], 1.0f);
    // These values exist only in memory, so the binaries count as modified; for the saved cloud
    // above it is the attributes.
    EXPECT_TRUE(memory.isModifiedBinaries());
}

} // namespace
