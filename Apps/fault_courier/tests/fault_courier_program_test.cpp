// The fault_courier program itself: its command line and its window.
#include "courier_fixture.hpp"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>

using namespace courier_test;

namespace {

// What one finished run leaves for the tests to check. The two streams are kept apart because
// errors are expected on stderr and the help text on stdout.
struct program_run
{
    // Stays -1 when the program was ended by a signal, so a crash cannot match any of the codes
    // the tests expect.
    int exit_code = -1;
    QString out;
    QString err;
};

// Runs the program without a display: a window it tried to open would end it in Qt's own error.
program_run run_without_display(const QStringList& arguments)
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables go and xcb is forced, so Qt can neither reach a display nor settle on a
    // platform that needs none, such as offscreen. Creating the GUI application then aborts with a
    // message that mentions the display, which the command line test searches for.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(FAULT_COURIER_PROGRAM), arguments);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(program.waitForFinished(30000));
    return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
            QString::fromLocal8Bit(program.readAllStandardOutput()),
            QString::fromLocal8Bit(program.readAllStandardError())};
}

// A complete, valid command line in strict option, value order. The helper below and the window
// test find a value as the element right after its option, so a flag without a value would break
// them.
QStringList full_arguments()
{
    return {"--app_name", "Lumora Viewer", "--app_version", "1.2.3", "--org_name", "Quorvex",
            "--exe_path", "/bin/true", "--project_file", "/tmp/p.lum", "--log_folder", "/tmp/logs",
            "--crash_db_folder", "/tmp/crashes"};
}

QStringList without_option(const QString& option)
{
    QStringList args = full_arguments();
    const int at = args.indexOf(option);
    // The value goes first, while the option's index still holds. For --exe_path at 6, this
    // removes 7 and then 6; the other way round, the value would slide to 6 and --project_file
    // would be removed from 7 instead. The option must be in the list, as indexOf gives -1
    // otherwise.
    args.removeAt(at + 1);
    args.removeAt(at);
    return args;
}

} // namespace

TEST(FaultCourierProgram, CommandLineErrorsEndWithTheParsersMessageAndCodeBeforeAnyWindow)
{
    // Each case has one defect. The unknown option is added to a full command line so that no
    // missing option is reported instead, while a bare --app_name must be reported as lacking its
    // value, ahead of the other required options that are absent.
    struct cli_case
    {
        const char* what;
        QStringList arguments;
        int exit_code;
        // A fragment that stderr must contain, not the whole text.
        QString message;
    };
    // The codes are CLI11's: RequiredError, ExtrasError, ArgumentMismatch.
    const std::vector<cli_case> cases = {
        {"no --app_name", without_option("--app_name"), 106, "--app_name is required"},
        {"no --exe_path", without_option("--exe_path"), 106, "--exe_path is required"},
        {"no --log_folder", without_option("--log_folder"), 106, "--log_folder is required"},
        {"no --crash_db_folder", without_option("--crash_db_folder"), 106, "--crash_db_folder is required"},
        {"an unknown option", full_arguments() << "--bogus", 109, "--bogus"},
        {"an option without its value", QStringList{"--app_name"}, 114, "--app_name: 1 required TEXT missing"},
    };
    for (const cli_case& c : cases) {
        const program_run run = run_without_display(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.message)) << c.what << "\n" << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("Run with --help for more information.")) << c.what;
        EXPECT_FALSE(run.err.contains("display", Qt::CaseInsensitive)) << c.what << ": a window was attempted";
    }
}

TEST(FaultCourierProgram, HelpListsTheOptionsAndEndsWithoutAWindow)
{
    for (const QString& flag : {QStringLiteral("-h"), QStringLiteral("--help")}) {
        // The flag is passed alone, so help has to win over the check for required options.
        const program_run run = run_without_display({flag});
        EXPECT_EQ(run.exit_code, 0) << flag.toStdString();
        EXPECT_TRUE(run.out.startsWith("fault_courier")) << run.out.toStdString();
        for (const char* line : {"-h,--help", "--app_name TEXT REQUIRED", "Application name", "--app_version",
                                 "Application version", "--org_name", "Organization name", "--exe_path TEXT REQUIRED",
                                 "Path to crashed exe", "--project_file", "Path to open project",
                                 "--log_folder TEXT REQUIRED", "Path to log folder", "--crash_db_folder TEXT REQUIRED",
                                 "Path to crashpad db folder"})
            EXPECT_TRUE(run.out.contains(QString::fromLatin1(line))) << line;
    }
}

TEST(FaultCourierProgram, ShowsItsDialogNamedAfterTheCrashedProgram)
{
    crash_site site;
    QStringList args = full_arguments();
    args[args.indexOf("--log_folder") + 1] = qpath(site.logs);
    args[args.indexOf("--crash_db_folder") + 1] = qpath(site.db);
    // A name of its own: other tests may show crash dialogs on the same display.
    const QString name = QStringLiteral("Window Check %1").arg(QCoreApplication::applicationPid());
    // The name also becomes part of the regular expression given to xdotool; letters, digits and
    // spaces need no escaping there. Process id 4242 gives "^Window Check 4242 error report$".
    args[args.indexOf("--app_name") + 1] = name;
    QProcess program;
    // Unlike run_without_display, this keeps the test's own environment, so a reachable display is
    // needed.
    program.start(QStringLiteral(FAULT_COURIER_PROGRAM), args);
    ASSERT_TRUE(program.waitForStarted(10000));

    // The window as the X server sees it, found by its title. A search fails at once, rather than
    // waiting, when a window of another test on the same display goes while it is read: it is asked
    // again until the deadline.
    bool found = false;
    QString last_error;
    QElapsedTimer clock;
    clock.start();
    while (!found && clock.elapsed() < 90000 && program.state() == QProcess::Running) {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(program.processId()),
                                                 "--name", "^" + name + " error report$"});
        // xdotool exits with a nonzero code when nothing matches, so a window that is not up yet
        // just leads to another round.
        found = search.waitForFinished(5000) && search.exitStatus() == QProcess::NormalExit && search.exitCode() == 0;
        // Still running here means the 5 s wait ran out. The search is ended and reaped before the
        // next round starts a new one.
        if (search.state() != QProcess::NotRunning) {
            search.kill();
            search.waitForFinished();
        }
        last_error = QString::fromLocal8Bit(search.readAllStandardError());
        if (!found)
            QThread::msleep(200);
    }
    // Not an ASSERT, so that a failed search still reaches the terminate call below.
    EXPECT_TRUE(found) << "no visible window titled \"" << name.toStdString() << " error report\" within 90 s; "
                       << "the last search said: " << last_error.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    program.terminate();
    program.waitForFinished(10000);
}
