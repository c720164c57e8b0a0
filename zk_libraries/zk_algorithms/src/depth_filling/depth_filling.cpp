/*
 * Fills holes in a grid point cloud's depth image and replaces pixels that show through a nearer
 * surface. The entry point checks the camera, grid and layers first, then rescales the depth layer
 * in place to 0..1, with 0 for an empty pixel. Repeated filling passes run next, then repeated
 * occlusion passes; both read one state of the arrays, write into a copy and share the rule that
 * averages the nearest surface around a pixel. At the end the depths return to their original
 * units, so no early return may be added between the two conversions.
 */
#include <zk_algorithms/depth_filling/depth_filling.hpp>

#include "algorithms_log.hpp"

#include <zk_algorithms/filtering/upc_normals.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace zk::algorithms {

using namespace zk::algorithms::detail;

namespace {

using rgb_bytes = std::array<std::uint8_t, 3>;
using normal3 = std::array<float, 3>;
using block_mask = std::array<std::uint8_t, 9>; // (x, y) at x + 3 y, y = 0 the row above

// The full 3 x 3 block without one side or one corner triangle.
constexpr std::array<block_mask, 8> structuring_elements { {
    { 0, 1, 1, 0, 1, 1, 0, 1, 1 }, // left column
    { 1, 1, 1, 1, 1, 1, 0, 0, 0 }, // bottom row
    { 1, 1, 0, 1, 1, 0, 1, 1, 0 }, // right column
    { 0, 0, 0, 1, 1, 1, 1, 1, 1 }, // top row
    { 1, 1, 1, 0, 1, 1, 0, 0, 1 }, // lower-left corner
    { 1, 1, 1, 1, 1, 0, 1, 0, 0 }, // lower-right corner
    { 1, 0, 0, 1, 1, 0, 1, 1, 1 }, // upper-right corner
    { 0, 0, 1, 0, 1, 1, 1, 1, 1 }, // upper-left corner
} };

// Builds the usual OpenGL-style projection with fovy in degrees; the planes must differ, because
// both depth entries divide by their difference. With 90 degrees and aspect 1, as fill_depth asks,
// t equals near_plane and the first two diagonal entries are 1.
Eigen::Matrix4d perspective_matrix(double fovy, double aspect, double near_plane, double far_plane)
{
    const double t = std::tan(fovy * (3.14159265358979323846 / 180.0) * 0.5) * near_plane;
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    m(0, 0) = 2 * near_plane / (2 * t * aspect);
    m(1, 1) = 2 * near_plane / (2 * t);
    m(2, 2) = -(far_plane + near_plane) / (far_plane - near_plane);
    m(2, 3) = -2 * far_plane * near_plane / (far_plane - near_plane);
    m(3, 2) = -1;
    return m;
}

// One non-empty pixel of a 3 x 3 block. Normal and colour are widened to double so that several
// can be summed before they are narrowed again.
struct depth_candidate
{
    float depth;
    Eigen::Vector3d normal;
    Eigen::Vector3d colour;
};

// The grid's arrays during the passes; each pass reads them and writes a copy.
struct depth_image
{
    int W = 0, H = 0;
    double near_plane = 0, far_plane = 0;
    Eigen::Matrix4d Q;
    // The pointers borrow the grid's own buffers: one entry per pixel, except points, which holds
    // three floats per pixel.
    float* points = nullptr;
    Model::PointStatus* status = nullptr;
    float* depth = nullptr; // normalised: 0 for an empty pixel
    rgb_bytes* colour = nullptr;
    normal3* normal = nullptr;

    // Both factors are widened first, so the product is not computed in int.
    std::size_t at(int c, int r) const { return std::size_t(c) + std::size_t(r) * std::size_t(W); }
};

// Output side of a pass. Results land here and not in the grid, so a pixel filled earlier in the
// same pass never serves as a source for its neighbour, and the outcome does not depend on the
// scan order.
struct pass_copies
{
    std::vector<float> points, depth;
    std::vector<Model::PointStatus> status;
    std::vector<rgb_bytes> colour;
    std::vector<normal3> normal;

    explicit pass_copies(const depth_image& g)
    {
        const std::size_t n = std::size_t(g.W) * g.H;
        points.assign(g.points, g.points + 3 * n);
        depth.assign(g.depth, g.depth + n);
        status.assign(g.status, g.status + n);
        colour.assign(g.colour, g.colour + n);
        normal.assign(g.normal, g.normal + n);
    }

    // Ends a pass by copying into the grid's buffers instead of swapping them, so the pointers in
    // g stay good for the next pass.
    void write_back(depth_image& g) const
    {
        std::copy(points.begin(), points.end(), g.points);
        std::copy(depth.begin(), depth.end(), g.depth);
        std::copy(status.begin(), status.end(), g.status);
        std::copy(colour.begin(), colour.end(), g.colour);
        std::copy(normal.begin(), normal.end(), g.normal);
    }
};

// Gathers the non-empty pixels of the block around (c, r) in row order. There is no bounds check,
// so the caller must keep one pixel away from the image border. The vector is cleared and reused
// to spare an allocation per pixel.
void collect(const depth_image& g, int c, int r, bool with_centre, std::vector<depth_candidate>& out)
{
    out.clear();
    for (int y = r - 1; y <= r + 1; ++y)
        for (int x = c - 1; x <= c + 1; ++x) {
            if (!with_centre && x == c && y == r)
                continue;
            const std::size_t j = g.at(x, y);
            if (g.depth[j] == 0.0f)
                continue;
            const normal3& n = g.normal[j];
            const rgb_bytes& k = g.colour[j];
            out.push_back({ g.depth[j], Eigen::Vector3d(n[0], n[1], n[2]), Eigen::Vector3d(k[0], k[1], k[2]) });
        }
}

// The nearest surface among the candidates, averaged and unprojected into pixel (c, r) of the copies.
void replace_by_nearest(const depth_image& g, int c, int r, std::vector<depth_candidate>& candidates, pass_copies& copy)
{
    // Puts the smallest depth in front; candidates must not be empty. Stability keeps equal depths
    // in row order, which fixes the order of the float sums below.
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const depth_candidate& a, const depth_candidate& b) { return a.depth < b.depth; });
    // A distance of 0.2 in the grid's depth units, expressed in normalised depth. With planes 1
    // and 101 the band is 0.002: of the depths 0.100, 0.101 and 0.150 the first two are kept and
    // average to 0.1005.
    const double band = 0.2 / (g.far_plane - g.near_plane);
    const float nearest = candidates.front().depth;
    float sum = 0.0f;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero(), colour = Eigen::Vector3d::Zero();
    int kept = 0;
    for (const depth_candidate& d : candidates) {
        if (!(double(d.depth - nearest) < band))
            continue;
        sum += d.depth;
        normal += d.normal;
        colour += d.colour;
        ++kept;
    }
    // kept is at least 1, since the nearest candidate differs from itself by 0 and the band is
    // positive.
    const float depth = sum / float(kept);
    normal /= kept;
    colour /= kept;
    // Pixel indices become coordinates from -1 upwards, with rows flipped because row 0 is the
    // top. For H = 4, row 0 gives 0.5 and row 3 gives -1.
    const double x = 2.0 * c / g.W - 1.0, y = 2.0 * (g.H - 1 - r) / g.H - 1.0;
    const Eigen::Vector4d p = g.Q * Eigen::Vector4d(x, y, 2.0 * depth - 1.0, 1.0);
    const std::size_t i = g.at(c, r);
    for (int k = 0; k < 3; ++k) {
        // The inverse projection yields homogeneous coordinates, hence the division by p[3].
        copy.points[3 * i + std::size_t(k)] = float(p[k] / p[3]);
        // The cast drops the fraction: a mean of 10.5 is stored as 10.
        copy.colour[i][std::size_t(k)] = std::uint8_t(colour[k]);
        copy.normal[i][std::size_t(k)] = float(normal[k]);
    }
    copy.depth[i] = depth;
    // fill_depth chooses by status when it converts depths back, so a filled pixel must lose its
    // old status here.
    copy.status[i] = Model::VALID;
}

// Fills each empty inner pixel that has data on every side and returns how many were filled; 0
// tells fill_depth to stop. A wide hole closes from its rim inwards, one ring or so per pass.
std::uint64_t depth_filling_pass(depth_image& g)
{
    pass_copies copy(g);
    std::vector<depth_candidate> candidates;
    std::uint64_t filled = 0;
    for (int r = 1; r + 1 < g.H; ++r)
        for (int c = 1; c + 1 < g.W; ++c) {
            if (g.depth[g.at(c, r)] != 0.0f)
                continue;
            int around = 0;
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x)
                    around += (x != 0 || y != 0) && g.depth[g.at(c + x, r + y)] != 0.0f;
            if (around < 3)
                continue;
            // Each factor sums the depths under one structuring element, and depths are not
            // negative, so one element without data turns the product into 0. If only the left
            // column has data, the element without that column sums to 0 and the pixel stays
            // empty. The centre is empty here and adds nothing.
            float product = 1.0f;
            for (const block_mask& e : structuring_elements) {
                float s = 0.0f;
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < 3; ++x)
                        s += float(e[std::size_t(x + 3 * y)]) * g.depth[g.at(c + x - 1, r + y - 1)];
                product *= s;
            }
            if (product == 0.0f)
                continue; // some side has no data: the pixel is not enclosed
            collect(g, c, r, false, candidates);
            replace_by_nearest(g, c, r, candidates, copy);
            ++filled;
        }
    copy.write_back(g);
    return filled;
}

// Replaces a present pixel when nearer pixels surround it, which marks it as background seen
// through gaps in a closer surface. Returns the number replaced.
std::uint64_t occlusion_removal_pass(depth_image& g)
{
    pass_copies copy(g);
    std::vector<depth_candidate> candidates;
    const double band = 0.2 / (g.far_plane - g.near_plane);
    std::uint64_t replaced = 0;
    for (int r = 1; r + 1 < g.H; ++r)
        for (int c = 1; c + 1 < g.W; ++c) {
            const float h = g.depth[g.at(c, r)];
            if (h == 0.0f)
                continue;
            // Unlike the count in the filling pass, this one includes the centre, so two
            // neighbours are enough to go on.
            int present = 0;
            block_mask nearer {};
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 3; ++x) {
                    const float e = g.depth[g.at(c + x - 1, r + y - 1)];
                    if (e == 0.0f)
                        continue;
                    ++present;
                    // Marks neighbours closer than the centre by more than the band. With a band
                    // of 0.002 and a centre at 0.500, a neighbour at 0.490 is marked and one at
                    // 0.499 is not.
                    if ((x != 1 || y != 1) && double(h) - band > double(e))
                        nearer[std::size_t(x + 3 * y)] = 1;
                }
            if (present < 3)
                continue;
            bool surrounded = true;
            // Every element must contain a marked neighbour. The centre bit of nearer is never
            // set, so the 1 in the middle of each element has no effect.
            for (const block_mask& e : structuring_elements) {
                bool any = false;
                for (std::size_t k = 0; k < 9; ++k)
                    any = any || (e[k] & nearer[k]);
                surrounded = surrounded && any;
            }
            if (!surrounded)
                continue;
            // The centre is collected too, but it lies beyond the band behind the nearest
            // neighbour and so, rounding aside, drops out of the average.
            collect(g, c, r, true, candidates);
            replace_by_nearest(g, c, r, candidates, copy);
            ++replaced;
        }
    copy.write_back(g);
    return replaced;
}

// Returns the layer's values as T, or null when the layer is missing, has another type, has no
// data or is shorter than the grid. The pointer is borrowed from the layer.
template<class T> T* typed_layer(GridPointCloud& grid, const QString& name)
{
    ColorType* layer = grid.findColor(name);
    if (layer == nullptr || !layer->dynamicTypecheck<T>())
        return nullptr;
    void* values = layer->readData();
    if (values == nullptr || layer->getNumPoints() < grid.getNumPoints())
        return nullptr;
    // Callers write through the returned pointer, so the layer is marked on every successful
    // lookup.
    layer->markModified();
    return static_cast<T*>(values);
}

} // namespace

// max_passes limits the filling and the occlusion loop separately. Each runs at least once, as the
// limit is tested after a pass: 0 and 1 both give one pass.
void fill_depth(GridPointCloud* grid, Camera* camera, std::uint64_t max_passes)
{
    if (grid == nullptr || camera == nullptr)
        return;
    if (camera->getProjectionType() != Camera::Perspective) {
        ZK_ALG_LOG(log_warning, "Unable to perform the filling depth because the camera is not a perspective one.");
        return;
    }
    const Projection* projection = camera->getProjection();
    depth_image g;
    g.W = projection->getResolutionWidth();
    g.H = projection->getResolutionHeight();
    g.near_plane = projection->getNearPlane();
    g.far_plane = projection->getFarPlane();
    if (grid->getWidth() != g.W || grid->getHeight() != g.H || !(g.far_plane > g.near_plane)) {
        ZK_ALG_LOG(log_warning,
            "Unable to perform the filling depth because the grid of {} x {} does not match the camera's image of {} x "
            "{} with planes {} .. {}.",
            grid->getWidth(), grid->getHeight(), g.W, g.H, g.near_plane, g.far_plane);
        return;
    }
    if (grid->recompute_num_valid_points() < 100) {
        ZK_ALG_LOG(log_warning, "Unable to perform the filling depth because the grid has no valid points.");
        return;
    }
    g.depth = typed_layer<float>(*grid, QStringLiteral("Depth"));
    g.colour = typed_layer<rgb_bytes>(*grid, QStringLiteral("Color RGB"));
    if (g.depth == nullptr || g.colour == nullptr) {
        ZK_ALG_LOG(log_warning,
            "Unable to perform the filling depth on grid {}: it needs a \"Depth\" of one float and a \"Color RGB\" of "
            "three bytes per point.",
            grid->name().toStdString());
        return;
    }
    g.points = grid->points();
    g.status = grid->getPointStatus();
    const std::size_t n = grid->getNumPoints();
    // Normalised depths must lie between the planes; the grid is checked before anything changes.
    for (std::size_t i = 0; i < n; ++i) {
        if (g.status[i].status != 0)
            continue;
        // Same formula as the conversion further down, so what passes here stays within 0..1
        // there. With planes 1 and 101, depth 51 gives 0.5 and depth 150 gives 1.49 and is
        // refused; the negated test refuses NaN as well.
        const float d = float((double(g.depth[i]) - g.near_plane) / (g.far_plane - g.near_plane));
        if (!(d >= 0.0f && d <= 1.0f)) {
            ZK_ALG_LOG(log_warning,
                "Unable to perform the filling depth on grid {}: the depth {} of point {} lies outside the near and "
                "far planes.",
                grid->name().toStdString(), g.depth[i], i);
            return;
        }
    }
    // Normals are computed only if the layer is absent, and before the depths are rescaled, so a
    // failure returns with the depths still in their original units.
    if (!typed_layer<normal3>(*grid, layername::INCLINATION)) {
        zk::filters::upc_normals normals;
        zk::filters::upc_normals::parameters p { grid, 48, false, 0 };
        if (!normals.process(p, nullptr)) {
            ZK_ALG_LOG(log_warning, "Failed to compute normals for grid {}", grid->name().toStdString());
            return;
        }
    }
    g.normal = typed_layer<normal3>(*grid, layername::INCLINATION);
    if (g.normal == nullptr) {
        ZK_ALG_LOG(log_warning, "Failed to compute normals for grid {}", grid->name().toStdString());
        return;
    }
    // From here until the last loop the Depth layer holds normalised values, with 0 for pixels
    // whose status is not 0.
    for (std::size_t i = 0; i < n; ++i)
        g.depth[i] = g.status[i].status == 0
            ? float((double(g.depth[i]) - g.near_plane) / (g.far_plane - g.near_plane))
            : 0.0f;
    g.Q = perspective_matrix(90.0, 1.0, g.near_plane, g.far_plane).inverse();

    for (std::uint64_t j = 0;; ++j) {
        const std::uint64_t count = depth_filling_pass(g);
        ZK_ALG_LOG(log_info, "Depth filling pass nr {} filled {}", j, count);
        if (count == 0 || j + 1 >= max_passes)
            break;
    }
    // Runs after the filling loop has ended, so filled pixels can also be replaced and can count
    // as nearer neighbours.
    for (std::uint64_t j = 0;; ++j) {
        const std::uint64_t count = occlusion_removal_pass(g);
        ZK_ALG_LOG(log_info, "Occlusion removal pass nr {} removed {}", j, count);
        if (count == 0 || j + 1 >= max_passes)
            break;
    }
    // Undoes the rescaling: with planes 1 and 101, 0.5 becomes 51 again. Pixels still without a
    // valid status get the far plane as their depth.
    for (std::size_t i = 0; i < n; ++i)
        g.depth[i] = g.status[i].status != 0 ? float(g.far_plane)
                                              : float(double(g.depth[i]) * (g.far_plane - g.near_plane) + g.near_plane);
    // Filled pixels changed their status, so the stored count of valid points has to be renewed.
    grid->recompute_num_valid_points();
    grid->setModifiedBinaries();
}

} // namespace zk::algorithms
