/*
 * Gives a cloud a confidence layer: for each point, a weighted average of nearness within a range
 * window, reflectance, and alignment of the point's direction with its normal. The settings and
 * weights are checked first, then parallel workers fill a local buffer, and the cloud's layer is
 * replaced only once the loop has ended without a cancel or an error. The workers share one
 * failure record, which the calling thread reads after the loop to decide what to log. The input
 * cloud is returned in either case, so a caller cannot tell success from failure by the return
 * value.
 */
#include <zk_algorithms/deprecated/confidence_average_filter.hpp>

#include "algorithms_log.hpp"
#include "deprecated/grid_inputs.hpp"

#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/ReasonSentence.h>
#include <W5Core/Thread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace zk::deprecated {

using namespace zk::algorithms::detail;

namespace {

constexpr const char* confidence_context = "ConfidenceAverageFilter";
// Sizes the progress handler and also spaces its steps, so both uses have to change together.
constexpr int confidence_progress_every = 10000;
constexpr int confidence_colour_scale = 4;

QString confidence_text(const char* text)
{
    return translated(confidence_context, text);
}

// Returns a pointer into the layer's own data, or null for a layer that is absent, of another
// type, unreadable or shorter than the cloud. On null, process leaves that term out of the average
// and carries on.
const float* float_layer(UnstructuredPointCloud& cloud, const QString& name)
{
    ColorType* layer = cloud.findColor(name);
    if (layer == nullptr || !layer->dynamicTypecheck<float>())
        return nullptr;
    const void* values = layer->readData();
    // A longer layer is accepted because indexes stop at the cloud's point count; a shorter one
    // would be read past its end.
    return values != nullptr && layer->getNumPoints() >= cloud.getNumPoints() ? static_cast<const float*>(values)
                                                                              : nullptr;
}

// The first failure of any worker, kept so that the run can report it instead of writing a layer
// with the values computed so far.
struct confidence_failure
{
    std::mutex mutex;
    std::string text;
    bool unknown = false;
    // Atomic so that workers can poll it without taking the mutex, which guards text and unknown.
    std::atomic<bool> failed { false };
    std::atomic<bool> canceled { false };

    // Relaxed loads are enough because this is just an early way out: a worker that sees a flag
    // late computes a value that is then thrown away.
    bool stopping() const { return failed.load(std::memory_order_relaxed) || canceled.load(std::memory_order_relaxed); }
};

} // namespace

ConfidenceAverageFilter::ConfidenceAverageFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

ConfidenceAverageFilter::~ConfidenceAverageFilter() = default;

Model* ConfidenceAverageFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    const QString name = m_cloud->objectName();
    const double weight_sum = parameters.rangeWeight + parameters.reflectanceWeight + parameters.incidenceWeight;
    // Equal limits would make the range term divide by zero. The negated comparison also turns
    // away a NaN limit, which a plain maxRange <= minRange would let through.
    if (!(parameters.maxRange > parameters.minRange) || !(parameters.rangeWeight > 0.0 || weight_sum > 0.0)) {
        ZK_ALG_LOG_USER(log_error, "{}",
            confidence_text("Error while computing confidence for cloud %1: %2.")
                .arg(name, confidence_text("the maximum range must be above the minimum range and the weights "
                                           "must sum to more than 0"))
                .toStdString());
        return m_cloud;
    }
    try {
        const std::uint32_t n = m_cloud->getNumPoints();
        // Points that a worker skips keep this 0. Writing here instead of into a layer leaves an
        // earlier confidence layer intact when the run stops halfway.
        std::vector<float> values(n, 0.0f);
        const float* reflectance = float_layer(*m_cloud, layername::REFLECTANCE);
        const float* normals = detail::vector3_layer(*m_cloud, layername::INCLINATION);
        const float* points = m_cloud->points();
        const Model::PointStatus* status = m_cloud->getPointStatus();
        // Only the terms of layers the cloud has count: weights that sum to nothing would give every
        // point 0 / 0.
        const double effective_weights = parameters.rangeWeight + (reflectance ? parameters.reflectanceWeight : 0.0)
            + (normals ? parameters.incidenceWeight : 0.0);
        // With weights 0, 1 and 0 for range, reflectance and incidence, the first check passes on
        // a sum of 1, but without a usable reflectance layer the sum here is 0.
        if (!(effective_weights > 0.0)) {
            ZK_ALG_LOG_USER(log_error, "{}",
                confidence_text("Error while computing confidence for cloud %1: %2.")
                    .arg(name, confidence_text("the weights of the range and of the layers the cloud has must sum "
                                               "to more than 0"))
                    .toStdString());
            return m_cloud;
        }
        // Declared outside the block because the checks below read it after the progress handler
        // is gone.
        confidence_failure failure;
        {
            ProgressHandler progress(confidence_text("Computing confidence..."), n / confidence_progress_every, 10,
                hosting_thread());
            const auto one_point = [&](int i) {
                if (failure.stopping())
                    return;
                try {
                    // A point with the lowest status bit set is not scored and stays at 0.
                    if (status[i].status & 1u)
                        return;
                    const float* p = points + 3 * std::size_t(i);
                    const double R = double(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
                    // With limits 1 and 11, a point at range 6 has u = 0.5. The clamp gives 0 to
                    // points nearer than the minimum and 1 to those beyond the maximum, so the
                    // range term falls from its full weight to nothing.
                    const double u = std::clamp(
                        (R - parameters.minRange) / (parameters.maxRange - parameters.minRange), 0.0, 1.0);
                    float term = float((1.0 - u) * parameters.rangeWeight);
                    float weights = float(parameters.rangeWeight);
                    if (reflectance != nullptr) {
                        term = float(double(term) + double(reflectance[i]) * parameters.reflectanceWeight);
                        weights = float(double(weights) + parameters.reflectanceWeight);
                    }
                    if (normals != nullptr) {
                        const float* nn = normals + 3 * std::size_t(i);
                        const float dot = p[0] * nn[0] + p[1] * nn[1] + p[2] * nn[2];
                        // For a unit normal, dot / R is the cosine between the point's direction
                        // and the normal. The absolute value makes a normal and its opposite count
                        // the same.
                        term = float(double(term) + std::fabs(double(dot) / R) * parameters.incidenceWeight);
                        weights = float(double(weights) + parameters.incidenceWeight);
                    }
                    // Dividing by the weights in use keeps this an average: a range term of 0.5
                    // and a reflectance of 0.8, both with weight 1, give 1.3 / 2 = 0.65, which
                    // maxConfidence then scales.
                    values[std::size_t(i)] = float(double(term) * parameters.maxConfidence / double(weights));
                    if (i % confidence_progress_every == 0)
                        progress.step(1);
                } catch (const W5::ProcessCancelException&) {
                    // Set before the rethrow, so the check after the loop does not depend on how
                    // the exception travels out of the worker.
                    failure.canceled.store(true);
                    throw;
                } catch (const std::exception& error) {
                    const std::lock_guard lock(failure.mutex);
                    // exchange returns the previous value, so the first failing worker stores its
                    // message and later ones leave it alone.
                    if (!failure.failed.exchange(true))
                        failure.text = error.what();
                    throw;
                } catch (...) {
                    const std::lock_guard lock(failure.mutex);
                    if (!failure.failed.exchange(true))
                        failure.unknown = true;
                    throw;
                }
            };
            w5std::ParallelFor<w5std::DefaultCall>::run(0, int(n), one_point);
        }
        // Cancel is tested before failure, so a run that had both is reported as canceled.
        if (failure.canceled.load() || hosting_thread()->isProcessCanceled()) {
            ZK_ALG_LOG_USER(log_warning, "{}", confidence_text("Confidence calculation canceled by the user.").toStdString());
            return m_cloud;
        }
        if (failure.failed.load()) {
            if (failure.unknown)
                ZK_ALG_LOG_USER(log_error, "{}",
                    confidence_text("Unknown error while computing confidence for cloud %1.").arg(name).toStdString());
            else
                ZK_ALG_LOG_USER(log_error, "{}",
                    W5::reasonSentence(name, QString::fromLocal8Bit(failure.text.c_str()),
                        confidence_text("Error while computing confidence for cloud %1: %2."))
                        .toStdString());
            return m_cloud;
        }

        auto layer = std::make_unique<ColorType>(layername::CONFIDENCE, QStringLiteral("1f"));
        if (!layer->allocateData(n))
            throw std::bad_alloc();
        std::copy(values.begin(), values.end(), static_cast<float*>(layer->readData()));
        values = {};
        layer->markModified();
        layer->setMinMappedValue(0.0);
        layer->setMaxMappedValue(1.0);
        // The old layer goes first so that the name is not held twice. The unique_ptr then gives
        // up the new layer, and the code goes on through the pointer that addColor returns.
        m_cloud->removeColor(layername::CONFIDENCE);
        ColorType* added = m_cloud->addColor(layer.release());
        added->setPathName(m_cloud->getSubfolderPath());
        added->pseudoColorize(0.0, 1.0, confidence_colour_scale);
        // Once written, the values can be dropped from memory. If the write fails they stay
        // loaded, and the cloud is marked through its binaries instead of its attributes.
        if (added->writeData(QString())) {
            added->unload();
            m_cloud->setModifiedAttributes();
        } else {
            ZK_ALG_LOG_USER(log_error, "{}", confidence_text("Error while saving confidence data.").toStdString());
            m_cloud->setModifiedBinaries();
        }
    } catch (const std::exception& error) {
        ZK_ALG_LOG_USER(log_error, "{}",
            W5::reasonSentence(name, QString::fromLocal8Bit(error.what()),
                confidence_text("Error while computing confidence for cloud %1: %2."))
                .toStdString());
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "{}",
            confidence_text("Unknown error while computing confidence for cloud %1.").arg(name).toStdString());
    }
    return m_cloud;
}

} // namespace zk::deprecated
