#pragma once
// Calibration of one photograph against the project's 3D data: internal parameters, lens distortion,
// external orientation and the picked image/model matches. Lens models derive from the abstract class.
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Pose.h>

#include <Eigen/Core>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class FileFilterName;
class QDomDocument;
class QDomElement;
class W5Entity;

namespace zk::vision {

class rectification_map;

enum camera_model_type : std::int32_t { opencv = 0, spherical = 1, fisheye = 2 };

enum camera_matrix_kind : std::int32_t { model_to_camera = 0, world_to_camera = 1 };

// XML element names of the lens models; case-sensitive.
ZK_ALGORITHMS_EXPORT const QHash<QString, camera_model_type>& camera_model_names();

struct projection_pair
{
    float image_x = 0.f;
    float image_y = 0.f;
    float grid_x = 0.f;
    float grid_y = 0.f;
    QString image_label;
    QString grid_label;
    double model_x = 0.0;
    double model_y = 0.0;
    double model_z = 0.0;
    bool valid = false;
};

class ZK_ALGORITHMS_EXPORT camera_calibration
{
public:
    virtual ~camera_calibration();

    // New object of the model with the defaults; null for any other value. The caller owns it.
    static camera_calibration* from_camera_model(camera_model_type type);

    // Own dialect, or the partner scanner's dialect chosen by the file's suffix; null on failure.
    static camera_calibration* load_from_file(const QString& path);
    // Version 2 is the current layout, 1 the legacy one. The object itself is not changed.
    bool save_to_file(const QString& path, int version) const;
    static FileFilterName file_filter_name();

    // Reprojection error of one pair as a fraction of the image size.
    double fit_error(const projection_pair& pair) const;
    // Mean error of the masked pairs; -1 when the mask does not match the pairs.
    double fit_error(std::vector<bool>& mask) const;
    // Mean error of the masked pairs below the threshold, counted into inliers.
    double fit_error(std::vector<bool>& mask, double threshold, int& inliers) const;

    // False, and u and v untouched, when the point is not visible.
    bool reproject_world(const Eigen::Vector3d& point, double& u, double& v) const;

    // Which image 1: the point is in the photograph, the line is in the grid image; 2: the reverse.
    bool compute_corresponding_epiline(QPointF point, int which_image, Eigen::Vector3f& line);

    virtual camera_model_type model_type() const = 0;
    virtual void read_model_element(const QDomElement& element, int file_version) = 0;
    virtual QDomElement write_model_element(QDomDocument& document) = 0;
    virtual void rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const = 0;
    virtual void centred_rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const = 0;
    virtual void project_undistorted(const Eigen::Vector3d& p, double& u, double& v) const;
    virtual bool project(const Eigen::Vector3d& p, double& u, double& v) const;
    virtual void project_distorted(const Eigen::Vector3d& p, double& u, double& v) const = 0;
    virtual double calibrate(const std::vector<projection_pair>& pairs) = 0;
    virtual void calibrate_external(const std::vector<projection_pair>& pairs) = 0;
    virtual bool calibrate_checkerboard(const std::vector<QString>& image_paths, int corners_per_row,
        int corners_per_column, float square_width, float square_height,
        std::vector<std::int64_t>& corners_found, double sensor_width, double sensor_height) = 0;
    virtual void update_fov();
    // New camera entity; the caller owns it.
    virtual W5Entity* create_camera() const;
    virtual W5Entity* create_viewer_camera() const;
    virtual QString save_rectified_image(const QString& folder) = 0;
    virtual QImage rectified_image_centred() = 0;
    virtual QImage rectified_image() const;
    // rectified_image_centred of a photograph already in memory (taken as the one at image_path);
    // the spherical model returns it unchanged.
    QImage rectified_image_centred_of(const QImage& photo);

    std::array<double, 14> distortion {};
    double fov_x = 0.0;
    double fov_y = 0.0;
    double sensor_width = 0.0;
    double sensor_height = 0.0;
    double focal_length = 0.0;
    std::array<double, 2> principal_point_mm {};
    double aspect_ratio = 0.0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double pan_angle = 0.0;
    double tilt_angle = 0.0;
    bool compensate_tilted_lens = false;
    QString image_path;
    QString model_path;
    std::int32_t to_camera_kind = model_to_camera;
    Eigen::Matrix4d to_camera_matrix = Eigen::Matrix4d::Identity();
    zk::Pose model_pose;
    Eigen::Matrix4d trajectory_matrix = Eigen::Matrix4d::Identity();
    std::vector<projection_pair> pairs;
    Eigen::Matrix3d fundamental_matrix = Eigen::Matrix3d::Identity();
    std::int32_t trajectory_id = -1;
    double trajectory_timestamp = 0.0;
    // Where the last centred rectification sampled its photograph: the next photograph of the same
    // lens and size reuses it. Never changed once it holds its places, so copies may share it.
    std::shared_ptr<rectification_map> rectification_places;

protected:
    camera_calibration() = default;
    camera_calibration(const camera_calibration&) = default;
    camera_calibration& operator=(const camera_calibration&) = default;

    // Model or world point into the camera frame.
    Eigen::Vector3d to_camera_frame(const Eigen::Vector3d& point) const;
};

// Pinhole lens with OpenCV's distortion of up to 14 coefficients.
class ZK_ALGORITHMS_EXPORT opencv_camera_calibration : public camera_calibration
{
public:
    opencv_camera_calibration() = default;

    camera_model_type model_type() const override { return opencv; }
    void read_model_element(const QDomElement& element, int file_version) override;
    QDomElement write_model_element(QDomDocument& document) override;
    void rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const override;
    void centred_rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const override;
    void project_distorted(const Eigen::Vector3d& p, double& u, double& v) const override;
    double calibrate(const std::vector<projection_pair>& pairs) override;
    void calibrate_external(const std::vector<projection_pair>& pairs) override;
    bool calibrate_checkerboard(const std::vector<QString>& image_paths, int corners_per_row,
        int corners_per_column, float square_width, float square_height,
        std::vector<std::int64_t>& corners_found, double sensor_width, double sensor_height) override;
    QString save_rectified_image(const QString& folder) override;
    QImage rectified_image_centred() override;

    // Normalised undistorted coordinates to normalised distorted ones.
    Eigen::Vector2d distort(double x, double y) const;
};

// Equirectangular full-sphere panorama; z to the zenith, column 0 looking along -x. Calibration only
// orients it.
class ZK_ALGORITHMS_EXPORT spherical_camera_calibration : public camera_calibration
{
public:
    spherical_camera_calibration() = default;

    camera_model_type model_type() const override { return spherical; }
    void read_model_element(const QDomElement& element, int file_version) override;
    QDomElement write_model_element(QDomDocument& document) override;
    void rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const override;
    void centred_rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const override;
    void project_undistorted(const Eigen::Vector3d& p, double& u, double& v) const override;
    bool project(const Eigen::Vector3d& p, double& u, double& v) const override;
    void project_distorted(const Eigen::Vector3d& p, double& u, double& v) const override;
    // Mean chord between the model directions and the fitted picked directions. Too few pairs for a
    // rigid fit: the registration's QString exception passes.
    double calibrate(const std::vector<projection_pair>& pairs) override;
    void calibrate_external(const std::vector<projection_pair>& pairs) override;
    bool calibrate_checkerboard(const std::vector<QString>& image_paths, int corners_per_row,
        int corners_per_column, float square_width, float square_height,
        std::vector<std::int64_t>& corners_found, double sensor_width, double sensor_height) override;
    void update_fov() override;
    W5Entity* create_camera() const override;
    W5Entity* create_viewer_camera() const override;
    QString save_rectified_image(const QString& folder) override;
    QImage rectified_image_centred() override;
    QImage rectified_image() const override;
};

// Equidistant fisheye lens with four polynomial coefficients (the first four of `distortion`).
class ZK_ALGORITHMS_EXPORT fisheye_camera_calibration : public camera_calibration
{
public:
    fisheye_camera_calibration() = default;

    camera_model_type model_type() const override { return fisheye; }
    void read_model_element(const QDomElement& element, int file_version) override;
    QDomElement write_model_element(QDomDocument& document) override;
    void rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const override;
    void centred_rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const override;
    void project_distorted(const Eigen::Vector3d& p, double& u, double& v) const override;
    double calibrate(const std::vector<projection_pair>& pairs) override;
    void calibrate_external(const std::vector<projection_pair>& pairs) override;
    bool calibrate_checkerboard(const std::vector<QString>& image_paths, int corners_per_row,
        int corners_per_column, float square_width, float square_height,
        std::vector<std::int64_t>& corners_found, double sensor_width, double sensor_height) override;
    QString save_rectified_image(const QString& folder) override;
    QImage rectified_image_centred() override;

    Eigen::Vector2d distort(double x, double y) const;
};

} // namespace zk::vision
