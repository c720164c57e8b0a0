/*
 * Finds the centroid and principal axes of a run of packed xyz floats. A first pass averages the
 * points, a second sums the products of their offsets from that mean, and the eigenvectors of the
 * resulting covariance become the axes. The range must hold at least one point, since the sums are
 * scaled by 1 / count.
 */
#include <zk_algorithms/pca_frame.hpp>

#include <Eigen/Eigenvalues>

namespace zk {

pca_frame compute_pca_frame(const float* first, const float* last)
{
    const auto count = static_cast<std::size_t>(last - first) / 3;
    const float inv = 1.0f / static_cast<float>(count);

    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (const float* p = first; p + 2 < last; p += 3)
        sum += Eigen::Vector3f(p[0], p[1], p[2]);
    const Eigen::Vector3f c = sum * inv;

    float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
    for (const float* p = first; p + 2 < last; p += 3) {
        const float dx = p[0] - c.x(), dy = p[1] - c.y(), dz = p[2] - c.z();
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }
    Eigen::Matrix3f cov;
    cov << xx * inv, xy * inv, xz * inv, xy * inv, yy * inv, yz * inv, xz * inv, yz * inv, zz * inv;

    // The iterative solver: the closed-form one loses accuracy on nearly flat neighbourhoods.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(cov, Eigen::ComputeEigenvectors);
    Eigen::Matrix3f v = solver.eigenvectors();
    if (v.determinant() < 0.0f)
        v.col(2) = -v.col(2);

    pca_frame frame;
    frame.centroid = c;
    frame.axes.col(0) = v.col(2);
    frame.axes.col(1) = v.col(1);
    frame.axes.col(2) = v.col(0);
    // Eigen returns eigenvalues in ascending order, so they are reversed to match the axes: 0, 1,
    // 4 is stored as 4, 1, 0.
    const Eigen::Vector3f& ev = solver.eigenvalues();
    frame.eigenvalues = Eigen::Vector3f(ev(2), ev(1), ev(0));
    return frame;
}

} // namespace zk
