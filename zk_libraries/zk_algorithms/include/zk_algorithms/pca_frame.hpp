#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

namespace zk {

// Principal-component frame of a point set, in single precision.
struct pca_frame
{
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
    // Column 0: axis of the largest eigenvalue, column 1: middle, column 2: smallest (the normal of
    // the best-fitting plane).
    Eigen::Matrix3f axes = Eigen::Matrix3f::Identity();
    // Largest, middle, smallest.
    Eigen::Vector3f eigenvalues = Eigen::Vector3f::Zero();
};

// Points are consecutive x, y, z floats in [first, last); at least one point. Thread-safe.
ZK_ALGORITHMS_EXPORT pca_frame compute_pca_frame(const float* first, const float* last);

} // namespace zk
