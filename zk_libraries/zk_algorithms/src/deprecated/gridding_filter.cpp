/*
 * Fills the empty cells of a grid cloud by kriging heights from the nearest drawable cells. The
 * three public methods differ only in the variant and mean they pass to krige, which gathers the
 * samples, builds a 2D search tree, and solves one small weight system per empty cell. Results go
 * into a copy of the grid, so the input is not changed and its filled cells never become samples
 * for others. The caller owns the returned cloud; null means bad arguments, missing layers, a
 * cancel or an error.
 */
#include <zk_algorithms/deprecated/gridding_filter.hpp>

#include "algorithms_log.hpp"
#include "deprecated/gstl/kriging.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/ProgressHandler.h>

#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace zk::deprecated {

using namespace zk::algorithms::detail;

namespace {

constexpr const char* gridding_context = "GriddingFilter";

// Dataset adaptor for nanoflann. The tree sees x and y only, so the search is by distance in the
// plane and z is carried along as the value to interpolate. Returning false for the bounding box
// makes nanoflann compute it from the points.
struct kriging_samples
{
    std::vector<zk::gstl::sample> points;

    std::size_t kdtree_get_point_count() const { return points.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const { return dim == 0 ? points[i].x : points[i].y; }
    template<class B> bool kdtree_get_bbox(B&) const { return false; }
};

using kriging_tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, kriging_samples, double>,
    kriging_samples, 2, std::size_t>;

// The K nearest samples of a location, nearest first.
class KDTreeNeighborhood
{
public:
    KDTreeNeighborhood(int k, std::vector<zk::gstl::sample> samples)
        : m_k(k)
    {
        m_samples.points = std::move(samples);
        // With K = 12 and 5 samples, m_k becomes 5, so the buffers never expect more results than
        // there are samples. Without samples no tree is built and m_k is 0.
        m_k = int(std::min<std::size_t>(std::size_t(m_k), m_samples.points.size()));
        m_indices.resize(std::size_t(m_k));
        m_distances.resize(std::size_t(m_k));
        if (!m_samples.points.empty()) {
            m_index = std::make_unique<kriging_tree>(2, m_samples, nanoflann::KDTreeSingleIndexAdaptorParams(10));
            m_index->buildIndex();
        }
    }

    // Replaces the previous result, so the list from neighbours() holds good until the next call.
    // Without a tree the list is left empty.
    void find_neighbors(double x, double y)
    {
        m_neighbours.clear();
        if (!m_index || m_k == 0)
            return;
        const double query[2] = { x, y };
        nanoflann::KNNResultSet<double, std::size_t> result { std::size_t(m_k) };
        result.init(m_indices.data(), m_distances.data());
        m_index->findNeighbors(result, query, nanoflann::SearchParams());
        for (std::size_t r = 0; r < result.size(); ++r)
            m_neighbours.push_back(m_samples.points[m_indices[r]]);
    }

    const std::vector<zk::gstl::sample>& neighbours() const { return m_neighbours; }

private:
    int m_k;
    std::vector<zk::gstl::sample> m_neighbours;
    // The tree keeps a reference to this member, so it must be filled before the index is built
    // and stay unchanged afterwards. Moving the whole object would leave the tree pointing at the
    // old one.
    kriging_samples m_samples;
    std::unique_ptr<kriging_tree> m_index;
    std::vector<std::size_t> m_indices;
    std::vector<double> m_distances;
};

// Depends on the planar distance alone: 1 at distance 0, about 0.22 at 5 and about 0.05 at 10. The
// scale is fixed in the units of the points, whatever the cell size.
double exponential_covariance(const zk::gstl::location& a, const zk::gstl::location& b)
{
    return std::exp(-3.0 * std::hypot(a.x - b.x, a.y - b.y) / 10.0);
}

// Each function adds one constraint on the weights, four in all, so with fewer than four
// neighbours the trend system is singular.
std::vector<zk::gstl::trend_function> trend_functions()
{
    return { [](const zk::gstl::location&) { return 1.0; }, [](const zk::gstl::location& l) { return l.x; },
        [](const zk::gstl::location& l) { return l.y; }, [](const zk::gstl::location& l) { return l.x * l.y; } };
}

void gridding_error(const char* text)
{
    ZK_ALG_LOG_USER(log_error, "{}", translated(gridding_context, text).toStdString());
}

// Selects the constraint set, the way the weights are combined and the progress text.
enum class kriging_variant { simple, ordinary, trend };

GridPointCloud* krige(GridPointCloud* grid, OrthoCamera* camera, int K, double mean, kriging_variant variant,
    W5Thread* thread)
{
    if (grid == nullptr || camera == nullptr) {
        gridding_error("Gridding: no grid or no camera to grid with!");
        return nullptr;
    }
    if (K < 1) {
        gridding_error("Gridding: the number of neighbours must be at least 1!");
        return nullptr;
    }
    std::unique_ptr<GridPointCloud> result;
    try {
        const int W = grid->getWidth(), H = grid->getHeight();
        // Samples are taken from all drawable cells before anything is filled.
        std::vector<zk::gstl::sample> samples;
        for (int i = 0; i < W; ++i)
            for (int j = 0; j < H; ++j) {
                // Cells are numbered row by row: with W = 100, column 3 of row 2 is 3 + 100 * 2 =
                // 203.
                const std::uint32_t index = std::uint32_t(i) + std::uint32_t(W) * std::uint32_t(j);
                if (!grid->isPointDrawable(index))
                    continue;
                const float* p = grid->points() + 3 * std::size_t(index);
                samples.push_back({ double(p[0]), double(p[1]), double(p[2]) });
            }
        KDTreeNeighborhood neighbourhood(K, std::move(samples));
        const OrthoProjection* projection = camera->getProjection();
        // Used as the width and height of a cell. In a 10 by 8 view with cells of 1 by 1, cell (0,
        // 0) lies at x = -5 and y = 4 - 1 = 3, and the next row down at y = 2.
        const Eigen::Vector2d cell = projection->getPixelMetrics();
        const double view_width = projection->getWidth(), view_height = projection->getHeight();

        result = std::make_unique<GridPointCloud>(*grid);
        ColorType* colour = result->findColor(QStringLiteral("Color RGB"));
        ColorType* depth_layer = result->findColor(QStringLiteral("Depth"));
        // Checked before the loop, which writes depths by point index through a raw pointer; a
        // shorter layer would be overrun.
        if (colour == nullptr || depth_layer == nullptr || colour->readData() == nullptr
            || !depth_layer->dynamicTypecheck<float>() || depth_layer->readData() == nullptr
            || depth_layer->getNumPoints() < result->getNumPoints()) {
            gridding_error("Gridding: the grid needs a \"Color RGB\" layer and a \"Depth\" layer of one float!");
            return nullptr;
        }
        auto* depth = static_cast<float*>(depth_layer->readData());

        const char* text = variant == kriging_variant::simple ? "Simple kriging"
            : variant == kriging_variant::ordinary            ? "Ordinary kriging"
                                                              : "Kriging with trend";
        ProgressHandler progress(translated(gridding_context, text), unsigned(W) * unsigned(H), 10, thread);
        const zk::gstl::constraint_set constraints = variant == kriging_variant::simple
            ? zk::gstl::constraint_set::simple_kriging()
            : variant == kriging_variant::ordinary ? zk::gstl::constraint_set::ordinary_kriging()
                                                   : zk::gstl::constraint_set::kriging_with_trend(trend_functions());
        const zk::gstl::covariance covariance = exponential_covariance;
        // Simple kriging does not force the weights to sum to 1; what they leave over goes to the
        // mean. The other two variants use the plain weighted sum.
        const zk::gstl::SK_combiner simple_estimate(mean);
        const zk::gstl::Kriging_combiner_impl weighted_sum;
        std::vector<double> weights;
        std::vector<zk::gstl::sample> centred;
        float* points = result->points();
        Model::PointStatus* status = result->getPointStatus();
        bool filled = false;
        for (int i = 0; i < W; ++i)
            for (int j = 0; j < H; ++j) {
                const std::uint32_t index = std::uint32_t(i) + std::uint32_t(W) * std::uint32_t(j);
                // Tests the source grid, not the result. Drawable cells keep the copied position
                // and depth.
                if (!grid->isPointDrawable(index)) {
                    // The cell's lower-left corner in the image plane.
                    const double x = i * cell.x() - view_width / 2, y = view_height / 2 - cell.y() - j * cell.y();
                    // The query is in the image plane, which assumes the x and y of the grid's
                    // points are coordinates in that same plane.
                    neighbourhood.find_neighbors(x, y);
                    // The system is set up in coordinates centred on the target. The covariance
                    // depends only on differences, and 1, x, y, x y span the same functions about
                    // any centre, so the weights are those of the image plane; but far from the
                    // view's centre x, y and x y would dwarf a neighbourhood's spread and make a
                    // well-posed system look singular.
                    centred.assign(neighbourhood.neighbours().begin(), neighbourhood.neighbours().end());
                    for (zk::gstl::sample& n : centred) {
                        n.x -= x;
                        n.y -= y;
                    }
                    double variance = 0.0;
                    // The target is the origin because the neighbours were shifted by -x and -y.
                    // If the system cannot be solved, the cell stays as it was copied from the
                    // grid.
                    if (zk::gstl::kriging_weights(weights, variance, { 0.0, 0.0 }, centred, covariance, constraints)
                        == zk::gstl::kriging_ok) {
                        const double z = variant == kriging_variant::simple ? simple_estimate(weights, centred)
                                                                            : weighted_sum(weights, centred);
                        float* p = points + 3 * std::size_t(index);
                        p[0] = float(x);
                        p[1] = float(y);
                        p[2] = float(z);
                        // Depth is the negated z, so a height of -7 is stored as depth 7.
                        // Position, depth and status are set together to keep the cell consistent.
                        depth[index] = float(-z);
                        status[index] = Model::VALID;
                        filled = true;
                    }
                }
                progress.step(1);
            }
        if (filled)
            depth_layer->markModified();
        // Runs after the loop because both the statuses and the positions it changed feed the
        // valid count and the bounding box.
        result->recompute_num_valid_points();
        result->computeBoundingBox();
        result->setModifiedBinaries();
        return result.release();
    } catch (const W5::ProcessCancelException&) {
        // A cancel returns null without a message, unlike the errors below.
        return nullptr;
    } catch (const std::bad_alloc&) {
        gridding_error("Gridding: Not enough memory!");
    } catch (...) {
        gridding_error("Gridding: Unknown error!");
    }
    return nullptr;
}

} // namespace

GriddingFilter::GriddingFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

GriddingFilter::~GriddingFilter() = default;

// Does no gridding: it stores the parameters and hands the model back. The work is done by the
// three kriging methods, which take their own arguments.
Model* GriddingFilter::process(Parameters parameters)
{
    m_parameters = parameters;
    return parameters.model;
}

// The mean is in the units of the points' z, not of depth, which has the opposite sign.
GridPointCloud* GriddingFilter::simpleKriging(GridPointCloud* grid, OrthoCamera* camera, int K, double mean)
{
    return krige(grid, camera, K, mean, kriging_variant::simple, hosting_thread());
}

GridPointCloud* GriddingFilter::ordinaryKriging(GridPointCloud* grid, OrthoCamera* camera, int K)
{
    // The 0.0 has no effect, as the mean enters the result only in the simple variant.
    return krige(grid, camera, K, 0.0, kriging_variant::ordinary, hosting_thread());
}

GridPointCloud* GriddingFilter::krigingTrend(GridPointCloud* grid, OrthoCamera* camera, int K)
{
    return krige(grid, camera, K, 0.0, kriging_variant::trend, hosting_thread());
}

} // namespace zk::deprecated
