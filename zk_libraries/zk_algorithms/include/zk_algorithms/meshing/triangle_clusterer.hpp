#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Thread.h>

#include <vector>

class TriangleMeshes;

namespace zk::meshing {

// Merges stored meshes into one: every sub-mesh of every input, placed by the input's global pose.
// The object owns the progress reports of the merge.
class ZK_ALGORITHMS_EXPORT triangle_clusterer : public W5Thread
{
    Q_OBJECT

public:
    triangle_clusterer();
    ~triangle_clusterer() override;

    // A new mesh (caller owns), or null after a failure. Null inputs are skipped.
    TriangleMeshes* aggregate(const std::vector<TriangleMeshes*>& meshes);
};

} // namespace zk::meshing
