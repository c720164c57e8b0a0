/*
 * Builds a synthetic scan by casting one ray per grid cell and keeping the nearest hit on the wall
 * or a sphere. The constructor fills points and a matching image together, then marks the hole
 * invalid, refreshes the derived data, saves the cloud and wraps it in an item. The static helpers
 * give the true geometry against which results can be compared.
 */
#pragma once

// A saved grid scan taken from the origin: a wall at x = 3 m with black discs printed on its white
// colour layer, and spheres standing in front of it, with a little range noise. The bottom-left
// corner has no returns but one stray point.

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Db/Items.h>

#include <Eigen/Core>

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace zkw_test {

struct target_scan
{
    static constexpr int W = 360;
    static constexpr int H = 240;
    static constexpr double step = 0.001; // radians between cells
    // Half of the 360 by 240 cell extent at 0.001 radians, so column 180, row 120 looks straight
    // along x.
    static constexpr double az0 = 0.18, el0 = 0.12;
    static constexpr double wall_x = 3.0;
    static constexpr double disc_diameter = 0.10;
    static constexpr double sphere_diameter = 0.145;

    // Disc centres on the wall and sphere centres, metres in the scan's frame.
    static std::vector<Eigen::Vector3d> discs() { return { { wall_x, -0.35, 0.0 }, { wall_x, 0.4, -0.06 } }; }
    static std::vector<Eigen::Vector3d> spheres() { return { { 2.5, 0.15, -0.05 }, { 2.6, -0.12, 0.06 } }; }
    // Rows count downwards and columns run from +y to -y, so this is the lower left: 41 columns by
    // 40 rows, with the stray cell inside.
    static bool in_hole(int column, int row) { return column <= 40 && row >= 200; }
    static constexpr QPoint stray { 20, 220 };

    static Eigen::Vector3d direction(double column, double row)
    {
        const double az = az0 - column * step, el = el0 - row * step;
        return { std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el) };
    }
    // The cell whose ray passes closest to a point (column, row).
    static QPoint cell_towards(const Eigen::Vector3d& p)
    {
        // The inverse of direction(), without clamping to the grid. The first sphere centre has
        // azimuth 0.0599 and elevation -0.0200, which gives column 120, row 140.
        const double az = std::atan2(p.y(), p.x()), el = std::atan2(p.z(), std::hypot(p.x(), p.y()));
        return { int(std::lround((az0 - az) / step)), int(std::lround((el0 - el) / step)) };
    }

    // Declared before item, so it is destroyed after it and the saved files outlast the item.
    QTemporaryDir dir;
    std::unique_ptr<GridPointCloudItem> item;
    GridPointCloud* cloud = nullptr;

    target_scan()
    {
        auto* g = new GridPointCloud();
        g->setName(QStringLiteral("wall scan"));
        g->resize(W, H);
        g->setHorizontalFov(W * step);
        // The fixed seed makes the noise repeat from run to run.
        std::mt19937 gen(11);
        std::normal_distribution<double> noise(0.0, 0.0005);
        QImage image(W, H, QImage::Format_RGB32);
        const double radius = sphere_diameter / 2.0;
        for (int r = 0; r < H; ++r) {
            for (int c = 0; c < W; ++c) {
                const Eigen::Vector3d d = direction(c, r);
                double t = wall_x / d.x();
                bool onWall = true;
                for (const Eigen::Vector3d& s : spheres()) {
                    // Here disc is the discriminant of the ray and sphere equation, not a printed
                    // disc. With d of unit length, a ray through a centre 2.5 m away hits at 2.5 -
                    // 0.0725 = 2.4275.
                    const double b = d.dot(s), disc = b * b - (s.squaredNorm() - radius * radius);
                    if (disc >= 0.0 && b - std::sqrt(disc) > 0.0 && b - std::sqrt(disc) < t) {
                        t = b - std::sqrt(disc);
                        onWall = false;
                    }
                }
                // The noise acts along the ray, so a point keeps its cell's direction.
                const Eigen::Vector3d q = (t + noise(gen)) * d;
                float* at = g->points() + 3 * std::size_t(r * W + c);
                at[0] = float(q.x());
                at[1] = float(q.y());
                at[2] = float(q.z());
                bool dark = false;
                // The exact hit is tested, not the noisy point, so disc edges stay sharp.
                if (onWall)
                    for (const Eigen::Vector3d& centre : discs())
                        dark = dark || (t * d - centre).norm() <= disc_diameter / 2.0;
                image.setPixel(c, r, dark ? qRgb(20, 20, 20) : onWall ? qRgb(235, 235, 235) : qRgb(150, 150, 160));
            }
        }
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c)
                if (in_hole(c, r) && QPoint(c, r) != stray)
                    g->setPointStatus(std::uint32_t(r * W + c), Model::INVALID);
        // This follows the status changes, so the count takes the hole into account.
        g->recompute_num_valid_points();
        g->computeBoundingBox();
        g->addColorFromImage(image, QStringLiteral("Color"), true);
        g->setFilePath(dir.filePath(QStringLiteral("wall")));
        EXPECT_TRUE(g->save(true));
        cloud = g;
        item = std::make_unique<GridPointCloudItem>(g);
        item->setName(QStringLiteral("wall scan"));
    }
};

} // namespace zkw_test
