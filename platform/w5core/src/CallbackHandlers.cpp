/*
 * Import and export handlers built on W5Thread: the import callbacks here take no action and yield
 * a null item, while a finished export is announced through the exported signal.
 */
#include <W5Core/CallbackHandlers.h>

ImportCallbackHandler::ImportCallbackHandler(QObject* parent)
    : W5Thread(parent)
{ }

ImportCallbackHandler::~ImportCallbackHandler() = default;

TreeItem* ImportCallbackHandler::handleImportedModel(QObject*, bool, TreeItem*)
{
    return nullptr;
}

void ImportCallbackHandler::importFinished(int) { }

ExportCallbackHandler::ExportCallbackHandler(QObject* parent)
    : W5Thread(parent)
{ }

ExportCallbackHandler::~ExportCallbackHandler() = default;

void ExportCallbackHandler::exportFinished(bool success, const QString& targetPath)
{
    Q_EMIT exported(success, targetPath);
}
