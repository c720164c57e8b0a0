#pragma once
// Colours the point clouds of a backpack survey from the survey's cameras, by time or by proximity.

#include <zk_utils/image_mask.hpp>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class AmbrelSurveyItem;
class AmbrelTrajectory;
class AmbrelTrajectoryItem;
class ColorType;
class UnstructuredPointCloud;
class UnstructuredPointCloudItem;

namespace zk::ambrel {
struct colorize_camera;
struct colorize_cloud_work;
} // namespace zk::ambrel

// Built on the GUI thread, where it takes a snapshot of the survey's clouds, trajectories and
// single-shot cameras; run() then works on that snapshot on a worker thread and hands every change of
// a tree item or of the survey's clouds back to the thread the colouriser lives on.
class AmbrelSurveyColorizer : public QObject
{
    Q_OBJECT
public:
    // One streaming frame chosen for colouring.
    struct CameraRecord
    {
        QString label;
        double time = 0.0;
        std::array<float, 3> position { 0.0f, 0.0f, 0.0f };
        std::int32_t frameIndex = 0;
    };

    // The masks are 0 or 255 per pixel, their width and height those of the camera images.
    AmbrelSurveyColorizer(AmbrelSurveyItem* survey, QList<QVariant> fallbackSources, std::int32_t method,
        bool selectSharpestFrames, double cameraSamplingStep, zk::utils::image_mask singleshotMask,
        zk::utils::image_mask streamingMask, bool useSingleshotMask, bool useStreamingMask,
        std::uint64_t searchDepth, QString colorLayerName, bool filterOcclusions, double voxelSize,
        double voxelTolerance);
    ~AmbrelSurveyColorizer() override;

    void run();

    // After run: the clouds whose new layers were written, in survey order.
    QList<UnstructuredPointCloudItem*> colouredClouds() const;
    bool isCancelRequested() const { return cancelRequested.load(); }

    // Every text the message signal can carry in this run, so that a progress window can take the
    // width of the widest at once and keep its Cancel button where it is.
    QStringList progressMessages() const;

    // The label of a streaming frame: trajectory id, whole seconds and hundredths.
    static QString frameLabel(quint64 trajectoryId, double time);

Q_SIGNALS:
    void progress(int percent);
    void message(const QString& text);

public Q_SLOTS:
    void cancel();

private:
    struct cloud_source;
    struct trajectory_source;
    struct streaming_frames;

    void colorizeCloudTime(cloud_source& cloud, const QVariant& fallback);
    void colorizeCloudProximity(cloud_source& cloud, const QVariant& fallback);

    // Working copy loaded, new colour layer made and pre-filled; false when the cloud is abandoned.
    bool prepare(cloud_source& cloud, const QVariant& fallback, zk::ambrel::colorize_cloud_work& work,
        const std::function<void()>& beforeLoad);
    bool prefill(const QVariant& fallback, zk::ambrel::colorize_cloud_work& work);
    void save(cloud_source& cloud, zk::ambrel::colorize_cloud_work& work, bool withClosestCamera);
    // Runs body(i) for i in [0, count) in chunks of grain on the task pool. Progress after each chunk
    // is counter x scale; false when the pass was aborted by body (returning false) or by a cancel.
    bool parallelPass(int count, int grain, double scale, bool watchCancel, const std::function<bool(int)>& body);
    int grainFor(int count) const;

    // Frames of a streaming trajectory: times, camera poses in the cloud frame, sharpness scores and
    // the records chosen with the sampling step. False when the cloud is abandoned.
    bool streamingFrames(const trajectory_source& trajectory, const zk::ambrel::colorize_cloud_work& work,
        bool thin, streaming_frames& frames);
    // Colours the points of list from the camera (streaming frame or single-shot camera).
    void colourFromCamera(const zk::ambrel::colorize_camera& camera, const std::vector<std::uint32_t>& points,
        zk::ambrel::colorize_cloud_work& work) const;

    AmbrelSurveyItem* survey;
    QList<QVariant> fallbackSources;
    std::int32_t method;
    bool selectSharpestFrames;
    double cameraSamplingStep;
    zk::utils::image_mask streamingMask;
    zk::utils::image_mask singleshotMask;
    bool useSingleshotMask;
    bool useStreamingMask;
    std::atomic<bool> cancelRequested { false };
    std::int32_t passCounter = 0;
    std::uint64_t searchDepth;
    QString colorLayerName;
    bool filterOcclusions;
    double voxelSize;
    double voxelTolerance;

    std::vector<std::unique_ptr<cloud_source>> m_clouds;
    int m_surveyCloudCount = 0;
    int m_threads = 1;
    QList<QPointer<UnstructuredPointCloudItem>> m_coloured;
};
