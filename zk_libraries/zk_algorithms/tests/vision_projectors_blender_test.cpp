/*
 * Checks how projectors_blender colours the points of a grid scan from camera pictures, giving an
 * image with one pixel per grid point. For the blend itself, a box room with one colour per wall
 * is the common truth: room_hit yields the scan points for save_room_grid and the wall colours for
 * the pictures of room_camera. Flat grids in front of a single camera test which points count as
 * hidden. run_blend does one blend and gathers the image, the signal counts and the progress for
 * the checks.
 */
#include <zk_algorithms/vision/projectors_blender.hpp>

#include "log_capture.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <Eigen/Geometry>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using zk::algorithms::testing::log_capture;
using zk::vision::projectors_blender;

// A room, the box |x| <= 2, |y| <= 2, |z| <= 1.5, each wall of one colour.
const QRgb room_colours[6] = { qRgb(200, 60, 40), qRgb(40, 180, 90), qRgb(60, 80, 200), qRgb(220, 200, 60),
    qRgb(150, 110, 170), qRgb(90, 160, 160) };
// Half sizes of the room about the origin; an eye has to lie strictly inside them.
const Eigen::Vector3d room_half(2.0, 2.0, 1.5);

// Where the ray from o (inside the room) along d leaves it, which wall that is and how far the hit
// is from the wall's edges.
Eigen::Vector3d room_hit(const Eigen::Vector3d& o, const Eigen::Vector3d& d, int& wall, double& edge)
{
    double best = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to this pair of walls never meets them, and the division below would
        // fail. At least one component of d must be nonzero, or wall is left unset.
        if (d[a] == 0)
            continue;
        // The sign of d picks the wall ahead, so t is positive from inside and the smallest one is
        // the exit. From x = 0.3, d = (1, 0, 0) gives 1.7 and d = (-1, 0, 0) gives 2.3.
        const double t = ((d[a] > 0 ? 1 : -1) * room_half[a] - o[a]) / d[a];
        if (t < best) {
            best = t;
            wall = 2 * a + (d[a] > 0 ? 0 : 1);
        }
    }
    const Eigen::Vector3d p = o + best * d;
    // Walls are numbered +x, -x, +y, -y, +z, -z, so wall / 2 is the axis that was hit. The other
    // two axes give the distance: a hit at (2, 1.5, 0.2) is min(0.5, 1.3) = 0.5 from an edge.
    edge = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a)
        if (a != wall / 2)
            edge = std::min(edge, room_half[a] - std::abs(p[a]));
    return p;
}

// A camera at `eye` looking horizontally at azimuth `a` (z up), its picture ray-cast and saved.
std::unique_ptr<PerspectiveCamera> room_camera(
    const Eigen::Vector3d& eye, double a, int size, double fovy, const QString& path,
    const std::function<QRgb(const Eigen::Vector3d&, const Eigen::Vector3d&)>& shade)
{
    auto camera = std::make_unique<PerspectiveCamera>();
    camera->getProjection()->setResolution(size, size);
    camera->getProjection()->setFOVY(fovy);
    const Eigen::Vector3d f(std::cos(a), std::sin(a), 0), up(0, 0, 1);
    Eigen::Affine3d mv = Eigen::Affine3d::Identity();
    // Camera axes in world coordinates: x right, y up, and z pointing backwards because the camera
    // looks along its own -z. For a = 0 it looks along +x and its right is -y.
    mv.linear().col(0) = f.cross(up);
    mv.linear().col(1) = up;
    mv.linear().col(2) = -f;
    mv.translation() = eye;
    camera->safeSetGlobalModelViewMatrix(mv);
    QImage image(size, size, QImage::Format_RGB32);
    for (int row = 0; row < size; ++row)
        for (int col = 0; col < size; ++col) {
            Eigen::Vector3d local;
            // QImage rows run downwards but the projection's y runs upwards, so row 0 of a 240
            // pixel picture is y = 239.5; the halves aim at pixel centres. Only the direction is
            // wanted, so the rotation alone is applied to the point and the result normalised.
            EXPECT_TRUE(camera->getProjection()->unproject(col + 0.5, size - row - 0.5, 0.5, local));
            image.setPixel(col, row, shade(eye, (mv.linear() * local).normalized()));
        }
    EXPECT_TRUE(image.save(path));
    camera->getImage().setFilename(path);
    return camera;
}

// The shader for room pictures: the plain colour of the wall that the ray hits, with no lighting,
// so blended pixels can be compared with it directly.
QRgb room_shade(const Eigen::Vector3d& o, const Eigen::Vector3d& d)
{
    int wall = 0;
    double edge = 0;
    room_hit(o, d, wall, edge);
    return room_colours[wall];
}

struct blend_run
{
    QImage image;
    int started = 0, finished = 0;
    std::vector<float> progress;
};

blend_run run_blend(projectors_blender& blender, int bands = 7)
{
    // The spies have to exist before the blend starts, since they count only signals sent during
    // their lifetime.
    QSignalSpy started(&blender, &projectors_blender::started);
    QSignalSpy finished(&blender, &projectors_blender::finished);
    blend_run run;
    QObject::connect(&blender, &projectors_blender::progressed, [&run](float v) { run.progress.push_back(v); });
    run.image = blender.multi_band_blend(bands);
    run.started = started.count();
    run.finished = finished.count();
    return run;
}

// Largest difference over the three channels, so one bad channel is not averaged away: (120, 150,
// 200) against (118, 155, 200) gives 5.
int channel_gap(QRgb a, QRgb b)
{
    return std::max({ std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)) });
}

class ProjectorsBlender : public ::testing::Test
{
protected:
    QTemporaryDir dir;

    // A spherical scan of the room from `eye`: W columns of azimuth (10 to 350 degrees), H rows of
    // elevation (+70 to -70 degrees).
    QString save_room_grid(const Eigen::Vector3d& eye, int w, int h, std::vector<int>& walls, std::vector<double>& edges,
        const float* reflectance = nullptr)
    {
        GridPointCloud grid;
        grid.resize(w, h);
        float* p = grid.points();
        // Both outputs are indexed like the points, x + y * w, so a test can look up the wall and
        // edge distance behind an image pixel.
        walls.assign(std::size_t(w) * h, -1);
        edges.assign(std::size_t(w) * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Columns are sampled at their centres and rows from end to end: with w = 160 the
                // first azimuth is about 11.1 degrees, while rows 0 and h - 1 are exactly +70 and
                // -70. h has to be at least 2 for the division.
                const double az = (10.0 + 340.0 * (x + 0.5) / w) * M_PI / 180, el = (70.0 - 140.0 * y / (h - 1)) * M_PI / 180;
                const Eigen::Vector3d d(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
                const std::size_t i = std::size_t(x) + std::size_t(y) * w;
                const Eigen::Vector3d hit = room_hit(eye, d, walls[i], edges[i]);
                for (int c = 0; c < 3; ++c)
                    p[3 * i + c] = float(hit[c]);
            }
        grid.setAllPointStatus(Model::VALID);
        grid.recompute_num_valid_points();
        if (reflectance != nullptr) {
            auto* layer = new ColorType(layername::REFLECTANCE, "1f");
            layer->allocateData(std::uint32_t(w * h));
            // reflectance must hold w * h floats in the same order as the points; the layer's
            // buffer is allocated first so that there is something to copy into.
            std::copy(reflectance, reflectance + w * h, static_cast<float*>(layer->readData()));
            grid.addColor(layer);
        }
        const QString path = dir.filePath(QString("grid%1.rgp").arg(m_grids++));
        grid.setFilePath(path);
        EXPECT_TRUE(grid.save(true));
        return path;
    }

    // Numbers the grid files, so a second grid in one test does not overwrite the first.
    int m_grids = 0;
};

TEST_F(ProjectorsBlender, four_cameras_blend_into_the_wall_colours_of_the_scan)
{
    const Eigen::Vector3d eye(0.3, -0.2, 0.1);
    std::vector<int> walls;
    std::vector<double> edges;
    const QString grid = save_room_grid(eye, 160, 60, walls, edges);
    std::vector<std::unique_ptr<PerspectiveCamera>> owned;
    std::vector<Camera*> cameras;
    for (int k = 0; k < 4; ++k) {
        // With 100 degrees of view each they cover 10 to 110, 100 to 200, 190 to 290 and 250 to
        // 350 degrees, which together are exactly the azimuths of the scan.
        const double azimuths[4] = { 60, 150, 240, 300 };
        owned.push_back(room_camera(eye, azimuths[k] * M_PI / 180, 240, 100.0, dir.filePath(QString("cam%1.png").arg(k)), room_shade));
        cameras.push_back(owned.back().get());
    }
    projectors_blender blender(cameras, grid);
    // The coarsest of b bands spans 2^b grid columns; on this small grid 7 bands would mix the low
    // frequencies of walls that different cameras see, so the bands are scaled to the grid.
    const blend_run run = run_blend(blender, 2);
    ASSERT_FALSE(run.image.isNull());
    ASSERT_EQ(run.image.width(), 160);
    ASSERT_EQ(run.image.height(), 60);
    EXPECT_EQ(run.started, 1);
    EXPECT_EQ(run.finished, 1);
    int checked = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 160; ++x) {
            const std::size_t i = std::size_t(x) + std::size_t(y) * 160;
            // Same elevation formula as in save_room_grid. The limit of 24 degrees keeps rows 20
            // to 39, which is 3200 pixels, so the count checked at the end allows the edge rule to
            // drop fewer than 200.
            const double el = 70.0 - 140.0 * y / 59;
            // Cameras of 100 degrees see up to about +-37 degrees of elevation at their side edges; the
            // blend is checked away from that border and from the walls' edges.
            if (std::abs(el) > 24 || edges[i] < 0.15)
                continue;
            EXPECT_LE(channel_gap(run.image.pixel(x, y), room_colours[walls[i]]), 4) << x << ", " << y;
            ++checked;
        }
    EXPECT_GT(checked, 3000);
    // Progress grows within 0..100.
    for (std::size_t k = 1; k < run.progress.size(); ++k)
        EXPECT_GE(run.progress[k], run.progress[k - 1]);
    EXPECT_LE(run.progress.back(), 100.0f);
}

// A 21 x 21 grid on the plane 2 m in front of a camera, its centre point pushed back to 2.5 m.
QString save_step_grid(QTemporaryDir& dir)
{
    GridPointCloud grid;
    grid.resize(21, 21);
    float* p = grid.points();
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x) {
            const std::size_t i = std::size_t(x) + std::size_t(y) * 21;
            const bool centre = x == 10 && y == 10;
            // Seen by the 101 pixel, 60 degree camera from 2 m, a step of 0.04 is about 1.75
            // pixels, so neighbouring points fall on different pixels. y falls as the row grows,
            // which keeps row 0 at the top.
            p[3 * i] = 0.04f * (x - 10);
            p[3 * i + 1] = 0.04f * (10 - y);
            p[3 * i + 2] = centre ? -2.5f : -2.0f;
        }
    grid.setAllPointStatus(Model::VALID);
    grid.recompute_num_valid_points();
    const QString path = dir.filePath("step.rgp");
    grid.setFilePath(path);
    EXPECT_TRUE(grid.save(true));
    return path;
}

TEST_F(ProjectorsBlender, a_point_farther_than_its_neighbour_by_more_than_the_threshold_is_hidden)
{
    const QString grid = save_step_grid(dir);
    const QRgb paint = qRgb(120, 150, 200);
    // The picture is one flat colour, so turning the camera afterwards leaves it valid; a dark
    // result pixel then means the point was not coloured.
    auto camera = room_camera(Eigen::Vector3d::Zero(), 0.0, 101, 60.0, dir.filePath("flat.png"),
        [&](const Eigen::Vector3d&, const Eigen::Vector3d&) { return paint; });
    // Looking along -z of the grid: the grid's local frame is the camera's own.
    camera->safeSetGlobalModelViewMatrix(Eigen::Affine3d::Identity());
    std::vector<Camera*> cameras { camera.get() };
    struct case_t
    {
        float thresh;
        bool hidden;
    } cases[] = { { 0.5f, false }, { 0.49f, true }, { 0.3f, true } };
    // The centre lies 0.5 behind its neighbours. A threshold equal to that gap still shows it, and
    // 0.49 is already enough to hide it.
    for (const case_t& c : cases) {
        projectors_blender blender(cameras, grid);
        blender.set_distance_thresh(c.thresh);
        const QImage image = run_blend(blender).image;
        ASSERT_FALSE(image.isNull());
        const QRgb centre = image.pixel(10, 10);
        // The paint sums to 470. A hidden point is only required to be dark, not exactly black,
        // which leaves room for colour that the blend spreads from its neighbours.
        if (c.hidden)
            EXPECT_LT(qRed(centre) + qGreen(centre) + qBlue(centre), 90) << c.thresh;
        else
            EXPECT_LE(channel_gap(centre, paint), 4) << c.thresh;
        EXPECT_LE(channel_gap(image.pixel(9, 10), paint), 4) << c.thresh;
    }
}

// Two grid points on one camera pixel: the one later in column order (larger x, then larger y) holds
// the pixel's depth. Here the near one, moved in front of the centre point (10, 10), hides the
// centre's neighbours only when it holds the pixel.
TEST_F(ProjectorsBlender, of_two_grid_points_on_one_pixel_the_later_in_column_order_holds_its_depth)
{
    const QRgb paint = qRgb(120, 150, 200);
    auto camera = room_camera(Eigen::Vector3d::Zero(), 0.0, 101, 60.0, dir.filePath("flat.png"),
        [&](const Eigen::Vector3d&, const Eigen::Vector3d&) { return paint; });
    camera->safeSetGlobalModelViewMatrix(Eigen::Affine3d::Identity());
    std::vector<Camera*> cameras { camera.get() };
    // The centre is (10, 10). Points (4, 15) and (9, 3) have a smaller x and come before it,
    // whatever their y, so the centre holds the pixel; (16, 5) has a larger x, and (10, 14) the
    // same x but a larger y, so they come later and hold it.
    struct case_t
    {
        int x, y;
        bool neighbours_hidden;
    } cases[] = { { 4, 15, false }, { 16, 5, true }, { 10, 14, true }, { 9, 3, false } };
    for (const case_t& c : cases) {
        GridPointCloud grid;
        grid.resize(21, 21);
        float* p = grid.points();
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x) {
                const std::size_t i = std::size_t(x) + std::size_t(y) * 21;
                p[3 * i] = 0.04f * (x - 10);
                p[3 * i + 1] = 0.04f * (10 - y);
                p[3 * i + 2] = -2.0f;
            }
        const std::size_t moved = std::size_t(c.x) + std::size_t(c.y) * 21;
        // On the camera axis at depth 1, in line with the centre point at depth 2, so both project
        // to the same pixel.
        p[3 * moved] = p[3 * moved + 1] = 0.0f;
        p[3 * moved + 2] = -1.0f;
        grid.setAllPointStatus(Model::VALID);
        grid.recompute_num_valid_points();
        // Each case has its own file name, as the blender reads the grid from disk.
        const QString path = dir.filePath(QString("tie%1_%2.rgp").arg(c.x).arg(c.y));
        grid.setFilePath(path);
        ASSERT_TRUE(grid.save(true));

        projectors_blender blender(cameras, path);
        const QImage image = run_blend(blender).image;
        ASSERT_FALSE(image.isNull());
        EXPECT_LE(channel_gap(image.pixel(c.x, c.y), paint), 4) << c.x << ", " << c.y;
        // Both points on the shared pixel keep their paint in each case, even the centre when the
        // nearer point holds the depth; only the neighbours tell the cases apart.
        EXPECT_LE(channel_gap(image.pixel(10, 10), paint), 4) << c.x << ", " << c.y;
        for (const QPoint n : { QPoint(9, 10), QPoint(11, 10), QPoint(10, 9), QPoint(10, 11) }) {
            const QRgb px = image.pixel(n);
            if (c.neighbours_hidden)
                EXPECT_LT(qRed(px) + qGreen(px) + qBlue(px), 90) << c.x << ", " << c.y << " at " << n.x() << ", " << n.y();
            else
                EXPECT_LE(channel_gap(px, paint), 4) << c.x << ", " << c.y << " at " << n.x() << ", " << n.y();
        }
    }
}

TEST_F(ProjectorsBlender, without_projections_the_image_is_black_or_reflectance_grey)
{
    std::vector<int> walls;
    std::vector<double> edges;
    std::vector<float> reflectance(40 * 20);
    // A ramp from 0 in column 0 to 1 in column 39, the same in each row, so a mix-up of columns
    // and rows would show.
    for (std::size_t i = 0; i < reflectance.size(); ++i)
        reflectance[i] = float(i % 40) / 39.0f;
    const QString grid = save_room_grid({ 0, 0, 0 }, 40, 20, walls, edges, reflectance.data());
    // Two cameras whose pictures do not open: each removal names its own image.
    auto a = std::make_unique<PerspectiveCamera>();
    auto b = std::make_unique<PerspectiveCamera>();
    a->getImage().setFilename(dir.filePath("missing-a.png"));
    b->getImage().setFilename(dir.filePath("missing-b.png"));
    std::vector<Camera*> none;
    std::vector<Camera*> unreadable { a.get(), b.get() };
    for (bool grey : { false, true })
        for (auto* list : { &none, &unreadable }) {
            // Made anew for each combination, so the count of one removal message per picture is
            // not raised by earlier rounds.
            log_capture logs;
            projectors_blender blender(*list, grid);
            blender.set_color_with_reflectance(grey);
            const blend_run run = run_blend(blender);
            ASSERT_FALSE(run.image.isNull());
            EXPECT_EQ(run.started, 1);
            EXPECT_EQ(run.finished, 1);
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 40; ++x) {
                    // The conversion cuts off and does not round: column 1 is 255 / 39 = 6.54 and
                    // gives 6. Without the flag the pixels stay black although the grid carries
                    // reflectance.
                    const int g = grey ? int(reflectance[std::size_t(x + 40 * y)] * 255.0f) : 0;
                    EXPECT_EQ(run.image.pixel(x, y), qRgb(g, g, g)) << x << ", " << y;
                }
            if (list == &unreadable) {
                for (const auto* cam : { a.get(), b.get() })
                    EXPECT_EQ(logs.count("Image " + cam->getImage().getFilename().toStdString()
                                  + " removed because projection was empty", 4), 1u);
            }
        }
}

TEST_F(ProjectorsBlender, a_stopped_or_impossible_blend_returns_no_image)
{
    const Eigen::Vector3d eye(0, 0, 0);
    std::vector<int> walls;
    std::vector<double> edges;
    const QString grid = save_room_grid(eye, 60, 30, walls, edges);
    auto camera = room_camera(eye, 0.0, 120, 90.0, dir.filePath("cam.png"), room_shade);
    std::vector<Camera*> cameras { camera.get() };
    {
        projectors_blender blender(cameras, grid);
        // Stopped before the blend begins: the request has to outlast the start of
        // multi_band_blend, and finished is still sent once, so a listener is not left waiting.
        blender.stop();
        const blend_run run = run_blend(blender);
        EXPECT_TRUE(run.image.isNull());
        EXPECT_EQ(run.finished, 1);
    }
    {
        // A grid file that does not load leaves nothing to blend over.
        projectors_blender blender(cameras, dir.filePath("missing.rgp"));
        const blend_run run = run_blend(blender);
        EXPECT_TRUE(run.image.isNull());
        EXPECT_EQ(run.finished, 1);
    }
}

} // namespace
