// PCL's OrganizedFastMesh on the grid that meshing_bench meshes (written by its --write-grid), timed,
// for the comparison beside the uniform grid meshing. Not part of CI (configure with
// -DLUMORA_PCL_PEERS=ON).
//
//   pcl_organized_mesh --cloud=FILE --width=W
//
// Every quad of four returns gives two triangles with a fixed diagonal, as the uniform grid meshing
// does: right cut, one-pixel triangles, no edge-length limit, shadowed faces kept.
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/surface/organized_fast_mesh.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::string path;
    int width = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cloud=", 8) == 0)
            path = argv[i] + 8;
        else if (std::strncmp(argv[i], "--width=", 8) == 0)
            width = std::stoi(argv[i] + 8);
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || width <= 0) {
        std::fprintf(stderr, "usage: %s --cloud=FILE --width=W\n", argv[0]);
        return 2;
    }
    const auto cells = static_cast<std::size_t>(in.tellg()) / 12;
    in.seekg(0);
    std::vector<float> xyz(cells * 3);
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * 4));

    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
    cloud->width = static_cast<std::uint32_t>(width);
    cloud->height = static_cast<std::uint32_t>(cells / std::size_t(width));
    cloud->is_dense = false;
    cloud->points.resize(std::size_t(cloud->width) * cloud->height);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < cloud->points.size(); ++i) {
        const float* p = &xyz[3 * i];
        const bool missing = p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f;
        cloud->points[i] = missing ? pcl::PointXYZ(nan, nan, nan) : pcl::PointXYZ(p[0], p[1], p[2]);
    }

    pcl::OrganizedFastMesh<pcl::PointXYZ> mesher;
    mesher.setInputCloud(cloud);
    mesher.setTriangulationType(pcl::OrganizedFastMesh<pcl::PointXYZ>::TRIANGLE_RIGHT_CUT);
    mesher.setTrianglePixelSize(1);
    mesher.unsetMaxEdgeLength();
    mesher.storeShadowedFaces(true);
    std::vector<pcl::Vertices> polygons;
    const auto start = std::chrono::steady_clock::now();
    mesher.reconstruct(polygons);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("OrganizedFastMesh: %u x %u cells, %zu triangles, %.3f s\n", cloud->width, cloud->height,
        polygons.size(), seconds);
    return 0;
}
