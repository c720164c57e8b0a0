// PCL counterparts of the legacy filter benchmarks, on the inputs that
// `legacy_filters_bench --write-inputs=PREFIX` writes:
//   legacy_filters_pcl PREFIX_grid.bin PREFIX_1M.bin [PREFIX_10M.bin ...]
// Prints items per second of each operation; thread counts follow OMP_NUM_THREADS where PCL uses
// OpenMP.
#include <pcl/common/angles.h>
#include <pcl/features/integral_image_normal.h>
#include <pcl/features/organized_edge_detection.h>
#include <pcl/filters/median_filter.h>
#include <pcl/filters/radius_outlier_removal.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/range_image/range_image_spherical.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Runs the operation once and prints its wall time and rate. The whole body of run is timed, so
// filter construction, output allocation and their destruction count too. One million items in
// 0.25 s print as 250.0 ms and 4e+06 items/s.
void timed(const std::string& name, std::size_t items, const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-44s %10.1f ms %12.3g items/s\n", name.c_str(), s * 1e3, double(items) / s);
}

// The file starts with two 32-bit counts, width then height, in the machine's byte order, followed
// by one xyz float triple per cell. Passing both counts keeps the cloud organised, which the three
// grid operations need to find neighbours by row and column.
pcl::PointCloud<pcl::PointXYZ>::Ptr read_grid(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::uint32_t size[2];
    in.read(reinterpret_cast<char*>(size), sizeof size);
    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>(size[0], size[1]));
    // Tells PCL that cells may hold non-finite coordinates, so that it checks points before using
    // them.
    cloud->is_dense = false;
    // PointXYZ is padded to 16 bytes while the file packs 12 per point, so a single block read
    // would misplace every point after the first.
    for (auto& p : cloud->points)
        in.read(reinterpret_cast<char*>(p.data), 12);
    return cloud;
}

pcl::PointCloud<pcl::PointXYZ>::Ptr read_cloud(const std::string& path)
{
    // Opening at the end makes tellg return the file size; 36 bytes give 3 points. The seek back
    // to 0 has to come before the reads.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::size_t n = std::size_t(in.tellg()) / 12;
    in.seekg(0);
    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
    cloud->resize(n);
    for (auto& p : cloud->points)
        in.read(reinterpret_cast<char*>(p.data), 12);
    return cloud;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s GRID CLOUD...\n", argv[0]);
        return 2;
    }
    const auto grid = read_grid(argv[1]);
    const std::size_t cells = grid->size();
    // A window of 5 cells is a radius of 2: 2 * 2 + 1 = 5.
    timed("grid/median_r2 (MedianFilter 5)", cells, [&] {
        pcl::MedianFilter<pcl::PointXYZ> median;
        median.setInputCloud(grid);
        median.setWindowSize(5);
        pcl::PointCloud<pcl::PointXYZ> out;
        median.applyFilter(out);
    });
    timed("grid/plane_normals_r1 (IntegralImageNormalEstimation)", cells, [&] {
        pcl::IntegralImageNormalEstimation<pcl::PointXYZ, pcl::Normal> ne;
        ne.setNormalEstimationMethod(ne.COVARIANCE_MATRIX);
        ne.setRectSize(3, 3);
        ne.setInputCloud(grid);
        pcl::PointCloud<pcl::Normal> normals;
        ne.compute(normals);
    });
    timed("grid/depth_discontinuities_r1 (OrganizedEdgeBase)", cells, [&] {
        pcl::OrganizedEdgeBase<pcl::PointXYZ, pcl::Label> edges;
        edges.setInputCloud(grid);
        edges.setDepthDisconThreshold(0.02f);
        edges.setMaxSearchNeighbors(1);
        pcl::PointCloud<pcl::Label> labels;
        std::vector<pcl::PointIndices> indices;
        edges.compute(labels, indices);
    });
    // Each cloud is released at the end of its pass, before the next file is loaded.
    for (int a = 2; a < argc; ++a) {
        const auto cloud = read_cloud(argv[a]);
        // Integer division gives whole millions: 10,000,000 points become "/10M", and fewer than a
        // million become "/0M".
        const std::string tag = std::string("/") + std::to_string(cloud->size() / 1000000) + "M";
        // The printed label spells out K 16 itself, so a change to this list needs the label
        // changed with it.
        for (const int k : { 16 })
            timed("cloud/outlier_remover" + tag + " (StatisticalOutlierRemoval K 16)", cloud->size(), [&] {
                pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
                sor.setInputCloud(cloud);
                sor.setMeanK(k);
                sor.setStddevMulThresh(1.0);
                pcl::PointCloud<pcl::PointXYZ> out;
                sor.filter(out);
            });
        // The noise remover's search radius: 0.06 at 1 M points, shrinking with the density.
        const double radius = 0.06 * std::sqrt(1e6 / double(cloud->size()));
        // At 10 M points the radius is 0.06 * sqrt(0.1), about 0.019. Points on a surface within a
        // radius grow with its square, so the neighbour count stays about the same across cloud
        // sizes.
        timed("cloud/noise_remover" + tag + " (RadiusOutlierRemoval)", cloud->size(), [&] {
            pcl::RadiusOutlierRemoval<pcl::PointXYZ> ror;
            ror.setInputCloud(cloud);
            ror.setRadiusSearch(radius);
            ror.setMinNeighborsInRadius(4);
            pcl::PointCloud<pcl::PointXYZ> out;
            ror.filter(out);
        });
        // Steps of 0.002 rad over 360 by 180 degrees allow for about 3141 by 1570 cells, seen from
        // the origin because the pose is the identity.
        timed("cloud/structurer" + tag + " (RangeImageSpherical 0.002 rad)", cloud->size(), [&] {
            pcl::RangeImageSpherical image;
            image.createFromPointCloud(*cloud, 0.002f, 0.002f, pcl::deg2rad(360.0f), pcl::deg2rad(180.0f),
                Eigen::Affine3f::Identity(), pcl::RangeImage::LASER_FRAME, 0.0f, 0.0f, 0);
        });
    }
    return 0;
}
