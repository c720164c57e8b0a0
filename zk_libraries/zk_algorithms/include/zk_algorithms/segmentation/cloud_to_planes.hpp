#pragma once
#include <zk_algorithms/registration/fast_icp.hpp>
#include <zk_algorithms/segmentation/planar_feature.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

class UnstructuredPointCloud;

namespace zk::segmentation {

// Cuts a cloud into cubic cells, fits one plane per cell (a surface element) and groups adjacent,
// nearly parallel elements into planar features; estimates the scene's vertical from them and
// builds the point-and-normal scan of the fast ICP. Results stay in the public members until the
// operation that produces them runs again. Not safe for concurrent use.
class ZK_ALGORITHMS_EXPORT cloud_to_planes
{
public:
    cloud_to_planes();
    ~cloud_to_planes();
    cloud_to_planes(const cloud_to_planes&) = delete;
    cloud_to_planes& operator=(const cloud_to_planes&) = delete;

    // Fills m_surface_elements. The cloud is loaded when it is not resident; one that does not load
    // gives no elements. Requires cellSize > inlier threshold > 0.
    void extract(UnstructuredPointCloud* cloud, double cellSize, double plane_inlier_threshold);
    // Fills m_planar_features and m_in_planar_feature and numbers every element.
    void group_elements_into_planes();
    // Drops the elements of no planar feature; the others keep their index.
    void prune_surface_elements();
    void esteem_vertical_direction();
    void set_model_pose(const plane_pose& pose);
    void set_max_angle_for_normals_coplanar_degrees(double degrees);
    void rotate_planar_features_by_pose();
    void set_planar_features_normals_up();
    void compute_ap_scan();

    surface_element_map m_surface_elements;
    std::vector<planar_feature> m_planar_features;
    UnstructuredPointCloud* m_upc = nullptr;
    double m_inv_cell_size = 0.0;
    double m_plane_inlier_threshold = 0.0;
    double m_cos_max_angle_for_normals_coplanar = 0.0;
    double m_max_angle_for_normals_coplanar_degrees = 0.0;
    std::uint32_t m_min_elements_per_feature = 3;
    Eigen::Vector3d m_vertical_direction = Eigen::Vector3d::UnitZ();
    double m_vertical_confidence = 0.0;
    plane_pose m_model_pose = plane_pose::Identity();
    plane_pose m_model_pose_inverse = plane_pose::Identity();
    bool m_verbose = false;
    std::unique_ptr<zk::registration::fast_icp_scan> m_ap_scan;
    std::vector<bool> m_in_planar_feature;
};

} // namespace zk::segmentation
