/*
 * Keeps at most one plan navigator for the main window and shows it either in a bottom dock or as
 * a floating tool window. setBlueprintNavigator installs, replaces or drops the navigator;
 * attaching, detaching and showing then act on the current one and do nothing without it. Whether
 * it is attached is not stored but read from the dock's widget. hostBlueprintNavigator creates the
 * dock that the other methods dereference, so it has to run before a navigator is set.
 */
#include <W5MainWindow/BlueprintNavigator.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/SceneView.h>

#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <QDockWidget>
#include <QMouseEvent>

void HostMainWindow::hostBlueprintNavigator()
{
    m_navigatorDock = new QDockWidget(tr("Plan navigator"), this);
    m_navigatorDock->setObjectName(QStringLiteral("PlanNavigatorDock"));
    addDockWidget(Qt::BottomDockWidgetArea, m_navigatorDock);
    m_navigatorDock->hide();

    connect(glScene()->manipulator(), &zk::graphics::manipulator_3d::item3d_point_double_clicked, this,
        [this](const zk::graphics::item_3d_query_result& hit, QMouseEvent*) {
            // A hit without an item carries no picked point to travel to, so it is ignored.
            if (m_navigator && hit.item)
                m_navigator->goToNearestCamera(hit.point);
        });
    connect(m_workspaceManager->projectHierarchy(), &TreeItemModel::aboutToRemoveItem, this,
        [this](TreeItem* removed) {
            if (!m_navigator)
                return;
            // The item goes with its subtree.
            bool shown = m_navigator->showsItem(removed);
            for (TreeItem* inside : removed->findChildren<TreeItem*>())
                shown = shown || m_navigator->showsItem(inside);
            if (!shown)
                return;
            // Keep a copy, because the next call clears m_navigator. That call also takes a docked
            // navigator out of the dock, so close() acts on a separate window.
            IBlueprintNavigator* navigator = m_navigator;
            setBlueprintNavigator(nullptr);
            navigator->close();
        });
}

IBlueprintNavigator* HostMainWindow::blueprintNavigator() const
{
    return m_navigator;
}

void HostMainWindow::setBlueprintNavigator(IBlueprintNavigator* navigator)
{
    if (m_navigator == navigator)
        return;
    if (m_navigator && m_navigatorDock->widget() == m_navigator.data()) {
        // A removed navigator leaves the dock as a hidden window of its own; it is its own to close.
        IBlueprintNavigator* previous = m_navigator;
        m_navigatorDock->setWidget(nullptr);
        // Clearing the dock's widget leaves it a child of the dock, so it needs a new parent to be
        // independent of it.
        previous->setParent(this, Qt::Tool);
        previous->hide();
    }
    m_navigator = navigator;
    if (!navigator) {
        m_navigatorDock->hide();
        return;
    }
    // A widget tells of its end before guarded pointers to it are cleared.
    connect(navigator, &QObject::destroyed, m_navigatorDock, [this, navigator] {
        // If another navigator has been set meanwhile, the end of the old one must not clear it or
        // hide its dock.
        if (m_navigator == navigator || !m_navigator) {
            m_navigator = nullptr;
            m_navigatorDock->hide();
        }
    });
}

bool HostMainWindow::isBlueprintNavigatorAttached() const
{
    return m_navigator && m_navigatorDock->widget() == m_navigator.data();
}

void HostMainWindow::attachBlueprintNavigator()
{
    if (!m_navigator || isBlueprintNavigatorAttached())
        return;
    m_navigatorDock->setWidget(m_navigator);
    m_navigatorDock->show();
    m_navigatorDock->raise();
}

void HostMainWindow::detachBlueprintNavigator()
{
    if (!m_navigator)
        return;
    if (isBlueprintNavigatorAttached()) {
        m_navigatorDock->setWidget(nullptr);
        m_navigatorDock->hide();
    }
    // A window of its own that stays above the main window, as the floating dialogs do.
    m_navigator->setParent(this, Qt::Tool);
    // setParent() hides a widget, so it has to be shown again.
    m_navigator->show();
}

void HostMainWindow::showBlueprintNavigator()
{
    if (!m_navigator)
        return;
    if (isBlueprintNavigatorAttached()) {
        m_navigatorDock->show();
        m_navigatorDock->raise();
        m_navigator->show();
        return;
    }
    // A navigator that is neither docked nor a window would appear embedded in its parent, so it
    // is made a tool window first.
    if (!m_navigator->isWindow())
        m_navigator->setParent(this, Qt::Tool);
    m_navigator->show();
    m_navigator->raise();
    m_navigator->activateWindow();
}
