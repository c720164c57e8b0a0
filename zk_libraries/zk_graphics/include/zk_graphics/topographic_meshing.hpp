#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <tl/expected.hpp>

#include <QList>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class GridPointCloud;
class OrthoCamera;
class TreeItem;
class TreeItemModel;
class TriangleMeshes;
class UCSItem;

struct ZK_GRAPHICS_EXPORT TopographicMeshingParameters
{
    TopographicMeshingParameters();
    TopographicMeshingParameters(const TopographicMeshingParameters&);
    TopographicMeshingParameters(TopographicMeshingParameters&&) noexcept;
    TopographicMeshingParameters& operator=(const TopographicMeshingParameters&);
    TopographicMeshingParameters& operator=(TopographicMeshingParameters&&) noexcept;
    ~TopographicMeshingParameters();

    void setDefaultParameters();

    double gridStep;
    bool applyMedianFilter;
    bool useNearestNeighbours;
    int nearestNeighbours;
    double medianWindowSize;
    bool applyGridding;
    // Also the least number of points: more than this many must be sampled.
    int krigingNeighbours;
    double griddedMedianWindowSize;
    bool saveSupportGrid;
    bool multiresolutionMeshing;
    double maxError;
    std::string colorMapName;
    bool autoColorRange;
    double colorRangeMin;
    double colorRangeMax;
};

namespace zk::graphics {

// A coloured terrain mesh of project items seen from above: a virtual scan into a grid, median
// filters, kriging, an optional polyline cut, altitude colours, an optional support grid in the
// project, and a grid mesher. Runs on the caller's thread and cannot be cancelled.
class ZK_GRAPHICS_EXPORT topographic_meshing : public QObject
{
    Q_OBJECT
public:
    struct error
    {
        QString message;
    };
    // The grid seen by the camera at the pixel size, or the text of what went wrong.
    using scan_function = std::function<tl::expected<std::unique_ptr<GridPointCloud>, QString>(
        TreeItem* polyline, OrthoCamera* camera, QSize size)>;

    topographic_meshing();
    ~topographic_meshing() override;

    // The camera's pixel size for its view at the grid step, each side at most 8000.
    static QSize grid_size(double viewWidth, double viewHeight, double gridStep);
    // The half size of a median window given in world units.
    static int median_half_size(double windowSize, double gridStep);

    // The polyline item must hold a PolyLine, the camera item an OrthoCamera; the model is used only
    // to keep the support grid. An empty virtual_scan throws std::bad_function_call.
    tl::expected<std::unique_ptr<TriangleMeshes>, error> process(QList<TreeItem*> items, const UCSItem* ucs,
        TreeItem* polyline, TreeItem* orthoCameraItem, TreeItemModel* model);

    TopographicMeshingParameters parameters;
    scan_function virtual_scan;
};

} // namespace zk::graphics
