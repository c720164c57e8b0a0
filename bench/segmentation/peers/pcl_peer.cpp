// PCL on the files segmentation_bench --write=DIR stores, timed the way segmentation_bench times ours.
//
//   pcl_peer region_growing DIR                 RegionGrowing, 16 neighbours, 4 degrees, curvature seeds
//   pcl_peer supervoxels DIR                    SupervoxelClustering, seeds 0.1 m, voxels 0.03 m
//   pcl_peer plane DIR                          SACSegmentation plane, 0.02 m, on the whole cloud
//   pcl_peer spheres DIR                        SACSegmentation sphere (radius 0.07-0.075 m) over the
//                                               sphere scan's cells, in tiles of 100 x 100
//
// Built by hand (see CMakeLists.txt beside it), outside CI.
#include <pcl/ModelCoefficients.h>
#include <pcl/console/print.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/region_growing.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <pcl/segmentation/supervoxel_clustering.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The file has no header, so the number of floats comes from its size; opening at the end lets
// tellg() give that size. Throws when the file cannot be opened.
std::vector<float> read_floats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Integer division drops an incomplete last float: 10 bytes give 2 floats.
    std::vector<float> out(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return out;
}

// One uint32 label per point, 0xffffffff for none, beside the input files.
void write_labels(const std::string& path, std::size_t n, const std::vector<std::vector<int>>& groups)
{
    // Every point starts as "none", so points that no group names keep that value. A point named
    // by two groups ends with the later one.
    std::vector<std::uint32_t> labels(n, 0xffffffffu);
    for (std::size_t k = 0; k < groups.size(); ++k)
        for (const int i : groups[k])
            labels[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(k);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(labels.data()), static_cast<std::streamsize>(labels.size() * 4));
}

// Wall and processor seconds since a start: on a shared machine the processor time of these
// single-threaded runs is the figure to set beside segmentation_bench's CPU column.
struct timer
{
    // The initialisers read both clocks on construction, so declaring a timer is what starts the
    // measurement.
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
};

// Leaves the timer untouched, so it can be called more than once for the same start. The processor
// clock counts in ticks and is divided down to seconds.
std::string seconds_since(const timer& start)
{
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.wall).count();
    const double cpu = static_cast<double>(std::clock() - start.cpu) / CLOCKS_PER_SEC;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s (cpu %.3f s)", wall, cpu);
    return text;
}

// Makes an unorganised cloud whose point i is triple i of the input. This order must survive,
// because the normals and the written labels refer to points by the same index. Only the
// coordinates are filled; other fields of the point type keep their defaults.
template<class Point> typename pcl::PointCloud<Point>::Ptr cloud_of(const std::vector<float>& xyz)
{
    typename pcl::PointCloud<Point>::Ptr cloud(new pcl::PointCloud<Point>);
    cloud->resize(xyz.size() / 3);
    for (std::size_t i = 0; i < cloud->size(); ++i) {
        (*cloud)[i].x = xyz[3 * i];
        (*cloud)[i].y = xyz[3 * i + 1];
        (*cloud)[i].z = xyz[3 * i + 2];
    }
    return cloud;
}

// The curvature file sets the number of points, and the normals file must hold three floats for
// each of its values. Both must come from the same write as cloud.f32, as they are matched to the
// points by index alone.
pcl::PointCloud<pcl::Normal>::Ptr normals_of(const std::string& dir)
{
    const auto n = read_floats(dir + "/normals.f32");
    const auto c = read_floats(dir + "/curvature.f32");
    pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
    normals->resize(c.size());
    for (std::size_t i = 0; i < c.size(); ++i)
        (*normals)[i] = pcl::Normal(n[3 * i], n[3 * i + 1], n[3 * i + 2], c[i]);
    return normals;
}

void region_growing(const std::string& dir)
{
    const auto cloud = cloud_of<pcl::PointXYZ>(read_floats(dir + "/cloud.f32"));
    const auto normals = normals_of(dir);
    // The clock starts after the files are loaded and is read before the labels are written, so
    // file access stays out of the time.
    const timer start;
    pcl::search::Search<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
    pcl::RegionGrowing<pcl::PointXYZ, pcl::Normal> rg;
    rg.setMinClusterSize(10);
    // The tree is still empty here; extract() hands it the cloud, so building it counts in the
    // time.
    rg.setSearchMethod(tree);
    rg.setNumberOfNeighbours(16);
    rg.setInputCloud(cloud);
    rg.setInputNormals(normals);
    // PCL takes the angle in radians: 4 degrees are about 0.0698.
    rg.setSmoothnessThreshold(static_cast<float>(4.0 / 180.0 * M_PI));
    // PCL keeps at least one of its curvature and residual tests on, so switching this one off
    // enables the residual test. The curvature still sets the order in which seeds are taken.
    rg.setCurvatureTestFlag(false);
    std::vector<pcl::PointIndices> clusters;
    rg.extract(clusters);
    std::size_t in_regions = 0;
    for (const auto& c : clusters)
        in_regions += c.indices.size();
    std::printf("pcl RegionGrowing: %s, %zu regions, %.4f of the points in regions\n", seconds_since(start).c_str(),
        clusters.size(), static_cast<double>(in_regions) / cloud->size());
    // The position of a cluster in this list becomes its label in the file.
    std::vector<std::vector<int>> groups;
    for (const auto& c : clusters)
        groups.push_back(c.indices);
    write_labels(dir + "/pcl_regions.u32", cloud->size(), groups);
}

void supervoxels(const std::string& dir)
{
    const auto cloud = cloud_of<pcl::PointXYZRGBA>(read_floats(dir + "/cloud.f32"));
    const auto normals = normals_of(dir);
    const timer start;
    // The voxel size comes first, then the seed spacing.
    pcl::SupervoxelClustering<pcl::PointXYZRGBA> clustering(0.03f, 0.1f);
    clustering.setInputCloud(cloud);
    // With the normals supplied, PCL does not estimate its own; they must match the cloud point
    // for point.
    clustering.setNormalCloud(normals);
    // The input files carry no colours, so colour gets no weight in the distance.
    clustering.setColorImportance(0.0f);
    clustering.setSpatialImportance(0.4f);
    clustering.setNormalImportance(1.0f);
    std::map<std::uint32_t, pcl::Supervoxel<pcl::PointXYZRGBA>::Ptr> result;
    clustering.extract(result);
    // The clock is read here, so carrying the labels over to the points below is not timed.
    std::printf("pcl SupervoxelClustering: %s, %zu supervoxels\n", seconds_since(start).c_str(), result.size());
    // Points take the label of their voxel's supervoxel.
    const auto labelled = clustering.getLabeledCloud();
    pcl::search::KdTree<pcl::PointXYZL> voxels;
    voxels.setInputCloud(labelled);
    // PCL's labels may have gaps, so they are renumbered from 0 in ascending order: labels 3, 7
    // and 9 become 0, 1 and 2.
    std::map<std::uint32_t, std::size_t> index_of;
    for (const auto& [label, supervoxel] : result)
        index_of.emplace(label, index_of.size());
    std::vector<std::vector<int>> groups(index_of.size());
    std::vector<int> nearest(1);
    std::vector<float> distance(1);
    for (std::size_t i = 0; i < cloud->size(); ++i) {
        pcl::PointXYZL q;
        q.x = (*cloud)[i].x;
        q.y = (*cloud)[i].y;
        q.z = (*cloud)[i].z;
        // The labelled cloud has its own order and size, so an input point finds its label through
        // the nearest labelled point, not by index.
        if (voxels.nearestKSearch(q, 1, nearest, distance) == 1) {
            const auto found = index_of.find((*labelled)[static_cast<std::size_t>(nearest[0])].label);
            // Points whose label has no supervoxel in the result join no group and are written as
            // "none".
            if (found != index_of.end())
                groups[found->second].push_back(static_cast<int>(i));
        }
    }
    write_labels(dir + "/pcl_supervoxels.u32", cloud->size(), groups);
}

// Fits a single plane, the one with the most inliers that RANSAC meets, to all points. It prints
// its figures and writes no label file.
void plane(const std::string& dir)
{
    const auto cloud = cloud_of<pcl::PointXYZ>(read_floats(dir + "/cloud.f32"));
    const timer start;
    pcl::SACSegmentation<pcl::PointXYZ> seg;
    seg.setModelType(pcl::SACMODEL_PLANE);
    seg.setMethodType(pcl::SAC_RANSAC);
    seg.setDistanceThreshold(0.02);
    // An upper limit: RANSAC stops earlier once its inlier share makes a better plane unlikely.
    seg.setMaxIterations(1000);
    seg.setInputCloud(cloud);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients coefficients;
    seg.segment(inliers, coefficients);
    std::printf("pcl SACSegmentation plane: %s, %zu inliers of %zu\n", seconds_since(start).c_str(),
        inliers.indices.size(), cloud->size());
}

// PCL's sphere model fits one sphere to a set; it finds no 0.145 m sphere in a block of a whole room.
// The scan is cut into tiles of 100 x 100 cells (a sphere covers 15 to 110 cells across), and each
// tile gets one fit; a tile counts when 30 cells or more are inliers.
void spheres(const std::string& dir)
{
    const auto xyz = read_floats(dir + "/spheres.f32");
    // The file stores no dimensions, so the width must equal that of the scan segmentation_bench
    // writes. Its 150 000 000 floats then give 5000 rows, or 50 x 100 = 5000 tiles.
    const std::size_t width = 10000, rows = xyz.size() / 3 / width, tile = 100;
    // Keeps PCL from printing a warning for tiles in which no sphere can be fitted.
    pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
    const timer start;
    std::size_t found = 0, tiles = 0;
    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
    for (std::size_t r0 = 0; r0 < rows; r0 += tile)
        for (std::size_t c0 = 0; c0 < width; c0 += tile) {
            // One cloud is reused for all tiles, so it must be emptied before the next tile is
            // copied in. This copying is part of the measured time.
            cloud->clear();
            // The std::min calls here and below clip tiles at the last row and column when the
            // size is no multiple of 100.
            for (std::size_t r = r0; r < std::min(rows, r0 + tile); ++r)
                for (std::size_t c = c0; c < std::min(width, c0 + tile); ++c) {
                    // Cells lie row after row, three floats each.
                    const float* p = &xyz[3 * (r * width + c)];
                    cloud->push_back(pcl::PointXYZ(p[0], p[1], p[2]));
                }
            pcl::SACSegmentation<pcl::PointXYZ> seg;
            seg.setModelType(pcl::SACMODEL_SPHERE);
            seg.setMethodType(pcl::SAC_RANSAC);
            // Twice the 1 mm range noise of the generated scan.
            seg.setDistanceThreshold(0.002);
            // Brackets the 0.0725 m radius of a 0.145 m sphere.
            seg.setRadiusLimits(0.07, 0.075);
            seg.setMaxIterations(200);
            seg.setInputCloud(cloud);
            pcl::PointIndices inliers;
            pcl::ModelCoefficients coefficients;
            seg.segment(inliers, coefficients);
            // This counts tiles, not spheres: a sphere lying across a tile border can count in
            // several tiles.
            found += inliers.indices.size() >= 30 ? 1 : 0;
            ++tiles;
        }
    std::printf("pcl SACSegmentation sphere: %s over %zu cells in %zu tiles, %zu tiles with a sphere\n",
        seconds_since(start).c_str(), xyz.size() / 3, tiles, found);
}

} // namespace

// The first argument picks one run and the second names the folder for input and output. An
// unknown mode ends with code 2, like missing arguments.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: pcl_peer region_growing|supervoxels|plane|spheres DIR\n");
        return 2;
    }
    const std::string mode = argv[1], dir = argv[2];
    if (mode == "region_growing")
        region_growing(dir);
    else if (mode == "supervoxels")
        supervoxels(dir);
    else if (mode == "plane")
        plane(dir);
    else if (mode == "spheres")
        spheres(dir);
    else
        return 2;
    return 0;
}
