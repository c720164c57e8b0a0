/*
 * Finds spheres of one known diameter in a grid point cloud, either across the whole scan or
 * around a picked cell. The full search lets small cell triples vote for a centre, groups equal
 * votes, merges close groups, collects more support inside each group's bounding box, drops badly
 * shaped results and refines the centres by least squares. The picked variant grows a region of
 * similar surface variation and fits one sphere to it by RANSAC. Both start by clearing the shared
 * sphere list, which the error and target methods read afterwards, so one of them has to run
 * first.
 */
#include <zk_algorithms/features/spheres_detector.hpp>

#include "../algorithms_log.hpp"

#include <zk_algorithms/pca_frame.hpp>
#include <zk_math/constants.hpp>
#include <zk_math/sphere_fitting.hpp>
#include <zk_math/intersection.hpp>
#include <zk_utils/release_assert.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zk::features {

namespace {

// One vote: the upper-left cell of a triple and the sphere centre it implies, rounded to a lattice
// so that votes can be compared exactly.
struct sph_seed
{
    std::int32_t index;
    std::int32_t kx, ky, kz;
};

// The lattice spacing is 1/80 = 0.0125. A coordinate of 0.02 gives 1.6, rounds to 2 and stands for
// 0.025.
std::int32_t sph_quantise(double v)
{
    return static_cast<std::int32_t>(std::round(v * 80.0)); // halves away from zero
}

// Residual for the solver: signed distance of a point from the sphere surface. The radius is a
// constant, so the three centre coordinates are the only unknowns. It is a template because
// automatic differentiation calls it with its own number type.
struct sph_point_cost_functor
{
    Eigen::Vector3d p;
    double r;
    template<class T> bool operator()(const T* c, T* residual) const
    {
        const T dx = T(p.x()) - c[0], dy = T(p.y()) - c[1], dz = T(p.z()) - c[2];
        residual[0] = ceres::sqrt(dx * dx + dy * dy + dz * dz) - T(r);
        return true;
    }
};

// A zero vector is returned unchanged, which avoids a division by zero for coincident points.
Eigen::Vector3d sph_unit(const Eigen::Vector3d& v)
{
    const double n2 = v.squaredNorm();
    return n2 > 0.0 ? Eigen::Vector3d(v / std::sqrt(n2)) : v;
}

} // namespace

spheres_detector::spheres_detector() = default;

spheres_detector::~spheres_detector() = default;

bool spheres_detector::usable(std::uint32_t index) const
{
    const Model::PointStatus* status = m_gpc->getPointStatus();
    return status != nullptr && (status[index] & Model::NOT_DRAWABLE) == 0;
}

// Computes the centre of the sphere of the given radius through three corners of a 3 x 3 cell
// block: (row, column), two columns to the right, and two rows below that. Returns nothing if the
// block leaves the grid, a corner is unusable or no such sphere fits. The circle through the three
// points is found in their plane first, then the centre is raised off that plane.
std::optional<Eigen::Vector3d> spheres_detector::fit_sphere_at_cell(
    int row, int column, double radius, double radius2) const
{
    const int width = m_gpc->getWidth(), height = m_gpc->getHeight();
    if (row < 0 || column < 0 || row + 2 >= height || column + 2 >= width)
        return std::nullopt;
    const auto i0 = static_cast<std::uint32_t>(row * width + column);
    const auto i1 = i0 + 2;
    const auto i2 = static_cast<std::uint32_t>((row + 2) * width + column + 2);
    if (!usable(i0) || !usable(i1) || !usable(i2))
        return std::nullopt;
    const float* pts = m_gpc->points();
    const auto at = [pts](std::uint32_t i) {
        return Eigen::Vector3d(pts[3 * std::size_t(i)], pts[3 * std::size_t(i) + 1], pts[3 * std::size_t(i) + 2]);
    };
    const Eigen::Vector3d p0 = at(i0), p1 = at(i1), p2 = at(i2);
    // u and v span the plane of the three points with p0 as origin, and n is its normal. The sign
    // of n follows from the order of the corners and decides on which side the centre is placed.
    const Eigen::Vector3d u = sph_unit(p1 - p0), w = sph_unit(p2 - p0);
    const Eigen::Vector3d n = sph_unit(u.cross(w));
    const Eigen::Vector3d v = sph_unit(n.cross(u));
    const double l1 = (p1 - p0).norm();
    const Eigen::Vector2d q2((p2 - p0).dot(u), (p2 - p0).dot(v));
    // The circle's centre is where two perpendicular bisectors meet: one through the middle of
    // p0-p1, which lies on the u axis, and one through the middle of p0-p2.
    const Eigen::Vector2d centre2 = zk::math::intersection::line_2d_intersection(
        Eigen::Vector2d(l1 / 2.0, 0.0), Eigen::Vector2d(0.0, 1.0), q2 / 2.0, Eigen::Vector2d(-w.dot(v), w.dot(u)));
    // The distance of centre2 from the origin is the circle's radius. It must stay 0.001 below the
    // sphere's, so the root below has a positive argument.
    if (centre2.norm() + 0.001 > radius)
        return std::nullopt;
    const Eigen::Vector3d c = p0 + centre2.x() * u + centre2.y() * v;
    // Pythagoras: for a sphere radius of 0.07 and a circle radius of 0.02 the centre lies about
    // 0.067 off the plane.
    const double h = std::sqrt(radius2 - (p0 - c).squaredNorm());
    const Eigen::Vector3d centre = c + h * n;
    // Confirms that all three points lie on the sphere. Collinear or coincident points can produce
    // NaN above, which passes the earlier comparison but fails this negated one.
    for (const Eigen::Vector3d& p : { p0, p1, p2 })
        if (!(std::fabs((centre - p).norm() - radius) < 1e-6))
            return std::nullopt;
    return centre;
}

// Common start of both searches: drops earlier results, stores the parameters and loads the cloud
// if its points are not in memory. On false the sphere list is empty and the error is already
// logged.
bool spheres_detector::start_run(const parameters& params, const char* purpose)
{
    m_spheres.clear();
    m_parameters = params;
    m_gpc = params.cloud;
    ZK_RELEASE_ASSERT(m_gpc != nullptr, zk::utils::assertion_kind::precondition);
    m_radius = params.diameter * 0.5f;
    if (m_gpc->points() == nullptr && (!m_gpc->load() || m_gpc->points() == nullptr)) {
        ZK_ALG_LOG(zk::algorithms::detail::log_error, "The cloud {} could not be loaded for {}.",
            m_gpc->name().toStdString(), purpose);
        return false;
    }
    return true;
}

// Runs the search over the whole scan. The steps depend on each other: merging needs the groups,
// the boxes need the merged support, and refinement looks for points only inside the boxes.
void spheres_detector::process(const parameters& params)
{
    if (!start_run(params, "sphere detection")) {
        // Reports the same progress values as a full run, so a listener still reaches 100.
        for (int p : { 10, 20, 30, 40, 50, 60, 70, 80, 100 })
            update_progress(p);
        return;
    }
    const double r = m_radius;
    const double r2 = static_cast<double>(m_radius * m_radius);
    const int width = m_gpc->getWidth(), height = m_gpc->getHeight();
    // Tangent of the angle covered by one column, so dh * step approximates the spacing of
    // neighbouring columns at distance dh.
    const float step = width > 0 ? static_cast<float>(std::tan(m_gpc->getHorizontalFov() / width)) : 0.0f;
    // The step sizes the seed groups; without a positive one (a field of view of 0, or beyond a quarter
    // turn per cell) a group's test would divide by zero or pass every group.
    if (width >= 3 && height >= 3 && !(step > 0.0f && std::isfinite(step))) {
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_warning, "{}",
            QCoreApplication::translate("zk::features::spheres_detector",
                "The scan %1 has no usable horizontal field of view; spheres cannot be detected in it.")
                .arg(m_gpc->name())
                .toStdString());
        for (int p : { 10, 20, 30, 40, 50, 60, 70, 80, 100 })
            update_progress(p);
        return;
    }

    // Votes are taken at every second row and column, about a quarter of the cells, which the
    // reserve reflects. The skipped cells get their turn inside the boxes later.
    std::vector<sph_seed> seeds;
    seeds.reserve(m_gpc->getNumPoints() / 4);
    for (int row = 0; row < height; row += 2)
        for (int column = 0; column < width; column += 2)
            if (const auto c = fit_sphere_at_cell(row, column, r, r2))
                seeds.push_back({ row * width + column, sph_quantise(c->x()), sph_quantise(c->y()), sph_quantise(c->z()) });
    update_progress(10);
    // Equal centres must be adjacent for the grouping loop below, which compares each vote only
    // with the first of its run.
    std::sort(seeds.begin(), seeds.end(), [](const sph_seed& a, const sph_seed& b) {
        return std::tie(a.kx, a.ky, a.kz) < std::tie(b.kx, b.ky, b.kz);
    });
    update_progress(20);

    constexpr int min_group = 6;
    for (std::size_t first = 0; first < seeds.size();) {
        std::size_t last = first + 1;
        while (last < seeds.size() && seeds[last].kx == seeds[first].kx && seeds[last].ky == seeds[first].ky
            && seeds[last].kz == seeds[first].kz)
            ++last;
        const std::size_t n = last - first;
        const Eigen::Vector3f centre(static_cast<float>(seeds[first].kx * 0.0125),
            static_cast<float>(seeds[first].ky * 0.0125), static_cast<float>(seeds[first].kz * 0.0125));
        // Horizontal distance of the centre from the origin. The tolerance test below keeps it
        // from being a zero divisor.
        const float dh = std::sqrt(centre.x() * centre.x() + centre.y() * centre.y());
        // At least 7 votes are needed, and more when the sphere is close and covers more cells.
        // With step 0.001, a distance of 2 asks for 0.078 / 0.002 = 39 votes; at 20 the formula
        // gives 4 and the minimum of 7 decides.
        if (n > std::size_t(min_group) && dh > zk::math::constants<float>::ZERO_TOLERANCE
            && n >= static_cast<std::size_t>(std::max(0.0f, std::roundf(min_group * 0.013f / (dh * step))))) {
            result_sphere s;
            s.center = centre;
            for (std::size_t k = first; k < last; ++k)
                s.support_point_indices.push_back(static_cast<std::uint32_t>(seeds[k].index));
            m_spheres.push_back(std::move(s));
        }
        first = last;
    }
    seeds.clear();
    update_progress(30);
    // Votes for one sphere can fall into neighbouring lattice cells and form several groups, which
    // are joined here.
    merge_almost_concentric_spheres();
    update_progress(40);
    compute2d_bbox_of_spheres();
    update_progress(50);

    for (result_sphere& s : m_spheres) {
        for (int row = s.bbox_min.y(); row <= s.bbox_max.y(); ++row)
            for (int column = s.bbox_min.x(); column <= s.bbox_max.x(); ++column) {
                const auto c = fit_sphere_at_cell(row, column, r, r2);
                // The limit is 0.0125 squared, one lattice step around the merged centre. Cells
                // that voted before can be added again, hence the sort and unique below.
                if (c && (*c - s.center.cast<double>()).squaredNorm() < 0.00015625)
                    s.support_point_indices.push_back(static_cast<std::uint32_t>(row * width + column));
            }
        auto& support = s.support_point_indices;
        std::sort(support.begin(), support.end());
        support.erase(std::unique(support.begin(), support.end()), support.end());
    }
    update_progress(60);

    // Keeps a sphere if enough of its box supports it and the box is not too elongated. The share
    // is a tenth when the centre is within about 2.8 of the origin, else a third: a 10 x 10 box
    // needs 10 or 34 cells. For a height of 10 the width may be at most 17.
    std::erase_if(m_spheres, [](const result_sphere& s) {
        const int h = s.bbox_max.y() - s.bbox_min.y() + 1, w = s.bbox_max.x() - s.bbox_min.x() + 1;
        const auto n = static_cast<long long>(s.support_point_indices.size());
        const long long k = s.center.squaredNorm() < 8.0f ? 10 : 3;
        return !(n * k >= static_cast<long long>(w) * h && std::lround(1.8 * h) > w && std::lround(1.8 * w) > h);
    });
    update_progress(70);
    refine_spheres_in_2d_bbox();
    update_progress(80);
    // Painting uses the support indices, which the refinement has just replaced, so it comes last.
    if (params.color_cloud)
        color_clouds_with_detected_spheres();
    update_progress(100);
}

// Joins spheres whose centres are closer than one diameter, since two real spheres of that size
// would overlap. The new centre is the mean weighted by support: 30 and 10 cells weigh 0.75 and
// 0.25.
void spheres_detector::merge_almost_concentric_spheres()
{
    const float d2 = m_parameters.diameter * m_parameters.diameter;
    for (std::size_t i = 0; i < m_spheres.size(); ++i)
        for (std::size_t j = i + 1; j < m_spheres.size();) {
            if (!((m_spheres[i].center - m_spheres[j].center).squaredNorm() < d2)) {
                ++j;
                continue;
            }
            const double ni = static_cast<double>(m_spheres[i].support_point_indices.size());
            const double nj = static_cast<double>(m_spheres[j].support_point_indices.size());
            const auto wi = static_cast<float>(ni / (ni + nj)), wj = static_cast<float>(nj / (ni + nj));
            m_spheres[i].center = m_spheres[i].center * wi + m_spheres[j].center * wj;
            auto& into = m_spheres[i].support_point_indices;
            const auto& from = m_spheres[j].support_point_indices;
            into.insert(into.end(), from.begin(), from.end());
            // j is not advanced, because the next sphere has moved into its place.
            m_spheres.erase(m_spheres.begin() + static_cast<std::ptrdiff_t>(j));
        }
}

// Derives each sphere's cell box from its support; x is the column and y the row, and both corners
// are inclusive.
void spheres_detector::compute2d_bbox_of_spheres()
{
    const int width = m_gpc->getWidth(), height = m_gpc->getHeight();
    for (result_sphere& s : m_spheres) {
        auto& support = s.support_point_indices;
        std::sort(support.begin(), support.end());
        if (support.empty())
            continue;
        int c0 = width, c1 = -1, r0 = height, r1 = -1;
        for (const std::uint32_t i : support) {
            const int c = static_cast<int>(i) % width, r = static_cast<int>(i) / width;
            c0 = std::min(c0, c);
            c1 = std::max(c1, c);
            r0 = std::min(r0, r);
            r1 = std::max(r1, r);
        }
        // Support cells are the upper-left corners of blocks reaching two cells further, so the
        // box grows by 3 to the right and below but by 1 on the other sides. Columns 10 to 20
        // become 9 to 23, limited to the grid.
        s.bbox_max = Eigen::Vector2i(std::min(c1 + 3, width - 1), std::min(r1 + 3, height - 1));
        s.bbox_min = Eigen::Vector2i(c0 > 0 ? c0 - 1 : c0, r0 > 0 ? r0 - 1 : r0);
    }
}

// Refits each centre to the measured points near the sphere's surface, keeping the radius fixed.
// The support list changes its meaning here: it held corners of cell blocks and now holds the
// surface points themselves, and it is empty if none were found.
void spheres_detector::refine_spheres_in_2d_bbox()
{
    const int width = m_gpc->getWidth();
    const float* pts = m_gpc->points();
    const double r = m_radius;
    for (result_sphere& s : m_spheres) {
        std::vector<Eigen::Vector3d> shell;
        std::vector<std::uint32_t> indices;
        for (int row = s.bbox_min.y(); row <= s.bbox_max.y(); ++row)
            for (int column = s.bbox_min.x(); column <= s.bbox_max.x(); ++column) {
                const auto i = static_cast<std::uint32_t>(row * width + column);
                if (!usable(i))
                    continue;
                const Eigen::Vector3f p(pts[3 * std::size_t(i)], pts[3 * std::size_t(i) + 1], pts[3 * std::size_t(i) + 2]);
                // Measured against the centre before refinement, so the band of 0.0081 also has to
                // absorb that centre's error.
                if (std::fabs((p - s.center).norm() - m_radius) < 0.0081f) {
                    shell.push_back(p.cast<double>());
                    indices.push_back(i);
                }
            }
        s.support_point_indices = std::move(indices);
        // Without shell points the centre stays and the error keeps its "not computed" value.
        if (shell.empty())
            continue;
        double centre[3] = { s.center.x(), s.center.y(), s.center.z() };
        ceres::Problem problem;
        // One residual per point and three parameters; the null loss means plain least squares.
        // The problem takes ownership of the cost functions, and all blocks share the array
        // centre, which Solve updates in place.
        for (const Eigen::Vector3d& p : shell)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<sph_point_cost_functor, 1, 3>(
                                         new sph_point_cost_functor { p, r }),
                nullptr, centre);
        ceres::Solver::Options options;
        options.function_tolerance = 1e-8;
        options.gradient_tolerance = 1e-16;
        options.parameter_tolerance = 1e-16;
        options.linear_solver_type = ceres::DENSE_QR;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        const Eigen::Vector3d c(centre[0], centre[1], centre[2]);
        // The error is the mean absolute distance of the shell points from the refined surface.
        double sum = 0.0;
        for (const Eigen::Vector3d& p : shell)
            sum += std::fabs(r - (c - p).norm());
        s.fit_error = sum / static_cast<double>(shell.size());
        s.center = c.cast<float>();
    }
}

// Writes a colour layer in which support points are green and the other points keep the colours of
// the first layer that is not itself a sphere layer. A layer from an earlier run is replaced.
void spheres_detector::color_clouds_with_detected_spheres()
{
    const QString name = QStringLiteral("DetectedSpheres");
    ColorType* defaultColor = nullptr;
    for (int i = 0; i < m_gpc->getNumColors(); ++i) {
        ColorType* layer = m_gpc->getColorAutoContrast(i);
        if (layer != nullptr && layer->getColorName() != name) {
            defaultColor = layer;
            break;
        }
    }
    if (defaultColor == nullptr) {
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_warning, "{}",
            QCoreApplication::translate("zk::features::spheres_detector",
                "Cannot find a default color. Cloud coloring with detected spheres is canceled.")
                .toStdString());
        return;
    }
    const std::uint32_t count = m_gpc->getNumPoints();
    // The sphere layer starts as a copy of the default colours, so the rest of the scan keeps its look.
    std::vector<zk::color_rgb<unsigned char>> base(count);
    for (std::uint32_t i = 0; i < count; ++i)
        base[i] = defaultColor->rgb_mapping(i);
    if (ColorType* old = m_gpc->findColor(name))
        m_gpc->removeColor(old);
    auto* layer = new ColorType(name, QStringLiteral("3b"));
    layer->semantics = ColorType::Color;
    layer->allocateData(count);
    m_gpc->addColor(layer);
    auto* rgb = layer->data<zk::color_rgb<unsigned char>>();
    std::copy(base.begin(), base.end(), rgb);
    for (const result_sphere& s : m_spheres)
        for (const std::uint32_t i : s.support_point_indices)
            if (i < count)
                rgb[i] = { 0, 255, 0 };
    layer->markModified();
    if (!m_gpc->save(false)) {
        // Unloading now would drop the painted layer.
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_error, "The scan {} could not be saved with its sphere layer.",
            m_gpc->name().toStdString());
        return;
    }
    // Reached only after a successful save, so the layers can be released and the cloud loaded
    // again.
    defaultColor->unload();
    layer->unload();
    m_gpc->load();
}

// Measures how the points of the 7 x 7 cells around (x, y) spread, as one eigenvalue's share of
// the total, which makes the value independent of scale. Returns nothing for fewer than three
// drawable points.
std::optional<float> spheres_detector::surface_variation_at_cell(int x, int y) const
{
    std::vector<float> coords;
    coords.reserve(49 * 3);
    for (int cx = x - 3; cx <= x + 3; ++cx)
        for (int cy = y - 3; cy <= y + 3; ++cy) {
            const QPoint cell(cx, cy);
            if (!m_gpc->isPointDrawable(cell))
                continue;
            const Eigen::Vector3f p = m_gpc->point(cell);
            coords.insert(coords.end(), { p.x(), p.y(), p.z() });
        }
    // Three coordinates per point, so 9 means three points.
    if (coords.size() < 9)
        return std::nullopt;
    const zk::pca_frame frame = zk::compute_pca_frame(coords.data(), coords.data() + coords.size());
    const float sum = frame.eigenvalues.sum();
    // Coincident points have no spread to compare.
    if (!(sum > 0.0f))
        return std::nullopt;
    return frame.eigenvalues[2] / sum;
}

// Finds the drawable cell whose point is seen from the origin in nearly the same direction as the
// centre. The search covers the box from first to last, widened by 100 cells, and returns first if
// no cell qualifies.
Eigen::Vector2i spheres_detector::cell_closest_to_direction(
    const Eigen::Vector3f& centre, const Eigen::Vector2i& first, const Eigen::Vector2i& last) const
{
    const Eigen::Vector3d c = centre.cast<double>();
    const double theta = std::acos(c.z() / c.norm()), phi = std::atan2(c.y(), c.x());
    Eigen::Vector2i best = first;
    double best_distance = std::numeric_limits<double>::infinity();
    for (int x = first.x() - 100; x < last.x() + 100; ++x)
        for (int y = first.y() - 100; y < last.y() + 100; ++y) {
            const QPoint cell(x, y);
            if (!m_gpc->isPointDrawable(cell))
                continue;
            const Eigen::Vector3d p = m_gpc->point(cell).cast<double>();
            const double t = std::acos(p.z() / p.norm()), f = std::atan2(p.y(), p.x());
            const double d = (phi - f) * (phi - f) + (theta - t) * (theta - t);
            // A point at the origin has no direction; its NaN distance fails this test and the
            // cell is passed over.
            if (d < best_distance) {
                best_distance = d;
                best = Eigen::Vector2i(x, y);
            }
        }
    return best;
}

// Fits one sphere around a picked cell, with x as column and y as row. False means that no sphere
// was stored, and results of earlier runs are gone in either case.
bool spheres_detector::detect_sphere_at_point(const parameters& params, int x, int y)
{
    if (!start_run(params, "the sphere fit"))
        return false;
    const int width = m_gpc->getWidth(), height = m_gpc->getHeight();
    // The picked cell becomes a support point: outside the grid it has none to read.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        ZK_ALG_LOG(zk::algorithms::detail::log_warning, "The picked cell ({}, {}) lies outside the {} x {} grid.", x, y,
            width, height);
        return false;
    }
    const auto c0 = surface_variation_at_cell(x, y);
    if (!c0)
        return false;
    // The key equals the cell's point index, which is why it can later address the points
    // directly.
    const auto key_of = [width](int cx, int cy) { return static_cast<std::int64_t>(cy) * width + cx; };
    std::unordered_map<std::int64_t, float> recorded;
    std::vector<Eigen::Vector2i> queue;
    queue.reserve(2000);
    recorded.emplace(key_of(x, y), *c0);
    queue.emplace_back(x, y);
    float mean = *c0;
    Eigen::Vector2i first(x, y), last(x, y);
    // Breadth-first growth: each queued cell offers its 9 x 9 surroundings. The limit of 2000 is
    // tested between cells, so the last one may overshoot it by up to 80.
    for (std::size_t i = 0; i < queue.size() && queue.size() < 2000; ++i) {
        const Eigen::Vector2i q = queue[i];
        for (int cx = q.x() - 4; cx <= q.x() + 4; ++cx)
            for (int cy = q.y() - 4; cy <= q.y() + 4; ++cy) {
                // Cells outside the grid would alias the keys of cells inside it.
                if (cx < 0 || cy < 0 || cx >= width || cy >= height || !m_gpc->isPointDrawable(QPoint(cx, cy)))
                    continue;
                const std::int64_t key = key_of(cx, cy);
                if (recorded.count(key) != 0)
                    continue;
                const auto h = surface_variation_at_cell(cx, cy);
                // With a mean of 0.010, a cell at 0.0115 joins and one at 0.0125 does not. Refused
                // cells are not recorded, so they can be tried again from another cell once the
                // mean has moved.
                if (!h || !(std::fabs(*h - mean) < 0.002f))
                    continue;
                queue.emplace_back(cx, cy);
                recorded.emplace(key, *h);
                first = first.cwiseMin(Eigen::Vector2i(cx, cy));
                last = last.cwiseMax(Eigen::Vector2i(cx, cy));
            }
        // The mean is renewed after each queued cell, not after each accepted one, so one
        // surrounding is judged by a single value.
        float sum = 0.0f;
        for (const auto& [key, value] : recorded)
            sum += value;
        mean = sum / static_cast<float>(recorded.size());
    }

    result_sphere sphere;
    std::vector<Eigen::Vector3f> points;
    const float* pts = m_gpc->points();
    // The support is the whole grown region, including points the fit may treat as outliers.
    for (const auto& [key, value] : recorded) {
        sphere.support_point_indices.push_back(static_cast<std::uint32_t>(key));
        const float* p = pts + 3 * static_cast<std::size_t>(key);
        points.emplace_back(p[0], p[1], p[2]);
    }
    if (points.size() < 3)
        return false;
    zk::math::ransac::parameters_t ransac_parameters;
    ransac_parameters.threshold = 0.025;
    ransac_parameters.max_points_for_fitting = 2500;
    ransac_parameters.min_iterations = 10000;
    ransac_parameters.max_iterations = 50000;
    ransac_parameters.max_data_fit_trials = 200;
    ransac_parameters.p = 0.9999999;
    zk::math::ransac_report report;
    report.num_samples = points.size();
    report.subsampling_used = 1;
    std::vector<Eigen::Vector3f> best_fit;
    const zk::math::fitting::sphere fitted = zk::math::fitting::fit_fixed_radius_sphere_to_points_ransac(
        points.begin(), points.end(), static_cast<double>(m_radius), best_fit, report, ransac_parameters);
    // Without inliers the fit has no centre to report.
    if (best_fit.empty())
        return false;
    sphere.center = fitted.center.cast<float>();
    const Eigen::Vector2i cell = cell_closest_to_direction(sphere.center, first, last);
    // The box shrinks to one cell, so targets_from_spheres reports exactly this cell as the image
    // position.
    sphere.bbox_min = cell;
    sphere.bbox_max = cell;
    sphere.fit_error = report.fitting_error;
    m_spheres.push_back(std::move(sphere));
    return true;
}

// Mean fit error weighted by support size: 100 points at 0.001 and 300 at 0.002 give 0.00175.
// Without spheres it is 0, which does not mean a perfect fit.
double spheres_detector::avg_spheres_fit_error() const
{
    if (m_spheres.empty())
        return 0.0;
    // A single sphere needs no weighting, and its support may be empty, which would make the
    // division below 0 / 0.
    if (m_spheres.size() == 1)
        return m_spheres.front().fit_error;
    double weighted = 0.0, total = 0.0;
    for (const result_sphere& s : m_spheres) {
        const auto n = static_cast<double>(s.support_point_indices.size());
        weighted += n * s.fit_error;
        total += n;
    }
    return weighted / total;
}

// Converts the spheres into targets numbered from 1 in list order.
std::vector<std::shared_ptr<Model::TargetPoint>> spheres_detector::targets_from_spheres() const
{
    std::vector<std::shared_ptr<Model::TargetPoint>> targets;
    int k = 1;
    for (const result_sphere& s : m_spheres) {
        auto t = std::make_shared<Model::TargetPoint>();
        t->position = s.center.cast<double>();
        // Middle of the inclusive box in cells, column first; columns 9 to 23 give 16, and an even
        // number of columns gives a half.
        t->imagePosition = Eigen::Vector2d((s.bbox_min.x() + s.bbox_max.x()) * 0.5, (s.bbox_min.y() + s.bbox_max.y()) * 0.5);
        t->name = QCoreApplication::translate("spheres_detector", "Spherical target %1").arg(k++);
        t->quality = 1.0f;
        t->weight = 1.0f;
        targets.push_back(std::move(t));
    }
    return targets;
}

} // namespace zk::features
