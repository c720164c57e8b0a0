/*
 * Converts between six-number twists and 4x4 rigid transforms in closed form, without iterating.
 * The exponential builds the rotation by Rodrigues' formula and couples the translation to it
 * through the same three angle coefficients. The logarithm recovers the rotation vector first,
 * because undoing that coupling needs its angle. Both directions share one coefficient routine,
 * which switches to series for small angles, so a zero rotation never divides by zero.
 */
#include "ambrel_rigid_transform.h"

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>

namespace zk {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
// Below this angle the closed forms of A, B and C cancel catastrophically (1 - cos t is 0 in double
// precision for t < 1e-8, and 1 - A loses every digit), while the series to t^4 are exact to double
// precision.
constexpr double kSeriesAngle = 1e-2;

struct twist_coefficients
{
    double a, b, c;
};

// A = sin t / t, B = (1 - cos t) / t^2, C = (1 - A) / t^2, by their series for small angles.
twist_coefficients coefficients(double theta2, double theta)
{
    if (theta < kSeriesAngle) {
        const double t4 = theta2 * theta2;
        return { 1.0 - theta2 / 6.0 + t4 / 120.0, 0.5 - theta2 / 24.0 + t4 / 720.0,
            1.0 / 6.0 - theta2 / 120.0 + t4 / 5040.0 };
    }
    const double a = std::sin(theta) / theta;
    return { a, (1.0 - std::cos(theta)) / theta2, (1.0 - a) / theta2 };
}

// The product of this matrix with a vector x equals w cross x; the stream fills it row by row.
Eigen::Matrix3d cross_matrix(const Eigen::Vector3d& w)
{
    Eigen::Matrix3d m;
    m << 0.0, -w.z(), w.y(), w.z(), 0.0, -w.x(), -w.y(), w.x(), 0.0;
    return m;
}

// Zero counts as positive, so an exact half turn, where v vanishes, still gets a nonzero axis.
double sign_of(double x)
{
    return x >= 0.0 ? 1.0 : -1.0;
}

} // namespace

Eigen::Matrix4d rigid_transform_exp(const twist6d& twist, double* thetaOut)
{
    const Eigen::Vector3d u = twist.head<3>();
    const Eigen::Vector3d w = twist.tail<3>();
    const double theta2 = w.dot(w);
    const double theta = std::sqrt(theta2);
    if (thetaOut)
        *thetaOut = theta;
    const twist_coefficients k = coefficients(theta2, theta);
    const Eigen::Matrix3d wx = cross_matrix(w);
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() + k.a * wx + k.b * (wx * wx);
    const Eigen::Vector3d wu = w.cross(u);
    out.topRightCorner<3, 1>() = u + k.b * wu + k.c * w.cross(wu);
    return out;
}

// The angle returned lies in [0, pi], so longer rotation vectors do not round-trip: (0, 0, 4)
// comes back as about (0, 0, -2.283).
Eigen::Vector3d rotation_matrix_log(const Eigen::Matrix3d& r)
{
    // The antisymmetric part is the axis times sin t, so s is the sine and c the cosine of the
    // angle.
    const Eigen::Vector3d v = 0.5 * Eigen::Vector3d(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
    const double s2 = v.dot(v);
    const double s = std::sqrt(s2);
    const double c = (r.trace() - 1.0) / 2.0;
    if (c > 0.999856)
        return v * (1.0 + s2 / 6.0 + 3.0 * s2 * s2 / 40.0 + 5.0 * s2 * s2 * s2 / 112.0);
    if (c > -0.999856)
        return v * (std::acos(c) / s);
    // Near a half turn the axis comes from the symmetric part.
    const double phi = std::numbers::pi - std::asin(s);
    // Each diagonal entry is c + (1 - c) n_i^2, so this scale yields products of components of w.
    // For diag(1, -1, -1), c = -1 and xx = pi^2, giving w = (pi, 0, 0).
    const double k = phi * phi / (1.0 - c);
    const double xx = (r(0, 0) - c) * k;
    const double yy = (r(1, 1) - c) * k;
    const double zz = (r(2, 2) - c) * k;
    const double xy = (r(0, 1) + r(1, 0)) * k / 2.0;
    const double xz = (r(0, 2) + r(2, 0)) * k / 2.0;
    const double yz = (r(1, 2) + r(2, 1)) * k / 2.0;
    Eigen::Vector3d w;
    // Dividing by the largest component keeps the divisor away from zero.
    if (xx > yy && xx > zz) {
        w.x() = std::sqrt(xx) * sign_of(v.x());
        w.y() = xy / w.x();
        w.z() = xz / w.x();
    } else if (xx <= yy && yy > zz) {
        w.y() = std::sqrt(yy) * sign_of(v.y());
        w.x() = xy / w.y();
        w.z() = yz / w.y();
    } else {
        w.z() = std::sqrt(zz) * sign_of(v.z());
        w.x() = xz / w.z();
        w.y() = yz / w.z();
    }
    return w;
}

twist6d rigid_transform_log(const Eigen::Matrix4d& transform)
{
    const Eigen::Vector3d t = transform.topRightCorner<3, 1>();
    const Eigen::Vector3d w = rotation_matrix_log(transform.topLeftCorner<3, 3>());
    const double theta2 = w.dot(w);
    const double theta = std::sqrt(theta2);
    const twist_coefficients k = coefficients(theta2, theta);
    double d = 0.0;
    if (theta2 < 25.0 * kEpsilon)
        d = 1.0 / 12.0 + theta2 / 720.0 + theta2 * theta2 / 30240.0;
    else if (theta2 > 9.0)
        d = (k.b - k.a / 2.0) / (k.b * theta2);
    else
        d = (k.b / 2.0 - k.c) / k.a;
    const Eigen::Vector3d wt = w.cross(t);
    twist6d out;
    out.head<3>() = t - 0.5 * wt + d * w.cross(wt);
    out.tail<3>() = w;
    return out;
}

} // namespace zk
