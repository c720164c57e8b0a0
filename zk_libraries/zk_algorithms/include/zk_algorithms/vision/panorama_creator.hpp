#pragma once
// Stitches the perspective images of a camera rig into one equirectangular panorama, from the
// calibrations alone (no feature matching), and colours clouds from such panoramas.
#include <zk_algorithms/zk_algorithms_export.h>

#include <QObject>
#include <QString>

class ColorType;
class SphereCamera;
class UnstructuredPointCloud;

namespace zk::vision {

class panorama_config;

class ZK_ALGORITHMS_EXPORT panorama_creator : public QObject
{
    Q_OBJECT
public:
    panorama_creator();
    ~panorama_creator() override;

    // The new camera showing the panorama file (the caller owns it); null on failure or stop.
    SphereCamera* run(const panorama_config* preset);
    // A new "3b" layer of the cloud's size, not added to the cloud; null on failure or stop.
    ColorType* colorize_cloud(UnstructuredPointCloud* cloud, const QString& name, SphereCamera* camera);

    // Read between the stages, so it may be set during nested event processing.
    bool m_stop = false;

Q_SIGNALS:
    void progressed(float val);
    void started();
    void finished();
    void current_step_changed(QString current_step);

private:
    void stop_test();
    void advance(float amount);

    float m_progress = 0.f;
};

} // namespace zk::vision
