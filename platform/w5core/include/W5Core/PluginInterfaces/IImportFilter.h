#pragma once
#include <W5Core/FileFilterName.h>
#include <W5Core/w5core_export.h>

#include <QList>
#include <QObject>
#include <QVariantMap>

class ImportCallbackHandler;

// A reader of one or more file formats. The application calls setImportOptions, importFile and then
// finishImport; the reader hands every object it reads to handler->handleImportedModel.
class W5CORE_EXPORT IImportFilter
{
public:
    virtual ~IImportFilter();

    virtual QList<FileFilterName> fileFilterNames() const = 0;
    virtual void setImportOptions(const QVariantMap& options);
    virtual void importFile(
        const QString& filePath, const FileFilterName& filter, ImportCallbackHandler* handler)
        = 0;
    virtual void cancelImport();
    virtual void finishImport();
    // -1 when the count is not known before reading.
    virtual int expectedObjectCount(const QString& filePath) const;
};

#define IImportFilter_iid "com.quorvex.software.lumora.w5core.IImportFilter"
Q_DECLARE_INTERFACE(IImportFilter, IImportFilter_iid)
