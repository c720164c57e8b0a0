#pragma once
#include <zk_math/zk_math_export.h>

#include <vector>

namespace zk::math {

struct jacobi_result
{
    std::vector<double> eigenvalues; // n values, in no particular order
    std::vector<double> eigenvectors; // n×n row-major, column j belongs to eigenvalue j
    int rotations = 0;
};

// Cyclic Jacobi with thresholds on the upper triangle of the symmetric n×n row-major matrix a, which is
// destroyed. Throws std::runtime_error("Too many iterations in routine jacobi") after 100 sweeps.
ZK_MATH_EXPORT jacobi_result jacobi(std::vector<double>& a, int n);

} // namespace zk::math
