#pragma once
// Blends calibrated perspective cameras over a structured scan: each camera is reprojected onto the
// scan's grid, hidden grid points are removed by a depth test, and the per-camera images are joined
// with exposure compensation, Voronoi seams and multi-band blending into one image laid out like the
// grid.
#include <zk_algorithms/zk_algorithms_export.h>

#include <QImage>
#include <QObject>
#include <QString>

#include <vector>

class Camera;

namespace zk::vision {

class ZK_ALGORITHMS_EXPORT projectors_blender : public QObject
{
    Q_OBJECT

public:
    projectors_blender(std::vector<Camera*>& cameras, const QString& grid_path, QObject* parent = nullptr);
    explicit projectors_blender(QObject* parent = nullptr);
    ~projectors_blender() override;

    // Loads the grid (a grid that does not load leaves none: the next blend returns a null image) and
    // keeps the cameras, which stay the caller's.
    void set_data(std::vector<Camera*>& cameras, const QString& grid_path);
    void set_distance_thresh(float thresh);
    void set_color_with_reflectance(bool enabled);
    // May be called from any thread while a blend runs; never cleared.
    void stop();

    // The blend, 24-bit RGB, grid width x grid height. Null when there is no grid, on a stop, and when
    // the blend failed: a partly blended image is not a result.
    QImage multi_band_blend(int bands);

    class impl;

Q_SIGNALS:
    void progressed(float val);
    void started();
    void finished();
    void current_step_changed(QString current_step);

private:
    friend class impl;
    void emit_progressed(float value);
    impl* zk_d_func() { return m_impl; }

    impl* m_impl;
};

} // namespace zk::vision
