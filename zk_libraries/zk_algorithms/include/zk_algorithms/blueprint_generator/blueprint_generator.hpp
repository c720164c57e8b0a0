#pragma once
// X-ray blueprints: per pixel of an orthographic blueprint, how many points of the clouds lie behind
// it, rendered as opacity with one of five contrast algorithms and written as a PNG of the project.
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <functional>
#include <vector>

class Orthoblueprint;
class UnstructuredPointCloud;

namespace zk::algorithms {

// The filter gets each point in global coordinates and keeps it when true (an empty filter keeps all).
// `cancel` (may be null) is cleared at the start and set when the run was cancelled; a caller that
// sets it during the run stops the save. True when the image was written and the blueprint refers
// to it. The progress handlers report to the calling thread when it is a W5Thread, which can cancel.
ZK_ALGORITHMS_EXPORT bool generate_blueprint(const std::vector<UnstructuredPointCloud*>& clouds,
    Orthoblueprint* blueprint, std::function<bool(const Eigen::Vector3d&)> filter, bool* cancel);

} // namespace zk::algorithms
