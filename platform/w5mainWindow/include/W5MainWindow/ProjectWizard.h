#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QDialog>

class QListWidget;
class QPushButton;

// The first page of a session without a project: new, open, recent, or cancel.
class W5MAINWINDOW_EXPORT ProjectWizard : public QDialog
{
    Q_OBJECT
public:
    explicit ProjectWizard(int splashKind, QWidget* parent = nullptr);

    // 0 when cancelled, 1 once a project is open. Without a user (LUMORA_NONINTERACTIVE=1) it
    // answers as cancelled.
    int exec() override;

    QListWidget* recentList() const { return m_recent; }
    bool openRecent(const QString& path);

private:
    void newProject();
    void openProject();

    QListWidget* m_recent;
};
