#pragma once

#include <W5Db/w5db_export.h>

#include <QList>
#include <QObject>

class QAction;
class TreeItemModel;

namespace zk {

class Command;
class IMainWindow;
class ProjectSelectionModel;

// One per main window: the project tree, its selection and the registered commands.
class W5DB_EXPORT WorkspaceManager : public QObject
{
    Q_OBJECT
public:
    explicit WorkspaceManager(QObject* parent = nullptr);
    ~WorkspaceManager() override;

    TreeItemModel* projectHierarchy() const { return m_model; }
    ProjectSelectionModel* projectSelectionModel() const { return m_selection; }

    // Takes the command over, sets its workspace manager, calls init and keeps its status in step
    // with the selection. A later command with the same identifier shadows the earlier one.
    void registerCommand(Command* command);
    Command* findCommand(const QString& identifier) const;
    QAction* menuBarAction(const QString& identifier) const;
    QList<Command*> commands() const { return m_commands; }

    IMainWindow* mainWindow() const { return m_mainWindow; }
    void setMainWindow(IMainWindow* mainWindow) { m_mainWindow = mainWindow; }

Q_SIGNALS:
    void commandRegistered(zk::Command* command);

private:
    TreeItemModel* m_model;
    ProjectSelectionModel* m_selection;
    QList<Command*> m_commands;
    IMainWindow* m_mainWindow = nullptr;
};

} // namespace zk
