#include <zk_algorithms/deprecated/gridding_filter.hpp>

#include "deprecated/gstl/kriging.hpp"
#include "grid_scenes.hpp"
#include "log_capture.hpp"
#include "peer_script.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Thread.h>

#include <Eigen/LU>

#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

using namespace zk::gstl;
using zk::algorithms::testing::log_capture;
using zk::deprecated::GriddingFilter;

double exp_cov(const location& a, const location& b)
{
    return std::exp(-0.3 * std::hypot(a.x - b.x, a.y - b.y));
}

std::vector<trend_function> bilinear_trend()
{
    return { [](const location&) { return 1.0; }, [](const location& l) { return l.x; },
        [](const location& l) { return l.y; }, [](const location& l) { return l.x * l.y; } };
}

// The textbook system, assembled here and solved by LU: the weights of the neighbours.
std::vector<double> solve_by_lu(const location& t, const std::vector<sample>& s, int kind)
{
    const int n = int(s.size()), m = kind == 0 ? 0 : kind == 1 ? 1 : 4;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + m, n + m);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(n + m);
    const auto f = [&](int k, double x, double y) { return k == 0 ? 1.0 : k == 1 ? x : k == 2 ? y : x * y; };
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
            A(i, j) = std::exp(-0.3 * std::hypot(s[i].x - s[j].x, s[i].y - s[j].y));
        b(i) = std::exp(-0.3 * std::hypot(s[i].x - t.x, s[i].y - t.y));
        for (int k = 0; k < m; ++k)
            A(i, n + k) = A(n + k, i) = f(k, s[i].x, s[i].y);
    }
    for (int k = 0; k < m; ++k)
        b(n + k) = f(k, t.x, t.y);
    const Eigen::VectorXd x = A.partialPivLu().solve(b);
    return std::vector<double>(x.data(), x.data() + n);
}

std::vector<sample> jittered_samples(unsigned seed, int n)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.4, 0.4);
    std::vector<sample> s;
    for (int i = 0; i < n; ++i)
        s.push_back({ (i % 5) * 1.5 + u(rng), (i / 5) * 1.5 + u(rng), std::sin(0.3 * i) + u(rng) });
    return s;
}

TEST(kriging_weights, the_three_systems_equal_an_lu_solve_and_keep_their_constraints)
{
    const location target { 2.2, 1.7 };
    const std::vector<sample> s = jittered_samples(3, 16);
    const constraint_set sets[3] = { constraint_set::simple_kriging(), constraint_set::ordinary_kriging(),
        constraint_set::kriging_with_trend(bilinear_trend()) };
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<double> w;
        double variance = -1;
        ASSERT_EQ(kriging_weights(w, variance, target, s, exp_cov, sets[kind]), 0) << kind;
        const std::vector<double> expected = solve_by_lu(target, s, kind);
        ASSERT_EQ(w.size(), s.size());
        double sum = 0, sx = 0, sxy = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            EXPECT_NEAR(w[i], expected[i], 1e-9) << kind << " weight " << i;
            sum += w[i];
            sx += w[i] * s[i].x;
            sxy += w[i] * s[i].x * s[i].y;
        }
        EXPECT_GE(variance, 0.0);
        EXPECT_LT(variance, 1.0);
        if (kind >= 1) {
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
        if (kind == 2) {
            EXPECT_NEAR(sx, target.x, 1e-10);
            EXPECT_NEAR(sxy, target.x * target.y, 1e-10);
        }
    }
    // At a sample the estimate is the sample's value: all weight on it.
    std::vector<double> w;
    double variance = 0;
    ASSERT_EQ(kriging_weights(w, variance, { s[4].x, s[4].y }, s, exp_cov, sets[0]), 0);
    EXPECT_NEAR(w[4], 1.0, 1e-9);
    EXPECT_NEAR(variance, 0.0, 1e-9);
}

TEST(kriging_weights, neighbourhoods_without_a_solution)
{
    std::vector<double> w { 1.0 };
    double variance = 0;
    EXPECT_EQ(kriging_weights(w, variance, { 0, 0 }, {}, exp_cov, constraint_set::ordinary_kriging()), 2);
    EXPECT_TRUE(w.empty());
    const std::vector<sample> duplicate = { { 1, 1, 3 }, { 1, 1, 5 }, { 2, 0, 1 } };
    for (const constraint_set& c : { constraint_set::simple_kriging(), constraint_set::ordinary_kriging(),
             constraint_set::kriging_with_trend(bilinear_trend()) }) {
        const int code = kriging_weights(w, variance, { 0, 0 }, duplicate, exp_cov, c);
        EXPECT_NE(code, 0);
        EXPECT_NE(code, 2);
        EXPECT_TRUE(w.empty());
    }
    // Three samples cannot fix four trend coefficients; one sample is its own ordinary estimate.
    EXPECT_NE(kriging_weights(w, variance, { 0, 0 }, { { 1, 1, 3 }, { 2, 0, 1 }, { 0, 3, 2 } }, exp_cov,
                  constraint_set::kriging_with_trend(bilinear_trend())),
        0);
    ASSERT_EQ(kriging_weights(w, variance, { 7, 7 }, { { 1, 1, 3 } }, exp_cov, constraint_set::ordinary_kriging()), 0);
    EXPECT_NEAR(w[0], 1.0, 1e-12);

    const std::vector<sample> two = { { 0, 0, 2 }, { 1, 0, 4 } };
    EXPECT_DOUBLE_EQ(Kriging_combiner_impl()({ 0.25, 0.5 }, two), 2.5);
    EXPECT_DOUBLE_EQ(SK_combiner(10.0)({ 0.25, 0.5 }, two), 2.5 + 0.25 * 10.0);
}

// An orthographic view of view_w x view_h units at a resolution of res_w x res_h pixels, and a grid
// of W x H cells over its first columns and rows (all of it when the sizes agree): cell (i, j) is
// sampled at its lower-left corner, jittered, with z from a smooth surface laid on the grid's own
// corner; every hole_every-th cell is empty.
struct ortho_scene
{
    std::unique_ptr<GridPointCloud> grid;
    std::unique_ptr<OrthoCamera> camera = std::make_unique<OrthoCamera>();
    double px = 0, py = 0, view_w = 0, view_h = 0;

    // The lower-left corner of cell (i, j) in the image plane.
    double corner_x(int i) const { return i * px - view_w / 2; }
    double corner_y(int j) const { return view_h / 2 - py - j * py; }
};

ortho_scene make_view_scene(int W, int H, int hole_every, unsigned seed, double view_w, double view_h, int res_w,
    int res_h)
{
    ortho_scene s;
    s.camera->getProjection()->setResolution(res_w, res_h);
    s.camera->getProjection()->setDimensions(view_w, view_h);
    s.px = view_w / res_w, s.py = view_h / res_h, s.view_w = view_w, s.view_h = view_h;
    s.grid = std::make_unique<GridPointCloud>();
    s.grid->resize(W, H);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    std::vector<float> depth(std::size_t(W) * H, 0.0f);
    // The surface's scale follows the cells, so that K neighbours always see it curve.
    const double scale = 20.0 / W / s.px;
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            const int index = i + W * j;
            if (hole_every > 0 && index % hole_every == 3) {
                s.grid->getPointStatus()[index].status = 1;
                continue;
            }
            const double x = s.corner_x(i) + jitter(rng) * s.px, y = s.corner_y(j) + jitter(rng) * s.py;
            const double u = (x + view_w / 2) * scale - 10.0, v = (y - view_h / 2) * scale + 5.0;
            const double z = 2.0 + std::sin(0.3 * u) * std::cos(0.2 * v);
            float* p = s.grid->points() + 3 * index;
            p[0] = float(x), p[1] = float(y), p[2] = float(z);
            depth[std::size_t(index)] = float(-z);
        }
    auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
    colour->allocateData(std::uint32_t(W * H));
    s.grid->addColor(colour);
    zk::algorithms::testing::add_float_layer(*s.grid, QStringLiteral("Depth"), depth);
    s.grid->recompute_num_valid_points();
    return s;
}

// A view of 20 x 10 units over exactly the grid's cells.
ortho_scene make_ortho_scene(int W, int H, int hole_every, unsigned seed = 1)
{
    return make_view_scene(W, H, hole_every, seed, 20.0, 10.0, W, H);
}

// The estimate of a hole by brute force: every sample sorted by distance, the first K solved by LU.
double krige_by_hand(const GridPointCloud& grid, double x, double y, int K, int kind, double mean)
{
    std::vector<std::pair<double, sample>> all;
    for (int i = 0; i < grid.getWidth(); ++i)
        for (int j = 0; j < grid.getHeight(); ++j) {
            const std::uint32_t index = std::uint32_t(i + grid.getWidth() * j);
            if (!grid.isPointDrawable(index))
                continue;
            const float* p = grid.points() + 3 * index;
            all.push_back({ std::hypot(p[0] - x, p[1] - y), { p[0], p[1], p[2] } });
        }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<sample> near;
    for (std::size_t k = 0; k < all.size() && int(k) < K; ++k)
        near.push_back(all[k].second);
    const std::vector<double> w = solve_by_lu({ x, y }, near, kind);
    double z = 0, total = 0;
    for (std::size_t k = 0; k < near.size(); ++k) {
        z += w[k] * near[k].z;
        total += w[k];
    }
    return kind == 0 ? z + (1 - total) * mean : z;
}

TEST(gridding_filter, holes_take_the_kriged_value_at_their_lower_left_corner)
{
    ortho_scene s = make_ortho_scene(40, 20, 7);
    const GridPointCloud input(*s.grid);
    for (int kind = 0; kind < 3; ++kind) {
        for (int K : { 8, 16 }) {
            W5Thread thread;
            GriddingFilter filter(&thread);
            std::unique_ptr<GridPointCloud> result(kind == 0 ? filter.simpleKriging(s.grid.get(), s.camera.get(), K, 2.0)
                    : kind == 1                              ? filter.ordinaryKriging(s.grid.get(), s.camera.get(), K)
                                                             : filter.krigingTrend(s.grid.get(), s.camera.get(), K));
            ASSERT_TRUE(result);
            EXPECT_EQ(thread.progressValue(), 800u);
            const float* depth = static_cast<const float*>(result->findColor(QStringLiteral("Depth"))->readData());
            int holes = 0;
            for (int i = 0; i < 40; ++i)
                for (int j = 0; j < 20; ++j) {
                    const int index = i + 40 * j;
                    const float* p = result->points() + 3 * index;
                    if (input.isPointDrawable(std::uint32_t(index))) {
                        ASSERT_EQ(p[2], input.points()[3 * index + 2]);
                        continue;
                    }
                    ++holes;
                    const double x = i * 0.5 - 10.0, y = 5.0 - (j + 1) * 0.5;
                    ASSERT_EQ(result->getPointStatus()[index].status, 0u);
                    EXPECT_FLOAT_EQ(p[0], float(x));
                    EXPECT_FLOAT_EQ(p[1], float(y));
                    const double expected = krige_by_hand(input, x, y, K, kind, 2.0);
                    ASSERT_NEAR(p[2], expected, 2e-6) << kind << " K " << K << " cell " << i << ", " << j;
                    EXPECT_EQ(depth[index], -p[2]);
                    // A smooth surface: the estimate is near it.
                    EXPECT_NEAR(p[2], 2.0 + std::sin(0.3 * x) * std::cos(0.2 * y), 0.1);
                }
            EXPECT_GT(holes, 100);
        }
    }
    // The input is not changed.
    for (int index = 0; index < 800; ++index)
        ASSERT_EQ(s.grid->getPointStatus()[index].status, input.getPointStatus()[index].status);
}

TEST(gridding_filter, small_and_degenerate_neighbourhoods)
{
    GriddingFilter filter;
    // No holes: an equal copy.
    ortho_scene full = make_ortho_scene(10, 6, 0);
    std::unique_ptr<GridPointCloud> copy(filter.ordinaryKriging(full.grid.get(), full.camera.get(), 4));
    ASSERT_TRUE(copy);
    for (int k = 0; k < 3 * 60; ++k)
        ASSERT_EQ(copy->points()[k], full.grid->points()[k]);
    // No drawable cell: nothing filled.
    ortho_scene empty = make_ortho_scene(10, 6, 0);
    empty.grid->setAllPointStatus(Model::INVALID);
    copy.reset(filter.ordinaryKriging(empty.grid.get(), empty.camera.get(), 4));
    ASSERT_TRUE(copy);
    for (int k = 0; k < 60; ++k)
        ASSERT_EQ(copy->getPointStatus()[k].status, 1u);
    // Fewer drawable cells than K: all of them; far from every sample simple kriging gives the mean.
    ortho_scene few = make_ortho_scene(40, 20, 0);
    few.grid->setAllPointStatus(Model::INVALID);
    for (int index : { 0, 1, 40, 41 })
        few.grid->getPointStatus()[index].status = 0;
    copy.reset(filter.simpleKriging(few.grid.get(), few.camera.get(), 16, 7.0));
    ASSERT_TRUE(copy);
    const int far_cell = 39 + 40 * 19;
    EXPECT_NEAR(copy->points()[3 * far_cell + 2], 7.0, 0.02); // 22 units away: covariances near 0.001
    EXPECT_NEAR(copy->points()[3 * 20 + 2], krige_by_hand(*few.grid, 20 * 0.5 - 10, 4.5, 16, 0, 7.0), 1e-6);
    // Two samples at one place make the system singular: the hole between them stays empty.
    ortho_scene twin = make_ortho_scene(4, 1, 0);
    twin.grid->getPointStatus()[1].status = 1;
    std::copy(twin.grid->points(), twin.grid->points() + 3, twin.grid->points() + 3 * 2);
    copy.reset(filter.ordinaryKriging(twin.grid.get(), twin.camera.get(), 2));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getPointStatus()[1].status, 1u);

    // process only hands the model back.
    {
        GridPointCloud model;
        EXPECT_EQ(filter.process({ &model }), &model);
    }
}

TEST(gridding_filter, refusals_and_cancel_give_null)
{
    struct hostile
    {
        const char* what;
        int K;
        const char* drop_layer;
        bool no_camera;
        const char* message;
    };
    const hostile cases[] = {
        { "K zero", 0, nullptr, false, "Gridding: the number of neighbours must be at least 1!" },
        { "K negative", -4, nullptr, false, "Gridding: the number of neighbours must be at least 1!" },
        { "no colour", 4, "Color RGB", false, "Gridding: the grid needs a \"Color RGB\" layer and a \"Depth\" layer of one float!" },
        { "no depth", 4, "Depth", false, "Gridding: the grid needs a \"Color RGB\" layer and a \"Depth\" layer of one float!" },
        { "no camera", 4, nullptr, true, "Gridding: no grid or no camera to grid with!" },
    };
    for (const hostile& h : cases)
        for (int kind = 0; kind < 3; ++kind) {
            ortho_scene s = make_ortho_scene(10, 6, 5);
            if (h.drop_layer)
                s.grid->removeColor(QString::fromLatin1(h.drop_layer));
            OrthoCamera* camera = h.no_camera ? nullptr : s.camera.get();
            GriddingFilter filter;
            log_capture logs;
            GridPointCloud* result = kind == 0 ? filter.simpleKriging(s.grid.get(), camera, h.K, 0.0)
                : kind == 1                    ? filter.ordinaryKriging(s.grid.get(), camera, h.K)
                                               : filter.krigingTrend(s.grid.get(), camera, h.K);
            EXPECT_EQ(result, nullptr) << h.what << " " << kind;
            EXPECT_EQ(logs.count(h.message, 256), 1u) << h.what << " " << kind;
        }
    ortho_scene s = make_ortho_scene(10, 6, 5);
    W5Thread thread;
    thread.cancelProcess();
    EXPECT_EQ(GriddingFilter(&thread).ordinaryKriging(s.grid.get(), s.camera.get(), 4), nullptr);
}

// The same systems assembled and solved by SciPy: samples.bin holds x, y per sample, targets.bin
// x, y per target (float64); weights.bin gets the weights of each target and kind in turn.
const std::string scipy_weights_py = R"PY(
import sys
try:
    import numpy as np
    import scipy.linalg
except ImportError:
    sys.exit(77)

folder = sys.argv[1]
s = np.fromfile(folder + "/samples.bin").reshape(-1, 2)
targets = np.fromfile(folder + "/targets.bin").reshape(-1, 2)
n = len(s)


def trend(x, y):
    return np.array([np.ones_like(x), x, y, x * y])


C = np.exp(-0.3 * np.hypot(s[:, None, 0] - s[None, :, 0], s[:, None, 1] - s[None, :, 1]))
out = []
for tx, ty in targets:
    c = np.exp(-0.3 * np.hypot(s[:, 0] - tx, s[:, 1] - ty))
    for m in (0, 1, 4):
        F = trend(s[:, 0], s[:, 1])[:m].T
        A = np.block([[C, F], [F.T, np.zeros((m, m))]])
        b = np.concatenate([c, trend(np.array(tx), np.array(ty))[:m]])
        out.append(scipy.linalg.solve(A, b)[:n])
np.concatenate(out).tofile(folder + "/weights.bin")
)PY";

TEST(kriging_peers, weights_equal_scipy_linalg_solve)
{
    const std::vector<sample> s = jittered_samples(9, 20);
    const std::vector<location> targets = { { 2.2, 1.7 }, { -1.0, 3.0 }, { 6.1, 5.9 }, { s[7].x + 0.01, s[7].y } };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<double> xy, t;
    for (const sample& p : s)
        xy.insert(xy.end(), { p.x, p.y });
    for (const location& l : targets)
        t.insert(t.end(), { l.x, l.y });
    write_raw(dir.filePath("samples.bin"), xy);
    write_raw(dir.filePath("targets.bin"), t);
    const peer_run run = run_peer_script(python_interpreter(), QDir(dir.path()), QStringLiteral("weights.py"),
        scipy_weights_py, { dir.path() });
    ZK_REQUIRE_PEER(run);
    const auto expected = read_raw<double>(dir.filePath("weights.bin"));
    ASSERT_EQ(expected.size(), targets.size() * 3 * s.size());
    const constraint_set sets[3] = { constraint_set::simple_kriging(), constraint_set::ordinary_kriging(),
        constraint_set::kriging_with_trend(bilinear_trend()) };
    std::size_t at = 0;
    for (const location& target : targets)
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<double> w;
            double variance = 0;
            ASSERT_EQ(kriging_weights(w, variance, target, s, exp_cov, sets[kind]), 0);
            ASSERT_EQ(w.size(), s.size());
            for (std::size_t i = 0; i < w.size(); ++i, ++at)
                ASSERT_NEAR(w[i], expected[at], 1e-9) << "target " << target.x << ", " << target.y << " kind " << kind;
        }
}

// gstat's local kriging of the same holes: simple (the given mean), ordinary, and universal with the
// trend 1, x, y, x y; exponential model of sill 1 and range 10/3, the K nearest samples, for each K
// of a comma-separated list (pred_K.txt).
const std::string gstat_krige_r = R"R(
if (!suppressWarnings(suppressMessages(requireNamespace("gstat", quietly = TRUE)))) quit(status = 77)
args <- commandArgs(trailingOnly = TRUE)
folder <- args[1]
Ks <- as.integer(strsplit(args[2], ",")[[1]])
mean <- as.numeric(args[3])
s <- read.table(file.path(folder, "samples.txt"), col.names = c("x", "y", "z"))
t <- read.table(file.path(folder, "targets.txt"), col.names = c("x", "y"))
m <- gstat::vgm(psill = 1, model = "Exp", range = 10 / 3)
for (K in Ks) {
    run <- function(f, ...) suppressWarnings(gstat::krige(f, ~ x + y, s, t, model = m, nmax = K, debug.level = 0, ...))$var1.pred
    sk <- run(z ~ 1, beta = mean)
    ok <- run(z ~ 1)
    tr <- run(z ~ x + y + I(x * y))
    writeLines(sprintf("%.17g %.17g %.17g", sk, ok, tr), file.path(folder, sprintf("pred_%d.txt", K)))
}
)R";

// Writes the scene's drawable points to samples.txt and the lower-left corners of its holes to
// targets.txt in the folder, both less the origin; returns the holes' indexes, in the order of the
// targets.
std::vector<int> write_krige_inputs(const ortho_scene& s, const QString& folder, const location& origin = {})
{
    std::vector<int> holes;
    QFile samples(folder + QStringLiteral("/samples.txt")), targets(folder + QStringLiteral("/targets.txt"));
    if (!samples.open(QIODevice::WriteOnly) || !targets.open(QIODevice::WriteOnly))
        return holes;
    const int W = s.grid->getWidth();
    char line[160];
    for (int index = 0; index < W * s.grid->getHeight(); ++index) {
        const float* p = s.grid->points() + 3 * index;
        if (s.grid->isPointDrawable(std::uint32_t(index))) {
            std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", double(p[0]) - origin.x, double(p[1]) - origin.y,
                double(p[2]));
            samples.write(line);
            continue;
        }
        holes.push_back(index);
        std::snprintf(line, sizeof line, "%.17g %.17g\n", s.corner_x(index % W) - origin.x,
            s.corner_y(index / W) - origin.y);
        targets.write(line);
    }
    return holes;
}

// gstat's simple, ordinary and trend estimates of each target with K neighbours; empty on a
// malformed line.
std::vector<std::array<double, 3>> read_krige_predictions(const QString& folder, int K)
{
    std::vector<std::array<double, 3>> predictions;
    QFile pred(folder + QStringLiteral("/pred_%1.txt").arg(K));
    if (!pred.open(QIODevice::ReadOnly))
        return predictions;
    QTextStream in(&pred);
    while (!in.atEnd()) {
        const QStringList v = in.readLine().simplified().split(' ');
        if (v.size() != 3)
            return {};
        predictions.push_back({ v[0].toDouble(), v[1].toDouble(), v[2].toDouble() });
    }
    return predictions;
}

GridPointCloud* krige_variant(GriddingFilter& filter, const ortho_scene& s, int kind, int K, double mean)
{
    return kind == 0 ? filter.simpleKriging(s.grid.get(), s.camera.get(), K, mean)
        : kind == 1  ? filter.ordinaryKriging(s.grid.get(), s.camera.get(), K)
                     : filter.krigingTrend(s.grid.get(), s.camera.get(), K);
}

TEST(kriging_peers, the_three_variants_equal_gstat_krige)
{
    ortho_scene s = make_ortho_scene(40, 20, 7, 5);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::vector<int> holes = write_krige_inputs(s, dir.path());
    ASSERT_FALSE(holes.empty());
    const double mean = 2.5;
    const peer_run run = run_peer_script(QStringLiteral("Rscript"), QDir(dir.path()), QStringLiteral("krige.R"),
        gstat_krige_r, { dir.path(), QStringLiteral("8,16"), QString::number(mean) });
    ZK_REQUIRE_PEER(run);
    for (int K : { 8, 16 }) {
        const std::vector<std::array<double, 3>> expected = read_krige_predictions(dir.path(), K);
        ASSERT_EQ(expected.size(), holes.size());
        for (int kind = 0; kind < 3; ++kind) {
            GriddingFilter filter;
            std::unique_ptr<GridPointCloud> result(krige_variant(filter, s, kind, K, mean));
            ASSERT_TRUE(result);
            for (std::size_t h = 0; h < holes.size(); ++h)
                ASSERT_NEAR(result->points()[3 * holes[h] + 2], expected[h][std::size_t(kind)], 1e-6)
                    << "kind " << kind << " K " << K << " cell " << holes[h];
        }
    }
}

// Grids over the top-left corner of large views: their cells lie hundreds to tens of thousands of
// units from the view's centre, where x, y and x y dwarf both the spread of a neighbourhood and the
// covariances. Every variant still fills every hole, with gstat's values. gstat is given the same
// data moved as a whole to the grid's corner (which changes no estimate of any of the three models):
// in the raw coordinates of a 20 km map its own universal kriging is off by more than 0.1. A view of
// millimetre cells checks that small systems are not taken for singular either.
TEST(kriging_peers, grids_far_from_the_view_centre_fill_every_hole_as_gstat_does)
{
    struct far_view
    {
        const char* what;
        double view_w, view_h;
        int res_w, res_h;
    };
    const far_view views[] = {
        { "2 x 1 view, cells of 0.001", 2.0, 1.0, 2000, 1000 },
        { "200 x 100 view, cells of 0.1", 200.0, 100.0, 2000, 1000 },
        { "1000 x 500 view, cells of 0.5", 1000.0, 500.0, 2000, 1000 },
        { "20 km x 10 km map, cells of 1 m", 20000.0, 10000.0, 20000, 10000 },
        { "100 km x 50 km map, cells of 0.5 m", 100000.0, 50000.0, 200000, 100000 },
    };
    const double mean = 2.5;
    for (const far_view& v : views) {
        ortho_scene s = make_view_scene(48, 24, 7, 11, v.view_w, v.view_h, v.res_w, v.res_h);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::vector<int> holes = write_krige_inputs(s, dir.path(), { s.corner_x(0), s.corner_y(0) });
        ASSERT_GT(holes.size(), 150u);
        const peer_run run = run_peer_script(QStringLiteral("Rscript"), QDir(dir.path()), QStringLiteral("krige.R"),
            gstat_krige_r, { dir.path(), QStringLiteral("8,16"), QString::number(mean) });
        ZK_REQUIRE_PEER(run);
        for (int K : { 8, 16 }) {
            const std::vector<std::array<double, 3>> expected = read_krige_predictions(dir.path(), K);
            ASSERT_EQ(expected.size(), holes.size()) << v.what;
            for (int kind = 0; kind < 3; ++kind) {
                GriddingFilter filter;
                std::unique_ptr<GridPointCloud> result(krige_variant(filter, s, kind, K, mean));
                ASSERT_TRUE(result);
                std::size_t filled = 0;
                double worst = 0;
                for (std::size_t h = 0; h < holes.size(); ++h) {
                    if (result->getPointStatus()[holes[h]].status != 0)
                        continue;
                    ++filled;
                    worst = std::max(worst, std::abs(result->points()[3 * holes[h] + 2] - expected[h][std::size_t(kind)]));
                }
                EXPECT_EQ(filled, holes.size()) << v.what << ", kind " << kind << ", K " << K;
                EXPECT_LE(worst, 1e-6) << v.what << ", kind " << kind << ", K " << K;
            }
        }
    }
}

} // namespace
