/*
 * Camera model of a full equirectangular panorama, where a pixel's column stands for the azimuth
 * around z and its row for the angle from +z. Projection turns a camera-frame direction into a
 * pixel; calibrate runs that mapping backwards on picked pixels to find the rotation that lines
 * them up with their model points. The rotation is folded into to_camera_matrix, which
 * create_camera combines with the trajectory matrix for the view. The rectified images are simply
 * the stored photograph.
 */
#include <zk_algorithms/vision/camera_calibration.hpp>

#include <zk_algorithms/registration/point_list_registration.hpp>

#include <W5Core/Camera.h>
#include <zk_math/constants.hpp>

#include <Eigen/Geometry>
#include <QDomDocument>
#include <QDomElement>

#include <cmath>

namespace zk::vision {

namespace {

constexpr double sphere_pi = zk::math::constants<double>::PI;

} // namespace

void spherical_camera_calibration::read_model_element(const QDomElement& element, int)
{
    fx = element.attribute(QStringLiteral("fx")).toDouble();
    fy = element.attribute(QStringLiteral("fy")).toDouble();
    cx = element.attribute(QStringLiteral("cx")).toDouble();
    cy = element.attribute(QStringLiteral("cy")).toDouble();
}

QDomElement spherical_camera_calibration::write_model_element(QDomDocument& document)
{
    QDomElement e = document.createElement(QStringLiteral("InternalSpherical"));
    // 17 significant digits let a double read back as exactly the same value.
    e.setAttribute(QStringLiteral("fx"), QString::number(fx, 'g', 17));
    e.setAttribute(QStringLiteral("fy"), QString::number(fy, 'g', 17));
    e.setAttribute(QStringLiteral("cx"), QString::number(cx, 'g', 17));
    e.setAttribute(QStringLiteral("cy"), QString::number(cy, 'g', 17));
    return e;
}

void spherical_camera_calibration::rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const
{
    raw_x = x;
    raw_y = y;
}

void spherical_camera_calibration::centred_rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const
{
    // fx cancels out, leaving cx - (width / 2 - 1 - x) * fx / fy. With width 4000, cx 1999 and fx
    // equal to fy, x = 0 gives 1999 - 1999 = 0: the identity in x.
    raw_x = cx - ((width - 1 - x - width * 0.5) / fx) * fx * (fx / fy);
    raw_y = cy - ((height - 1 - y - height * 0.5) / fy) * fy;
}

void spherical_camera_calibration::project_undistorted(const Eigen::Vector3d& p, double& u, double& v) const
{
    project_distorted(p, u, v);
}

bool spherical_camera_calibration::project(const Eigen::Vector3d& p, double& u, double& v) const
{
    project_distorted(p, u, v);
    return true;
}

void spherical_camera_calibration::project_distorted(const Eigen::Vector3d& p, double& u, double& v) const
{
    // The azimuth falls from pi at u = 0 to -pi at u = width, and +z is the top row. Direction (1,
    // 0, 0) gives u = width / 2, v = height / 2. p must not be zero, since 0 / 0 makes v NaN.
    u = -(std::atan2(p.y(), p.x()) - sphere_pi) * width / (2.0 * sphere_pi);
    v = std::acos(p.z() / p.norm()) / sphere_pi * height;
}

double spherical_camera_calibration::calibrate(const std::vector<projection_pair>& input)
{
    const Eigen::Matrix4d ti = Eigen::Affine3d(trajectory_matrix).inverse(Eigen::Affine).matrix();
    zk::registration::point_list_registration registration;
    for (const projection_pair& pair : input) {
        // Inverse of project_distorted: a pick at width / 4, height / 2 gives theta = phi = pi /
        // 2, the direction (0, 1, 0).
        const double theta = pair.image_y / static_cast<double>(height) * sphere_pi;
        const double phi = sphere_pi - pair.image_x / static_cast<double>(width) * 2.0 * sphere_pi;
        const Eigen::Vector3d d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
        Eigen::Vector3d q =
            (to_camera_matrix * ti * Eigen::Vector4d(pair.model_x, pair.model_y, pair.model_z, 1.0)).head<3>();
        // Distance plays no part, so model points go onto the unit sphere like d; one at the
        // camera's centre has no direction and stays zero.
        if (q.squaredNorm() > 0.0)
            q.normalize();
        zk::registration::points_pair p;
        p.reference_position = q;
        p.moving_position = d;
        p.valid = true;
        registration.pairs.push_back(p);
    }
    registration.fit_mode = 0;
    registration.vertical_fixed = false;
    registration.centre = Eigen::Vector3d::Zero();
    registration.fit(nullptr);
    // Directions fix only an orientation, so any fitted shift is dropped. The inverse is taken
    // because the model directions were the reference side; multiplied from the left, it turns the
    // camera about its own centre and keeps its position.
    Eigen::Affine3d r(registration.transform.matrix());
    r.translation().setZero();
    to_camera_matrix = r.inverse(Eigen::Affine).matrix() * to_camera_matrix;
    update_fov();
    double sum = 0.0;
    for (const auto& p : registration.pairs)
        sum += registration.fit_error(p);
    return registration.pairs.empty() ? 0.0 : sum / static_cast<double>(registration.pairs.size());
}

void spherical_camera_calibration::calibrate_external(const std::vector<projection_pair>& input)
{
    calibrate(input);
}

bool spherical_camera_calibration::calibrate_checkerboard(const std::vector<QString>&, int, int, float, float,
    std::vector<std::int64_t>&, double, double)
{
    return false;
}

void spherical_camera_calibration::update_fov()
{
    fov_x = 360.0;
    fov_y = 180.0;
}

W5Entity* spherical_camera_calibration::create_camera() const
{
    auto* camera = new SphereCamera();
    SphereProjection* projection = camera->getProjection();
    projection->setNearPlane(0.1);
    projection->setFarPlane(1000.0);
    projection->setResolution(width, height);
    projection->setVerticalMin(-90.0);
    camera->setGlobalReference(model_pose.getGlobalReference());
    const Eigen::Matrix4d ti = Eigen::Affine3d(trajectory_matrix).inverse(Eigen::Affine).matrix();
    if (to_camera_kind == world_to_camera) {
        camera->setCameraViewMatrix(Eigen::Affine3d(to_camera_matrix * ti));
    } else if (to_camera_kind == model_to_camera) {
        camera->setCameraViewMatrix(Eigen::Affine3d(
            to_camera_matrix * ti * model_pose.getLocalViewMatrix().inverse(Eigen::Affine).matrix()));
    }
    return camera;
}

W5Entity* spherical_camera_calibration::create_viewer_camera() const
{
    W5Entity* camera = create_camera();
    zk::Pose pose = camera->getModelView();
    Eigen::Affine3d m = pose.getLocalViewMatrix();
    const double half_pi = zk::math::constants<double>::HALF_PI;
    // turn sends x to -y, y to +z and -z to +x, the direction project_distorted puts in the middle
    // of the image. Multiplied from the right, it leaves the translation alone.
    const Eigen::Matrix3d turn = (Eigen::AngleAxisd(-half_pi, Eigen::Vector3d::UnitZ())
                                  * Eigen::AngleAxisd(half_pi, Eigen::Vector3d::UnitX()))
                                     .toRotationMatrix();
    m.linear() = m.linear() * turn;
    pose.setLocalViewMatrix(m);
    camera->setModelView(pose);
    return camera;
}

QString spherical_camera_calibration::save_rectified_image(const QString&)
{
    return image_path;
}

QImage spherical_camera_calibration::rectified_image_centred()
{
    return QImage(image_path);
}

QImage spherical_camera_calibration::rectified_image() const
{
    return QImage(image_path);
}

} // namespace zk::vision
