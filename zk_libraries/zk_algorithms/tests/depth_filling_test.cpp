#include <zk_algorithms/depth_filling/depth_filling.hpp>

#include "grid_scenes.hpp"
#include "log_capture.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::fill_depth;

constexpr int face_side = 48;
constexpr double face_near = 0.5, face_far = 50.0;

struct face_scene
{
    std::unique_ptr<GridPointCloud> grid;
    std::unique_ptr<PerspectiveCamera> owned_camera = std::make_unique<PerspectiveCamera>();
    PerspectiveCamera& camera = *owned_camera;
};

// The eye-frame depth (along -z) of each pixel from a function of its normalised device
// coordinates, rendered as a 90-degree square camera writes it: points in the eye frame, "Depth" as
// near + (far - near) x depth-buffer value, a constant colour and normals along +z. A depth of 0
// makes an empty pixel.
face_scene render_face(const std::function<double(double, double)>& eye_depth)
{
    face_scene s;
    s.camera.getProjection()->setResolution(face_side, face_side);
    s.camera.getProjection()->setNearPlane(face_near);
    s.camera.getProjection()->setFarPlane(face_far);
    s.grid = std::make_unique<GridPointCloud>();
    s.grid->resize(face_side, face_side);
    std::vector<float> depth(face_side * face_side, 0.0f);
    std::vector<Eigen::Vector3f> normals(depth.size(), Eigen::Vector3f(0, 0, 1));
    const double a = -(face_far + face_near) / (face_far - face_near), b = -2 * face_far * face_near / (face_far - face_near);
    for (int r = 0; r < face_side; ++r)
        for (int c = 0; c < face_side; ++c) {
            const int i = c + face_side * r;
            const double x = 2.0 * c / face_side - 1, y = 2.0 * (face_side - 1 - r) / face_side - 1;
            const double z = eye_depth(x, y);
            if (z == 0.0) {
                s.grid->getPointStatus()[i].status = 1;
                continue;
            }
            float* p = s.grid->points() + 3 * i;
            p[0] = float(x * z);
            p[1] = float(y * z);
            p[2] = float(-z);
            const double ndc = (a * -z + b) / z;
            depth[i] = float(face_near + (face_far - face_near) * (ndc + 1) / 2);
        }
    auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
    colour->allocateData(face_side * face_side);
    for (int i = 0; i < face_side * face_side; ++i) {
        auto* k = static_cast<std::uint8_t*>(colour->readData()) + 3 * i;
        k[0] = 100, k[1] = 150, k[2] = 200;
    }
    s.grid->addColor(colour);
    add_float_layer(*s.grid, QStringLiteral("Depth"), depth);
    add_vector_layer(*s.grid, QStringLiteral("Inclination"), normals);
    s.grid->recompute_num_valid_points();
    return s;
}

int pixel_index(double x, double y)
{
    const int c = int(std::lround((x + 1) * face_side / 2));
    const int r = face_side - 1 - int(std::lround((y + 1) * face_side / 2));
    return c + face_side * r;
}

bool in_hole(double x, double y, int c0, int r0, int side)
{
    const int i = pixel_index(x, y), c = i % face_side, r = i / face_side;
    return c >= c0 && c < c0 + side && r >= r0 && r < r0 + side;
}

const float* layer_floats(GridPointCloud& grid, const char* name)
{
    return static_cast<const float*>(grid.findColor(QString::fromLatin1(name))->readData());
}

TEST(depth_filling, holes_in_a_wall_close_on_the_wall_pass_by_pass)
{
    // A wall 5 units ahead with a 3 x 3 hole: its corners close first, then its edges and centre.
    face_scene s = render_face([](double x, double y) { return in_hole(x, y, 20, 20, 3) ? 0.0 : 5.0; });
    log_capture logs;
    fill_depth(s.grid.get(), &s.camera, 5);
    EXPECT_EQ(logs.count("Depth filling pass nr 0 filled 4", 4), 1u);
    EXPECT_EQ(logs.count("Depth filling pass nr 1 filled 5", 4), 1u);
    EXPECT_EQ(logs.count("Depth filling pass nr 2 filled 0", 4), 1u);
    EXPECT_EQ(logs.count("Occlusion removal pass nr 0 removed 0", 4), 1u);
    const float* depth = layer_floats(*s.grid, "Depth");
    for (int r = 20; r < 23; ++r)
        for (int c = 20; c < 23; ++c) {
            const int i = c + face_side * r;
            ASSERT_EQ(s.grid->getPointStatus()[i].status, 0u);
            EXPECT_NEAR(s.grid->points()[3 * i + 2], -5.0f, 1e-3f) << c << ", " << r;
            EXPECT_GT(depth[i], face_near);
            EXPECT_LT(depth[i], face_far);
            const auto* k = static_cast<const std::uint8_t*>(s.grid->findColor(QStringLiteral("Color RGB"))->readData()) + 3 * i;
            EXPECT_EQ(k[0], 100);
            EXPECT_EQ(k[2], 200);
        }
}

TEST(depth_filling, which_empty_pixels_fill)
{
    // Border pixels, a pixel with data on two sides only, and one with data only in its left
    // column stay empty; an enclosed pixel between a near and a far surface takes the near one.
    face_scene s = render_face([](double x, double y) {
        const int i = pixel_index(x, y), c = i % face_side, r = i / face_side;
        if (c == 0 && r == 10)
            return 0.0; // border
        if (r == 30 && c >= 10 && c <= 12)
            return c == 10 ? 5.0 : 0.0; // (11, 30) has data in its left column only
        if ((r == 29 || r == 31) && c >= 11)
            return 0.0;
        if (c == 40 && r == 8)
            return 0.0; // enclosed, near and far neighbours
        if (r == 7 && c >= 39 && c <= 41)
            return 20.0;
        return 5.0;
    });
    fill_depth(s.grid.get(), &s.camera, 1);
    const auto status = [&](int c, int r) { return s.grid->getPointStatus()[c + face_side * r].status; };
    EXPECT_EQ(status(0, 10), 1u);
    EXPECT_EQ(status(11, 30), 1u); // its data lies in its left column only: element 0 sees none
    EXPECT_EQ(status(40, 8), 0u);
    EXPECT_NEAR(s.grid->points()[3 * (40 + face_side * 8) + 2], -5.0f, 1e-3f);
    // Pixels that stayed empty carry the far plane.
    EXPECT_FLOAT_EQ(layer_floats(*s.grid, "Depth")[0 + face_side * 10], float(face_far));
}

TEST(depth_filling, a_far_wall_seen_through_a_gap_is_replaced)
{
    // The near wall at 5 has a one-pixel gap at (40, 10) showing a wall at 20, and a wide opening
    // (columns 5 .. 20, rows 20 .. 30). In one pass the gap pixel, surrounded on all sides, takes the
    // near wall; a pixel on the opening's left edge, whose nearer neighbours all lie in its left
    // column, stays, as do the opening's inner pixels; its corners, nearer on two sides, go.
    face_scene s = render_face([](double x, double y) {
        const int i = pixel_index(x, y), c = i % face_side, r = i / face_side;
        if (c == 40 && r == 10)
            return 20.0;
        if (c >= 5 && c <= 20 && r >= 20 && r <= 30)
            return 20.0;
        return 5.0;
    });
    log_capture logs;
    fill_depth(s.grid.get(), &s.camera, 1);
    const auto z = [&](int c, int r) { return s.grid->points()[3 * (c + face_side * r) + 2]; };
    EXPECT_NEAR(z(40, 10), -5.0f, 1e-3f);
    EXPECT_NEAR(z(5, 24), -20.0f, 1e-3f);
    EXPECT_NEAR(z(12, 25), -20.0f, 1e-3f);
    EXPECT_NEAR(z(5, 20), -5.0f, 1e-3f);
    EXPECT_EQ(logs.count("Occlusion removal pass nr 0 removed 5", 4), 1u); // the gap and four corners
}

TEST(depth_filling, grids_and_cameras_it_cannot_work_with_stay_as_they_were)
{
    struct hostile
    {
        const char* what;
        std::function<void(face_scene&)> spoil;
    };
    const hostile cases[] = {
        { "not a perspective camera", nullptr },
        { "another size", [](face_scene& s) { s.camera.getProjection()->setResolution(face_side, face_side + 1); } },
        { "depth beyond the far plane",
            [](face_scene& s) {
                static_cast<float*>(s.grid->findColor(QStringLiteral("Depth"))->readData())[5] = float(face_far) + 1;
            } },
        { "depth not a number",
            [](face_scene& s) { static_cast<float*>(s.grid->findColor(QStringLiteral("Depth"))->readData())[5] = NAN; } },
        { "colour of another kind",
            [](face_scene& s) {
                s.grid->removeColor(QStringLiteral("Color RGB"));
                add_float_layer(*s.grid, QStringLiteral("Color RGB"), std::vector<float>(face_side * face_side));
            } },
        { "no depth", [](face_scene& s) { s.grid->removeColor(QStringLiteral("Depth")); } },
        { "too few points",
            [](face_scene& s) {
                for (int i = 50; i < face_side * face_side; ++i)
                    s.grid->getPointStatus()[i].status = 1;
            } },
    };
    for (const hostile& h : cases) {
        face_scene s = render_face([](double x, double y) { return in_hole(x, y, 20, 20, 2) ? 0.0 : 5.0; });
        if (h.spoil)
            h.spoil(s);
        const std::vector<float> points(s.grid->points(), s.grid->points() + 3 * face_side * face_side);
        log_capture logs;
        if (h.spoil) {
            fill_depth(s.grid.get(), &s.camera, 5);
        } else {
            OrthoCamera ortho;
            fill_depth(s.grid.get(), &ortho, 5);
        }
        EXPECT_EQ(logs.at_level(8).size(), 1u) << h.what;
        EXPECT_EQ(s.grid->getPointStatus()[20 + face_side * 20].status, 1u) << h.what;
        for (std::size_t k = 0; k < points.size(); ++k)
            ASSERT_EQ(s.grid->points()[k], points[k]) << h.what;
    }
}

} // namespace
