#pragma once
// The import callback handler of the survey command object and the helpers of its import operations.

#include "ambrel_trajectory_text.h"

#include <W5Core/CallbackHandlers.h>
#include <W5Core/Trajectory.h>

#include <QtCore/QList>
#include <QtCore/QString>

class TreeItem;
class TreeItemModel;
class UnstructuredPointCloudItem;
namespace zk {
class WorkspaceManager;
}

// Receives each cloud the PLY reader reads: places it in the current UCS, saves it and adds it to the
// project (or finds the item that already shows its file). Never started as a thread; it is the
// reading's entry in the process list and its progress target.
class AmbrelImportCallbackHandler : public ImportCallbackHandler
{
    Q_OBJECT
public:
    AmbrelImportCallbackHandler(zk::WorkspaceManager* manager, TreeItemModel* model);
    ~AmbrelImportCallbackHandler() override;

    TreeItem* handleImportedModel(QObject* object, bool flag, TreeItem* parent) override;
    void importFinished(int importedCount) override;
    QList<UnstructuredPointCloudItem*> importedClouds() const { return m_clouds; }

private:
    zk::WorkspaceManager* m_manager;
    TreeItemModel* m_model;
    QList<UnstructuredPointCloudItem*> m_clouds;
};

namespace zk::ambrel {
// The metadata key and value that mark a cloud as backpack data.
extern const QString producer_key;
extern const QString producer_ambrel;

} // namespace zk::ambrel
