// Peer of change_detection_bench, outside CI: PCL's SupervoxelClustering with seeds of 0.1 m (the
// processor's supervoxel resolution) over the same points, read from points.f32 as the benchmark
// writes them (CHANGE_BENCH_WRITE=DIR).
//   change_detection_pcl DIR [VOXEL_RESOLUTION, default 0.02]
// Prints the time of the clustering, the number of supervoxels and the peak resident memory.
#include <pcl/point_types.h>
#include <pcl/segmentation/supervoxel_clustering.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

double peak_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [VOXEL_RESOLUTION]\n", argv[0]);
        return 2;
    }
    const float voxel = argc > 2 ? std::strtof(argv[2], nullptr) : 0.02f;
    const float seed = 0.1f;
    std::ifstream in(std::string(argv[1]) + "/points.f32", std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot read %s/points.f32\n", argv[1]);
        return 1;
    }
    std::vector<float> xyz(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * sizeof(float)));

    pcl::PointCloud<pcl::PointXYZRGBA>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGBA>);
    cloud->resize(xyz.size() / 3);
    for (std::size_t i = 0; i < cloud->size(); ++i) {
        auto& p = (*cloud)[i];
        p.x = xyz[3 * i];
        p.y = xyz[3 * i + 1];
        p.z = xyz[3 * i + 2];
        p.rgba = 0;
    }
    std::vector<float>().swap(xyz);
    const double inputMiB = peak_mib();

    const auto start = std::chrono::steady_clock::now();
    pcl::SupervoxelClustering<pcl::PointXYZRGBA> clustering(voxel, seed);
    clustering.setUseSingleCameraTransform(false);
    clustering.setInputCloud(cloud);
    clustering.setColorImportance(0.0f);
    clustering.setSpatialImportance(0.4f);
    clustering.setNormalImportance(1.0f);
    std::map<std::uint32_t, pcl::Supervoxel<pcl::PointXYZRGBA>::Ptr> supervoxels;
    clustering.extract(supervoxels);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("pcl SupervoxelClustering (voxels %.3f m, seeds %.3f m): %zu points, %.2f s, %zu supervoxels, "
                "input %.0f MiB, peak %.0f MiB\n",
        double(voxel), double(seed), cloud->size(), seconds, supervoxels.size(), inputMiB, peak_mib());
    return 0;
}
