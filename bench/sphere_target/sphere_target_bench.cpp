// The sphere fit of the tag georeferencing dialog on a 2500-point lasso with the default parameters
// (2.5 cm threshold, at least 10 000 RANSAC iterations): it must stay interactive, well under a second.
#include "SphereTargetFit.h"
#include "sphere_target_points.h"

#include <benchmark/benchmark.h>

namespace {

void sphere_target_fit(benchmark::State& state)
{
    const auto points = sphere_target_bench::lassoPoints();
    Ambrel::SphereTargetFitRequest request;
    request.constrainRadius = state.range(0) != 0;
    request.requiredRadius = sphere_target_bench::radius;
    double error = 0.0;
    for (auto _ : state) {
        const auto fit = Ambrel::fitSphereTarget(points, request);
        if (!fit) {
            state.SkipWithError("no sphere");
            return;
        }
        error = (fit->center - sphere_target_bench::center).norm();
        benchmark::DoNotOptimize(fit->center);
    }
    state.counters["centre_error_mm"] = error * 1000.0;
}
BENCHMARK(sphere_target_fit)->ArgName("fixed_radius")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
