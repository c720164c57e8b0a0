#pragma once
// Focus score of a camera image from its Laplacian; larger is sharper, comparable only within one
// method.
#include <zk_algorithms/zk_algorithms_export.h>

class W5Image;

namespace zk::vision {

enum ScoreMethod : int {
    // Per pixel: comparable across image sizes.
    LaplacianVariance = 0,
    // Grows with the pixel count.
    LaplacianSumOfSquares = 1,
};

// The lowest double for an image without a usable picture, so that it ranks below every real one.
ZK_ALGORITHMS_EXPORT double computeSharpness(W5Image& image, ScoreMethod method);

} // namespace zk::vision
