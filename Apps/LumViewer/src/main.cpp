/*
 * Starts the viewer, runs it and turns whatever goes wrong into a message and an exit code. main()
 * creates the Qt application and calls run(), which sets up settings, logging, language, geometry
 * classes, plug-ins and the controller in that order, then opens the project of the command line
 * or shows the wizard, and enters the event loop. The report functions send each problem to the
 * log file, the user's log level and, where a GUI runs, a message box. main() owns the application
 * object that run() fills in, so an exception leaving run() can still be reported in the user's
 * language.
 */
#include "HostLogging.h"

#include <LumViewer/SharedDefines.h>

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/PluginLoader.h>
#include <W5MainWindow/ProjectWizard.h>

#include <W5Core/Application.h>
#include <W5Core/ExceptionSafeApp.h>
#include <W5Core/Exceptions.h>
#include <W5Core/QtUtils.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/TreeItemModel.h>
#include <W5Db/Workspace.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_utils/log_sinks.hpp>
#include <zk_utils/log_source.hpp>
#include <zk_utils/logger.hpp>
#include <zk_utils/release_assert.hpp>

#include <HelpSystem.h>
#include <LanguageSelectDialog.h>
#include <ProcessingDialog/PreprocessingAlgorithms.h>
#include <UpdateCheckerDialog.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <new>

namespace {

using zk::utils::logging::log_level;

// The caller passes its own __LINE__, since inside this template the macro would give the
// template's line. __FILE__ is taken here, so the helper fits only callers in this source file.
// The format string is checked against the arguments at compile time.
template<class... Args>
void host_log(int line, log_level level, fmt::format_string<Args...> text, Args&&... args)
{
    zk::utils::logging::logger::instance().log(
        zk::utils::logging::source_from(__FILE__, "Apps/LumViewer/src/"), line, level,
        fmt::format(text, std::forward<Args>(args)...));
}

// Values of the installation: services, support address and manual, each overridable by a setting.
QString setting(const char* key, const char* fallback)
{
    // A default QSettings picks its store by the organization and application names, so those must
    // be set before the first call. The fallback applies only when the key is absent: a value
    // stored as empty text is returned as empty.
    return QSettings().value(QLatin1String(key), QString::fromLatin1(fallback)).toString();
}

// Selects the box and the log levels in report_fatal(); the exit code is the same for both.
enum class failure_kind { cancellation, other };

// translated carries %1 for the prefix; raw texts (exception messages) are appended as they are.
int report_fatal(failure_kind kind, const QString& translated, const QString& raw = QString())
{
    const QString prefix
        = QCoreApplication::translate("LumoraMain",
              "An unrecoverable error has occurred and %1 must close. Please send a screenshot "
              "of the error message to ")
              .arg(QCoreApplication::applicationName())
        + setting("Support/Email", "support@quorvex.example") + QStringLiteral(". Message");
    // A null raw selects the translated text, while an empty but non-null raw still counts as an
    // exception message. With raw "disk full" the result ends in "Message: disk full." Raw is
    // joined by + and not put through arg(), so a "%1" inside an exception text stays as it is.
    const QString message
        = raw.isNull() ? translated.arg(prefix) : prefix + QStringLiteral(": ") + raw + QLatin1Char('.');
    // Message boxes need a widgets application; without one, only the log lines below are written.
    if (QCoreApplication::instance() && QCoreApplication::instance()->inherits("QApplication")) {
        if (kind == failure_kind::cancellation)
            ThreadSafeMsgBox::warning(nullptr, QCoreApplication::translate("ExceptionHandling", "Warning"),
                message, QMessageBox::Ok, QMessageBox::NoButton);
        else
            ThreadSafeMsgBox::critical(nullptr, QCoreApplication::translate("ExceptionHandling", "Error"),
                message, QMessageBox::Ok, QMessageBox::NoButton);
    }
    if (kind == failure_kind::cancellation) {
        // Passed as an argument and not as the format string, so braces in the message are not
        // read as placeholders. The second line addresses the user: that level shows on the
        // console but does not go to the log file.
        host_log(__LINE__, log_level::warning, "{}", message);
        host_log(__LINE__, log_level::user_warning, "{}", message);
    } else {
        host_log(__LINE__, log_level::error, "{}", message);
        host_log(__LINE__, log_level::user_error, "{}", message);
    }
    // On Linux the shell sees this as 255, which the tests check.
    return -1;
}

// Start-up problems the user must hear of: in the log file, at the user's level, and in a box where a
// GUI runs (the box logs by itself when nobody can answer it).
void report_startup_failure(const QString& title, const QString& message)
{
    host_log(__LINE__, log_level::error, "{}", message);
    host_log(__LINE__, log_level::user_error, "{}", message);
    if (QCoreApplication::instance() && QCoreApplication::instance()->inherits("QApplication"))
        ThreadSafeMsgBox::critical(nullptr, title, message, QMessageBox::Ok, QMessageBox::NoButton);
}

// userLevelToo: false when the project model has already told the user its reason.
void report_unopened_project(const QString& message, bool userLevelToo)
{
    host_log(__LINE__, log_level::warning, "{}", message);
    if (userLevelToo)
        host_log(__LINE__, log_level::user_warning, "{}", message);
    if (QCoreApplication::instance() && QCoreApplication::instance()->inherits("QApplication"))
        ThreadSafeMsgBox::warning(nullptr, QCoreApplication::translate("LumoraMain", "Open project"), message,
            QMessageBox::Ok, QMessageBox::NoButton);
}

// Finds the first cause that applies, in order of priority: a failed workspace is named even if
// the folder is missing too, and the folder's content is blamed only once the folder is known to
// exist.
QString no_plugin_reason(const QString& folder, bool classesValid)
{
    const QString name = QCoreApplication::applicationName();
    if (!classesValid)
        return QCoreApplication::translate(
            "LumoraMain", "%1 cannot start: its workspace could not be set up.")
            .arg(name);
    if (!QFileInfo(folder).isDir())
        return QCoreApplication::translate(
            "LumoraMain", "%1 cannot start: the plug-in folder \"%2\" does not exist.")
            .arg(name, folder);
    // The two-argument arg() fills both places in one pass, so a folder name that itself contains
    // "%1" is not substituted again.
    return QCoreApplication::translate(
        "LumoraMain", "%1 cannot start: the plug-in folder \"%2\" holds no usable plug-in.")
        .arg(name, folder);
}

void setup_logging(zk_application& application)
{
    using namespace zk::utils::logging;
    logger& log = logger::instance();
    log.set_log_to(log_sinks(log_sink::console | log_sink::debugger | log_sink::pid_file));
    log.sinks.push_back(std::make_unique<zk::qt_utils::qt_sink>());
    // Must follow set_log_to(), which requests the pid_file sink; without that sink this call ends
    // the program.
    pid_file_sink* file = lum::first_pid_file_sink(log);
    const QString folder = application.getLogFolderPath();
    // The folder has to be set before open_log_file() uses it.
    file->folder = zk::qt_utils::make_path(folder);
    if (file->open_log_file()) {
        // Clearing out old logs may throw, for example on a file that cannot be removed; that is
        // only worth a warning and must not stop start-up.
        try {
            file->delete_files_older_than(30);
        } catch (const std::exception& e) {
            host_log(__LINE__, log_level::warning, "Old log files in {} not removed: {}", folder, e.what());
        }
    } else {
        host_log(__LINE__, log_level::warning, "Failed create log file at {}, logging to file is disabled",
            folder);
    }
}

// Returns 1 when no plug-in is usable, 0 when the wizard is cancelled, and otherwise the event
// loop's result. Exceptions pass through to main(); unwinding destroys the loader and controller
// held here before the handler shows its box.
int run(ExceptionSafeApp& app, std::unique_ptr<zk_application>& application)
{
    const unsigned int applicationId = 464;
    // The installation settings below are read before the application object sets these names.
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvex"));
    QCoreApplication::setApplicationName(QStringLiteral("Lumora Viewer"));
    application = std::make_unique<zk_application>(QStringLiteral("Lumora Viewer"), QStringLiteral("Quorvex"),
        setting("Company/Domain", "quorvex.example"), QStringList());
    // Comes well before plug-in loading, so that a crash inside a plug-in already leaves a report.
    application->init_crash_handler();
    setup_logging(*application);

    application->setUpdateCheckParameters(setting("Services/UpdateHost", "https://updates.quorvex.example")
            + QStringLiteral("/sw-version-check"),
        QStringLiteral("viewer-latest"), QString());
    host_log(__LINE__, log_level::info, "Starting application {} version {}",
        QCoreApplication::applicationName(), application->getAlternativeVersion().toString());

    QSettings settings;
    if (settings.value(QStringLiteral("language"), QString()).toString().isEmpty()) {
        LanguageSelectDialog dialog(application->system_translation().key);
        dialog.exec();
        const QString key = dialog.selected_language();
        // Stored only after a successful install: with a damaged translation file the key stays
        // unset and the next start asks again.
        if (application->install_translation(key))
            settings.setValue(QStringLiteral("language"), key);
    }

    // The processing dialog's steps; plug-ins then add their own pre-processing defaults.
    registerPreprocessingAlgorithms();

    auto& classes = zk::WorkspaceGeometryClassManager::instance();
    classes.addWorkspaceGeometryClasses({ zk::WorkspaceGeometryClass(lum::viewerWorkspace, ~0u, ~0u) });
    // A failure is not acted on here; it goes into checkAnyValidPlugins() and no_plugin_reason()
    // below, so both problems share one exit.
    const bool classesValid = classes.initAllGeometryClasses();

    auto loader = std::make_unique<SplashedPluginLoader>(applicationId, 0);
    loader->setNeededPlugins(lum::neededPlugins());
    loader->loadPlugins(true);
    if (!loader->checkAnyValidPlugins(classesValid)) {
        const QString reason = no_plugin_reason(SplashedPluginLoader::pluginFolder(), classesValid);
        // The splash goes first, so that nothing hides the box.
        loader.reset();
        report_startup_failure(QCoreApplication::translate("LumoraMain", "Plug-ins"), reason);
        application.reset();
        return 1;
    }

    const QVersionNumber version = application->getAlternativeVersion();
    // arg() binds to the path literal alone, before the host setting is joined on, so a percent
    // sign in the configured host is left untouched. Version 1.0.0 gives "/lumora-viewer/v1.0/".
    HelpSystem::Instance().initialize(2,
        setting("Services/HelpHost", "https://help.quorvex.example")
            + QStringLiteral("/lumora-viewer/v%1.%2/")
                  .arg(version.majorVersion())
                  .arg(version.minorVersion()),
        QStringLiteral("manual/") + setting("Help/Manual", "LumoraViewer.pdf"));

    auto controller = std::make_unique<Lum3Controller>(applicationId);
    // Deletes itself when it closes; stays hidden unless it has something to show.
    auto* updates = new UpdateCheckerDialog();
    updates->checkForUpdates(true);

    controller->initAll();

    bool opened = false;
    QString unopened; // why the project of the command line is not open
    bool userToldAlready = false;
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() >= 2) {
        // Paths written on Windows keep working: backslashes become "/" here too.
        QString path
            = QDir::fromNativeSeparators(arguments.at(1)).replace(QLatin1Char('\\'), QLatin1Char('/'));
        // Takes off the quotes around a quoted argument: 'C:\jobs\site.lum' has become
        // C:/jobs/site.lum here.
        path.remove(QLatin1Char('\''));
        if (QFileInfo(path).isFile()) {
            const auto loaded = controller->load_project(path);
            opened = loaded.has_value();
            if (!opened) {
                // The project model names the project in its messages and has told the user already.
                const QStringList details
                    = controller->workspaceManager()->projectHierarchy()->lastProjectMessages();
                // Prefers the project model's own messages and falls back to the error code's text
                // when there are none. Only in the fallback case does the user's log level still
                // need the reason, hence the flag below.
                unopened = details.isEmpty()
                    ? QCoreApplication::translate("LumoraMain", "The project \"%1\" was not opened: %2.")
                          .arg(path, QString::fromStdString(loaded.error().message()))
                    : details.join(QLatin1Char('\n'));
                userToldAlready = !details.isEmpty();
            }
        } else {
            host_log(__LINE__, log_level::info, "Project {} does not exist", path);
            unopened
                = QCoreApplication::translate("LumoraMain", "The project \"%1\" does not exist.").arg(path);
        }
    }
    // Takes the splash down before the report box and the wizard can appear.
    loader.reset();
    if (!unopened.isEmpty())
        report_unopened_project(unopened + QLatin1Char('\n')
                + QCoreApplication::translate("LumoraMain", "Choose a project in the project wizard."),
            !userToldAlready);

    // Reached without an argument as well as after a failed open. A result of 0 means the wizard
    // was cancelled, which is a normal end; otherwise start-up goes on to the main window.
    if (!opened) {
        ProjectWizard wizard(0);
        if (wizard.exec() == 0) {
            controller.reset();
            application.reset();
            return 0;
        }
    }

    controller->initActiveMainWindow(0);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, &QCoreApplication::quit);
    const int result = app.exec();
    // The controller goes before the application object it was created after; the other exits that
    // have a controller keep this order.
    controller.reset();
    application.reset();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Console log lines reach a reading process (a pipe) as they are written, not when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Qt requires this attribute to be set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto app = std::make_unique<ExceptionSafeApp>(argc, argv);
    // Owned here so that it outlives the handlers below: its translators give the fatal message
    // the user's language.
    std::unique_ptr<zk_application> application;
    int result = 0;
    try {
        result = run(*app, application);
    } catch (const W5::ProcessCancelException&) {
        result = report_fatal(failure_kind::cancellation,
            QCoreApplication::translate("ExceptionHandling", "%1: The operation was canceled by the user."));
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler must stay ahead of the general one
        // to give the memory message.
        result = report_fatal(failure_kind::other,
            QCoreApplication::translate(
                "ExceptionHandling", "%1: Insufficient RAM memory to complete the operation."));
    } catch (const std::exception& e) {
        result = report_fatal(failure_kind::other, QString(), QString::fromUtf8(e.what()));
    } catch (const QString& text) {
        // A thrown null text is made empty but non-null, because report_fatal() would otherwise
        // choose its translated text, which is blank here.
        result = report_fatal(failure_kind::other, QString(), text.isNull() ? QStringLiteral("") : text);
    } catch (...) {
        result = report_fatal(failure_kind::other,
            QCoreApplication::translate("ExceptionHandling", "%1: an unknown error has occurred."));
    }
    // Released before the Qt application, on which it depends. After a normal return run() has
    // already reset it and this does nothing; after an exception this is where it ends.
    application.reset();
    app.reset();
    return result;
}
