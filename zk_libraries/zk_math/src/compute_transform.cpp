/*
 * Finds the rigid transform that maps the second point list onto the first in the least-squares
 * sense, pairing points by index and ignoring the longer list's tail. The centred pairs are summed
 * into 4×4 quaternion matrices, whose combination yields the rotation as an eigenvector. The
 * centroids are then put back to obtain the translation, and the mean distance left between pairs
 * is returned with the transform.
 */
#include <zk_math/compute_transform.hpp>

#include <zk_math/jacobi.hpp>

#include <algorithm>

namespace {

using mat4 = Eigen::Matrix4d;

// Left (Q) and right (W) quaternion multiplication matrices; vector part first, scalar last.
mat4 quat_q(const Eigen::Vector3d& v, double w)
{
    mat4 m;
    m << w, -v.z(), v.y(), v.x(), //
        v.z(), w, -v.x(), v.y(), //
        -v.y(), v.x(), w, v.z(), //
        -v.x(), -v.y(), -v.z(), w;
    return m;
}

mat4 quat_w(const Eigen::Vector3d& v, double w)
{
    mat4 m;
    m << w, v.z(), -v.y(), v.x(), //
        -v.z(), w, v.x(), v.y(), //
        v.y(), -v.x(), w, v.z(), //
        -v.x(), -v.y(), -v.z(), w;
    return m;
}

} // namespace

std::pair<zk::math::algorithms::rigid_transform_t, double> zk::math::algorithms::compute_transform(
    const std::vector<Eigen::Vector3d>& first, const std::vector<Eigen::Vector3d>& second)
{
    const std::size_t n = std::min(first.size(), second.size());

    // Solved about the centroids: with map coordinates the sums would otherwise lose the rotation to
    // cancellation, and the translation with it.
    Eigen::Vector3d first_centre = Eigen::Vector3d::Zero();
    Eigen::Vector3d second_centre = Eigen::Vector3d::Zero();
    if (n > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            first_centre += first[i];
            second_centre += second[i];
        }
        first_centre /= static_cast<double>(n);
        second_centre /= static_cast<double>(n);
    }

    mat4 c1 = mat4::Zero();
    mat4 c3 = mat4::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const mat4 qa = quat_q(first[i] - first_centre, 0.0);
        const mat4 wb = quat_w(second[i] - second_centre, 0.0);
        c1 += qa.transpose() * wb;
        // Linear in the centred points, so these terms cancel over the whole loop and c3 ends up
        // holding little more than rounding.
        c3 += wb - qa;
    }
    c1 *= -2.0;
    c3 *= 2.0;

    const double scale = 0.5 / static_cast<double>(n);
    // Symmetric by construction, so the row-by-row copy below would read the same by columns. The
    // unit quaternion that maximises rᵀ·m·r gives the smallest squared error, hence the search for
    // the largest eigenvalue.
    const mat4 m = 0.5 * (c3.transpose() * c3 * scale - c1 - c1.transpose());

    std::vector<double> a(16);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            a[static_cast<std::size_t>(r * 4 + c)] = m(r, c);
    const auto eig = jacobi(a, 4);

    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (eig.eigenvalues[i] > eig.eigenvalues[best])
            best = i;
    // Eigenvectors are read as columns of a row-major 4×4 array. The sign of r does not matter: it
    // enters both rot and t twice.
    Eigen::Vector4d r;
    for (int i = 0; i < 4; ++i)
        r[i] = eig.eigenvectors[static_cast<std::size_t>(i * 4 + best)];

    const Eigen::Vector4d s = -scale * (c3 * r);
    const Eigen::Vector3d rv = r.head<3>();
    const mat4 wrt = quat_w(rv, r[3]).transpose();
    const mat4 rot = wrt * quat_q(rv, r[3]);
    const Eigen::Vector4d t = wrt * s;

    rigid_transform_t transform = rigid_transform_t::Identity();
    transform.linear() = rot.topLeftCorner<3, 3>();
    // Undoes the centring: x goes to first_centre + t + R·(x − second_centre), with the constant
    // part gathered here. It needs linear() to be set already.
    transform.translation() = first_centre + t.head<3>() - transform.linear() * second_centre;

    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        residual += (first[i] - transform * second[i]).norm();
    // A mean of plain distances, not a root mean square: pair errors of 0 and 2 give 1.
    residual /= static_cast<double>(n);
    return { transform, residual };
}
