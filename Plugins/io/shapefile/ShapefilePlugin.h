#pragma once

#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/PluginInterfaces/IPlugin.h>

#include <QString>

#include <cstdint>
#include <vector>

class PolyLine;

// One PolyLineZ shape (type 13) as it is written, with M values all zero.
struct ShapefileRecord
{
    double box[4]; // Xmin, Ymin, Xmax, Ymax
    std::int32_t partCount = 0;
    std::int32_t pointCount = 0;
    std::vector<std::int32_t> partStarts;
    std::vector<double> points; // X, Y interleaved
    double zRange[2];
    std::vector<double> zValues;
    double mRange[2] = { 0.0, 0.0 };
    std::vector<double> mValues;

    // Content length in bytes: shape type, box, counts, Z and M ranges, and the arrays.
    std::int64_t contentBytes() const
    {
        return 76 + 4 * std::int64_t(partCount) + 32 * std::int64_t(pointCount);
    }
};

// The Esri shapefile filter: exports one polyline as a .shp main file with its .shx index.
class ShapefilePlugin : public IPlugin, public IImportFilter, public IExportFilter
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quorvex.software.lumora.plugins.filters.shapefileplugin")
    Q_INTERFACES(IPlugin IImportFilter IExportFilter)

public:
    PluginInfo pluginInfo() const override;
    QList<FileFilterName> fileFilterNames() const override;
    void importFile(
        const QString& filePath, const FileFilterName& filter, ImportCallbackHandler* handler) override;
    void exportEntity(QObject* entity, const QString& targetPath, FileFilterName filter,
        ExportCallbackHandler* handler, const QVariantMap& options) override;

    // Vertices after the entity's global model view, one part per non-empty string; box and Z range
    // narrowed from +-largest double, zero when there is no vertex.
    static ShapefileRecord buildPolyLineZRecord(const PolyLine& polyline);
    // Writes path and its .shx beside it; failures are logged, nothing is returned.
    static void writeShapefile(const PolyLine& polyline, const QString& path);
};
