/*
 * Builds small clouds with known coordinates and writes them to files that tests can then open as
 * project models. The builders fill in the points and pass the cloud to one shared template, which
 * names it and saves it.
 */
#pragma once

#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>

#include <QDir>
#include <QString>

#include <cstdint>

namespace w5db_test {

template<class Cloud> Cloud* saveAs(Cloud* cloud, const QString& path, const QString& name)
{
    // The box is computed from the points, so they must be filled in before the call.
    cloud->computeBoundingBox();
    cloud->setName(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    cloud->setFilePath(path);
    cloud->save(true);
    return cloud;
}

// A cloud of n points on a line, saved at path; the caller owns the returned cloud.
inline UnstructuredPointCloud* makeSavedCloud(const QString& path, std::uint32_t n, const QString& name)
{
    auto* cloud = new UnstructuredPointCloud();
    cloud->resize(n);
    float* xyz = cloud->points();
    for (std::uint32_t i = 0; i < n; ++i) {
        xyz[3 * i] = float(i);
        xyz[3 * i + 1] = 2.0f * float(i);
        xyz[3 * i + 2] = 0.5f;
    }
    return saveAs(cloud, path, name);
}

inline GridPointCloud* makeSavedGrid(const QString& path, int width, int height, const QString& name)
{
    auto* grid = new GridPointCloud();
    grid->resize(width, height);
    float* xyz = grid->points();
    // Row by row: with width 3, point 4 gets x = 1 and y = 1.
    for (int i = 0; i < width * height; ++i) {
        xyz[3 * i] = float(i % width);
        xyz[3 * i + 1] = float(i / width);
        xyz[3 * i + 2] = 1.0f;
    }
    return saveAs(grid, path, name);
}

} // namespace w5db_test
