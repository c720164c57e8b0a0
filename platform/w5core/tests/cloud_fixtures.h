#pragma once

// Small clouds made in code for the cloud and persistence tests.

#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>

#include <cstdint>
#include <memory>
#include <random>

namespace cloud_fixtures {
// Random points in a cube; with duplicates, every point is repeated several times.
inline void fill_random(
    UnstructuredPointCloud& cloud, std::uint32_t n, unsigned seed, bool duplicates = false)
{
    cloud.resize(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
    float* p = cloud.points();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (duplicates && i % 5 != 0) {
            const std::uint32_t source = (i / 5) * 5;
            p[3 * i] = p[3 * source];
            p[3 * i + 1] = p[3 * source + 1];
            p[3 * i + 2] = p[3 * source + 2];
            continue;
        }
        for (int d = 0; d < 3; ++d)
            p[3 * i + d] = duplicates ? std::round(coord(rng)) : coord(rng);
    }
}

// Adds one layer of every type tag the system uses, filled with values derived from the index.
inline void add_every_layer(UnstructuredPointCloud& cloud)
{
    const std::uint32_t n = cloud.getNumPoints();
    auto* f1 = new ColorType(QStringLiteral("Reflectance"), QStringLiteral("1f"));
    auto* d1 = new ColorType(QStringLiteral("Time/stamps"), QStringLiteral("1d")); // sanitised file name
    auto* i1 = new ColorType(QStringLiteral("Index"), QStringLiteral("1i"));
    auto* f2 = new ColorType(QStringLiteral("UV"), QStringLiteral("2f"));
    auto* f3 = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
    auto* b3 = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    for (ColorType* layer : { f1, d1, i1, f2, f3, b3 })
        layer->allocateData(n);
    f1->semantics = ColorType::Intensity;
    b3->semantics = ColorType::Color;
    for (std::uint32_t i = 0; i < n; ++i) {
        f1->data<float>()[i] = 0.25f * static_cast<float>(i);
        d1->data<double>()[i] = 1.7e9 + 1e-6 * i;
        i1->data<std::uint32_t>()[i] = 4000000000u - i;
        f2->data<Eigen::Vector2f>()[i] = Eigen::Vector2f(float(i), -float(i));
        f3->data<Eigen::Vector3f>()[i] = Eigen::Vector3f(0, 0, 1);
        b3->data<zk::color_rgb<unsigned char>>()[i]
            = { static_cast<unsigned char>(i), 7, static_cast<unsigned char>(255 - i % 256) };
    }
    f1->pseudoColorize(0.0, 10.0, color_scale::Viridis);
    f1->setMinValue(0);
    f1->setMaxValue(0.25 * n);
    for (ColorType* layer : { f1, d1, i1, f2, f3, b3 })
        cloud.addColor(layer);
}
} // namespace cloud_fixtures
