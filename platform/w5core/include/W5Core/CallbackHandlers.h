#pragma once
#include <W5Core/Thread.h>
#include <W5Core/w5core_export.h>

class QObject;
class TreeItem;
class UnstructuredPointCloud;

// Receives the objects an importer reads. Importers call it on their own thread and delete each object
// as soon as the call returns, so a handler saves or copies what it keeps.
class W5CORE_EXPORT ImportCallbackHandler : public W5Thread
{
    Q_OBJECT

public:
    explicit ImportCallbackHandler(QObject* parent = nullptr);
    ~ImportCallbackHandler() override;

    // flag: the object exists only in memory and still has to be saved. Default: inserts nothing.
    virtual TreeItem* handleImportedModel(QObject* object, bool flag, TreeItem* parent);
    // Called once at the end of an import.
    virtual void importFinished(int importedCount);

    // Marks points with a non-finite coordinate invalid, then recomputes the bounding box, the valid
    // count and the drawable index table. A null cloud does nothing.
    static void standardUpcCleaning(UnstructuredPointCloud* cloud);
};

class W5CORE_EXPORT ExportCallbackHandler : public W5Thread
{
    Q_OBJECT

public:
    explicit ExportCallbackHandler(QObject* parent = nullptr);
    ~ExportCallbackHandler() override;

    // Default: emits exported.
    virtual void exportFinished(bool success, const QString& targetPath);

Q_SIGNALS:
    void exported(bool success, const QString& targetPath);
};
