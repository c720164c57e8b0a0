// The parts of the test support that need the plug-in and the host: projects on the host's
// controller, and the cross-check scripts.
#include "ambrel_test_support.h"

#include "AmbrelPlugin.h"

#include <W5MainWindow/Controller.h>

#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <QtCore/QProcess>

namespace ambrel_test {

// Gives back the host's tree model, with a new project at lumPath and a plug-in attached to the
// workspace manager. If the project can't be created the result is null and plugin stays as it
// was, but the automatic Ok remains on until close_project runs.
TreeItemModel* open_project(const QString& lumPath, std::unique_ptr<AmbrelPlugin>& plugin)
{
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    Lum3Controller* controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
    // The controller outlives a single test: a later call finds the instance again and skips
    // initAll once the main window exists.
    if (!controller->mainWindow(0))
        controller->initAll();
    zk::WorkspaceManager* manager = controller->workspaceManager();
    TreeItemModel* model = manager->projectHierarchy();
    if (!model->newProject(lumPath))
        return nullptr;
    zk_application::instance()->setCurrentProject(lumPath);
    plugin = std::make_unique<AmbrelPlugin>();
    plugin->setWorkspaceManager(manager);
    return model;
}

void close_project(TreeItemModel* model, std::unique_ptr<AmbrelPlugin>& plugin)
{
    // Undoes open_project in reverse: the plug-in goes first, while the project it was working on
    // is still loaded, and only then is the model emptied.
    plugin.reset();
    if (model)
        model->newProject(QString());
    zk_application::instance()->setCurrentProject(QString());
    ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
}

plugin_project_test::plugin_project_test() = default;
plugin_project_test::~plugin_project_test() = default;

void plugin_project_test::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    model = open_project(dir.filePath(QStringLiteral("site/site.lum")), plugin);
    ASSERT_NE(model, nullptr);
    // These tests answer the message boxes they expect themselves.
    ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
    manager = Lum3Controller::instance()->workspaceManager();
}

void plugin_project_test::TearDown()
{
    close_project(model, plugin);
}

QString python_program()
{
    return QStringLiteral("/usr/bin/python3");
}

// Returns the script's exit code, or -1 if it crashed or ran longer than 300 seconds. A program
// that can't be started also gives -1, since waitForFinished then returns false. On success output
// holds standard output and standard error together.
int run_script(const QString& script, const QStringList& arguments, QString* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(
        python_program(), QStringList { QStringLiteral(AMBREL_TEST_SCRIPTS "/") + script } + arguments);
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        *output = QStringLiteral("script did not finish");
        return -1;
    }
    *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace ambrel_test
