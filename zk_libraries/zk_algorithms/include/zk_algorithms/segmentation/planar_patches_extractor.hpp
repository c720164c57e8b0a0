#pragma once
#include <zk_algorithms/pca_frame.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Color.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class PolyLine;
class TriangleMeshes;
class UnstructuredPointCloud;

namespace zk::segmentation {

// A bounded piece of a plane: a contour in its own frame (z = 0) and the frames to and from the
// cloud's local coordinates.
struct ZK_ALGORITHMS_EXPORT planar_patch
{
    // Empty polygon, transforms zero but for their last row (0, 0, 0, 1), grey.
    planar_patch();
    // X, Y, Z from the box: Z its third axis (the plane normal), Y = Z x first axis, X = Y x Z; the
    // origin is the box centre.
    explicit planar_patch(const zk::pca_frame& box);

    // Open ring, counter-clockwise for the triangulation: the last vertex joins the first.
    std::vector<Eigen::Vector2d> polygon;
    Eigen::Affine3d local_to_world;
    Eigen::Affine3d world_to_local;
    zk::color_rgb<unsigned char> color { 127, 127, 127 };
};

// Planar patches of a cloud with normals ("Inclination") and curvature ("Curvature"): regions grown
// by normals, a plane and a concave contour per region, patches sewn along the lines where
// neighbours meet, the breaking lines along those seams and the patches triangulated. One run per
// object; a second process starts from nothing.
class ZK_ALGORITHMS_EXPORT planar_patches_extractor
{
public:
    struct parameters
    {
        QString cloud_path;
        double normals_max_angle_degrees = 20.0;
        std::uint32_t min_region_size = 1200;
        // RANSAC inlier distance, and the largest distance from the plane of a contour point.
        double plane_distance_threshold = 0.03;
        std::uint32_t hull_neighbours = 80;
        // Patches closer than this to parallel are not related; also the smallest corner angle.
        double sewing_max_angle_degrees = 30.0;
        // Largest distance of a contour vertex from a relation line for it to be snapped.
        double sewing_max_distance = 0.1;
    };

    // Defined in the library's sources.
    class impl;

    planar_patches_extractor();
    ~planar_patches_extractor();
    planar_patches_extractor(const planar_patches_extractor&) = delete;
    planar_patches_extractor& operator=(const planar_patches_extractor&) = delete;

    // Throws nothing: failures are reported to the user and the log, leave the outputs empty and give
    // false (a cloud that cannot be saved with the regions' layer among them). The cloud's file
    // gains the colour layer of the regions.
    bool process(const parameters& params);

    const std::vector<planar_patch>& planar_patches() const;
    // Owned by the extractor; null before process and when empty. One sub-mesh each, of the patches
    // with relations and of those without; patches whose contour cannot be triangulated are logged
    // and, for faulty rings, saved as ".rpl" polylines in the project's trajectories folder.
    TriangleMeshes* intersecting_patches() const;
    TriangleMeshes* non_intersecting_patches() const;
    // Every contour as a closed string, in the cloud's local coordinates (no pose); owned by the
    // caller. Patches without a contour give no string.
    std::unique_ptr<PolyLine> all_planar_patches_to_polyline() const;
    // A copy of the breaking lines (the pieces of the lines where related patches meet that their
    // contours run along), with the cloud's pose; null when there are none.
    std::unique_ptr<PolyLine> breaking_lines() const;

    // Paints region i in colors[i] (new random colours) into a new "3b" layer of the cloud, named
    // colorLayerName or, when taken, colorLayerName + " (k)" for the first free k; other points are
    // black. Positions count from the cloud's first valid point. Saves the cloud; throws the message
    // (a QString) when it cannot.
    static void color_cloud_with_regions(const std::vector<std::vector<std::uint32_t>>& regions,
        const QString& colorLayerName, UnstructuredPointCloud* cloud,
        std::vector<zk::color_rgb<unsigned char>>& colors);

    static const QString colorLayerName;

private:
    std::unique_ptr<impl> m_d;
};

} // namespace zk::segmentation
