#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

class Model;
class UnstructuredPointCloud;
class W5Thread;

namespace zk::deprecated {

// Gives every point a "Confidence" (one float): maxConfidence times the weighted average of how near
// it is (1 at minRange and below, 0 at maxRange and above), its "Reflectance" and the absolute cosine
// between its viewing ray and its "Inclination" normal; the layers that are missing are left out.
class ZK_ALGORITHMS_EXPORT ConfidenceAverageFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        UnstructuredPointCloud* cloud = nullptr;
        double maxConfidence = 1.0;
        double minRange = 0.0;
        double maxRange = 1.0;
        double rangeWeight = 1.0;
        double reflectanceWeight = 0.0;
        double incidenceWeight = 0.0;
    };

    explicit ConfidenceAverageFilter(W5Thread* thread = nullptr);
    ~ConfidenceAverageFilter() override;

    // The given cloud. A previous "Confidence" is replaced only by a complete one: after a cancel,
    // a failure or parameters it cannot average with (maxRange not above minRange, a weight sum that
    // is not positive) the cloud is left as it was, with the reason logged.
    Model* process(Parameters parameters);

private:
    UnstructuredPointCloud* m_cloud = nullptr;
};

} // namespace zk::deprecated
