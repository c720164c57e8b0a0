/*
 * Three filters that mark points of a grid cloud by setting bits in their statuses. The
 * mixed-point and spike filters run a kernel over the grid neighbourhoods through convolve(), on a
 * copy of the statuses that is written back only if the run succeeds. The gate looks at each point
 * alone and edits the live statuses directly. Ranges are distances from the coordinate origin, so
 * the results depend on where that origin lies.
 */
#include <zk_algorithms/deprecated/range_filters.hpp>

#include "algorithms_log.hpp"
#include "deprecated/grid_inputs.hpp"

#include <zk_algorithms/grid_algorithm/convolution.hpp>

#include <zk_math/constants.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zk::deprecated {

using namespace zk::algorithms::detail;
using zk::algorithms::grid_algorithm::convolve;
using zk::algorithms::grid_algorithm::kernel_state;
using range_status = Model::PointStatus;

namespace {

// These bits are OR-ed into a status, so marks from different filters can stand side by side.
constexpr std::uint32_t mixed_point = 0x08;
constexpr std::uint32_t outside_gate = 0x04;
constexpr std::uint32_t range_spike = 0x200;

// Thresholds live in each run's kernels, so two runs never see each other's.
class MixedPointKernel
{
public:
    struct settings
    {
        float angle = 0.0f; // radians
    };
    MixedPointKernel(kernel_state<range_status, range_status>& state, const settings& config)
        : m_state(state)
        , m_config(config)
    { }
    // Tests how closely the line from the point to a neighbour follows the ray from the origin.
    // For p = (0, 0, 10), a neighbour at (0, 0, 12) lies on the ray and gives 0 degrees, while one
    // at (1, 0, 10) gives 90. One neighbour under the angle limit is enough to mark the point.
    void operator()()
    {
        auto& s = m_state;
        if (s.index >= s.count || s.centre_removed())
            return;
        const float* points = s.cloud->points();
        const float* p = points + 3 * s.index;
        const double norm_p = double(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        bool any = false;
        const bool mixed = s.any_neighbour([&](std::int64_t j) {
            any = true;
            const float* q = points + 3 * j;
            const float d[3] = { p[0] - q[0], p[1] - q[1], p[2] - q[2] };
            const float dot = p[0] * d[0] + p[1] * d[1] + p[2] * d[2];
            const float norm_d = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // Rounding can take the cosine of a neighbour on the ray past 1, where acos has no
            // value; a coincident neighbour (0 / 0) stays without an angle.
            const double c = std::min(double(std::fabs(dot)) / (double(norm_d) * norm_p), 1.0);
            // The quotient has to be the first argument of std::min above: a NaN is then returned
            // as it is, and this comparison is false. The other way round NaN would become 1, an
            // angle of 0, and could mark the point.
            return std::acos(c) < double(m_config.angle);
        });
        // A point with no neighbour to compare with is marked too.
        if (mixed || !any)
            s.output[s.index] |= mixed_point;
    }

private:
    kernel_state<range_status, range_status>& m_state;
    settings m_config;
};

class DespikePointKernel
{
public:
    struct settings
    {
        float tolerance = 0.0f; // t squared
        float reference = 0.0f; // K = 4 r^2
    };
    DespikePointKernel(kernel_state<range_status, range_status>& state, const settings& config)
        : m_state(state)
        , m_config(config)
    { }
    void operator()()
    {
        auto& s = m_state;
        if (s.index >= s.count || s.centre_removed())
            return;
        const float* points = s.cloud->points();
        const auto squared_range = [&](std::int64_t i) {
            const float* p = points + 3 * i;
            return p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
        };
        const double sq = double(squared_range(s.index));
        int count = 0;
        double sum = 0.0;
        s.any_neighbour([&](std::int64_t j) {
            ++count;
            sum += double(squared_range(j));
            return false;
        });
        // Sparse neighbourhoods are marked outright. For radius 5 the reference is 100, so 4
        // neighbours give 0.04 and mark the point, while 6 go on to the mean. With a radius above
        // 0 this also catches a count of 0 before the division.
        if (float(count) / m_config.reference < 0.05f) {
            s.output[s.index] |= range_spike;
            return;
        }
        const double mean = sum / count;
        const double t = double(m_config.tolerance);
        if (sq < mean - t || sq > mean + t)
            s.output[s.index] |= range_spike;
    }

private:
    kernel_state<range_status, range_status>& m_state;
    settings m_config;
};

std::vector<range_status> status_copy(const GridPointCloud& cloud)
{
    const range_status* live = cloud.getPointStatus();
    return { live, live + cloud.getNumPoints() };
}

void write_statuses(GridPointCloud& cloud, const std::vector<range_status>& statuses)
{
    std::copy(statuses.begin(), statuses.end(), cloud.getPointStatus());
    cloud.setModifiedBinaries();
}

bool inside(double value, double low, double high)
{
    return low <= value && value <= high; // false for NaN
}

} // namespace

MixedPointFilter::MixedPointFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

MixedPointFilter::~MixedPointFilter() = default;

Model* MixedPointFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    std::vector<range_status> statuses = status_copy(*m_cloud);
    const MixedPointKernel::settings config { float(
        double(zk::math::constants<float>::DEG_TO_RAD) * parameters.angleThreshold) };
    // Input and output are the same copy. When convolve() returns false the copy is dropped, and
    // the cloud comes back with its statuses as they were.
    if (convolve<range_status, range_status, MixedPointKernel>(m_cloud, hosting_thread(), statuses.data(),
            statuses.data(), parameters.radius, detail::grid_progress_text("Detecting mixed points..."), config))
        write_statuses(*m_cloud, statuses);
    return m_cloud;
}

RangeReflectanceGateFilter::RangeReflectanceGateFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

RangeReflectanceGateFilter::~RangeReflectanceGateFilter() = default;

Model* RangeReflectanceGateFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    const std::uint32_t n = m_cloud->getNumPoints();
    range_status* status = m_cloud->getPointStatus();
    const float* points = m_cloud->points();
    if (ColorType* layer = m_cloud->findColor(layername::REFLECTANCE)) {
        const void* values = layer->dynamicTypecheck<float>() ? layer->readData() : nullptr;
        // A longer layer is accepted; a shorter one would be read past its end.
        if (values != nullptr && layer->getNumPoints() >= n) {
            const auto* reflectance = static_cast<const float*>(values);
            for (std::uint32_t i = 0; i < n; ++i)
                if ((status[i].status & 1u) == 0
                    && !inside(double(reflectance[i]), parameters.minReflectance, parameters.maxReflectance))
                    status[i].status |= outside_gate;
        } else {
            ZK_ALG_LOG(log_warning, "The \"Reflectance\" layer of {} is not one float per point; only the range is gated.",
                m_cloud->name().toStdString());
        }
    }
    // Runs whether or not the reflectance was gated. A point marked there is tested again, and
    // setting the bit twice changes nothing.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (status[i].status & 1u)
            continue;
        const float* p = points + 3 * std::size_t(i);
        const double range = double(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        if (!inside(range, parameters.minRange, parameters.maxRange))
            status[i].status |= outside_gate;
    }
    m_cloud->setModifiedBinaries();
    return m_cloud;
}

RangeSpikesRemoverFilter::RangeSpikesRemoverFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

RangeSpikesRemoverFilter::~RangeSpikesRemoverFilter() = default;

Model* RangeSpikesRemoverFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    const DespikePointKernel::settings config { float(parameters.threshold * parameters.threshold),
        float(4.0 * double(parameters.radius) * double(parameters.radius)) };
    std::vector<range_status> statuses = status_copy(*m_cloud);
    if (convolve<range_status, range_status, DespikePointKernel>(m_cloud, hosting_thread(), statuses.data(),
            statuses.data(), parameters.radius, detail::grid_progress_text("Detecting range spikes..."), config))
        write_statuses(*m_cloud, statuses);
    return m_cloud;
}

} // namespace zk::deprecated
