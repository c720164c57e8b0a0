/*
 * Checks help in its three forms: web pages, a PDF manual and an offline collection shown by a
 * separate viewer process, plus the F1 handling that a dialog gets from HelpAvailable. Addresses
 * are caught by a URL handler instead of reaching a browser, and viewer starts are checked with a
 * script, with the real Qt Assistant where it is installed, and with a path that does not exist.
 * The F1 path ends in the shared HelpSystem instance, so that one must be initialized before a
 * dialog with a section is asked for help.
 */
#include "HelpSystem.h"

#include "dialog_driver.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Takes the place of the desktop's browser or PDF reader for one URL scheme while it lives, and
// keeps the addresses in the order they were opened.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    explicit UrlCatcher(const QString& scheme)
        : m_scheme(scheme)
    {
        // The slot is called by its name, so open must stay a slot in a Q_OBJECT class, and the
        // .moc include at the end of the file has to stay with it.
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(m_scheme); }
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }

private:
    QString m_scheme;
};

class HelpedDialog : public QDialog, public HelpAvailable
{
public:
    // QDialog is the first base and is already built when HelpAvailable gets the pointer, but
    // m_section is not, so HelpAvailable cannot obtain the section while it is being constructed.
    explicit HelpedDialog(const QString& section)
        : HelpAvailable(this)
        , m_section(section)
    { }
    QString helpSection() const override { return m_section; }

private:
    QString m_section;
};

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

} // namespace

TEST(HelpSystem, OnlineSectionsResolveAgainstTheVersionedBase)
{
    UrlCatcher web("https");
    HelpSystem help;
    help.initialize(HelpSystem::Online, "https://help.example.org/lumora-viewer/v1.2/", QString());
    help.openHelpIndex();
    help.openHelp("PoseTransform");
    ASSERT_EQ(web.urls.size(), 2);
    EXPECT_EQ(web.urls[0], QUrl("https://help.example.org/lumora-viewer/v1.2/index.html"));
    EXPECT_EQ(web.urls[1], QUrl("https://help.example.org/lumora-viewer/v1.2/PoseTransform.html"));
}

TEST(HelpSystem, ManualOpensOnlyWhenOneWasGiven)
{
    UrlCatcher files("file");
    HelpSystem without;
    without.initialize(HelpSystem::Unavailable, QString(), QString());
    without.openPdfHelp();
    without.openHelp("index");
    EXPECT_TRUE(files.urls.isEmpty());

    HelpSystem with;
    // A relative path is taken from the program's folder, not from the working directory. The test
    // creates no PDF, because the handler receives the address before a reader would be started.
    with.initialize(HelpSystem::Unavailable, QString(), "manual/Lumora.pdf");
    with.openPdfHelp();
    ASSERT_EQ(files.urls.size(), 1);
    EXPECT_EQ(
        files.urls[0], QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/manual/Lumora.pdf"));
}

TEST(HelpSystem, OfflineCollectionsBesideTheProgramComeFirst)
{
    QTemporaryDir app;
    QTemporaryDir source;
    const QString qtViewer = QLibraryInfo::location(QLibraryInfo::BinariesPath) + "/assistant";
    const QString offline = source.path() + "/Help/offline_help";

    // With nothing in either folder the answer is still a full pair: Qt's own Assistant and a
    // collection path in the source tree, which does not exist at this point.
    auto found = HelpSystemHelperOffline::locate("lumora", app.path(), source.path(), false);
    EXPECT_EQ(found.viewer, qtViewer);
    EXPECT_EQ(found.collection, offline + "/lumora.qhc");

    touch(app.filePath("lumora-ita.qhc"));
    found = HelpSystemHelperOffline::locate("lumora", app.path(), source.path(), true);
    // The viewer follows the collection: one beside the program is paired with the assistant
    // beside the program, although the test never created that file.
    EXPECT_EQ(found.viewer, app.path() + "/assistant");
    EXPECT_EQ(found.collection, app.path() + "/lumora-ita.qhc");
    found = HelpSystemHelperOffline::locate("lumora", app.path(), source.path(), false);
    EXPECT_EQ(found.collection, offline + "/lumora.qhc") << "the Italian file is only for Italian";

    touch(offline + "/lumora-ita.qhc");
    QFile::remove(app.filePath("lumora-ita.qhc"));
    found = HelpSystemHelperOffline::locate("lumora", app.path(), source.path(), true);
    EXPECT_EQ(found.viewer, qtViewer);
    EXPECT_EQ(found.collection, offline + "/lumora-ita.qhc");

    touch(app.filePath("lumora.qhc"));
    found = HelpSystemHelperOffline::locate("lumora", app.path(), source.path(), true);
    // Place counts before language: the general collection beside the program wins over the
    // Italian one that still lies in the source tree.
    EXPECT_EQ(found.collection, app.path() + "/lumora.qhc");
}

TEST(HelpSystem, OfflineViewerGetsTheCollectionAndTheRemoteCommand)
{
    // A viewer that records its arguments and the first remote-control line, then ends.
    QTemporaryDir folder;
    const QString viewer = folder.filePath("viewer.sh");
    {
        // The inner scope closes the file, which flushes it; the script must be complete before it
        // is run.
        QFile script(viewer);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "echo \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
                     "read line\n"
                     "echo \"$line\" > \"$(dirname \"$0\")/command.txt\"\n");
    }
    QFile::setPermissions(viewer, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    HelpSystemHelperOffline helper(viewer, "/help/lumora.qhc");
    helper.openSection("ManageUnitsOfMeasures");
    ASSERT_NE(helper.process(), nullptr);
    // The script ends after one line of input, so waiting for its end makes sure that both files
    // have been written.
    ASSERT_TRUE(helper.process()->waitForFinished(10000));
    QFile args(folder.filePath("args.txt"));
    QFile command(folder.filePath("command.txt"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    ASSERT_TRUE(command.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll().trimmed(), QByteArray("-collectionFile /help/lumora.qhc -enableRemoteControl"));
    EXPECT_EQ(command.readAll().trimmed(),
        QByteArray("SetSource qthelp://com.quorvex.lumora/doc/ManageUnitsOfMeasures.html"));
}

TEST(HelpSystem, QtAssistantShowsAGeneratedCollection)
{
    const QString viewer = QLibraryInfo::location(QLibraryInfo::BinariesPath) + "/assistant";
    const QString generator = QLibraryInfo::location(QLibraryInfo::BinariesPath) + "/qhelpgenerator";
    if (!QFileInfo::exists(viewer) || !QFileInfo::exists(generator)) {
        GTEST_SKIP() << "Qt Assistant or qhelpgenerator is not installed";
    }
    QTemporaryDir folder;
    auto write = [&](const QString& name, const QByteArray& text) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write("index.html", "<html><body><h1>Index</h1></body></html>");
    write("PoseTransform.html", "<html><body><h1>Pose transform</h1></body></html>");
    // The namespace and virtual folder give the pages the same qthelp prefix that the helper sent
    // in the test above, so its requests can find them.
    write("doc.qhp",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QtHelpProject version=\"1.0\">"
        "<namespace>com.quorvex.lumora</namespace><virtualFolder>doc</virtualFolder><filterSection>"
        "<toc><section title=\"Index\" ref=\"index.html\"/></toc>"
        "<files><file>index.html</file><file>PoseTransform.html</file></files>"
        "</filterSection></QtHelpProject>\n");
    write("lumora.qhcp",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QHelpCollectionProject version=\"1.0\">"
        "<docFiles><generate><file><input>doc.qhp</input><output>doc.qch</output></file></generate>"
        "<register><file>doc.qch</file></register></docFiles></QHelpCollectionProject>\n");
    QProcess build;
    build.setWorkingDirectory(folder.path());
    // The project is named by a relative path, so the generator depends on the working directory
    // set above.
    build.start(generator, { "lumora.qhcp", "-o", "lumora.qhc" });
    ASSERT_TRUE(build.waitForFinished(60000));
    ASSERT_EQ(build.exitCode(), 0) << build.readAllStandardError().toStdString();

    HelpSystemHelperOffline helper(viewer, folder.filePath("lumora.qhc"));
    helper.openSection("PoseTransform");
    ASSERT_NE(helper.process(), nullptr);
    ASSERT_EQ(helper.process()->state(), QProcess::Running);
    const qint64 pid = helper.process()->processId();
    helper.openSection("index");
    EXPECT_EQ(helper.process()->processId(), pid) << "the running viewer is reused";
    // False means that the time ran out with the viewer still alive; a viewer that quit over an
    // unusable collection would give true.
    EXPECT_FALSE(helper.process()->waitForFinished(1500)) << "the viewer keeps running with the collection";
}

TEST(HelpSystem, ViewerThatDoesNotStartIsReported)
{
    HelpSystemHelperOffline helper("/nonexistent/assistant", "/help/lumora.qhc");
    QString text;
    // Has to be set up first: the text is compared right after openSection(), so the box must be
    // answered within that call.
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Remote Control"));
        box->accept();
    });
    helper.openSection("index");
    EXPECT_EQ(text, QStringLiteral("Could not start Help from /nonexistent/assistant."));
}

TEST(HelpAvailable, F1OpensTheSectionOrSaysThereIsNone)
{
    HelpedDialog empty(QStringLiteral(""));
    empty.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&empty));
    QString text;
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Online Help"));
        box->accept();
    });
    QTest::keyClick(&empty, Qt::Key_F1);
    EXPECT_EQ(text, QStringLiteral("There is no help available for this item."));

    HelpedDialog none { QString() };
    none.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&none));
    bool boxShown = false;
    // Serves both as the check and as the way out: a modal box that did appear is noted and
    // closed, so the key press cannot hang on it.
    QTimer::singleShot(300, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            boxShown = true;
            modal->close();
        }
    });
    QTest::keyClick(&none, Qt::Key_F1);
    // The condition is never met, so this waits for the full 400 ms; the callback at 300 ms writes
    // to a local variable and must have run before that is checked.
    zkw_test::wait_until([] { return false; }, 400);
    EXPECT_FALSE(boxShown);

    UrlCatcher web("https");
    HelpSystem::Instance().initialize(HelpSystem::Online, "https://help.example.org/v1.0/", QString());
    HelpedDialog histogram(QStringLiteral("HistogramDialog"));
    histogram.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&histogram));
    QTest::keyClick(&histogram, Qt::Key_Help);
    ASSERT_EQ(web.urls.size(), 1);
    EXPECT_EQ(web.urls[0], QUrl("https://help.example.org/v1.0/HistogramDialog.html"));
}

#include "HelpSystem_test.moc"
