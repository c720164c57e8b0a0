#pragma once
// Generated organised scans of a room with a box, holes and spikes, and brute-force window scans
// to check the grid filters against.
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace zk::algorithms::testing {

struct grid_room_scan
{
    std::unique_ptr<GridPointCloud> cloud;
    std::vector<Eigen::Vector3f> normals; // analytic, unit, facing the scanner
    std::vector<bool> hole; // INVALID cells
    std::vector<bool> spike; // points moved towards the scanner
    std::vector<bool> edge; // a window of radius 2 meets another surface
};

// A full-turn scan of width x height cells from the origin: room walls at |x| = 5, |y| = 4, floor
// at z = -1.5, ceiling at 2.5, a box [1, 2] x [-0.5, 0.5] x [-1.5, 0]. Every hole_every-th cell is a
// hole and every spike_every-th a spike (0: none).
grid_room_scan make_room_scan(int width, int height, int hole_every = 23, int spike_every = 37);

// Adds a float layer or a three-float layer, filled from the values.
ColorType* add_float_layer(UnstructuredPointCloud& cloud, const QString& name, const std::vector<float>& values);
ColorType* add_vector_layer(
    UnstructuredPointCloud& cloud, const QString& name, const std::vector<Eigen::Vector3f>& values);

// Ranges of the cloud's points from the origin.
std::vector<float> point_ranges(const UnstructuredPointCloud& cloud);

// Indexes of the window neighbours of cell (x, y) within its row span, removed cells left out
// (status & 3), the centre excluded unless asked for; rows outer, columns inner.
std::vector<int> window_cells(const GridPointCloud& cloud, int x, int y, int radius, bool with_centre);

} // namespace zk::algorithms::testing
