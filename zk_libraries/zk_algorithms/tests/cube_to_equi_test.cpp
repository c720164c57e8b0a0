/*
 * Checks the resampling of six cube faces into one equirectangular panorama. room_faces builds the
 * input by casting a ray through each face pixel into an off-centre box and storing the hit in
 * that face's own frame, with the face number in the colour and the range in the depth. A panorama
 * pixel can then be judged by its viewing direction, along which its point must lie. The other
 * tests fix rotations, point status, the camera overload and the inputs that yield no panorama.
 */
#include <zk_algorithms/depth_filling/depth_filling.hpp>

#include "log_capture.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using zk::algorithms::cube_faces;
using zk::algorithms::cube_to_equi;

constexpr double cube_test_pi = 3.14159265358979323846;

// The direction (panorama frame) that face k's pixel position (u, w) stands for.
Eigen::Vector3d face_direction(int k, double u, double w, double h)
{
    // Maps 0 .. 2h to -1 .. 1, where h is half the face width: on a 64 pixel face u = 0.5 gives a
    // = -0.984. The direction is not normalised, and room_hit does not need it to be.
    const double a = (u - h) / h, b = (w - h) / h;
    switch (k) {
    case 0: return { -a, b, -1 };
    case 1: return { -1, b, a };
    case 2: return { a, b, 1 };
    case 3: return { 1, b, -a };
    case 4: return { -a, -1, -b };
    default: return { -a, 1, b };
    }
}

// The rotation of face k as the cube-map scan renders it.
Eigen::Matrix3d face_rotation(int k)
{
    // Faces 0 to 3 turn about Y, 4 and 5 about X. room_faces applies this rotation to bring
    // panorama points into the face frame, so cube_to_equi has to undo it.
    const double angles[6] = { 0, cube_test_pi / 2, cube_test_pi, -cube_test_pi / 2, -cube_test_pi / 2, cube_test_pi / 2 };
    return Eigen::AngleAxisd(angles[k], k < 4 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX()).toRotationMatrix();
}

// Where a ray from the origin leaves the room [-6, 4] x [-3, 5] x [-2, 7].
Eigen::Vector3d room_hit(const Eigen::Vector3d& d)
{
    // The origin lies inside, so each non-zero component of d has one wall ahead, and the smallest
    // t is the wall hit first: straight along -z it is -2 / -1 = 2. The six walls lie at different
    // distances, so mixed-up faces change the ranges.
    const Eigen::Vector3d lo(-6, -3, -2), hi(4, 5, 7);
    double t = 1e300;
    for (int a = 0; a < 3; ++a)
        if (d[a] != 0)
            t = std::min(t, (d[a] > 0 ? hi[a] : lo[a]) / d[a]);
    return t * d;
}

// Six faces of L x L pixels ray-cast from the room, each point in its face camera's frame; the
// colour tells the face, the depth is the range.
cube_faces room_faces(int L)
{
    cube_faces faces;
    for (int k = 0; k < 6; ++k) {
        auto face = std::make_unique<GridPointCloud>();
        face->resize(L, L);
        // Colour is added first and depth second; the tests read them from the panorama as layers
        // 0 and 1.
        auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
        auto* depth = new ColorType(QStringLiteral("Depth"), QStringLiteral("1f"));
        colour->allocateData(std::uint32_t(L * L));
        depth->allocateData(std::uint32_t(L * L));
        face->addColor(colour);
        face->addColor(depth);
        for (int row = 0; row < L; ++row)
            for (int column = 0; column < L; ++column) {
                const int i = column + L * row;
                const Eigen::Vector3d p = room_hit(face_direction(k, column + 0.5, row + 0.5, L / 2.0));
                const Eigen::Vector3d local = face_rotation(k) * p;
                for (int a = 0; a < 3; ++a)
                    face->points()[3 * i + a] = float(local[a]);
                static_cast<std::uint8_t*>(colour->readData())[3 * i] = std::uint8_t(10 * k);
                // A rotation keeps lengths, so this range also holds in the face frame and can be
                // compared with the norm of the panorama point.
                static_cast<float*>(depth->readData())[i] = float(p.norm());
            }
        faces[std::size_t(k)] = std::move(face);
    }
    return faces;
}

TEST(cube_to_equi, each_pixel_takes_the_point_its_direction_hits)
{
    const int L = 64, W = 360, H = 180;
    const cube_faces faces = room_faces(L);
    const auto pano = cube_to_equi(faces, W, H, 0.0, cube_test_pi, 0.0, 2 * cube_test_pi);
    ASSERT_TRUE(pano);
    ASSERT_EQ(pano->getWidth(), W);
    // Angle of one pixel at the middle of a face, where it looks largest: atan(2 / 64) is about
    // 1.8 degrees. A pixel's diagonal is about 1.41 times its side, within the factor 1.5 allowed
    // below.
    const double pixel_angle = std::atan(2.0 / L);
    double worst = 0.0;
    int faces_seen = 0;
    for (int i = 0; i < W; ++i)
        for (int j = 0; j < H; ++j) {
            // One degree per pixel. Theta runs from -y at 0 towards +y at pi, and on the equator
            // phi 0 looks along +z.
            const double phi = i * 2 * cube_test_pi / W, theta = j * cube_test_pi / H;
            const Eigen::Vector3d v(std::sin(theta) * std::sin(phi), -std::cos(theta), std::sin(theta) * std::cos(phi));
            const int n = pano->getPointIndex(i, j);
            const Eigen::Vector3d p(pano->points()[3 * n], pano->points()[3 * n + 1], pano->points()[3 * n + 2]);
            // Rounding can push the dot product just past 1, where acos would give NaN.
            const double angle = std::acos(std::clamp(p.normalized().dot(v), -1.0, 1.0));
            worst = std::max(worst, angle);
            EXPECT_NEAR(static_cast<const float*>(pano->getColor(1)->readData())[n], p.norm(), 1e-3 * p.norm());
            // One bit per face number, so 63 means that the six faces were all sampled.
            faces_seen |= 1 << (static_cast<const std::uint8_t*>(pano->getColor(0)->readData())[3 * n] / 10);
        }
    EXPECT_LT(worst, 1.5 * pixel_angle); // within one face pixel, diagonally
    EXPECT_EQ(faces_seen, 63);
}

TEST(cube_to_equi, face_rotations_statuses_and_the_sphere_camera)
{
    cube_faces faces = room_faces(8);
    // Every point (1, 2, 3) in its face's frame; face 3's pixels invalid.
    for (auto& face : faces)
        for (int i = 0; i < 64; ++i) {
            face->points()[3 * i] = 1, face->points()[3 * i + 1] = 2, face->points()[3 * i + 2] = 3;
            face->getPointStatus()[i].status = face.get() == faces[3].get() ? 1u : 0u;
        }
    SphereCamera camera;
    camera.getProjection()->setResolution(64, 32);
    const auto pano = cube_to_equi(faces, &camera); // -180 .. 180, 90 .. -90
    ASSERT_TRUE(pano);
    const auto explicit_pano = cube_to_equi(faces, 64, 32, 0.0, cube_test_pi, 0.0, 2 * cube_test_pi);
    // The point (1, 2, 3) after the inverse of each face rotation. Undoing face 1's quarter turn
    // about Y maps (x, y, z) to (-z, y, x), hence (-3, 2, 1).
    const Eigen::Vector3f expected[6] = { { 1, 2, 3 }, { -3, 2, 1 }, { -1, 2, -3 }, { 3, 2, -1 }, { 1, -3, 2 }, { 1, 3, -2 } };
    for (int n = 0; n < 64 * 32; ++n) {
        const int face = static_cast<const std::uint8_t*>(pano->getColor(0)->readData())[3 * n] / 10;
        for (int a = 0; a < 3; ++a) {
            ASSERT_NEAR(pano->points()[3 * n + a], expected[face][a], 1e-5f) << n;
            // Compared exactly: the camera and the explicit angles must lead to the same sampling.
            ASSERT_EQ(pano->points()[3 * n + a], explicit_pano->points()[3 * n + a]);
        }
        EXPECT_EQ(pano->getPointStatus()[n].status, face == 3 ? 1u : 0u);
    }
    // The centre pixel looks along -z: face 0.
    EXPECT_EQ(static_cast<const std::uint8_t*>(pano->getColor(0)->readData())[3 * pano->getPointIndex(32, 16)], 0);
}

TEST(cube_to_equi, faces_it_cannot_read_give_no_panorama)
{
    struct hostile
    {
        const char* what;
        void (*spoil)(cube_faces&);
    };
    const hostile cases[] = {
        { "a missing face", [](cube_faces& f) { f[4].reset(); } },
        { "a smaller face", [](cube_faces& f) { f[2]->resize(4, 4); } },
        { "a face that is not square", [](cube_faces& f) { f[1]->resize(8, 6); } },
        { "depth of another kind",
            [](cube_faces& f) {
                // The replacement keeps the name and the 64 entries, so only the layer's type
                // tells it apart from the expected one.
                f[5]->removeColor(QStringLiteral("Depth"));
                auto* d = new ColorType(QStringLiteral("Depth"), QStringLiteral("1d"));
                d->allocateData(64);
                f[5]->addColor(d);
            } },
        { "no colour", [](cube_faces& f) { f[0]->removeColor(QStringLiteral("Color RGB")); } },
    };
    for (const hostile& h : cases) {
        cube_faces faces = room_faces(8);
        h.spoil(faces);
        zk::algorithms::testing::log_capture logs;
        EXPECT_EQ(cube_to_equi(faces, 32, 16, 0.0, cube_test_pi, 0.0, 2 * cube_test_pi), nullptr) << h.what;
        EXPECT_EQ(logs.at_level(8).size(), 1u) << h.what;
    }
    // An empty panorama size is refused too, and so is a null camera.
    EXPECT_EQ(cube_to_equi(room_faces(8), 0, 16, 0.0, 1.0, 0.0, 1.0), nullptr);
    EXPECT_EQ(cube_to_equi(room_faces(8), nullptr), nullptr);
}

} // namespace
