// PCL's RANSAC sphere segmentation on the lasso of sphere_target_bench, for the side-by-side figure:
// the same 2.5 cm threshold, 10 000 iterations (probability 1 keeps PCL from stopping early, as our fit
// runs at least that many), coefficients refined on the inliers. Prints the mean time of one fit.
#include "sphere_target_points.h"

#include <pcl/ModelCoefficients.h>
#include <pcl/point_types.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/segmentation/sac_segmentation.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const bool adaptive = argc > 2 && std::string(argv[2]) == "adaptive";
    const auto points = sphere_target_bench::lassoPoints();
    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
    for (const auto& p : points)
        cloud->push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));

    pcl::SACSegmentation<pcl::PointXYZ> seg;
    seg.setOptimizeCoefficients(true);
    seg.setModelType(pcl::SACMODEL_SPHERE);
    seg.setMethodType(pcl::SAC_RANSAC);
    seg.setDistanceThreshold(0.025);
    seg.setMaxIterations(10000);
    seg.setProbability(adaptive ? 0.9999999 : 1.0);
    seg.setInputCloud(cloud);

    pcl::ModelCoefficients coefficients;
    pcl::PointIndices inliers;
    double total = 0.0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        seg.segment(inliers, coefficients);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    if (coefficients.values.size() != 4) {
        std::fprintf(stderr, "no sphere\n");
        return 1;
    }
    const Eigen::Vector3d c(coefficients.values[0], coefficients.values[1], coefficients.values[2]);
    std::printf("pcl sphere fit (%s): %.3f ms per fit, centre error %.3f mm, radius %.5f m, %zu inliers\n",
        adaptive ? "adaptive" : "10000 iterations", total / runs,
        (c - sphere_target_bench::center).norm() * 1000.0, coefficients.values[3], inliers.indices.size());
    return 0;
}
