#pragma once

#include <W5Core/Flythrough.h>
#include <W5Core/Image.h>
#include <W5Core/w5core_export.h>

#include <memory>
#include <vector>

class SphereCamera;

// The trajectory of a backpack acquisition, with the panoramic camera stream recorded on it.
class W5CORE_EXPORT AmbrelTrajectory : public Flythrough
{
    Q_OBJECT
public:
    explicit AmbrelTrajectory(QObject* parent = nullptr);
    ~AmbrelTrajectory() override;

    // Null when the file is not a backpack trajectory's description or is damaged.
    static AmbrelTrajectory* createFromFile(const QString& path);

    // Angles in degrees; R = Rz(yaw) Ry(pitch) Rx(roll).
    static Eigen::Affine3d ypr2R(double yaw, double pitch, double roll);
    // A JSON object with "rotation" (9 numbers row-major, or a quaternion w, x, y, z) and
    // "translation" (3 numbers), or an array of 16 numbers row-major. Identity and ok false for
    // any other text.
    static Eigen::Affine3d json_camera_to_imu_transform_to_matrix4(const QString& json, bool inverse, bool& ok);
    static Eigen::Affine3d json_camera_to_imu_transform_to_matrix4(
        const QString& json, bool inverse = false, bool* ok = nullptr);

    // Reads the frame list at once (the index, or the data file itself when the index is missing or
    // damaged); frames are at device time + timeOffsetSeconds.
    void setStreamingCamera(const QString& dataPath, const QString& indexPath, double timeOffsetSeconds,
        const Eigen::Affine3d& cameraToImu);
    void clearStreamingCamera();
    bool hasStreamingCamera() const;
    QString streamingCameraDataPath() const;
    QString streamingCameraIndexPath() const;
    double streamingCameraTimeOffset() const;
    Eigen::Affine3d streamingCameraToImu() const;
    // Ascending Unix seconds.
    std::vector<double> streamingCameraTimestamps() const;
    // Frames per second over the stream's time span; 0 without frames.
    double getCameraFPS() const;
    // The frame nearest to time, which receives the frame's time; a null image when there is none.
    W5Image getStreamingCameraImage(double& time) const;
    // A new panorama camera (caller owns) at the trajectory pose of the nearest frame's time x the
    // calibration pose x the camera-to-IMU transform, its image the decoded frame; null without a
    // frame. Each call opens its own file handle, so calls may run on several threads.
    SphereCamera* createStreamingCameraFrame(
        double time, double* frameTime = nullptr, int* frameIndex = nullptr) const;

    Eigen::Affine3d cameraCalibrationPose() const;
    void setCameraCalibrationPose(const Eigen::Affine3d& pose);

    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

    struct stream_frame
    {
        double time = 0;
        qint64 start = 0;
        qint64 end = 0;
    };

private:
    struct stream;
    // Frame index nearest to time; -1 without frames.
    int nearestFrame(const stream& s, double time) const;
    QImage decodeFrame(const stream& s, int index) const;
    std::shared_ptr<const stream> currentStream() const;

    mutable std::mutex m_streamMutex;
    std::shared_ptr<const stream> m_stream;
    Eigen::Affine3d m_calibrationPose = Eigen::Affine3d::Identity();
};
