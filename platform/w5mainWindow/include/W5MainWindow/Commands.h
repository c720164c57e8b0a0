#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QObject>
#include <QString>

#include <system_error>

class Lum3Controller;
class QWidget;

// Project-level commands of the main window. GUI thread.
class W5MAINWINDOW_EXPORT ProjectCommands : public QObject
{
    Q_OBJECT
public:
    enum SavedState : int { Canceled = 0, SavedBefore = 1, NotSaved = 2 };

    explicit ProjectCommands(Lum3Controller* controller);

    // Asks to save a modified project. SavedBefore only when the project is on disk with nothing
    // unsaved; a Discard gives NotSaved, so callers never save what the user threw away.
    SavedState maybeSave();
    bool saveProject();
    bool saveProjectAs();
    bool newProject();
    bool openProject();
    bool closeProject();

    // The error's text followed by the project model's messages of the last open or save.
    QString failureText(const std::error_code& error) const;

    // "<folder>/<name>/<name>.lum" from a file dialog; empty when cancelled.
    static QString askNewProjectPath(QWidget* parent);

private:
    QWidget* dialogParent() const;
    Lum3Controller* m_controller;
};
