#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>

#include "MainWindowLog.h"

#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QFileDialogEx.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
TreeItemModel* project_model(Lum3Controller* controller)
{
    zk::WorkspaceManager* manager = controller ? controller->workspaceManager() : nullptr;
    return manager ? manager->projectHierarchy() : nullptr;
}

QString project_file_filter()
{
    return QCoreApplication::translate("ProjectCommands", "Projects (*.lum)");
}

QString failure_text(const std::error_code& error, const TreeItemModel* model)
{
    QString text = QString::fromStdString(error.message());
    const QStringList details = model ? model->lastProjectMessages() : QStringList();
    if (!details.isEmpty())
        text += QStringLiteral("\n") + details.join(QLatin1Char('\n'));
    return text;
}
} // namespace

ProjectCommands::ProjectCommands(Lum3Controller* controller)
    : QObject(controller)
    , m_controller(controller)
{ }

QString ProjectCommands::failureText(const std::error_code& error) const
{
    return failure_text(error, project_model(m_controller));
}

QWidget* ProjectCommands::dialogParent() const
{
    return m_controller ? m_controller->activeMainWindow() : nullptr;
}

ProjectCommands::SavedState ProjectCommands::maybeSave()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return NotSaved;
    const bool onDisk = !model->projectFilePath().isEmpty() && QFileInfo::exists(model->projectFilePath());
    if (!model->isProjectModified())
        return onDisk ? SavedBefore : NotSaved;
    const auto answer = ThreadSafeMsgBox::warning(dialogParent(), tr("Save project"),
        tr("The project has been modified.\nDo you want to save your changes?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    switch (answer) {
    case QMessageBox::Save:
        return saveProject() ? SavedBefore : Canceled;
    case QMessageBox::Discard:
        return NotSaved;
    default:
        return Canceled;
    }
}

bool ProjectCommands::saveProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return false;
    if (model->projectFilePath().isEmpty())
        return saveProjectAs();
    if (auto result = model->saveProject(); !result) {
        ThreadSafeMsgBox::critical(dialogParent(), tr("Save project"), failure_text(result.error(), model));
        return false;
    }
    return true;
}

bool ProjectCommands::saveProjectAs()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return false;
    QString path = QFileDialogEx::getSaveFileName(
        dialogParent(), tr("Save project as"), model->projectFilePath(), project_file_filter());
    if (path.isEmpty())
        return false;
    if (QFileInfo(path).suffix().compare(QLatin1String("lum"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".lum");
    if (auto result = model->saveProject(path); !result) {
        ThreadSafeMsgBox::critical(dialogParent(), tr("Save project"), failure_text(result.error(), model));
        return false;
    }
    return true;
}

QString ProjectCommands::askNewProjectPath(QWidget* parent)
{
    const QString chosen = QFileDialogEx::getSaveFileName(parent,
        QCoreApplication::translate("ProjectCommands", "New project"), QString(), project_file_filter());
    if (chosen.isEmpty())
        return {};
    const QFileInfo info(chosen);
    const QString name = info.suffix().compare(QLatin1String("lum"), Qt::CaseInsensitive) == 0
        ? info.completeBaseName()
        : info.fileName();
    if (name.isEmpty())
        return {};
    return info.absolutePath() + QLatin1Char('/') + name + QLatin1Char('/') + name + QStringLiteral(".lum");
}

bool ProjectCommands::newProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model || maybeSave() == Canceled)
        return false;
    const QString path = askNewProjectPath(dialogParent());
    if (path.isEmpty())
        return false;
    if (auto result = model->newProject(path); !result) {
        ThreadSafeMsgBox::warning(dialogParent(), tr("New project"), failure_text(result.error(), model));
        return false;
    }
    return true;
}

bool ProjectCommands::openProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model || maybeSave() == Canceled)
        return false;
    const QString path = QFileDialogEx::getOpenFileName(
        dialogParent(), tr("Open project"), QString(), project_file_filter());
    if (path.isEmpty())
        return false;
    if (auto result = m_controller->load_project(path); !result) {
        ThreadSafeMsgBox::warning(dialogParent(), tr("Open project"), failure_text(result.error(), model));
        return false;
    }
    return true;
}

bool ProjectCommands::closeProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model || maybeSave() == Canceled)
        return false;
    model->closeProject();
    return true;
}
