/*
 * Exercises the main window's commands for adding, exporting, deleting and saving, mostly as a
 * user would: an action is triggered, a dialog is answered by a timer, and the project tree, the
 * disk and the log are then checked. The tests share one controller, one project tree and the
 * filters registered with the application, so the tests that open a project also close it. Because
 * a triggered action blocks inside its dialog, the answering object has to exist before the
 * trigger, and a log capture has to exist before the step whose messages it checks.
 */
#include "log_capture.h"
#include "test_controller.h"

#include <W5MainWindow/Commands.h>

#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/ColorType.h>
#include <W5Core/Flythrough.h>
#include <W5Core/LayerNames.h>
#include <W5Core/Offset.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemView.h>

#include <QFileDialogEx.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Levels used to pick captured records. The text of a message box is looked up at the first, with
// the box's title in front; the message meant for the user is looked up at the second.
constexpr int level_warning = 8;
constexpr int level_user_warning = 128;

// A reader registered the way plug-ins register theirs: "points" files give a cloud of three points,
// anything else is refused with a logged reason.
class test_scan_reader : public IImportFilter
{
public:
    // The type is looked up in the MIME database at each call, so it has to be registered before
    // anyone asks for the names.
    QList<FileFilterName> fileFilterNames() const override
    {
        return { FileFilterName(W5::ProjectFolder, W5::ProjectFolder,
            zk_application::instance()->mimeDatabase()->findByType(
                QStringLiteral("application/x-lumora-test-scan"))) };
    }
    // Accepts or refuses by content, not by suffix. A refusal shows only in the log and in the
    // handler never being called, since nothing is returned.
    void importFile(const QString& path, const FileFilterName&, ImportCallbackHandler* handler) override
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.readAll().startsWith("points")) {
            // The add test expects this very text back as the reason in its "Cannot add" message,
            // so the two have to be changed together.
            zk::utils::logging::logger::instance().log(
                "Commands_test.cpp", 1, zk::utils::logging::log_level::error, "line 1 is no point");
            return;
        }
        // The cloud lives on the stack: the pointer given to the handler is valid only until this
        // method returns.
        UnstructuredPointCloud cloud;
        cloud.setName(QStringLiteral("Scanned"));
        cloud.resize(3);
        // Nine floats are three points of x, y and z: (0, 1, 2), (3, 4, 5) and (6, 7, 8).
        for (int i = 0; i < 9; ++i)
            cloud.points()[i] = float(i);
        // Computed after the loop, because the box has to cover the final coordinates.
        cloud.computeBoundingBox();
        // Without a handler the cloud is simply dropped, and nothing is logged.
        if (handler)
            handler->handleImportedModel(&cloud, true, nullptr);
    }
};

// Writers of the test kinds: lines for polylines only (other objects are skipped silently, as the
// shapefile filter does), and one that reports a failure of its own.
class test_line_writer : public IExportFilter
{
public:
    explicit test_line_writer(const char* type)
        : m_type(QString::fromLatin1(type))
    { }
    QList<FileFilterName> fileFilterNames() const override
    {
        return { FileFilterName(
            W5::Exports, W5::Exports, zk_application::instance()->mimeDatabase()->findByType(m_type)) };
    }
    // Returns nothing and ignores the handler, so the log and the presence of the file are the
    // only signs of how the export went. The failing kind logs and writes nothing, a foreign
    // object leaves neither log nor file, and a polyline gives a file with one line.
    void exportEntity(QObject* entity, const QString& path, FileFilterName, ExportCallbackHandler*,
        const QVariantMap&) override
    {
        // The end of the type name selects the behaviour: "application/x-lumora-test-failing"
        // fails for every object, even a polyline, because this is checked first.
        if (m_type.endsWith(QLatin1String("failing"))) {
            // The export test expects this text as the reason, with a single full stop closing the
            // whole message.
            zk::utils::logging::logger::instance().log(
                "Commands_test.cpp", 2, zk::utils::logging::log_level::user_error, "Disk quota exceeded.");
            return;
        }
        // Tested before the file is opened, so a skipped object does not leave an empty file
        // behind; the export test checks that no target exists after a failure.
        if (!qobject_cast<PolyLine*>(entity))
            return;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("line\n");
    }

private:
    QString m_type;
};

// May be called from any test in any order: the static flag lets only the first call register, so
// the same type or filter is not added twice in one run.
void register_test_filters()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Core::MimeDatabase* mimes = zk_application::instance()->mimeDatabase();
    // The types go in before the filters, whose fileFilterNames() finds them by these names.
    mimes->addMimeType(Core::MimeType(QStringLiteral("application/x-lumora-test-scan"),
        { QStringLiteral("lumtest") }, QStringLiteral("Test scan")));
    mimes->addMimeType(Core::MimeType(QStringLiteral("application/x-lumora-test-lines"),
        { QStringLiteral("tline") }, QStringLiteral("Test lines")));
    mimes->addMimeType(Core::MimeType(QStringLiteral("application/x-lumora-test-failing"),
        { QStringLiteral("tfail") }, QStringLiteral("Test failing")));
    // Static because the application is handed their addresses and the later tests still use them;
    // local objects would be gone when this function returns.
    static test_scan_reader reader;
    static test_line_writer lines("application/x-lumora-test-lines");
    static test_line_writer failing("application/x-lumora-test-failing");
    zk_application::instance()->addImportFilter(&reader);
    zk_application::instance()->addExportFilter(&lines);
    zk_application::instance()->addExportFilter(&failing);
}

// Creates missing parent folders first, so tests can name files in folders that do not exist yet.
// A failed ASSERT leaves only this helper, not the test that called it.
void write_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Saves a cloud of two points, (0, 1, 2) and (3, 4, 5), and returns the path the cloud reports
// after saving rather than the argument. The check is an EXPECT because ASSERT cannot be used in a
// function that returns a value.
QString saved_cloud(const QString& path)
{
    UnstructuredPointCloud cloud;
    cloud.resize(2);
    for (int i = 0; i < 6; ++i)
        cloud.points()[i] = float(i);
    cloud.computeBoundingBox();
    cloud.setFilePath(path);
    EXPECT_TRUE(cloud.save(true));
    return cloud.getFilePath();
}

// Answers the next file dialog as a user would: notes its name filters, picks the name filter and the
// files, and accepts.
class file_dialog_answer
{
public:
    // The timer starts here, before any dialog exists, and keeps firing inside the dialog's own
    // event loop while the triggering call is blocked. The object must therefore outlive that
    // call, and the file list must not be empty because its first entry gives the folder.
    file_dialog_answer(const QStringList& files, const QString& nameFilter = {})
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, files, nameFilter] {
            // Ticks that find no visible file dialog do nothing and are not counted, so the wait
            // for the dialog to appear has no limit here. The search sees Qt's own widget dialog
            // only; a native one is not among the top-level widgets.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                if (!dialog || !dialog->isVisible())
                    continue;
                // Done on the first tick that sees the dialog. If the files are not accepted at
                // once, the counter moves on and later ticks only retype the names, leaving filter
                // and folder alone.
                if (m_ticks == 0) {
                    m_filters = dialog->nameFilters();
                    if (!nameFilter.isEmpty())
                        dialog->selectNameFilter(nameFilter);
                    dialog->setDirectory(QFileInfo(files.front()).absolutePath());
                }
                // Typed as a user would, once the dialog has settled on the folder.
                QStringList names;
                // A single name is typed bare; several are quoted and separated by blanks, for
                // example "good.rup" "damaged.rup", which is how the dialog tells them apart.
                for (const QString& f : files)
                    names << (files.size() == 1
                            ? QFileInfo(f).fileName()
                            : QLatin1Char('"') + QFileInfo(f).fileName() + QLatin1Char('"'));
                if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    edit->setText(names.join(QLatin1Char(' ')));
                // The dialog's own reading of the typed text is compared with the wanted paths.
                // Both lists are sorted, so the order of selection does not matter.
                QStringList shown = dialog->selectedFiles();
                QStringList wanted = files;
                shown.sort();
                wanted.sort();
                // The counter grows only on a mismatch. At 20 ms a tick, the 101st mismatch, after
                // about two seconds, gives up: the EXPECT then reports the difference, and the
                // dialog is still accepted so that the test does not hang.
                if (shown == wanted || ++m_ticks > 100) {
                    EXPECT_EQ(shown, wanted) << "the dialog did not take the files";
                    m_timer.stop();
                    // Queued, so the dialog closes from the event loop after this timer callback
                    // has returned, not in the middle of it.
                    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
                }
                return;
            }
        });
        m_timer.start(20);
    }
    // The list noted when the dialog was first seen; it stays empty if no dialog appeared.
    QStringList filters() const { return m_filters; }

private:
    QTimer m_timer;
    QStringList m_filters;
    // Counts failed attempts; zero also means that the dialog has not been set up yet.
    int m_ticks = 0;
};

zk::Command* command(const char* id)
{
    return w5mw_test::ready_controller()->workspaceManager()->findCommand(QString::fromLatin1(id));
}

} // namespace

// "Add model files" offers what can be read and adds native and imported files; each file that cannot
// be added gets one message with its name and the reason, and one box lists them.
TEST(CommandsTest, AddModelFilesOffersWhatCanBeReadAndSaysWhyAFileIsNotAdded)
{
    register_test_filters();
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    // The project lives in "p" and the inputs in "in", so a model file found below "p" must have
    // been put there by the import.
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("p/p.lum"))).has_value());
    const QString good = saved_cloud(dir.filePath(QStringLiteral("in/good.rup")));
    const QString damaged = dir.filePath(QStringLiteral("in/damaged.rup"));
    // The suffix is that of a native cloud but the content is not, so the file gets past the
    // choice of reader and has to fail while being read.
    write_file(damaged, "ply\nformat ascii 1.0\n");
    const QString scan = dir.filePath(QStringLiteral("in/site.lumtest"));
    write_file(scan, "points\n");
    const QString refused = dir.filePath(QStringLiteral("in/broken.lumtest"));
    // Has the test reader's suffix but does not begin with "points", so the reader is found and
    // then refuses the content.
    write_file(refused, "garbage\n");
    const QString foreign = dir.filePath(QStringLiteral("in/report.docx"));
    write_file(foreign, "PK");
    const QString section = dir.filePath(QStringLiteral("in/section.rpl"));
    {
        // One string of two points; the size is checked again after the section has been added
        // from its file.
        CrossSection line;
        line.setName(QStringLiteral("Section A"));
        line.getStrings() = { { { 0, 0, 0 }, { 1, 2, 3 } } };
        ASSERT_TRUE(line.saveToFile(section));
    }

    w5mw_test::host_qt_sink sink;
    w5mw_test::log_capture log;
    // Six files in one go: three that can be added and three that fail for different reasons, so
    // one failure must not stop the others.
    file_dialog_answer answer({ good, damaged, scan, refused, foreign, section });
    command("lum.ui.actions.file.add.model")->action()->trigger();

    // The chooser: everything readable first, the native kinds and the reader's kind, all files last.
    const QStringList filters = answer.filters();
    ASSERT_GE(filters.size(), 4);
    EXPECT_TRUE(filters.front().startsWith(QStringLiteral("All supported files (*.rup *.rgp")))
        << filters.front().toStdString();
    EXPECT_TRUE(filters.front().contains(QStringLiteral("*.lumtest")));
    EXPECT_TRUE(filters.contains(QStringLiteral("Point cloud (*.rup)")));
    EXPECT_TRUE(filters.contains(QStringLiteral("Test scan (*.lumtest)")));
    EXPECT_EQ(filters.back(), QStringLiteral("All files (*)"));

    // Added: the native file as it is, the imported scan saved as a cloud of the project.
    ASSERT_NE(tree->findModelByFilename(good), nullptr);
    // Found by the name the reader gave the cloud, not by the name of the scan file.
    ModelItem* imported = tree->findModelByName(QStringLiteral("Scanned"));
    ASSERT_NE(imported, nullptr);
    EXPECT_TRUE(QFileInfo(imported->getModel()->getFilePath())
                    .absolutePath()
                    .startsWith(dir.filePath(QStringLiteral("p"))));
    // The native cloud and the imported scan; the cross section is not counted among the models
    // and is checked on its own below.
    EXPECT_EQ(tree->getModels().size(), 2);
    // A cross section in a file of its own, added once although chosen twice.
    EXPECT_TRUE(w5mw_test::ready_controller()->projectCommands()->addModelFiles({ section }).isEmpty());
    // The section was first added through the dialog and then passed in again directly. The second
    // call reports no failure, and the tree must still hold one item for it.
    const QList<CrossSectionItem*> sections = tree->root()->findChildren<CrossSectionItem*>();
    ASSERT_EQ(sections.size(), 1);
    EXPECT_EQ(sections.front()->getCrossSection()->getFilePath(), section);
    EXPECT_EQ(sections.front()->getCrossSection()->getStrings()[0].size(), 2u);

    const struct
    {
        QString file;
        QString reason;
    } failures[] = {
        { damaged, QStringLiteral("Start tag expected") },
        { refused, QStringLiteral("line 1 is no point") },
        { foreign, QStringLiteral("no installed reader reads \"*.docx\" files") },
    };
    const std::vector<std::string> boxes = log.texts(level_warning);
    // One box for all of them.
    QStringList boxLines;
    // rfind with position 0 matches only at the start of the text, and 17 is the length of "Add
    // model files: ", so what remains is the body of the box with one line for each failure.
    for (const std::string& b : boxes)
        if (b.rfind("Add model files: ", 0) == 0)
            boxLines += QString::fromStdString(b.substr(17)).split(QLatin1Char('\n'));
    EXPECT_EQ(boxLines.size(), 3);
    const auto inBox = [&](const QString& message) { return boxLines.contains(message); };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.file.toStdString());
        // The same sentence is expected twice: once as a record of its own at the user level, and
        // once as a line of the box.
        const QString message = QStringLiteral("Cannot add \"%1\" to the project: %2.").arg(f.file, f.reason);
        EXPECT_EQ(log.count(level_user_warning, message.toStdString()), 1u)
            << ::testing::PrintToString(log.texts(level_user_warning));
        // Nothing else tells the user about that file.
        std::size_t forUser = 0;
        // Searches by bare file name so that a differently worded message would be found too. Only
        // records of level 64 and up count: the message at 128 does, the box text at 8 does not.
        for (const auto& r : log.containing(QFileInfo(f.file).fileName().toStdString()))
            forUser += r.level >= 64 ? 1 : 0;
        EXPECT_EQ(forUser, 1u);
        EXPECT_TRUE(inBox(message));
    }

    // A file that is gone by the time it is added.
    const QStringList missing = w5mw_test::ready_controller()->projectCommands()->addModelFiles(
        { dir.filePath(QStringLiteral("gone.rup")) });
    // Called directly, without a dialog, so the returned list itself is compared: one entry for
    // each file that was not added.
    EXPECT_EQ(missing,
        QStringList { QStringLiteral("Cannot add \"%1\" to the project: the file does not exist.")
                          .arg(dir.filePath(QStringLiteral("gone.rup"))) });
    tree->closeProject();
}

// An export that writes nothing says why: no filter for the suffix, the filter's own message, or a
// filter that does not write that kind of object.
TEST(CommandsTest, ExportThatWritesNothingSaysWhy)
{
    register_test_filters();
    TreeItemModel* tree = w5mw_test::project_tree();
    // Starts from a closed project, whatever the test before left open.
    tree->closeProject();
    QTemporaryDir dir;
    // An empty cloud is enough, since no case in this test gets as far as writing it.
    TreeItem* cloud = tree->addItem(new UnstructuredPointCloud());
    auto* polyline = new PolyLine();
    polyline->getStrings() = { { { 0, 0, 0 }, { 1, 1, 1 } } };
    TreeItem* line = tree->addItem(polyline);
    ASSERT_NE(cloud, nullptr);
    ASSERT_NE(line, nullptr);
    w5mw_test::host_qt_sink sink;

    // Through the command and its save dialog.
    {
        w5mw_test::log_capture log;
        // The export command takes its object from the tree's selection.
        tree->setItemSelection(cloud);
        const QString target = dir.filePath(QStringLiteral("cloud.tline"));
        // The chooser starts in this test's folder, not in one an earlier test removed.
        QFileDialogEx::updateCurrentDirectory(target);
        // The test filter is offered for a cloud even though it writes polylines only, so its
        // silent skip can be reached through the dialog. The shapefile filter in the next test is
        // not offered for a cloud.
        file_dialog_answer answer({ target }, QStringLiteral("Test lines (*.tline)"));
        command("lum.ui.actions.file.export")->action()->trigger();
        EXPECT_TRUE(answer.filters().contains(QStringLiteral("Test lines (*.tline)")))
            << answer.filters().join(QLatin1Char(';')).toStdString() << ::testing::PrintToString(log.texts());
        const QString message
            = QStringLiteral("Nothing was exported to \"%1\": the filter \"Test lines (*.tline)\" "
                             "does not export a point cloud.")
                  .arg(target);
        EXPECT_TRUE(log.has(message, level_user_warning))
            << ::testing::PrintToString(log.texts(level_user_warning));
        // The box carries the same sentence behind its title, at the lower level.
        EXPECT_TRUE(log.has(QStringLiteral("Export selected: ") + message, level_warning));
    }

    ProjectCommands* pc = w5mw_test::ready_controller()->projectCommands();
    // Covers a reason taken from the filter's own log, a suffix that no filter writes, and a
    // success. With an empty filter name, the suffix alone has to decide.
    const struct
    {
        const char* name;
        TreeItem* item;
        const char* file;
        const char* filter;
        const char* reason; // empty: exported
    } rows[] = {
        { "filter's own failure", line, "line.tfail", "Test failing (*.tfail)", "Disk quota exceeded" },
        { "no filter for the suffix", cloud, "cloud.zzz", "", "no export filter writes \"*.zzz\" files" },
        { "written", line, "line.tline", "Test lines (*.tline)", "" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh capture for each row, so a message from an earlier row cannot satisfy this one.
        w5mw_test::log_capture log;
        const QString target = dir.filePath(QString::fromLatin1(r.file));
        const bool exported = pc->exportItem(r.item, target, QString::fromLatin1(r.filter));
        // An empty reason means success: the row "written" expects true, the other two expect
        // false.
        EXPECT_EQ(exported, *r.reason == '\0');
        // The file must exist exactly when the call reports success, so a failed export may not
        // leave a partial file.
        EXPECT_EQ(QFileInfo::exists(target), exported);
        if (!exported)
            EXPECT_TRUE(log.has(QStringLiteral("Nothing was exported to \"%1\": %2.")
                                    .arg(target, QString::fromLatin1(r.reason)),
                level_user_warning));
    }
    tree->closeProject();
}

namespace {
// A writer of the shapefile kind: polylines only, as the plug-in of that format writes.
class test_shapefile_writer : public test_line_writer
{
public:
    // This type is not among the three that register_test_filters() adds, so the application's
    // MIME database has to know it already.
    test_shapefile_writer()
        : test_line_writer("model/vnd.shapefile.shp")
    { }
};
} // namespace

// "Export selected" writes what a cloud holds (its colours, normals and layers, at its map coordinates)
// and offers each filter only for the objects it writes.
TEST(CommandsTest, ExportWritesWhatTheCloudHoldsAndOffersOnlyFiltersThatWriteIt)
{
    register_test_filters();
    static test_shapefile_writer shapefiles;
    // The lambda runs once per process, so repeating the test does not add the filter again.
    static const bool registered = [] {
        zk_application::instance()->addExportFilter(&shapefiles);
        return true;
    }();
    ASSERT_TRUE(registered);
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("e/e.lum"))).has_value());

    // 50 points near a map position: colours, normals and an intensity layer.
    auto* cloud = new UnstructuredPointCloud();
    constexpr std::uint32_t n = 50;
    cloud->resize(n);
    // The format strings match the way the data is filled below: three bytes, three floats and one
    // float for each point.
    auto* colours = new ColorType(layername::COLOR, QStringLiteral("3b"));
    auto* normals = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
    auto* intensity = new ColorType(QStringLiteral("Intensity"), QStringLiteral("1f"));
    // The layers need their storage before the loop below writes through readData().
    for (ColorType* layer : { colours, normals, intensity })
        layer->allocateData(n);
    // Point 2, for example, gets the position (0.5, -1.0, 1.02), the colour (10, 198, 2) and the
    // intensity 1.0. With i at most 49, the red value reaches 245 and the green value stays above
    // 150, so no byte wraps round.
    for (std::uint32_t i = 0; i < n; ++i) {
        cloud->points()[3 * i] = 0.25f * float(i);
        cloud->points()[3 * i + 1] = -0.5f * float(i);
        cloud->points()[3 * i + 2] = 1.0f + 0.01f * float(i);
        auto* rgb = static_cast<std::uint8_t*>(colours->readData()) + 3 * i;
        rgb[0] = std::uint8_t(5 * i);
        rgb[1] = std::uint8_t(200 - i);
        rgb[2] = std::uint8_t(i % 7);
        auto* normal = static_cast<float*>(normals->readData()) + 3 * i;
        // A unit vector, since 0.36 + 0.64 = 1, so a writer that normalises would leave it
        // unchanged.
        normal[0] = 0.0f;
        normal[1] = 0.6f;
        normal[2] = 0.8f;
        static_cast<float*>(intensity->readData())[i] = 0.5f * float(i);
    }
    for (ColorType* layer : { colours, normals, intensity })
        cloud->addColor(layer);
    // The points stay small floats and the map position is kept apart from them. Near 6862000 a
    // float has steps of 0.5, far too coarse for the tolerance of 1e-3 used below.
    cloud->setGlobalReference(OffsetReference(652000.0, 6862000.0, 120.0));
    cloud->computeBoundingBox();
    cloud->setFilePath(dir.filePath(QStringLiteral("e/site.rup")));
    ASSERT_TRUE(cloud->save(true));
    TreeItem* item = tree->addItem(cloud);
    ASSERT_NE(item, nullptr);

    // The round trip through PLY gives back the points at their map coordinates, in their colours.
    const QString target = dir.filePath(QStringLiteral("site.ply"));
    // No filter is named, so the suffix ".ply" has to select the format.
    ASSERT_TRUE(w5mw_test::ready_controller()->projectCommands()->exportItem(item, target, {}));
    auto read = PlyImportFilter::read(target);
    ASSERT_TRUE(read.has_value()) << read.error().toStdString();
    UnstructuredPointCloud& back = *read->cloud;
    // An ASSERT, because the loop below indexes the cloud read back up to n.
    ASSERT_EQ(back.getNumPoints(), n);
    ColorType* backColours = back.findColor(layername::COLOR);
    ColorType* backNormals = back.findColor(layername::INCLINATION);
    ColorType* backIntensity = back.findColor(QStringLiteral("Intensity"));
    ASSERT_NE(backColours, nullptr) << back.getColorNames().join(',').toStdString();
    ASSERT_NE(backNormals, nullptr);
    ASSERT_NE(backIntensity, nullptr);
    for (std::uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const Eigen::Vector3d local(cloud->points()[3 * i], cloud->points()[3 * i + 1], cloud->points()[3 * i + 2]);
        const Eigen::Vector3d global = cloud->safeLocalToGlobal(local);
        const Eigen::Vector3d readBack(back.points()[3 * i], back.points()[3 * i + 1], back.points()[3 * i + 2]);
        // Compared as map coordinates in double precision, because the cloud read back may use
        // another reference and then has other local values for the same place.
        EXPECT_LT((back.safeLocalToGlobal(readBack) - global).norm(), 1e-3);
        EXPECT_EQ(backColours->rgb_mapping(i).r, colours->rgb_mapping(i).r);
        EXPECT_EQ(backColours->rgb_mapping(i).g, colours->rgb_mapping(i).g);
        EXPECT_EQ(backColours->rgb_mapping(i).b, colours->rgb_mapping(i).b);
        // Index 3 * i + 2 is the z component of the normal, written as 0.8.
        EXPECT_FLOAT_EQ(static_cast<const float*>(backNormals->readData())[3 * i + 2], 0.8f);
        EXPECT_FLOAT_EQ(backIntensity->cast<float>(i), 0.5f * float(i));
    }

    // The chooser of "Export selected" offers for each object the filters that write it.
    auto* polyline = new PolyLine();
    polyline->getStrings() = { { { 0, 0, 0 }, { 1, 1, 1 } } };
    TreeItem* line = tree->addItem(polyline);
    // Each row lists filters that must be offered and filters that must not. The structured scan
    // is refused for this cloud because it is an unstructured one.
    const struct
    {
        const char* what;
        TreeItem* item;
        QStringList offered, refused;
    } rows[] = {
        { "cloud", item,
            { QStringLiteral("PLY point cloud (*.ply)"), QStringLiteral("Point cloud (*.rup)"),
                QStringLiteral("LAS point cloud (*.las)"), QStringLiteral("E57 point cloud (*.e57)") },
            { QStringLiteral("Esri Shapefile (*.shp)"), QStringLiteral("Structured scan (*.rgp)") } },
        { "polyline", line, { QStringLiteral("Esri Shapefile (*.shp)") },
            { QStringLiteral("PLY point cloud (*.ply)"), QStringLiteral("Point cloud (*.rup)"),
                QStringLiteral("LAS point cloud (*.las)"), QStringLiteral("E57 point cloud (*.e57)") } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tree->setItemSelection(r.item);
        const QString file = dir.filePath(QStringLiteral("out-%1.shp").arg(QLatin1String(r.what)));
        QFileDialogEx::updateCurrentDirectory(file);
        // No filter is picked here, and the result of the export is not checked: only the list
        // noted by the answer counts.
        file_dialog_answer answer({ file });
        command("lum.ui.actions.file.export")->action()->trigger();
        for (const QString& f : r.offered)
            EXPECT_TRUE(answer.filters().contains(f)) << f.toStdString();
        for (const QString& f : r.refused)
            EXPECT_FALSE(answer.filters().contains(f)) << f.toStdString();
    }
    // Asked for all the same (a typed name), a filter that does not write the object says so.
    w5mw_test::host_qt_sink sink;
    // Created after the dialogs above, so their messages are not in this capture.
    w5mw_test::log_capture log;
    const QString shp = dir.filePath(QStringLiteral("cloud.shp"));
    EXPECT_FALSE(w5mw_test::ready_controller()->projectCommands()->exportItem(item, shp, {}));
    EXPECT_FALSE(QFileInfo::exists(shp));
    EXPECT_TRUE(log.has(QStringLiteral("Nothing was exported to \"%1\": the filter \"Esri Shapefile (*.shp)\" "
                                       "does not export a point cloud.")
                            .arg(shp),
        level_user_warning))
        << ::testing::PrintToString(log.texts(level_user_warning));

    // A name typed with another format's suffix gets that format, whatever filter the chooser showed.
    for (const auto& [name, signature] :
        { std::pair { "typed.las", "LASF" }, std::pair { "typed.e57", "ASTM-E57" } }) {
        SCOPED_TRACE(name);
        const QString typed = dir.filePath(QString::fromLatin1(name));
        // The filter argument names PLY while the suffix names another format; the first bytes of
        // the file show which of the two won.
        ASSERT_TRUE(w5mw_test::ready_controller()->projectCommands()->exportItem(
            item, typed, QStringLiteral("PLY point cloud (*.ply)")));
        QFile written(typed);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        // Eight bytes cover the longer signature, "ASTM-E57"; "LASF" needs only the first four.
        EXPECT_TRUE(written.read(8).startsWith(signature));
    }
    tree->closeProject();
}

// Delete from the tree (Del) and from the Edit menu removes the unlocked selection after a
// confirmation; a No keeps everything. Removal for good deletes only the project's own files.
TEST(CommandsTest, DeleteAsksThenRemovesTheUnlockedSelection)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    HostMainWindow* window = w5mw_test::host_window();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("d/d.lum"))).has_value());
    ASSERT_TRUE(tree->saveProject().has_value());
    GroupItem* group = tree->addGroup(QStringLiteral("Group"));
    // A child of "Group", selected below together with its parent: the question must name the
    // parent only, and deleting the parent must take the child with it.
    TreeItem* inner = tree->addGroup(QStringLiteral("Inner"), group);
    GroupItem* locked = tree->addGroup(QStringLiteral("Locked"));
    locked->setLockState(true);
    GroupItem* other = tree->addGroup(QStringLiteral("Other"));

    QAction* del = window->projectTreeView()->deleteAction();
    // Adding the groups may have set the flag. It is cleared so that its value after the No, and
    // again after the Yes, tells what the deletion did.
    tree->setProjectModified(false);
    tree->setItemSelection(QList<TreeItem*> { group, inner, locked });
    {
        w5mw_test::log_capture log;
        // The automatic answer is a static setting, not tied to this box, so it goes back to Yes
        // right after the one trigger; the deletions below rely on Yes.
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::No);
        del->trigger();
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Yes);
        EXPECT_TRUE(
            log.has(QStringLiteral("Delete: Remove \"Group\" from the project?\nIts files stay on disk."),
                level_warning));
        EXPECT_TRUE(tree->contains(group));
        EXPECT_TRUE(tree->contains(inner));
        EXPECT_FALSE(tree->isProjectModified());
    }
    del->trigger();
    EXPECT_FALSE(tree->contains(group));
    EXPECT_FALSE(tree->contains(inner));
    EXPECT_TRUE(tree->contains(locked));
    EXPECT_TRUE(tree->isProjectModified());

    // The Edit menu's command does the same with the selection.
    zk::Command* menuDelete = command("lum.ui.actions.edit.delete");
    ASSERT_NE(menuDelete, nullptr);
    EXPECT_TRUE(window->categoryMenu(QStringLiteral("lum.ui.action.category.edit"))
                    ->actions()
                    .contains(menuDelete->action()));
    // "Other" is used because "Group" is gone by now and "Locked" would not be removed.
    tree->setItemSelection(other);
    menuDelete->action()->trigger();
    EXPECT_FALSE(tree->contains(other));
    EXPECT_TRUE(tree->contains(locked));

    // For good: the project's own model file and data folder go, a file outside the project stays.
    const QString inside = saved_cloud(dir.filePath(QStringLiteral("d/scan.rup")));
    const QString outside = saved_cloud(dir.filePath(QStringLiteral("elsewhere/scan.rup")));
    ModelItem* insideItem = tree->addModel(inside);
    ModelItem* outsideItem = tree->addModel(outside);
    ASSERT_NE(insideItem, nullptr);
    ASSERT_NE(outsideItem, nullptr);
    // Saving must have created the data folder; otherwise finding it absent after the removal
    // would prove nothing.
    ASSERT_TRUE(QFileInfo(dir.filePath(QStringLiteral("d/scan_data"))).isDir());
    w5mw_test::ready_controller()->projectCommands()->removeItems({ insideItem, outsideItem }, true);
    EXPECT_TRUE(tree->getModels().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(inside));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("d/scan_data"))));
    EXPECT_TRUE(QFileInfo::exists(outside));
    tree->closeProject();
}

namespace {

// Removing for good deletes only the project's own model files that nothing else uses: never files
// outside the project, never trajectory files, and nothing at all when removing is not for good.
TEST(CommandsTest, RemovingForGoodDeletesOnlyTheProjectsOwnModelFiles)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    ProjectCommands* commands = w5mw_test::ready_controller()->projectCommands();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("p/p.lum"))).has_value());
    ASSERT_TRUE(tree->saveProject().has_value());

    // A survey-like group: a cloud inside the project and a trajectory beside it.
    GroupItem* group = tree->addGroup(QStringLiteral("Survey"));
    const QString cloudFile = saved_cloud(dir.filePath(QStringLiteral("p/survey/scan.rup")));
    ModelItem* cloud = tree->addModelWithOffsetCheck(cloudFile, group);
    ASSERT_NE(cloud, nullptr);
    auto* flythrough = new Flythrough();
    const QString trajectoryFile = dir.filePath(QStringLiteral("p/survey/path.fly"));
    // Only the file's existence matters here; its content is not a real trajectory.
    write_file(trajectoryFile, "trajectory\n");
    flythrough->setFilename(trajectoryFile);
    auto* trajectory = qobject_cast<FlythroughItem*>(tree->addItem(flythrough, group));
    ASSERT_NE(trajectory, nullptr);
    // Makes sure the item really points at the file, so that the file surviving the removal below
    // means something.
    EXPECT_TRUE(commands->doesTrajectoryExist(trajectory, true));

    // Not for good: the files stay.
    const QString keptFile = saved_cloud(dir.filePath(QStringLiteral("p/kept.rup")));
    commands->removeItems({ tree->addModel(keptFile) }, false);
    EXPECT_TRUE(QFileInfo::exists(keptFile));
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("p/kept_data"))).isDir());

    // Cleared so that the flag found set below comes from this removal and not from the earlier
    // steps.
    tree->setProjectModified(false);
    // The cloud listed with its group goes once.
    commands->removeItems({ cloud, group }, true);
    EXPECT_FALSE(tree->contains(group));
    EXPECT_TRUE(tree->isProjectModified());
    EXPECT_FALSE(QFileInfo::exists(cloudFile));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("p/survey/scan_data"))));
    // The trajectory lies in the same folder as the deleted cloud and its item went with the
    // group, yet the file has to stay.
    EXPECT_TRUE(QFileInfo::exists(trajectoryFile));

    // A project without a file has no folder of its own: nothing is deleted.
    tree->closeProject();
    // With the project closed the tree still takes models, but there is no project folder that
    // could own this file.
    const QString loose = saved_cloud(dir.filePath(QStringLiteral("loose/loose.rup")));
    commands->removeItems({ tree->addModel(loose) }, true);
    EXPECT_TRUE(QFileInfo::exists(loose));
    // The global frame and items of no project are left alone.
    commands->removeItems({ tree->gcs() }, true);
    EXPECT_TRUE(tree->contains(tree->gcs()));
    tree->closeProject();
}

TEST(CommandsTest, TrajectoryExistsOnlyWithItsFile)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    ProjectCommands* commands = w5mw_test::ready_controller()->projectCommands();
    QTemporaryDir dir;
    const QString present = dir.filePath(QStringLiteral("present.fly"));
    write_file(present, "trajectory\n");
    // The second and third rows differ only in showMessage: the result stays false and only the
    // warning disappears. An empty file name counts as missing and is reported with empty quotes.
    const struct
    {
        QString file;
        bool showMessage;
        bool exists;
        bool warned;
    } cases[] = {
        { present, true, true, false },
        { dir.filePath(QStringLiteral("missing.fly")), true, false, true },
        { dir.filePath(QStringLiteral("missing.fly")), false, false, false },
        { QString(), true, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        auto* flythrough = new Flythrough();
        flythrough->setFilename(c.file);
        auto* item = qobject_cast<FlythroughItem*>(tree->addItem(flythrough));
        ASSERT_NE(item, nullptr);
        w5mw_test::log_capture log;
        EXPECT_EQ(commands->doesTrajectoryExist(item, c.showMessage), c.exists);
        // Compares presence with expectation, so an unwanted warning fails the test just as a
        // missing one does.
        EXPECT_EQ(log.has(QStringLiteral("The trajectory file \"%1\" does not exist.").arg(c.file), level_user_warning),
            c.warned);
        // Each case removes its own item, so nothing is left in the shared tree for the next case
        // or test.
        tree->removeItem(item);
    }
    // A null item is answered with false, even when messages are asked for.
    EXPECT_FALSE(commands->doesTrajectoryExist(nullptr, true));
}

TEST(CommandsTest, SaveModelWritesOrSaysWhyNot)
{
    ModelCommands* commands = w5mw_test::ready_controller()->modelCommands();
    QTemporaryDir dir;
    UnstructuredPointCloud cloud;
    cloud.setName(QStringLiteral("Scan"));
    cloud.resize(1);
    cloud.computeBoundingBox();
    cloud.setFilePath(dir.filePath(QStringLiteral("scan.rup")));
    EXPECT_TRUE(commands->saveModel(&cloud));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("scan.rup"))));

    // A file that is a folder cannot be written.
    const QString blocked = dir.filePath(QStringLiteral("blocked.rup"));
    // Creates "blocked.rup" as a folder. The inner "x" keeps it from being empty, so it could not
    // be removed as an empty folder to make room for the file either.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/x")));
    UnstructuredPointCloud other;
    other.setName(QStringLiteral("Blocked"));
    other.resize(1);
    other.computeBoundingBox();
    other.setFilePath(blocked);
    w5mw_test::log_capture log;
    EXPECT_FALSE(commands->saveModel(&other));
    EXPECT_TRUE(log.has(QStringLiteral("Save model: The model \"Blocked\" could not be saved to \"%1\".").arg(blocked)));
    // A null model is reported as not saved.
    EXPECT_FALSE(commands->saveModel(nullptr));
}

} // namespace

// "New project" starts where the user keeps projects (the folder holding the last project's folder),
// or in the documents folder, never in the program's own folder.
TEST(CommandsTest, NewProjectStartsBesideTheLastProjectOrInTheDocuments)
{
    QSettings settings;
    const QVariant recent = settings.value(QStringLiteral("RecentProjects"));
    // Set up before the first ASSERT and before the key is changed, so the user's list is put back
    // however the test ends.
    const auto restore = qScopeGuard([&] { settings.setValue(QStringLiteral("RecentProjects"), recent); });
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // canonicalPath() gives an empty string for a folder that does not exist, so the documents
    // folder has to be there before the expected value is computed.
    ASSERT_TRUE(QDir().mkpath(documents));
    QTemporaryDir dir;
    // Only the folders are made; "north.lum" never exists, so the start folder must follow from
    // the remembered path alone.
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("sites/north"))));

    // Opens the chooser, notes the folder it shows and cancels it. The captured locals stay valid
    // because the dialog runs inside askNewProjectPath(), which returns only after the reject and
    // then gives an empty path.
    const auto shown_folder = [] {
        QString folder;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) {
                    // Both sides are compared in canonical form, because a temporary or documents
                    // folder may be reached through a symbolic link.
                    folder = QDir(dialog->directory()).canonicalPath();
                    dialog->reject();
                }
        });
        // Has to run before the blocking call below; nothing else would close the dialog.
        timer.start(50);
        EXPECT_TRUE(ProjectCommands::askNewProjectPath(nullptr).isEmpty());
        return folder;
    };
    // "none" means an empty list of recent projects. In the second case the last project's folder
    // is "sites/north", and the folder holding it, "sites", is where the chooser should start.
    const struct
    {
        const char* recent;
        QString expected;
    } cases[] = {
        { "none", QDir(documents).canonicalPath() },
        { "sites/north/north.lum", QDir(dir.filePath(QStringLiteral("sites"))).canonicalPath() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recent);
        settings.setValue(QStringLiteral("RecentProjects"),
            QString::fromLatin1(c.recent) == QLatin1String("none") ? QStringList()
                                                                  : QStringList { dir.filePath(QString::fromLatin1(c.recent)) });
        // Converted to std::string so that a failure prints readable paths.
        EXPECT_EQ(shown_folder().toStdString(), c.expected.toStdString());
    }
}
