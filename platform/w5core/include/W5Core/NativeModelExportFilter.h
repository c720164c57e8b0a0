#pragma once
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/w5core_export.h>

#include <tl/expected.hpp>

class Model;

// Writes a full copy of a model in its own format ("rup" clouds, "rgp" grids), also of a model that
// is not loaded. The exported model keeps its path, its load state and its modified flags.
class W5CORE_EXPORT NativeModelExportFilter : public IExportFilter
{
public:
    QList<FileFilterName> fileFilterNames() const override;
    void exportEntity(QObject* entity, const QString& targetPath, FileFilterName filter,
        ExportCallbackHandler* handler, const QVariantMap& options) override;

    static tl::expected<void, QString> write(Model& model, const QString& targetPath);
};
