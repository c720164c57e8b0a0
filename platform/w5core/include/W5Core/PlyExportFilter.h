#pragma once
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/w5core_export.h>

#include <tl/expected.hpp>

class UnstructuredPointCloud;

// Writer of clouds as PLY: the drawable points, binary little-endian ("StorageMode" 1, the default)
// or ascii (0). Options: "ExportNormals" (default true) adds nx, ny, nz from "Inclination";
// "ExportColor" adds red, green, blue as shown by the layer "ColorIndex" names (an index or a layer
// name), else "PreferredColor"; "ExportGlobalCoordinates" writes global x, y, z as doubles;
// "EnrichedPLYforAmbrel" adds every one-component layer as a float property of its name (blanks as
// underscores; a name the header already has, x, nx or red among them, gets "_2", "_3", ...).
class W5CORE_EXPORT PlyExportFilter : public IExportFilter
{
public:
    QList<FileFilterName> fileFilterNames() const override;
    // Reports through handler->exportFinished; the old target stays when the write fails.
    void exportEntity(QObject* entity, const QString& targetPath, FileFilterName filter,
        ExportCallbackHandler* handler, const QVariantMap& options) override;

    // Writes through a temporary file; the reason on failure. A cloud that was not loaded is loaded
    // for the write and unloaded again.
    static tl::expected<void, QString> write(UnstructuredPointCloud& cloud, const QString& targetPath,
        const QVariantMap& options, ExportCallbackHandler* handler = nullptr);
};
