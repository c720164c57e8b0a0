#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

class GridPointCloud;
class Model;
class OrthoCamera;
class W5Thread;

namespace zk::deprecated {

// Fills the cells of a grid seen through an orthographic camera that hold no drawable point: each
// gets the z estimated by kriging from its K nearest drawable cells in the image plane (exponential
// covariance of sill 1 and practical range 10), placed at the cell's lower-left corner, with -z as
// its "Depth". The input is not changed; a cell whose kriging system has no solution stays empty.
class ZK_ALGORITHMS_EXPORT GriddingFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        Model* model = nullptr;
    };

    explicit GriddingFilter(W5Thread* thread = nullptr);
    ~GriddingFilter() override;

    // Keeps the parameters and returns the model; no gridding is done here.
    Model* process(Parameters parameters);

    // A new grid owned by the caller, or null after a cancel or a failure (logged): no grid or camera,
    // K below 1, no "Color RGB" or no "Depth" of one float, memory exhausted.
    GridPointCloud* simpleKriging(GridPointCloud* grid, OrthoCamera* camera, int K, double mean);
    GridPointCloud* ordinaryKriging(GridPointCloud* grid, OrthoCamera* camera, int K);
    GridPointCloud* krigingTrend(GridPointCloud* grid, OrthoCamera* camera, int K);

private:
    Parameters m_parameters;
};

} // namespace zk::deprecated
