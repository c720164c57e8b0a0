/*
 * Computes one normal per grid cell by fitting a plane to the points around it, and stores the
 * result as a three-float layer on the cloud. The convolution runs the kernel over the cells, and
 * the kernel writes into a layer that the cloud does not yet own. Only a completed run swaps that
 * layer in, so a cancel or an error during the convolution leaves the existing layer in place.
 */
#include <zk_algorithms/deprecated/local_plane_normal_filter.hpp>

#include "algorithms_log.hpp"
#include "deprecated/grid_inputs.hpp"

#include <zk_algorithms/grid_algorithm/convolution.hpp>
#include <zk_algorithms/pca_frame.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ReasonSentence.h>

#include <array>
#include <memory>
#include <new>

namespace zk::deprecated {

using namespace zk::algorithms::detail;
using zk::algorithms::grid_algorithm::convolve;
using zk::algorithms::grid_algorithm::kernel_state;

namespace {

using xyz = std::array<float, 3>;
// The kernel and process() both treat runs of xyz as plain float arrays, which holds only without
// padding.
static_assert(sizeof(xyz) == 3 * sizeof(float));

constexpr const char* normal_filter_context = "LocalPlaneNormalFilter";

class PlaneFittingKernel
{
public:
    struct settings
    { };
    PlaneFittingKernel(kernel_state<xyz, xyz>& state, const settings&)
        : m_state(state)
    { }
    // The window belongs to the shared state and is reused between cells, so it is emptied before
    // anything else. The neighbours' positions are copied into it because the frame computation
    // takes one contiguous range of floats.
    void operator()()
    {
        auto& s = m_state;
        s.window.clear();
        if (s.index >= s.count || s.centre_removed())
            return;
        s.for_each_neighbour([&](std::int64_t j, int, int) { s.window.push_back(s.input[j]); });
        // front() needs at least one neighbour in the window.
        const float* first = s.window.front().data();
        const zk::pca_frame frame = zk::compute_pca_frame(first, first + 3 * s.window.size());
        Eigen::Vector3f n = frame.axes.col(2);
        const xyz& p = s.input[s.index];
        // Turns the normal towards the origin of the coordinates. For p = (0, 0, 5) and n = (0, 0,
        // 1) the dot product is 5, so n becomes (0, 0, -1).
        if (p[0] * n.x() + p[1] * n.y() + p[2] * n.z() > 0.0f)
            n = -n;
        s.output[s.index] = { n.x(), n.y(), n.z() };
    }

private:
    kernel_state<xyz, xyz>& m_state;
};

} // namespace

LocalPlaneNormalFilter::LocalPlaneNormalFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

LocalPlaneNormalFilter::~LocalPlaneNormalFilter() = default;

Model* LocalPlaneNormalFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    // Taken before the try block so that both handlers can name the grid.
    const std::string name = m_cloud->objectName().toStdString();
    try {
        auto layer = std::make_unique<ColorType>(layername::INCLINATION, QStringLiteral("3f"));
        // The exception goes to the handler below, which logs it and returns the cloud with its
        // layers untouched.
        if (!layer->allocateData(m_cloud->getNumPoints()))
            throw std::bad_alloc();
        auto* normals = static_cast<xyz*>(layer->readData());
        const auto* points = reinterpret_cast<const xyz*>(m_cloud->points());
        // The positions are read from the cloud, so the new layer can be written freely; the old
        // one stays until the run has succeeded.
        if (!convolve<xyz, xyz, PlaneFittingKernel>(m_cloud, hosting_thread(), points, normals, parameters.radius,
                detail::grid_progress_text("Computing normals...")))
            return m_cloud;
        // The old layer goes first because both carry the same name. Until release() the
        // unique_ptr still frees the new layer on every early exit.
        m_cloud->removeColor(layername::INCLINATION);
        m_cloud->addColor(layer.release());
        m_cloud->setModifiedBinaries();
    } catch (const std::exception& error) {
        ZK_ALG_LOG_USER(log_error, "{}",
            W5::reasonSentence(QString::fromStdString(name), QString::fromLocal8Bit(error.what()),
                translated(normal_filter_context, "Error while computing normals on grid %1: %2."))
                .toStdString());
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "{}",
            translated(normal_filter_context, "Unknown error while computing normals filter on grid %1.")
                .arg(QString::fromStdString(name))
                .toStdString());
    }
    return m_cloud;
}

} // namespace zk::deprecated
