/*
 * Builds an equirectangular panorama from the six square faces of a cube map. For each output
 * pixel the main function turns the column and row angles into a direction, finds the face and
 * pixel it hits, and copies that pixel's status, colour and depth, with its point rotated back
 * into the common frame. Sampling takes one source pixel without blending. The second overload
 * reads the size and angles from a sphere camera and calls the first, which checks the size and
 * the faces.
 */
#include <zk_algorithms/depth_filling/depth_filling.hpp>

#include "algorithms_log.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace zk::algorithms {

using namespace zk::algorithms::detail;

namespace {

constexpr double cube_pi = 3.14159265358979323846;
// 2 to the power of 28 cells, such as 16384 by 16384, still pass. The product is formed in 64 bits
// before the test, so the later cast of the cell count to 32 bits cannot overflow.
constexpr std::int64_t cube_max_cells = std::int64_t(1) << 28;

// The rotation of each face's camera after the sphere camera's view, as the cube-map scan renders them.
std::array<Eigen::Matrix3d, 6> cube_face_transforms()
{
    const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY();
    return { Eigen::AngleAxisd(0.0, y).toRotationMatrix(), Eigen::AngleAxisd(cube_pi / 2, y).toRotationMatrix(),
        Eigen::AngleAxisd(cube_pi, y).toRotationMatrix(), Eigen::AngleAxisd(-cube_pi / 2, y).toRotationMatrix(),
        Eigen::AngleAxisd(-cube_pi / 2, x).toRotationMatrix(), Eigen::AngleAxisd(cube_pi / 2, x).toRotationMatrix() };
}

struct face_view
{
    const float* points = nullptr;
    const Model::PointStatus* status = nullptr;
    const std::uint8_t* colour = nullptr;
    const float* depth = nullptr;
};

} // namespace

std::unique_ptr<GridPointCloud> cube_to_equi(
    const cube_faces& faces, int width, int height, double theta0, double theta1, double phi0, double phi1)
{
    if (width <= 0 || height <= 0 || std::int64_t(width) * height > cube_max_cells) {
        ZK_ALG_LOG(log_warning, "Cube to equirectangular: a panorama of {} x {} pixels cannot be made.", width, height);
        return nullptr;
    }
    // Every face square, as large as face 0, with its colour and depth readable: a smaller face
    // would be read out of its bounds.
    const int L = faces[0] ? faces[0]->getWidth() : 0;
    std::array<face_view, 6> view;
    for (std::size_t k = 0; k < 6; ++k) {
        GridPointCloud* face = faces[k].get();
        ColorType* colour = face && face->getNumColors() >= 2 ? face->getColor(0) : nullptr;
        ColorType* depth = face && face->getNumColors() >= 2 ? face->getColor(1) : nullptr;
        // The order of the tests matters: the face is checked before it is used, and colour is
        // null whenever the face has fewer than two layers, which also shields the use of depth in
        // that case.
        const bool usable = face && L > 0 && face->getWidth() == L && face->getHeight() == L && colour
            && colour->dynamicTypecheck<std::array<std::uint8_t, 3>>() && depth->dynamicTypecheck<float>()
            && colour->readData() && depth->readData() && colour->getNumPoints() >= face->getNumPoints()
            && depth->getNumPoints() >= face->getNumPoints();
        if (!usable) {
            ZK_ALG_LOG(log_warning,
                "Cube to equirectangular: face {} is not a square grid of {} pixels with a colour of three bytes and "
                "a depth of one float.",
                k, L);
            return nullptr;
        }
        view[k] = { face->points(), face->getPointStatus(), static_cast<const std::uint8_t*>(colour->readData()),
            static_cast<const float*>(depth->readData()) };
    }

    auto result = std::make_unique<GridPointCloud>();
    result->resize(width, height);
    // Pixels that no face serves (only for angles that are not numbers) stay empty.
    result->setAllPointStatus(Model::INVALID);
    auto* colour_layer = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
    auto* depth_layer = new ColorType(QStringLiteral("Depth"), QStringLiteral("1f"));
    result->addColor(colour_layer);
    result->addColor(depth_layer);
    const std::uint32_t cells = std::uint32_t(std::int64_t(width) * height);
    if (!colour_layer->allocateData(cells) || !depth_layer->allocateData(cells))
        return nullptr;
    auto* out_colour = static_cast<std::uint8_t*>(colour_layer->readData());
    auto* out_depth = static_cast<float*>(depth_layer->readData());
    float* out_points = result->points();
    Model::PointStatus* out_status = result->getPointStatus();

    std::array<Eigen::Matrix3d, 6> inverse = cube_face_transforms();
    for (Eigen::Matrix3d& m : inverse)
        m.transposeInPlace();
    const double h = L / 2.0;
    bool warned = false;
    // The angles of every column and row once; rows outer, so that the panorama is written in
    // memory order (each pixel is decided alone, so the order changes nothing else).
    std::vector<double> sin_phi(static_cast<std::size_t>(width)), cos_phi(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
        // phi1 itself is not reached: with 4 columns from 0 to 2 pi the angles are 0, pi/2, pi and
        // 3 pi/2, so a full turn has no doubled column. The rows follow the same rule.
        const double phi = phi0 + i * (phi1 - phi0) / width;
        sin_phi[std::size_t(i)] = std::sin(phi);
        cos_phi[std::size_t(i)] = std::cos(phi);
    }
    for (int j = 0; j < height; ++j) {
        const double theta = theta0 + j * (theta1 - theta0) / height;
        const double st = std::sin(theta), ct = std::cos(theta);
        for (int i = 0; i < width; ++i) {
            // theta is measured from the negative y axis: theta 0 gives (0, -1, 0), which lands on
            // face 4, and theta pi/2 with phi pi gives (0, 0, -1), the middle of face 0.
            Eigen::Vector3d v(st * sin_phi[std::size_t(i)], -ct, st * cos_phi[std::size_t(i)]);
            const Eigen::Vector3d a = v.cwiseAbs();
            // Ties go to the later axis. NaN fails these comparisons and ends as axis 2, where
            // neither sign test holds, so face stays -1.
            const int axis = (a.x() > a.y() && a.x() > a.z()) ? 0 : (a.y() > a.z() ? 1 : 2);
            // Dividing by the largest component puts the direction on the cube's surface, with
            // that component at 1 or -1 and the others between them; u and w below therefore run
            // from 0 to L.
            v /= a[axis];
            int face = -1;
            double u = 0, w = 0;
            if (axis == 2 && v.z() > 0)
                face = 2, u = h + v.x() * h, w = h + v.y() * h;
            else if (axis == 2 && v.z() < 0)
                face = 0, u = h - v.x() * h, w = h + v.y() * h;
            else if (axis == 0 && v.x() > 0)
                face = 3, u = h - v.z() * h, w = h + v.y() * h;
            else if (axis == 0 && v.x() < 0)
                face = 1, u = h + v.z() * h, w = h + v.y() * h;
            else if (axis == 1 && v.y() > 0)
                face = 5, u = h - v.x() * h, w = h + v.z() * h;
            else if (axis == 1 && v.y() < 0)
                face = 4, u = h - v.x() * h, w = h - v.z() * h;
            if (face < 0) {
                if (!warned)
                    ZK_ALG_LOG(log_warning, "Coordinate doesn't map to any cube face");
                warned = true;
                continue;
            }
            // For L = 4 and v.x() = 0.6 on face 2, u is 3.2 and the column 3. A component of
            // exactly 1 gives u = L, one past the last column, hence the clamp.
            const int column = std::clamp(int(u), 0, L - 1), row = std::clamp(int(w), 0, L - 1);
            const std::size_t from = std::size_t(row) * std::size_t(L) + std::size_t(column);
            const std::size_t to = std::size_t(j) * std::size_t(width) + std::size_t(i);
            const face_view& f = view[std::size_t(face)];
            const Eigen::Vector3d p = inverse[std::size_t(face)]
                * Eigen::Vector3d(f.points[3 * from], f.points[3 * from + 1], f.points[3 * from + 2]);
            for (int k = 0; k < 3; ++k)
                out_points[3 * to + std::size_t(k)] = float(p[k]);
            out_status[to] = f.status[from];
            std::memcpy(out_colour + 3 * to, f.colour + 3 * from, 3);
            out_depth[to] = f.depth[from];
        }
    }
    colour_layer->markModified();
    depth_layer->markModified();
    // Face 0 has the identity as its transform, so its matrix also fits the points rotated back
    // into the common frame.
    result->safeSetGlobalModelViewMatrix(faces[0]->safeGetGlobalModelViewMatrix());
    result->recompute_num_valid_points();
    result->computeBoundingBox();
    return result;
}

std::unique_ptr<GridPointCloud> cube_to_equi(const cube_faces& faces, SphereCamera* camera)
{
    if (camera == nullptr)
        return nullptr;
    const SphereProjection* projection = camera->getProjection();
    // Horizontal minimum and maximum, then vertical maximum and minimum.
    const std::array<double, 4> limits = projection->getAngularLimits();
    const double to_rad = cube_pi / 180.0;
    // Limits of -180 to 180 degrees horizontally and -90 to 90 vertically become phi from 0 to 2
    // pi and theta from 0 to pi. Row 0 therefore holds the vertical minimum, and angle 0 in both
    // directions falls on the middle of face 0.
    return cube_to_equi(faces, projection->getResolutionWidth(), projection->getResolutionHeight(),
        cube_pi / 2 + limits[3] * to_rad, cube_pi / 2 + limits[2] * to_rad, cube_pi + limits[0] * to_rad,
        cube_pi + limits[1] * to_rad);
}

} // namespace zk::algorithms
