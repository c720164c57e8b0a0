/*
 * Carries world points through a calibrated camera to pixels, scores matched pairs, and builds
 * camera entities and rectified pictures from the result. Points pass through to_camera_frame into
 * camera axes, then through project_distorted to image coordinates; the fit errors and
 * reproject_world share that path. project and create_camera read the stored view angles, so
 * update_fov has to run after a change of focal length or image size. The epipolar search works on
 * the matched pairs alone and overwrites fundamental_matrix.
 */
#include <zk_algorithms/vision/camera_calibration.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Color.h>

#include <Eigen/Geometry>
#include <QDomElement>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>

namespace zk::vision {

namespace {

constexpr double calibration_rad_to_deg = 180.0 / 3.14159265358979323846;

// Inverts the whole 3x3 part, so scale and shear are undone as well as rotation. The last row is
// taken to be 0 0 0 1.
Eigen::Matrix4d affine_inverse(const Eigen::Matrix4d& m)
{
    Eigen::Affine3d a(m);
    return a.inverse(Eigen::Affine).matrix();
}

} // namespace

// The keys are the XML tags by which load_from_file picks the lens model, so renaming one makes
// files that carry the old tag unreadable.
const QHash<QString, camera_model_type>& camera_model_names()
{
    static const QHash<QString, camera_model_type> names {
        { QStringLiteral("InternalOpenCV"), opencv },
        { QStringLiteral("InternalSpherical"), spherical },
        { QStringLiteral("InternalFisheye"), fisheye },
    };
    return names;
}

camera_calibration::~camera_calibration() = default;

// The caller owns the new object. A value outside the three models gives null.
camera_calibration* camera_calibration::from_camera_model(camera_model_type type)
{
    switch (type) {
    case opencv:
        return new opencv_camera_calibration();
    case spherical:
        return new spherical_camera_calibration();
    case fisheye:
        return new fisheye_camera_calibration();
    default:
        return nullptr;
    }
}

Eigen::Vector3d camera_calibration::to_camera_frame(const Eigen::Vector3d& point) const
{
    // Applied right to left: the trajectory is undone first, then the camera matrix acts. The
    // fourth coordinate is dropped undivided, which is right only for affine matrices.
    const Eigen::Vector4d p = to_camera_matrix * affine_inverse(trajectory_matrix) * point.homogeneous();
    return p.head<3>();
}

double camera_calibration::fit_error(const projection_pair& pair) const
{
    double u = 0.0;
    double v = 0.0;
    project_distorted(to_camera_frame({ pair.model_x, pair.model_y, pair.model_z }), u, v);
    // Offsets are fractions of the image size, so errors compare across resolutions: 30 and 20
    // pixels off in a 1000x500 image give 0.03 and 0.04, an error of 0.05.
    const double du = (u - pair.image_x) / width;
    const double dv = (v - pair.image_y) / height;
    return std::sqrt(du * du + dv * dv);
}

// Mean error of the masked pairs. A mask of the wrong length gives -1 and an empty selection gives
// NaN, so test for both before comparing results.
double camera_calibration::fit_error(std::vector<bool>& mask) const
{
    if (mask.size() != pairs.size())
        return -1.0;
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        if (mask[i]) {
            sum += fit_error(pairs[i]);
            ++count;
        }
    return count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / count;
}

// Averages just the masked pairs below the threshold: errors 0.01, 0.03 and 0.2 against 0.05 give
// 2 inliers and 0.02. The mask itself stays unchanged.
double camera_calibration::fit_error(std::vector<bool>& mask, double threshold, int& inliers) const
{
    inliers = 0;
    if (mask.size() != pairs.size())
        return -1.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!mask[i])
            continue;
        const double e = fit_error(pairs[i]);
        if (e < threshold) {
            sum += e;
            ++inliers;
        }
    }
    return inliers == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / inliers;
}

bool camera_calibration::reproject_world(const Eigen::Vector3d& point, double& u, double& v) const
{
    return project(to_camera_frame(point), u, v);
}

// With which_image 1 the point lies in the photograph and the line in the grid image; 2 is the
// reverse. This follows from the argument order given to findFundamentalMat.
bool camera_calibration::compute_corresponding_epiline(QPointF point, int which_image, Eigen::Vector3f& line)
{
    if (pairs.size() < 8)
        return false;
    std::vector<cv::Point2f> image_points;
    std::vector<cv::Point2f> grid_points;
    image_points.reserve(pairs.size());
    grid_points.reserve(pairs.size());
    for (const projection_pair& pair : pairs) {
        image_points.emplace_back(pair.image_x, pair.image_y);
        grid_points.emplace_back(pair.grid_x, pair.grid_y);
    }
    const cv::Mat f = cv::findFundamentalMat(image_points, grid_points, cv::FM_RANSAC, 2.0, 0.99, 1000);
    if (f.empty())
        return false;
    // RANSAC on 8 points may give up to three stacked solutions; the first is the one kept.
    cv::Mat f3;
    f.rowRange(0, 3).convertTo(f3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            fundamental_matrix(r, c) = f3.at<double>(r, c);
    std::vector<cv::Point2f> points { cv::Point2f(static_cast<float>(point.x()), static_cast<float>(point.y())) };
    std::vector<cv::Vec3f> lines;
    cv::computeCorrespondEpilines(points, which_image, f3, lines);
    line = Eigen::Vector3f(lines[0][0], lines[0][1], lines[0][2]);
    return true;
}

void camera_calibration::project_undistorted(const Eigen::Vector3d& p, double& u, double& v) const
{
    u = fx * p.x() / p.z() + cx;
    v = fy * p.y() / p.z() + cy;
}

bool camera_calibration::project(const Eigen::Vector3d& p, double& u, double& v) const
{
    // The negated comparisons here and below also turn away NaN. On false, u and v keep their old
    // values.
    if (!(p.z() > 0.0))
        return false;
    if (!(std::abs(std::atan2(p.x(), p.z()) * calibration_rad_to_deg) < fov_x / 2.0))
        return false;
    if (!(std::abs(std::atan2(p.y(), p.z()) * calibration_rad_to_deg) < fov_y / 2.0))
        return false;
    project_distorted(p, u, v);
    return true;
}

void camera_calibration::update_fov()
{
    // A width of 2000 with fx 1000 gives 2 * 45 = 90 degrees. The principal point does not enter,
    // so the angle is that of a centred lens.
    fov_x = 2.0 * std::atan2(width * 0.5, fx) * calibration_rad_to_deg;
    fov_y = 2.0 * std::atan2(height * 0.5, fy) * calibration_rad_to_deg;
}

W5Entity* camera_calibration::create_camera() const
{
    auto* camera = new PerspectiveCamera();
    PerspectiveProjection* projection = camera->getProjection();
    projection->setFOVY(fov_y);
    projection->setNearPlane(0.1);
    projection->setFarPlane(1000.0);
    projection->setResolution(width, height);
    camera->setGlobalReference(model_pose.getGlobalReference());
    if (to_camera_kind == model_to_camera) {
        // This matrix expects model coordinates, so the local view of the model pose is undone
        // first; a world matrix needs no such step.
        const Eigen::Affine3d view(
            to_camera_matrix * model_pose.getLocalViewMatrix().inverse(Eigen::Affine).matrix());
        camera->setCameraViewMatrix(view);
    } else if (to_camera_kind == world_to_camera) {
        camera->setCameraViewMatrix(Eigen::Affine3d(to_camera_matrix));
    }
    return camera;
}

W5Entity* camera_calibration::create_viewer_camera() const
{
    W5Entity* camera = create_camera();
    zk::Pose pose = camera->getModelView();
    Eigen::Affine3d m = pose.getLocalViewMatrix();
    // Multiplying on the right negates the second and third columns, turning the y and z axes
    // while the translation stays.
    m.matrix() = m.matrix() * Eigen::Vector4d(1.0, -1.0, -1.0, 1.0).asDiagonal();
    pose.setLocalViewMatrix(m);
    camera->setModelView(pose);
    return camera;
}

QImage camera_calibration::rectified_image() const
{
    const QImage photo(image_path);
    if (photo.isNull())
        return photo;
    QImage out(photo.width(), photo.height(), QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            double rx = 0.0;
            double ry = 0.0;
            // Each output pixel asks where it lies in the photograph, so the result has no holes.
            rectified_to_raw(x, y, rx, ry);
            row[x] = W5Color::BilinearFilterImage(photo, rx, ry);
        }
    }
    return out;
}

} // namespace zk::vision
