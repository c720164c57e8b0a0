/*
 * Checks the parameters and the cloud's layers, runs one reconstruction at a time for the whole
 * process and, on request, trims its mesh. The cloud is loaded before its layers are looked up,
 * and a missing or wrongly shaped layer ends the call with an error code before the solver starts.
 * The run-time choices of precision and boundary are mapped to one of six compiled variants.
 */
#include <zk_algorithms/meshing/poisson_mesher.hpp>

#include "algorithms_log.hpp"
#include "meshing/poisson_reconstruct.hpp"
#include "meshing/trim_by_density.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>

#include <poisson/thread_pool.hpp>

#include <mutex>
#include <thread>

namespace zk::meshing {

namespace {
// The kit's worker pool and its parallel settings are one per process: a second job thread waits
// here instead of terminating the pool under a running reconstruction.
std::mutex& poisson_mutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

tl::expected<std::unique_ptr<TriangleMeshes>, std::error_code> poisson_mesher::compute(
    UnstructuredPointCloud* cloud, const parameters& params) const
{
    std::lock_guard lock(poisson_mutex());
    poisson::ThreadPool::Init(poisson::ThreadPool::ParallelType::ASYNC, std::thread::hardware_concurrency());
    struct pool_guard
    {
        // Runs on every return path below. guard is declared after lock and so destroyed first:
        // the pool is shut down while the mutex is still held, before a waiting thread can start
        // its own.
        ~pool_guard() { poisson::ThreadPool::Terminate(); }
    } guard;

    const auto fail = [](algorithms_error e) { return tl::make_unexpected(make_error_code(e)); };
    if (params.full_depth < params.base_depth)
        return fail(algorithms_error::wrong_parameters);
    if (!cloud->load())
        return fail(algorithms_error::failed_to_load_scan);
    const ColorType* inclination = cloud->findColor(QStringLiteral("Inclination"));
    if (inclination == nullptr)
        return fail(algorithms_error::failed_to_load_inclination);
    // The point stream reads three floats per point from the layer.
    if (inclination->getElementType() != ColorType::Float || inclination->getNumChannels() != 3) {
        ZK_ALG_LOG_USER(algorithms::detail::log_error, "{}",
            algorithms::detail::translated("poisson_mesher",
                "The layer \"Inclination\" must hold three floats per point (it holds \"%1\").")
                .arg(inclination->getTypeTag())
                .toStdString());
        return fail(algorithms_error::failed_to_load_inclination);
    }
    if (params.use_color && cloud->findColor(QString::fromStdString(params.color_layer)) == nullptr)
        return fail(algorithms_error::color_layer_missing);
    if (params.use_confidence && cloud->findColor(QStringLiteral("Confidence")) == nullptr)
        return fail(algorithms_error::confidence_layer_missing);

    poisson_result result;
    // The second template argument is the solution signature: boundary 0 takes 3 (free), 1 takes 4
    // (Dirichlet), 2 takes 5 (Neumann). A new variant also needs its instantiation in
    // poisson_reconstruct.cpp and the extern declaration in the header.
    switch (params.boundary) {
    case 0:
        result = params.use_double ? reconstruct<double, 3>(cloud, params) : reconstruct<float, 3>(cloud, params);
        break;
    case 1:
        result = params.use_double ? reconstruct<double, 4>(cloud, params) : reconstruct<float, 4>(cloud, params);
        break;
    case 2:
        result = params.use_double ? reconstruct<double, 5>(cloud, params) : reconstruct<float, 5>(cloud, params);
        break;
    default:
        return fail(algorithms_error::wrong_parameters);
    }
    if (!result)
        return tl::make_unexpected(result.error());
    // Trimming consumes the mesh together with its per-vertex densities; without it the densities
    // are dropped and the mesh alone is returned.
    if (params.post_process)
        return trim_by_density(std::move(*result), params);
    return std::move(result->first);
}

} // namespace zk::meshing
