/*
 * Flags the points of a grid cloud where depth or surface orientation jumps between neighbours.
 * Each filter copies the cloud's status words, lets convolve run a kernel that sets bits in the
 * copy, and writes the copy back only when its last pass reports success. A kernel compares the
 * point at the state's current index with its neighbours and sets one bit if a single neighbour
 * passes the threshold. The adaptive filter runs one depth pass; the other runs a depth pass and
 * then an orientation pass over the same copy.
 */
#include <zk_algorithms/deprecated/discontinuity_filters.hpp>

#include "deprecated/grid_inputs.hpp"

#include <zk_algorithms/grid_algorithm/convolution.hpp>

#include <zk_math/constants.hpp>

#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zk::deprecated {

using zk::algorithms::grid_algorithm::convolve;
using zk::algorithms::grid_algorithm::kernel_state;
using status_word = Model::PointStatus;

namespace {

constexpr std::uint32_t behind_nearer_neighbour = 0x200;
constexpr std::uint32_t depth_jump = 0x20;
constexpr std::uint32_t orientation_jump = 0x10;

// Thresholds live in each run's kernels, so two runs never see each other's.
class AdaptiveDepthKernel
{
public:
    struct settings
    {
        float threshold = 0.0f;
        float adaptive = 0.0f;
    };
    AdaptiveDepthKernel(kernel_state<float, status_word>& state, const settings& config)
        : m_state(state)
        , m_config(config)
    { }
    // Marks the farther side of a jump, since m - s.input[j] is positive only for a neighbour with
    // a smaller value. The limit blends a fixed threshold with the point's own value: threshold
    // 0.5, adaptive 0.01 and m = 20 give 0.495 + 0.2 = 0.695, so a neighbour at 19.2 flags the
    // point and one at 19.5 does not. An adaptive factor of 0 leaves the fixed threshold.
    void operator()()
    {
        auto& s = m_state;
        if (s.index >= s.count || s.centre_removed())
            return;
        const float m = s.input[s.index];
        const float t = (1.0f - m_config.adaptive) * m_config.threshold + m_config.adaptive * m;
        if (s.any_neighbour([&](std::int64_t j) { return m - s.input[j] >= t; }))
            s.output[s.index] |= behind_nearer_neighbour;
    }

private:
    // Held by reference, so a call works on whatever index the state has at that moment.
    kernel_state<float, status_word>& m_state;
    settings m_config;
};

class SymmetricDepthKernel
{
public:
    struct settings
    {
        float threshold = 0.0f;
    };
    SymmetricDepthKernel(kernel_state<float, status_word>& state, const settings& config)
        : m_state(state)
        , m_config(config)
    { }
    // The absolute difference lets both sides of a jump be flagged: with a threshold of 0.5,
    // neighbours at 10 and 10.6 each see a difference of 0.6.
    void operator()()
    {
        auto& s = m_state;
        if (s.index >= s.count || s.centre_removed())
            return;
        const float m = s.input[s.index];
        if (s.any_neighbour([&](std::int64_t j) { return std::fabs(m - s.input[j]) >= m_config.threshold; }))
            s.output[s.index] |= depth_jump;
    }

private:
    kernel_state<float, status_word>& m_state;
    settings m_config;
};

class OrientationKernel
{
public:
    struct settings
    {
        float angle = 0.0f; // radians
    };
    OrientationKernel(kernel_state<float, status_word>& state, const settings& config)
        : m_state(state)
        , m_config(config)
    { }
    // Here the input holds three floats per point, hence the factor 3 on both indexes, while the
    // output still has one word per point. The angle is that between the two normals as stored, so
    // opposite normals count as a turn of pi.
    void operator()()
    {
        auto& s = m_state;
        if (s.index >= s.count || s.centre_removed())
            return;
        const float* n = s.input + 3 * s.index;
        const bool turns = s.any_neighbour([&](std::int64_t j) {
            const float* o = s.input + 3 * j;
            // Rounding can take the dot of unit normals past ±1, where acos has no value.
            const float dot = std::clamp(n[0] * o[0] + n[1] * o[1] + n[2] * o[2], -1.0f, 1.0f);
            // acos falls as the dot grows, so a limit of 60 degrees (1.047 radians) flags
            // neighbours whose dot is 0.5 or less.
            return std::acos(dot) >= m_config.angle;
        });
        if (turns)
            s.output[s.index] |= orientation_jump;
    }

private:
    kernel_state<float, status_word>& m_state;
    settings m_config;
};

// Overwrites the cloud's whole status array, so the vector must hold exactly one word per point of
// the cloud, and status changes made since the copy was taken are lost.
void write_back(GridPointCloud& cloud, const std::vector<status_word>& statuses)
{
    std::copy(statuses.begin(), statuses.end(), cloud.getPointStatus());
    cloud.setModifiedBinaries();
}

} // namespace

AdaptativeDepthDiscontinuityFilter::AdaptativeDepthDiscontinuityFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

AdaptativeDepthDiscontinuityFilter::~AdaptativeDepthDiscontinuityFilter() = default;

Model* AdaptativeDepthDiscontinuityFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    // Must outlive the convolve call, because depths points into it when the ranges had to be
    // computed.
    std::vector<float> ranges;
    const float* depths = detail::depth_values(*m_cloud, ranges);
    const status_word* live = m_cloud->getPointStatus();
    // The kernel works on this copy, so a pass that does not succeed leaves the cloud's own status
    // untouched.
    std::vector<status_word> statuses(live, live + m_cloud->getNumPoints());
    const AdaptiveDepthKernel::settings config { float(parameters.threshold), float(parameters.adaptiveFactor) };
    if (convolve<float, status_word, AdaptiveDepthKernel>(m_cloud, hosting_thread(), depths, statuses.data(),
            parameters.radius, detail::grid_progress_text("Calculating depth discontinuities..."), config))
        write_back(*m_cloud, statuses);
    return m_cloud;
}

DepthOrientationDiscontinuityFilter::DepthOrientationDiscontinuityFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

DepthOrientationDiscontinuityFilter::~DepthOrientationDiscontinuityFilter() = default;

Model* DepthOrientationDiscontinuityFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    const float* normals = detail::vector3_layer(*m_cloud, layername::INCLINATION);
    // Without normals the filter does nothing at all; the depth pass is not run on its own.
    if (normals == nullptr)
        return m_cloud;
    std::vector<float> ranges;
    const float* depths = detail::depth_values(*m_cloud, ranges);
    const status_word* live = m_cloud->getPointStatus();
    std::vector<status_word> statuses(live, live + m_cloud->getNumPoints());
    const SymmetricDepthKernel::settings depth_config { float(parameters.depthThreshold) };
    // The setting is in degrees and the kernel compares radians: 30 becomes about 0.524.
    const OrientationKernel::settings angle_config { float(
        double(zk::math::constants<float>::DEG_TO_RAD) * parameters.angleThreshold) };
    // If this pass fails, the orientation pass is skipped and nothing is written. Otherwise its
    // bits stay in the copy for the next pass, so a point can end with both, 0x20 | 0x10 = 0x30.
    if (!convolve<float, status_word, SymmetricDepthKernel>(m_cloud, hosting_thread(), depths, statuses.data(),
            parameters.radius, detail::grid_progress_text("Calculating depth discontinuities..."), depth_config))
        return m_cloud;
    if (convolve<float, status_word, OrientationKernel>(m_cloud, hosting_thread(), normals, statuses.data(),
            parameters.radius, detail::grid_progress_text("Calculating orientation discontinuities..."),
            angle_config))
        write_back(*m_cloud, statuses);
    return m_cloud;
}

} // namespace zk::deprecated
