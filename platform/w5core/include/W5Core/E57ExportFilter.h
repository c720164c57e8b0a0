#pragma once
#include <W5Core/FileFilterName.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/w5core_export.h>

#include <tl/expected.hpp>

#include <QtCore/QMetaType>

#include <functional>
#include <memory>

class Camera;
class UnstructuredPointCloud;

// Hands over the next frame of a camera stream, or null once there is none left. The writer asks for
// a frame only after the one before has been written and released, so one frame is held at a time.
using E57FrameSource = std::function<std::unique_ptr<Camera>()>;
Q_DECLARE_METATYPE(E57FrameSource)
// Told of every camera of the images options once it was written (an empty reason) or passed over
// (why, in the user's words).
using E57ImageReport = std::function<void(const Camera& camera, const QString& reason)>;
Q_DECLARE_METATYPE(E57ImageReport)

// Writer of clouds as E57 files (version 1.0): one data3D scan holding the drawable points with
// finite coordinates as single-precision cartesian x, y, z in the cloud's own frame, and the pose
// that places that frame (the global pose with "ExportGlobalCoordinates", else the pose without the
// global offset). Options: "ExportColor" with "ColorIndex" (a layer index or name; else
// "PreferredColor") adds colorRed, colorGreen, colorBlue; "ExportReflectanceAsColor" makes grey
// colours from "Reflectance" when no colour is chosen; "ExportE57Intensity" adds "Reflectance" as
// intensity; "ExportTimestamps" (default true) adds the time layer ("Timestamps", else "GPSTime") as
// timeStamp; "ExportNormals" adds "Inclination" as nor:normalX, nor:normalY, nor:normalZ of the
// surface-normals extension. A grid cloud adds rowIndex and columnIndex; with
// "ExportInvalidPointsColor" every cell is written, the ones without a valid point with
// cartesianInvalidState 2.
// Images: the cameras (Camera objects, QObject pointers in a QVariantList) of "E57Cameras" are
// written as images2D when "ExportAmbrelCamera" or "ExportProjectors" is true, those of
// "E57StreamFrames" when "ExportCameraStream" is true, followed by the frames of "E57StreamFrameSource"
// (an E57FrameSource) taken one at a time, "E57ImageReport" (an E57ImageReport) told of each: each
// camera's image file as a JPEG blob
// (other image files are converted), a sphere camera with a spherical representation, a
// perspective camera with a pinhole one, and the camera's pose. Other options are ignored.
class W5CORE_EXPORT E57ExportFilter : public IExportFilter
{
public:
    static FileFilterName e57FileFilterName();

    QList<FileFilterName> fileFilterNames() const override;
    // Reports through handler->exportFinished; the old target stays when the write fails.
    void exportEntity(QObject* entity, const QString& targetPath, FileFilterName filter,
        ExportCallbackHandler* handler, const QVariantMap& options) override;

    // Writes through a temporary file beside the target, renamed over it at the end; the reason on
    // failure. A cloud that was not loaded is loaded for the write and unloaded again.
    static tl::expected<void, QString> write(UnstructuredPointCloud& cloud, const QString& targetPath,
        const QVariantMap& options, ExportCallbackHandler* handler = nullptr);
};
