#pragma once
// A flat wall seen as a grid scan whose colour layer carries printed black discs, and a fixture that
// gives the target detector a per-user folder of its own.
#include <zk_algorithms/features/targets_detector.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <span>

namespace zk::algorithms::testing {

using zk::features::targets_detector;
using candidate = targets_detector::target_candidate;

inline constexpr float tdt_pitch = 0.002f; // metres per cell
inline constexpr int tdt_width = 500, tdt_height = 300;

struct tdt_disc
{
    float column, row, diameter; // centre in cells, diameter in metres
};

inline const tdt_disc tdt_discs[]
    = { { 100.3f, 100.6f, 0.10f }, { 250.5f, 120.2f, 0.06f }, { 400.0f, 200.0f, 0.10f } };

inline Eigen::Vector3f tdt_point(float column, float row)
{
    return { -0.5f + column * tdt_pitch, 0.3f - row * tdt_pitch, 4.0f };
}

// A flat wall seen as a grid, its colour layer white with the black discs printed on it.
class targets_detector_test : public ::testing::Test
{
protected:
    // The per-user folder goes to a temporary data home of this test: the test programs run in
    // parallel, and a shared folder would be emptied by one while another writes into it.
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_previous_home = qgetenv("XDG_DATA_HOME");
        m_previous_test_mode = QStandardPaths::isTestModeEnabled();
        QStandardPaths::setTestModeEnabled(false);
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
        ASSERT_TRUE(targets_detector::debug_folder().startsWith(m_home.path()));
        ASSERT_TRUE(QDir().mkpath(targets_detector::debug_folder()));
    }
    void TearDown() override
    {
        QDir(targets_detector::debug_folder()).removeRecursively();
        if (m_previous_home.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_previous_home);
        QStandardPaths::setTestModeEnabled(m_previous_test_mode);
    }

    QTemporaryDir m_home;
    QByteArray m_previous_home;
    bool m_previous_test_mode = false;

    std::unique_ptr<GridPointCloud> wall(bool with_discs = true)
    {
        return wall(with_discs ? std::span<const tdt_disc>(tdt_discs) : std::span<const tdt_disc>());
    }

    std::unique_ptr<GridPointCloud> wall(std::span<const tdt_disc> discs)
    {
        auto cloud = std::make_unique<GridPointCloud>();
        cloud->setName("wall");
        cloud->resize(tdt_width, tdt_height);
        float* p = cloud->points();
        for (int r = 0; r < tdt_height; ++r)
            for (int c = 0; c < tdt_width; ++c) {
                const Eigen::Vector3f q = tdt_point(float(c), float(r));
                float* at = p + 3 * std::size_t(r * tdt_width + c);
                at[0] = q.x();
                at[1] = q.y();
                at[2] = q.z();
            }
        cloud->recompute_num_valid_points();
        cloud->computeBoundingBox();
        QImage image(tdt_width, tdt_height, QImage::Format_RGB32);
        image.fill(qRgb(235, 235, 235));
        for (const tdt_disc& d : discs) {
            const float radius = d.diameter / tdt_pitch / 2.0f;
            for (int r = 0; r < tdt_height; ++r)
                for (int c = 0; c < tdt_width; ++c)
                    if (std::hypot(c - d.column, r - d.row) <= radius)
                        image.setPixel(c, r, qRgb(20, 20, 20));
        }
        cloud->addColorFromImage(image, "Color", true);
        cloud->setFilePath(m_dir.filePath(QString("wall%1.rgp").arg(m_count++)));
        return cloud;
    }

    targets_detector::parameters params(GridPointCloud* cloud) const
    {
        targets_detector::parameters p;
        p.cloud = cloud;
        p.diameters = { 0.10f, 0.06f };
        p.colorIndex = 0;
        return p;
    }

    void write_parameters(const QByteArray& text) const
    {
        QFile file(QDir(targets_detector::debug_folder()).filePath("TargetsDetectorParameters.xml"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir m_dir;
    int m_count = 0;
};

} // namespace zk::algorithms::testing
