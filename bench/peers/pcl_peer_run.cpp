// PCL's side of the side-by-side runs, built by run.sh against Debian's PCL (not part of the build).
//   pcl_peer_run sor CLOUD K MULTIPLIER OUT      kept points, one byte each
//   pcl_peer_run normals CLOUD K THREADS OUT     three float32 per point
// K counts the point itself, as ours does: PCL's outlier filter is given K - 1, because it leaves
// the query point out of its neighbours; its normal estimation keeps it, so it is given K.
// Reading the file is not timed; building the search tree is.
#include <pcl/features/normal_3d_omp.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

pcl::PointCloud<pcl::PointXYZ>::Ptr read_xyz(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<float> xyz(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(bytes));
    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
    cloud->resize(xyz.size() / 3);
    for (std::size_t i = 0; i < cloud->size(); ++i)
        (*cloud)[i] = pcl::PointXYZ(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
    return cloud;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: pcl_peer_run sor|normals CLOUD K MULTIPLIER|THREADS OUT\n");
        return 2;
    }
    const std::string op = argv[1];
    const auto cloud = read_xyz(argv[2]);
    const int k = std::atoi(argv[3]);
    std::ofstream out(argv[5], std::ios::binary);
    const auto start = std::chrono::steady_clock::now();
    if (op == "sor") {
        pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
        sor.setInputCloud(cloud);
        sor.setMeanK(k - 1);
        sor.setStddevMulThresh(std::atof(argv[4]));
        pcl::Indices kept;
        sor.filter(kept);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<unsigned char> mask(cloud->size(), 0);
        for (const auto i : kept)
            mask[static_cast<std::size_t>(i)] = 1;
        out.write(reinterpret_cast<const char*>(mask.data()), static_cast<std::streamsize>(mask.size()));
        std::printf("seconds %.6f\n", s);
    } else if (op == "normals") {
        pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> ne(static_cast<unsigned>(std::atoi(argv[4])));
        ne.setInputCloud(cloud);
        ne.setKSearch(k);
        pcl::PointCloud<pcl::Normal> normals;
        ne.compute(normals);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<float> n(3 * normals.size());
        for (std::size_t i = 0; i < normals.size(); ++i) {
            n[3 * i] = normals[i].normal_x;
            n[3 * i + 1] = normals[i].normal_y;
            n[3 * i + 2] = normals[i].normal_z;
        }
        out.write(reinterpret_cast<const char*>(n.data()), static_cast<std::streamsize>(n.size() * sizeof(float)));
        std::printf("seconds %.6f\n", s);
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    return out ? 0 : 1;
}
