#pragma once
#include <W5Core/FileFilterName.h>
#include <W5Core/w5core_export.h>

#include <QList>
#include <QObject>
#include <QVariantMap>

class ExportCallbackHandler;

// A writer of one or more file formats; progress and cancellation go through the handler (may be null).
class W5CORE_EXPORT IExportFilter
{
public:
    virtual ~IExportFilter();

    virtual QList<FileFilterName> fileFilterNames() const = 0;
    virtual void exportEntity(QObject* entity, const QString& targetPath, FileFilterName filter,
        ExportCallbackHandler* handler, const QVariantMap& options)
        = 0;
};

#define IExportFilter_iid "com.quorvex.software.lumora.w5core.IExportFilter"
Q_DECLARE_INTERFACE(IExportFilter, IExportFilter_iid)
