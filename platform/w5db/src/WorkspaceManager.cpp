/*
 * Owns the project tree, its selection model and the registered commands, and ties them together.
 * Registering a command hands it to the manager, and from then on every change of the selection
 * refreshes its status.
 */
#include <W5Db/Command.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QAction>

namespace zk {

WorkspaceManager::WorkspaceManager(QObject* parent)
    : QObject(parent)
    , m_model(new TreeItemModel(this))
    , m_selection(new ProjectSelectionModel(m_model, this))
{
    qRegisterMetaType<zk::Command*>("zk::Command*");
}

WorkspaceManager::~WorkspaceManager()
{
    // Commands go before the tree they look at.
    const QList<Command*> commands = m_commands;
    // The list is emptied before the deletion because each dying command triggers the destroyed
    // handler, which removes entries from m_commands. The loop therefore runs over its own copy.
    m_commands.clear();
    qDeleteAll(commands);
    delete m_selection;
    delete m_model;
}

void WorkspaceManager::registerCommand(Command* command)
{
    if (!command)
        return;
    command->setParent(this);
    // The manager is set before init(), so that a command can already use it there.
    command->setWorkspaceManager(this);
    m_commands.append(command);
    connect(command, &QObject::destroyed, this, [this, command] { m_commands.removeAll(command); });
    command->init();
    connect(m_selection, &ProjectSelectionModel::selectedItemsChanged, command,
        [command] { command->updateStatus(); });
    command->updateStatus();
    Q_EMIT commandRegistered(command);
}

Command* WorkspaceManager::findCommand(const QString& identifier) const
{
    // Searches from the newest to the oldest, so the latest command with an identifier wins.
    for (auto it = m_commands.crbegin(); it != m_commands.crend(); ++it) {
        if ((*it)->identifier() == identifier)
            return *it;
    }
    return nullptr;
}

QAction* WorkspaceManager::menuBarAction(const QString& identifier) const
{
    const Command* command = findCommand(identifier);
    return command ? command->action() : nullptr;
}

} // namespace zk
