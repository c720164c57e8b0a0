/*
 * A start dialog for creating a project, opening one from a file or reopening a recent one. The
 * Open button and a double-click in the list both end in openRecent, which does the loading, while
 * newProject creates through the project hierarchy. The dialog is accepted only after that has
 * succeeded; on failure a warning appears and the dialog stays open for another choice.
 */
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/ProjectWizard.h>

#include "MainWindowLog.h"

#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QFileDialogEx.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

ProjectWizard::ProjectWizard(int splashKind, QWidget* parent)
    : QDialog(parent)
    , m_recent(new QListWidget(this))
{
    setObjectName(QStringLiteral("ProjectWizard"));
    setWindowTitle(QCoreApplication::applicationName());
    auto* layout = new QVBoxLayout(this);
    if (splashKind == 0) {
        // The label reads this as rich text, so the application name is escaped to keep characters
        // such as < from being taken as markup.
        auto* banner = new QLabel(QStringLiteral("<h2>%1</h2><p>%2</p>")
                                      .arg(QCoreApplication::applicationName().toHtmlEscaped(),
                                          tr("Version %1").arg(QCoreApplication::applicationVersion())),
            this);
        layout->addWidget(banner);
    }
    auto* buttons = new QHBoxLayout();
    auto* newButton = new QPushButton(tr("New project..."), this);
    auto* openButton = new QPushButton(tr("Open project..."), this);
    auto* cancelButton = new QPushButton(tr("Cancel"), this);
    buttons->addWidget(newButton);
    buttons->addWidget(openButton);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    layout->addWidget(new QLabel(tr("Recent projects"), this));
    layout->addWidget(m_recent);
    layout->addLayout(buttons);
    // Without a controller the recent list stays empty, and the buttons then cannot open or create
    // anything.
    if (Lum3Controller* controller = Lum3Controller::instance())
        m_recent->addItems(controller->recentProjects());
    connect(newButton, &QPushButton::clicked, this, &ProjectWizard::newProject);
    connect(openButton, &QPushButton::clicked, this, &ProjectWizard::openProject);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_recent, &QListWidget::itemDoubleClicked, this,
        [this](QListWidgetItem* item) { openRecent(item->text()); });
}

int ProjectWizard::exec()
{
    MW_LOG(info, "Project wizard shown");
    // An unattended run must not block in a modal loop, so it gets the same 0 as a cancelled
    // dialog.
    if (qEnvironmentVariable("LUMORA_NONINTERACTIVE") == QLatin1String("1")) {
        MW_LOG(info, "No user to answer the project wizard: cancelled");
        return 0;
    }
    return QDialog::exec() == QDialog::Accepted ? 1 : 0;
}

bool ProjectWizard::openRecent(const QString& path)
{
    Lum3Controller* controller = Lum3Controller::instance();
    if (!controller)
        return false;
    // A failed load returns false before accept(), so the user can pick another project.
    if (auto result = controller->load_project(path); !result) {
        ThreadSafeMsgBox::warning(this, tr("Open project"),
            tr("The project %1 cannot be opened: %2")
                .arg(path, QString::fromStdString(result.error().message())));
        return false;
    }
    accept();
    return true;
}

void ProjectWizard::openProject()
{
    const QString path = QFileDialogEx::getOpenFileName(this, tr("Open project"), QString(),
        QCoreApplication::translate("ProjectCommands", "Projects (*.lum)"));
    // An empty path means that the file dialog was cancelled, which is no error and needs no
    // message.
    if (!path.isEmpty())
        openRecent(path);
}

void ProjectWizard::newProject()
{
    Lum3Controller* controller = Lum3Controller::instance();
    // Both are checked before asking for a path, so that the user is not asked for one that could
    // not be used.
    if (!controller || !controller->workspaceManager())
        return;
    const QString path = ProjectCommands::askNewProjectPath(this);
    if (path.isEmpty())
        return;
    // The new project is made in the hierarchy of the running workspace, and accept() is reached
    // only if that reports no error.
    if (auto result = controller->workspaceManager()->projectHierarchy()->newProject(path); !result) {
        ThreadSafeMsgBox::warning(this, tr("New project"),
            tr("The project %1 cannot be created: %2")
                .arg(path, QString::fromStdString(result.error().message())));
        return;
    }
    accept();
}
