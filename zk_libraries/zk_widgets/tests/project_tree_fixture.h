#pragma once

// A small project tree on a real workspace: a survey group with three clouds in every state, a
// hidden cloud, a grid cloud in a sub-group and a mesh-less entity group.
//   survey/               group
//     loaded checked      cloud, loaded, checked
//     stored checked      cloud, not loaded, checked
//     loaded unchecked    cloud, loaded, unchecked
//     hidden              cloud, loaded, checked, hidden in the tree
//     scans/              group
//       grid              grid cloud, loaded, checked
//   other/                group

#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <memory>

namespace zkw_test {

struct project_tree
{
    zk::WorkspaceManager workspace;
    TreeItemModel* model = workspace.projectHierarchy();
    GroupItem* survey = nullptr;
    GroupItem* scans = nullptr;
    GroupItem* other = nullptr;
    UnstructuredPointCloudItem* loadedChecked = nullptr;
    UnstructuredPointCloudItem* storedChecked = nullptr;
    UnstructuredPointCloudItem* loadedUnchecked = nullptr;
    UnstructuredPointCloudItem* hidden = nullptr;
    GridPointCloudItem* grid = nullptr;

    static UnstructuredPointCloud* cloud(const char* name, bool loaded)
    {
        auto* c = new UnstructuredPointCloud();
        c->setName(QString::fromLatin1(name));
        if (loaded) {
            c->resize(4);
        }
        return c;
    }

    UnstructuredPointCloudItem* add_cloud(const char* name, bool loaded, TreeItem* parent)
    {
        return qobject_cast<UnstructuredPointCloudItem*>(model->addItem(cloud(name, loaded), parent));
    }

    project_tree()
    {
        survey = model->addGroup(QStringLiteral("survey"));
        loadedChecked = add_cloud("loaded checked", true, survey);
        storedChecked = add_cloud("stored checked", false, survey);
        loadedUnchecked = add_cloud("loaded unchecked", true, survey);
        loadedUnchecked->setCheckState(Qt::Unchecked);
        hidden = add_cloud("hidden", true, survey);
        hidden->setHiddenInTree(true);
        scans = model->addGroup(QStringLiteral("scans"), survey);
        auto* g = new GridPointCloud();
        g->setName(QStringLiteral("grid"));
        g->resize(2, 2);
        grid = qobject_cast<GridPointCloudItem*>(model->addItem(g, scans));
        other = model->addGroup(QStringLiteral("other"));
    }
};

} // namespace zkw_test
