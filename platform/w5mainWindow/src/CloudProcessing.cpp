/*
 * Runs the processing dialog on the stored files of selected point clouds and brings the project
 * up to date afterwards. processClouds first settles unsaved changes cloud by cloud, then gives
 * each readable file to the dialog and shows it without waiting. The work after the run therefore
 * sits in the handler of the dialog's finished signal, which reads the loaded clouds again.
 */
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include "MainWindowLog.h"

#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <ProcessingDialog/ProcessingDialog.h>

#include <W5Db/Processor.h>

#include <QFileInfo>
#include <QPointer>

#include <zk_graphics/gl_widget.hpp>

namespace {

void tell_about_processing(const QString& text)
{
    MW_LOG(info, "{}", text);
    MW_LOG(user_info, "{}", text);
}

} // namespace

// Returns the open dialog, or null when no cloud is left to process. The dialog deletes itself on
// closing, so a caller must not keep the plain pointer beyond that.
ProcessingDialog* ModelCommands::processClouds(const QList<TreeItem*>& items)
{
    auto* window = qobject_cast<HostMainWindow*>(m_controller ? m_controller->activeMainWindow() : nullptr);
    QList<UnstructuredPointCloudItem*> clouds;
    // Items that are no clouds or hold no cloud data are skipped, and a cloud listed twice is
    // taken once.
    for (TreeItem* item : items)
        if (auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(item); cloud && cloud->getUpc())
            if (!clouds.contains(cloud))
                clouds.append(cloud);
    if (clouds.isEmpty()) {
        tell_about_processing(tr("Select the point clouds to process in the project tree."));
        return nullptr;
    }

    auto* dialog = new ProcessingDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Guarded pointers, because an item may be deleted before the dialog finishes; the handler
    // then finds null and skips it.
    QList<QPointer<UnstructuredPointCloudItem>> processed;
    for (UnstructuredPointCloudItem* item : clouds) {
        UnstructuredPointCloud* cloud = item->getUpc();
        // The dialog works on the files: what is only in memory would be lost when the cloud is read
        // again afterwards.
        if (cloud->isModified()) {
            const auto answer = ThreadSafeMsgBox::warning(window, tr("Process clouds"),
                tr("The cloud \"%1\" has changes that are not saved. Save it before processing?\n"
                   "No leaves it out.")
                    .arg(item->name()),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
            // Saving is tried only after Yes, and a failed save counts like No. Either way only
            // this cloud is left out and the loop goes on.
            if (answer != QMessageBox::Yes || !saveModel(cloud)) {
                tell_about_processing(tr("The cloud \"%1\" is not processed: its changes are not saved.").arg(item->name()));
                continue;
            }
        }
        const QString file = cloud->getFilePath();
        Processor* processor = QFileInfo::exists(file) ? dialog->loadModel(file) : nullptr;
        if (!processor) {
            tell_about_processing(tr("The cloud \"%1\" is not processed: its file \"%2\" cannot be read.").arg(item->name(), file));
            continue;
        }
        dialog->addProcessor(processor);
        processed.append(item);
    }
    // A dialog that was never shown is not closed either, so delete-on-close would not remove it.
    if (dialog->rowCount() == 0) {
        delete dialog;
        return nullptr;
    }
    // The run cannot wait for the project's next save: the user hears so before it starts.
    dialog->setStartConfirmation(
        tr("Processing writes its results into the stored files of the clouds at once: they are not among "
           "the project's unsaved changes, and \"Discard\" when the project closes does not undo them.\n"
           "Proceed?"));
    dialog->initStepTableAndSelectAllItems();
    // The files may have changed: the clouds the project has read are read again.
    connect(dialog, &QDialog::finished, this, [this, processed] {
        // The finished signal comes for accepted and rejected dialogs alike, so the clouds are
        // read again in both cases.
        for (const QPointer<UnstructuredPointCloudItem>& item : processed) {
            if (!item || !item->getUpc() || item->getUpc()->getStatus() != Model::Loaded)
                continue;
            TreeItemModel* tree = item->treeModel();
            // Remembered before the reload, so that reading files again does not mark an
            // unmodified project as changed. A project that already had changes keeps its mark.
            const bool wasModified = tree && tree->isProjectModified();
            // The description names the new data files: it is read first.
            item->unload();
            // The points are loaded only if the description could be read; a failure is logged and
            // the remaining clouds still get their turn.
            if (!item->getUpc()->loadXML() || !item->load())
                MW_LOG(warning, "The processed cloud {} could not be read again", item->name().toStdString());
            else
                MW_LOG(info, "Cloud {} read again after processing", item->name().toStdString());
            if (tree && !wasModified)
                tree->setProjectModified(false);
            item->set_dirty_geometry(true);
            item->set_dirty_attributes(true);
        }
        if (auto* host = qobject_cast<HostMainWindow*>(m_controller ? m_controller->activeMainWindow() : nullptr))
            host->refresh();
    });
    // Blocks input to the other windows while show() returns at once, so the caller gets the
    // dialog while it is still open.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    return dialog;
}
