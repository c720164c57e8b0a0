#pragma once

#include <W5Db/w5db_export.h>

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

class QAction;

namespace zk {

class WorkspaceManager;

// The static record a command is built from.
struct ActionInfo
{
    const char* identifier;
    const char* label;
    const char* tooltip;
    const char* icon;
    const char* shortcut;
};

// A command of the main window: an action that runs on the project selection.
class W5DB_EXPORT Command : public QObject
{
    Q_OBJECT
public:
    explicit Command(const ActionInfo& info, QObject* parent = nullptr);
    ~Command() override;

    // Called once by WorkspaceManager::registerCommand after the workspace manager is set.
    virtual void init();
    virtual void run();
    // True when the selected tree item is of an accepted class.
    virtual bool validCast(QObject* item) const;
    // Refreshes the action for the selection: the status tip becomes the tooltip when the selection
    // fits and the not-active message otherwise. The action stays enabled so that the user who
    // triggers it gets the message.
    virtual void updateStatus();
    virtual bool isSelectionValid() const;

    QString identifier() const { return m_identifier; }
    // The label translated in context "Action".
    QString text() const;
    QString tooltip() const;
    QString iconPath() const { return m_icon; }
    QString shortcut() const { return m_shortcut; }
    QAction* action() const { return m_action; }
    // Whether the selection fitted at the last updateStatus.
    bool isActive() const { return m_active; }

    // Runs the command when the selection fits, otherwise shows the not-active message. GUI thread.
    void trigger();

    static QString friendlyName(const QString& className);
    QString getActionNotActiveMessage() const { return m_notActiveMessage; }
    QStringList acceptedClassNames() const { return m_acceptedClassNames; }

    WorkspaceManager* workspaceManager() const { return m_workspaceManager; }
    void setWorkspaceManager(WorkspaceManager* manager) { m_workspaceManager = manager; }

Q_SIGNALS:
    void triggered();
    void activeChanged(bool active);

protected:
    void setActionNotActiveMessage(const QString& message) { m_notActiveMessage = message; }
    void addAcceptedClassName(const QString& className) { m_acceptedClassNames.append(className); }
    // Accepts items of className; message is the not-active sentence with %1 for the translated
    // label and %2 for the class's friendly name.
    void acceptOnly(const QString& message, const ActionInfo& info, const char* className);
    // The number of selected items that pass validCast and whether anything is selected at all;
    // false without a workspace manager.
    bool countAccepted(int& accepted, bool& empty) const;

    // The command also runs when nothing at all is selected; a non-empty selection must still fit.
    bool m_runWithoutSelection = false;

private:
    QString m_identifier;
    QByteArray m_label;
    QByteArray m_tooltip;
    QString m_icon;
    QString m_shortcut;
    QString m_notActiveMessage;
    QStringList m_acceptedClassNames;
    QAction* m_action = nullptr;
    WorkspaceManager* m_workspaceManager = nullptr;
    bool m_active = true;
};

// Valid when exactly one selected item is accepted; selected items of other classes do not count.
class W5DB_EXPORT Command_OnlyOne_t : public Command
{
    Q_OBJECT
public:
    explicit Command_OnlyOne_t(const ActionInfo& info, QObject* parent = nullptr);
    void updateStatus() override;
    bool isSelectionValid() const override;
};

// Valid when at least n selected items are accepted.
class W5DB_EXPORT Command_AtLeastN_t : public Command
{
    Q_OBJECT
public:
    Command_AtLeastN_t(const ActionInfo& info, int n, QObject* parent = nullptr);
    bool isSelectionValid() const override;
    int minimumCount() const { return m_n; }

private:
    int m_n;
};

template<class T> class Command_OnlyOne : public Command_OnlyOne_t
{
public:
    explicit Command_OnlyOne(const ActionInfo& info, QObject* parent = nullptr)
        : Command_OnlyOne_t(info, parent)
    {
        acceptOnly(QCoreApplication::translate(
                       "Command_OnlyOne", "To execute the command \"%1\", please select exactly one %2."),
            info, T::staticMetaObject.className());
    }
    bool validCast(QObject* item) const override { return qobject_cast<T*>(item) != nullptr; }
};

template<class T> class Command_AtLeastOne : public Command_AtLeastN_t
{
public:
    explicit Command_AtLeastOne(const ActionInfo& info, QObject* parent = nullptr)
        : Command_AtLeastN_t(info, 1, parent)
    {
        acceptOnly(QCoreApplication::translate(
                       "Command_AtLeastOne", "To execute the command \"%1\", please select at least one %2."),
            info, T::staticMetaObject.className());
    }
    bool validCast(QObject* item) const override { return qobject_cast<T*>(item) != nullptr; }
};

} // namespace zk
