/*
 * Generates an organised scan by casting one ray per cell from the origin into an axis-aligned
 * room with a box, and offers the plain helpers that tests compare filters with. The first pass
 * over the cells fixes distance, normal and surface number, then applies spikes and holes; the
 * second pass compares surfaces inside windows to mark edges, so it needs the first one finished.
 * Layer helpers copy values into a new colour layer and attach it to the cloud. Cells are numbered
 * row by row, x + y * width, throughout.
 */
#include "grid_scenes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::algorithms::testing {

namespace {

// Ray-box slab test from the origin; the entry distance and its face normal, or infinity.
float hit_box(const Eigen::Vector3f& d, const Eigen::Vector3f& lo, const Eigen::Vector3f& hi, Eigen::Vector3f& normal)
{
    // Starting the entry at 0 drops boxes behind the origin: their exit distance is negative, so
    // entry exceeds exit.
    float t_in = 0.0f, t_out = std::numeric_limits<float>::infinity();
    // Stays -1 when no slab is entered after distance 0, as with the origin inside the box; that
    // counts as no hit.
    int axis_in = -1;
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to a slab would divide by almost zero. It misses if the origin lies
        // outside the slab, otherwise the slab sets no limit.
        if (std::fabs(d[a]) < 1e-12f) {
            if (0.0f < lo[a] || 0.0f > hi[a])
                return std::numeric_limits<float>::infinity();
            continue;
        }
        // For d = (1, 0, 0) and the box of make_room_scan, x gives entry 1 and exit 2 while y and
        // z are parallel and contain 0, so the result is 1 with normal (-1, 0, 0).
        float t0 = lo[a] / d[a], t1 = hi[a] / d[a];
        // A negative direction component meets the high face first, so the two distances come out
        // reversed.
        if (t0 > t1)
            std::swap(t0, t1);
        if (t0 > t_in) {
            t_in = t0;
            axis_in = a;
        }
        t_out = std::min(t_out, t1);
    }
    if (axis_in < 0 || t_in > t_out)
        return std::numeric_limits<float>::infinity();
    normal = Eigen::Vector3f::Zero();
    normal[axis_in] = d[axis_in] > 0 ? -1.0f : 1.0f;
    return t_in;
}

} // namespace

grid_room_scan make_room_scan(int width, int height, int hole_every, int spike_every)
{
    grid_room_scan scan;
    scan.cloud = std::make_unique<GridPointCloud>();
    scan.cloud->resize(width, height);
    const std::size_t n = std::size_t(width) * height;
    scan.normals.resize(n);
    scan.hole.assign(n, false);
    scan.spike.assign(n, false);
    scan.edge.assign(n, false);
    // The axis 0, 1 or 2 of the wall that was hit, or 3 for the box.
    std::vector<int> surface(n);
    const Eigen::Vector3f room_lo(-5, -4, -1.5f), room_hi(5, 4, 2.5f);
    const Eigen::Vector3f box_lo(1, -0.5f, -1.5f), box_hi(2, 0.5f, 0);
    const double pi = 3.14159265358979323846;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            // Half a cell is added to aim at cell centres: width 4 gives -135, -45, 45 and 135
            // degrees. The elevation below runs the same way from -60 to 60 degrees, so height 2
            // gives -30 and 30.
            const double az = -pi + 2 * pi * (x + 0.5) / width;
            const double el = -pi / 3 + (2 * pi / 3) * (y + 0.5) / height;
            const Eigen::Vector3f d(
                float(std::cos(el) * std::cos(az)), float(std::cos(el) * std::sin(az)), float(std::sin(el)));
            // The room from inside: the nearest wall along d.
            float t = std::numeric_limits<float>::infinity();
            Eigen::Vector3f normal = Eigen::Vector3f::Zero();
            for (int a = 0; a < 3; ++a) {
                if (std::fabs(d[a]) < 1e-12f)
                    continue;
                // From inside, just the wall the ray heads for can be hit in each axis; the
                // smallest of the distances is the visible one. d has unit length, so t is also
                // the range.
                const float ta = (d[a] > 0 ? room_hi[a] : room_lo[a]) / d[a];
                if (ta < t) {
                    t = ta;
                    normal = Eigen::Vector3f::Zero();
                    normal[a] = d[a] > 0 ? -1.0f : 1.0f;
                    surface[i] = a;
                }
            }
            Eigen::Vector3f box_normal;
            // A miss returns infinity, which fails the comparison below, so box_normal is read
            // after a hit and not while uninitialised.
            const float tb = hit_box(d, box_lo, box_hi, box_normal);
            if (tb < t) {
                t = tb;
                normal = box_normal;
                surface[i] = 3;
            }
            scan.normals[i] = normal;
            // Spikes sit at remainder 5 and holes at remainder 3, so a step too small to have that
            // remainder gives none. A cell can be both: with steps 23 and 37, cell 486 is.
            if (spike_every > 0 && i % std::size_t(spike_every) == 5) {
                // The point moves along its own ray, from 5 m to 3 m for instance, while its
                // normal stays that of the surface behind it.
                t *= 0.6f;
                scan.spike[i] = true;
            }
            const Eigen::Vector3f p = t * d;
            float* out = scan.cloud->points() + 3 * i;
            out[0] = p.x();
            out[1] = p.y();
            out[2] = p.z();
            if (hole_every > 0 && i % std::size_t(hole_every) == 3) {
                scan.hole[i] = true;
                scan.cloud->getPointStatus()[i].status = 1;
            }
        }
    // Both tests are needed: opposite walls share a surface number but not a normal, while the box
    // front and the wall at x = 5 share a normal but not a number. Windows are clipped at the
    // borders, not wrapped around the full turn.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            for (int v = std::max(0, y - 2); v <= std::min(height - 1, y + 2); ++v)
                for (int u = std::max(0, x - 2); u <= std::min(width - 1, x + 2); ++u)
                    if (surface[std::size_t(v) * width + u] != surface[i] || !(scan.normals[std::size_t(v) * width + u] == scan.normals[i]))
                        scan.edge[i] = true;
        }
    // Done last, once statuses and coordinates are final.
    scan.cloud->recompute_num_valid_points();
    scan.cloud->computeBoundingBox();
    return scan;
}

// The values are copied without a length check, so there may be no more of them than points in the
// cloud.
ColorType* add_float_layer(UnstructuredPointCloud& cloud, const QString& name, const std::vector<float>& values)
{
    auto* layer = new ColorType(name, "1f");
    layer->allocateData(cloud.getNumPoints());
    std::copy(values.begin(), values.end(), static_cast<float*>(layer->readData()));
    cloud.addColor(layer);
    return layer;
}

// Stores the components interleaved: component 1 of value 2 goes to float 3 * 2 + 1 = 7. There may
// be no more values than points.
ColorType* add_vector_layer(
    UnstructuredPointCloud& cloud, const QString& name, const std::vector<Eigen::Vector3f>& values)
{
    auto* layer = new ColorType(name, "3f");
    layer->allocateData(cloud.getNumPoints());
    auto* out = static_cast<float*>(layer->readData());
    for (std::size_t i = 0; i < values.size(); ++i)
        for (int c = 0; c < 3; ++c)
            out[3 * i + c] = values[i][c];
    cloud.addColor(layer);
    return layer;
}

std::vector<float> point_ranges(const UnstructuredPointCloud& cloud)
{
    std::vector<float> r(cloud.getNumPoints());
    const float* p = cloud.points();
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = std::sqrt(p[3 * i] * p[3 * i] + p[3 * i + 1] * p[3 * i + 1] + p[3 * i + 2] * p[3 * i + 2]);
    return r;
}

std::vector<int> window_cells(const GridPointCloud& cloud, int x, int y, int radius, bool with_centre)
{
    std::vector<int> cells;
    const int w = cloud.getWidth(), h = cloud.getHeight();
    for (int v = y - radius; v <= y + radius; ++v)
        for (int u = x - radius; u <= x + radius; ++u) {
            // Columns are tested before the index is formed; in a grid 4 wide, u = -1 in row 1
            // would otherwise become cell 3, the end of row 0.
            if (v < 0 || v >= h || u < 0 || u >= w || (!with_centre && u == x && v == y))
                continue;
            const int j = u + v * w;
            if ((cloud.getPointStatus()[j].status & 3u) == 0)
                cells.push_back(j);
        }
    return cells;
}

} // namespace zk::algorithms::testing
