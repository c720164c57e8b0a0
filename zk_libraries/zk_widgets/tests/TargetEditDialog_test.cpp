/*
 * Drives the targets editor dialog the way a user would, over a scanned grid, a small synthetic
 * grid and a plain cloud. A test opens an editor on a model item, works through its buttons, table
 * and viewer, and compares the labels and points shown with what the model holds or what its file
 * stores. Modal dialogs block the click that opens them, so their answers are registered
 * beforehand. Destroying the editor writes its points back to the model, which is why many tests
 * put it in an inner scope or clear its points first.
 */
#include "ImageWidget/ImageWidget.h"
#include "ModelViewer.h"
#include "ModelViewerTableWidget.h"
#include "ParsePointListDialog.h"
#include "TargetDiametersListDialog.h"
#include "TargetEditDialog.h"

#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>
#include <W5Db/Preprocessing.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_utils/logger.hpp>

#include <QDoubleSpinBox>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QDir>
#include <QTemporaryDir>

#include <zk_test_support/file_size_limit.hpp>
#include <QTest>
#include <QTextStream>

#include "dialog_driver.h"
#include "log_capture.h"
#include "model_viewer_fixture.h"
#include "target_scan_fixture.h"
#include "units_scope.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using zk::utils::logging::log_level;
using zkw_test::named_child;
using zkw_test::target_scan;
using zkw_test::viewer_cloud;
using zkw_test::viewer_grid;

namespace {

// With TARGET_SHOTS set to a folder, the dialogs are grabbed there for looking at.
void ted_shot(QWidget& w, const char* name)
{
    // The folder has to exist already: save() does not create it, and its result is not looked at.
    if (qEnvironmentVariableIsSet("TARGET_SHOTS"))
        w.grab().save(qEnvironmentVariable("TARGET_SHOTS") + "/" + name + ".png");
}

// Metres, local coordinates: imported numbers are taken as they stand.
zkw_test::units_scope ted_metres_local()
{
    // Starts from the settings in force, so that only the length unit and the coordinate system
    // differ. Callers keep the returned scope in a local for the whole test.
    UnitsOfMeasure::UMSettings s = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    s.lengthUnit = UnitsOfMeasure::Meters;
    s.coordinateSystem = zk::cs_to_string(zk::LocalXYZ);
    return zkw_test::units_scope(s);
}

// Builds a record as the model stores it. The default quality and weight of 1 are also what a
// point picked in the editor is expected to get on write-back.
std::shared_ptr<Model::TargetPoint> ted_target(const QString& name, const Eigen::Vector3d& position,
    const Eigen::Vector2d& cell, float quality = 1.0f, float weight = 1.0f)
{
    auto t = std::make_shared<Model::TargetPoint>();
    t->name = name;
    t->position = position;
    t->imagePosition = cell;
    t->quality = quality;
    t->weight = weight;
    return t;
}

// One open editor; the dialog is destroyed (and writes back) by close() or at the end of the scope.
struct ted_editor
{
    std::unique_ptr<TargetEditDialog> dialog;

    ted_editor(ModelItem* item, zk::WorkspaceManager& workspace, TargetEditDialog::TargetType type)
        : dialog(std::make_unique<TargetEditDialog>(item, &workspace, type))
    { }

    ModelViewer& viewer() const { return *dialog->findChild<ModelViewer*>(); }
    ModelViewerTableWidget& table() const { return *named_child<ModelViewerTableWidget>(*dialog, "tableReferencePoints"); }
    template<class W> W* part(const char* name) const { return named_child<W>(*dialog, name); }
    // Returns only after any modal dialog opened by the button has closed, so handlers for such
    // dialogs must be registered before this call.
    void click(const char* button) const { QTest::mouseClick(part<QPushButton>(button), Qt::LeftButton); }
    // Runs the write-back at a chosen moment, so that a test can look at the model afterwards. The
    // other members need a live dialog and must not be used after it.
    void close() { dialog.reset(); }

    QStringList labels() const
    {
        QStringList out;
        for (const auto& p : viewer().getPoints())
            out << p.label;
        return out;
    }
    QStringList tableLabels() const
    {
        // Reads column 0, where the table keeps the label. Comparing this with labels() shows
        // whether table and viewer agree on content and order.
        QStringList out;
        for (int r = 0; r < table().rowCount(); ++r)
            out << table().item(r, 0)->text();
        return out;
    }

    // The user chooses the file in the import chooser and accepts the parse dialog as it comes.
    void importFile(const QString& path) const
    {
        // The path is captured by value because the handler runs later, during the click below.
        // Both handlers are in place before that click, as the chooser and the parse dialog come
        // up within it.
        zkw_test::when_modal_shows<QFileDialog>([path](QFileDialog* d) { zkw_test::type_into_file_dialog(d, path); });
        zkw_test::when_modal_shows<ParsePointListDialog>(
            [](ParsePointListDialog* d) { named_child<QPushButton>(*d, "buttonOK")->click(); });
        click("buttonImportList");
    }
    void exportFile(const QString& path) const
    {
        zkw_test::when_modal_shows<QFileDialog>([path](QFileDialog* d) { zkw_test::type_into_file_dialog(d, path); });
        click("buttonExportList");
    }
};

QStringList ted_lines(const QString& path)
{
    // An unreadable file yields a marker line rather than an empty list, so it cannot pass for an
    // empty file. Empty pieces are skipped, which drops the one after the final line break but
    // also hides blank lines.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return { QStringLiteral("<unreadable>") };
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

QString ted_write(const QTemporaryDir& dir, const char* name, const QByteArray& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. The file is closed when the function returns, so the bytes are written out before a
    // caller hands on the path.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

QStringList ted_names(const std::vector<std::shared_ptr<Model::TargetPoint>>& targets)
{
    QStringList out;
    for (const auto& t : targets)
        out << t->name;
    return out;
}

// The targets as a fresh copy of the model reads them from its file.
std::vector<std::shared_ptr<Model::TargetPoint>> ted_stored_on_disk(const Model& model)
{
    // Reading through a second object makes sure the answer comes from the file and not from
    // records the given model holds in memory.
    GridPointCloud fresh;
    fresh.setFilePath(model.getFilePath());
    EXPECT_TRUE(fresh.loadXML());
    return fresh.targets();
}

} // namespace

TEST(TargetEditDialog, ModesShowTheirToolsAndHelpSection)
{
    target_scan scan;
    viewer_cloud plain;
    zkw_test::main_view mainView;
    struct mode_case
    {
        bool grid;
        // Held as int so that the table can also carry the value 7, for which all tools and an
        // empty help section are expected.
        int type;
        QString help;
        bool circular, spherical, separator;
    };
    // The detection tools need a grid: on the plain cloud even AllTargets shows none of them and
    // falls back to the help for control points.
    const mode_case cases[] = {
        { true, TargetEditDialog::ControlPoints, "ManageControlPoints", false, false, false },
        { false, TargetEditDialog::AllTargets, "ManageControlPoints", false, false, false },
        { true, TargetEditDialog::SphericalTargets, "ManageSphericalTargets", false, true, true },
        { true, TargetEditDialog::CircularTargets, "ManageCircularTargets", true, false, true },
        { true, TargetEditDialog::AllTargets, "TargetsEditor", true, true, true },
        { true, 7, "", true, true, true },
    };
    for (const mode_case& c : cases) {
        ModelItem* item = c.grid ? static_cast<ModelItem*>(scan.item.get()) : plain.item.get();
        ted_editor e(item, mainView.workspace, TargetEditDialog::TargetType(c.type));
        const QWidget& d = *e.dialog;
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.grid ? " on a grid" : " on a plain cloud"));
        EXPECT_EQ(e.dialog->helpSection(), c.help);
        // QString treats a null and an empty string as equal, so the comparison above cannot tell
        // them apart; for type 7 the section must be empty but not null.
        EXPECT_FALSE(e.dialog->helpSection().isNull());
        EXPECT_EQ(e.dialog->windowTitle(), QStringLiteral("Targets editor - %1").arg(item->objectName()));
        // The dialog is never shown here, so isVisible() would be false throughout. isVisibleTo()
        // asks whether the part would appear if the dialog did.
        EXPECT_EQ(e.part<QWidget>("buttonFindTargets")->isVisibleTo(&d), c.circular);
        EXPECT_EQ(e.part<QWidget>("findSphereTargetsButton")->isVisibleTo(&d), c.spherical);
        EXPECT_EQ(e.part<QWidget>("sphericalTargetAroundPointButton")->isVisibleTo(&d), c.spherical);
        EXPECT_EQ(e.part<QWidget>("navigationToolbarSeparator")->isVisibleTo(&d), c.separator);
        EXPECT_FALSE(e.part<QWidget>("findSphereTooltipLabel")->isVisibleTo(&d));
        EXPECT_TRUE(e.part<QRadioButton>("radioGlobalCoordinates")->isChecked());
        EXPECT_TRUE(e.table().globalCoordinates());
        if (c.spherical) {
            // The sphere hint shows exactly while the fit tool is on.
            auto* fit = e.part<QPushButton>("sphericalTargetAroundPointButton");
            fit->click();
            EXPECT_TRUE(e.part<QWidget>("findSphereTooltipLabel")->isVisibleTo(&d));
            fit->click();
            EXPECT_FALSE(e.part<QWidget>("findSphereTooltipLabel")->isVisibleTo(&d));
        }
    }
}

TEST(TargetEditDialog, StoredTargetsFillTheTableAndAnUntouchedModelIsNotRewritten)
{
    target_scan scan;
    zkw_test::main_view mainView;
    const QPoint a = target_scan::cell_towards(target_scan::discs()[0]);
    const QPoint b = target_scan::cell_towards(target_scan::discs()[1]);
    auto& targets = scan.cloud->targets();
    targets = { ted_target("B", scan.cloud->point(b).cast<double>(), { b.x(), b.y() }, 0.25f, 0.5f),
        ted_target("A", scan.cloud->point(a).cast<double>(), { a.x(), a.y() }, 0.75f, 2.0f) };
    ASSERT_TRUE(scan.cloud->saveXML());
    // Copies the shared pointers, not the records. Comparing the two vectors later therefore
    // compares addresses, and a record rebuilt with equal fields would fail.
    const auto before = targets;
    // Created after the saveXML() above, so that the count covers only what the editor does
    // between opening and closing.
    QSignalSpy saved(scan.cloud, &Model::saved);
    {
        ted_editor e(scan.item.get(), mainView.workspace, TargetEditDialog::AllTargets);
        EXPECT_EQ(e.labels(), (QStringList { "B", "A" }));
        EXPECT_EQ(e.tableLabels(), (QStringList { "B", "A" }));
        // The stored image position reaches the viewer as x and y in the same order, without a
        // shift.
        EXPECT_EQ(e.viewer().getPoints()[0].grid_coordinates, QPointF(b));
    }
    EXPECT_EQ(saved.count(), 0) << "nothing changed, nothing is written";
    EXPECT_EQ(scan.cloud->targets(), before) << "the very same records, with every field of theirs";
    EXPECT_EQ(scan.cloud->targets()[0]->quality, 0.25f);
    EXPECT_EQ(scan.cloud->targets()[0]->weight, 0.5f);
    EXPECT_EQ(scan.cloud->getStatus(), Model::Unloaded);
}

TEST(TargetEditDialog, EditsAreWrittenBackKeepingTheFieldsOfStoredTargets)
{
    target_scan scan;
    zkw_test::main_view mainView;
    const QPoint a = target_scan::cell_towards(target_scan::discs()[0]);
    const QPoint b = target_scan::cell_towards(target_scan::discs()[1]);
    const QPoint c(30, 40);
    // The three records cover three fates: the first is removed, the unnamed second gets a name,
    // the third stays untouched. Quality and weight differ between them, so a mix-up of records on
    // write-back would show.
    scan.cloud->targets() = { ted_target("gone", scan.cloud->point(c).cast<double>(), { c.x(), c.y() }, 0.1f),
        ted_target("", scan.cloud->point(a).cast<double>(), { a.x(), a.y() }, 0.25f, 0.5f),
        ted_target("kept", scan.cloud->point(b).cast<double>(), { b.x(), b.y() }, 0.75f, 2.0f) };
    ASSERT_TRUE(scan.cloud->saveXML());
    const auto kept = scan.cloud->targets()[2];
    // Read before the editor opens, because the model may be unloaded once it has closed, as the
    // test above expects.
    const Eigen::Vector3d picked = scan.cloud->point(QPoint(200, 100)).cast<double>();
    {
        ted_editor e(scan.item.get(), mainView.workspace, TargetEditDialog::AllTargets);
        const QStringList labels = e.labels();
        ASSERT_EQ(labels.size(), 3);
        EXPECT_FALSE(labels[1].isEmpty()) << "the viewer names the unnamed target";
        // The user removes the first row and picks a new point.
        e.table().selectRow(0);
        e.click("buttonRemovePoint");
        // Checks the removal before adding anything; mid(1) is the old list without its first
        // label, so the name given to the unnamed target must not change either.
        ASSERT_EQ(e.labels(), labels.mid(1));
        ASSERT_TRUE(e.viewer().addGridPoint(QPointF(200, 100), QStringLiteral("new")));
    }
    // Runs the same checks on the records in memory and on those read back from the file, so a
    // write-back that reached only one of them fails.
    for (const auto& targets : { scan.cloud->targets(), ted_stored_on_disk(*scan.cloud) }) {
        // Fatal on purpose: the indices 0 to 2 below rely on three targets being there.
        ASSERT_EQ(ted_names(targets).size(), 3);
        EXPECT_EQ(ted_names(targets).mid(1), (QStringList { "kept", "new" }));
        EXPECT_FALSE(targets[0]->name.isEmpty());
        EXPECT_EQ(targets[0]->quality, 0.25f) << "a renamed target keeps its other fields";
        EXPECT_EQ(targets[0]->weight, 0.5f);
        EXPECT_EQ(targets[0]->imagePosition, Eigen::Vector2d(a.x(), a.y()));
        EXPECT_EQ(targets[1]->quality, 0.75f);
        EXPECT_EQ(targets[1]->weight, 2.0f);
        // A point picked in the editor has no stored record to take fields from, so it gets 1 for
        // both.
        EXPECT_EQ(targets[2]->quality, 1.0f);
        EXPECT_EQ(targets[2]->weight, 1.0f);
        EXPECT_EQ(targets[2]->imagePosition, Eigen::Vector2d(200, 100));
        EXPECT_EQ(targets[2]->position, picked);
    }
    // With "gone" removed, "kept" has moved from index 2 to index 1. Equal shared pointers mean
    // the same object, not a copy of it.
    EXPECT_EQ(scan.cloud->targets()[1], kept) << "the untouched record itself is kept";
}

TEST(TargetEditDialog, ExportWritesOneLinePerPointInTheChosenFrame)
{
    const auto units = ted_metres_local();
    // The cloud is shifted by 10 along x, so the local and the UCS export must differ in exactly
    // that column: local 3 becomes 13.
    viewer_grid grid(Eigen::Vector3d(10.0, 0.0, 0.0));
    zkw_test::main_view mainView;
    QTemporaryDir dir;
    ted_editor e(grid.item.get(), mainView.workspace, TargetEditDialog::ControlPoints);
    ModelViewer::ModelPoint p;
    p.coordinates = { 0.1, 2.5, -3.0 };
    // A fractional grid position shows that the export writes the position as given and does not
    // round it to a cell.
    p.grid_coordinates = { 12.5, 7.25 };
    p.label = QStringLiteral("Target 5");
    e.viewer().addModelPoint(p);
    ASSERT_TRUE(e.viewer().addGridPoint(QPointF(3, 2), QStringLiteral("a,b\tc")));
    ASSERT_TRUE(e.viewer().addGridPoint(QPointF(4, 1), QStringLiteral("x")));
    // The label is emptied afterwards through the id of the newest point, so this must follow
    // directly on adding it. The export then writes the plain word "Target" for the missing name.
    e.viewer().setPointLabel(e.viewer().getPoints().back().id, QString());

    e.exportFile(dir.filePath("ucs.txt"));
    // Space, comma and tab separate columns in a list, so each becomes an underscore in a name;
    // "a,b\tc" would otherwise read back as three columns. After the name come x, y, z and the
    // grid position. The heights follow x / 2 + y: cell (3, 2) has 3.5.
    EXPECT_EQ(ted_lines(dir.filePath("ucs.txt")),
        (QStringList { "Target_5 10.1 2.5 -3 12.5 7.25", "a_b_c 13 2 3.5 3 2", "Target 14 1 3 4 1" }));

    e.part<QRadioButton>("radioLocalCoordinates")->click();
    e.exportFile(dir.filePath("local.txt"));
    // 17 significant digits are enough to restore the same double: 0.1 appears as
    // 0.10000000000000001, while 2.5 stays short because trailing zeros are dropped.
    EXPECT_EQ(ted_lines(dir.filePath("local.txt")),
        (QStringList { "Target_5 0.10000000000000001 2.5 -3 12.5 7.25", "a_b_c 3 2 3.5 3 2", "Target 4 1 3 4 1" }));
}

TEST(TargetEditDialog, ExportRefusalsAreTold)
{
    viewer_cloud plain;
    zkw_test::main_view mainView;
    QTemporaryDir dir;
    ted_editor e(plain.item.get(), mainView.workspace, TargetEditDialog::ControlPoints);
    QString text;
    // Text is filled in while the click below is running, so it can be compared as soon as the
    // click returns.
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    e.click("buttonExportList");
    EXPECT_EQ(text, QStringLiteral("There are no targets to export."));

    e.viewer().add3DPoint({ 1.0, 0.0, 0.0 }, QStringLiteral("P"));
    // A point without grid position is written with -1 for it.
    e.exportFile(dir.filePath("plain.txt"));
    EXPECT_EQ(ted_lines(dir.filePath("plain.txt")), (QStringList { "P 1 0 0 -1 -1" }));

    // A file that cannot be opened is reported, and nothing is said to be written.
    const QString unopenable = dir.filePath("missing/folder/out.txt");
    text.clear();
    // Capturing starts after the successful export above, so the message of that export cannot
    // count in the checks that nothing was reported as written.
    zkw_test::log_capture log;
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    e.exportFile(unopenable);
    EXPECT_TRUE(text.startsWith(QStringLiteral("The targets could not be written to ") + unopenable)) << text.toStdString();
    EXPECT_TRUE(log.containing("Points correctly written").empty());
    EXPECT_FALSE(QFile::exists(unopenable));

    // A rewrite cut short (the disk full) is reported and leaves the previous file as it was.
    const QString previous = ted_write(dir, "previous.txt", "the previous list\n");
    text.clear();
    // Two message boxes follow each other here: the question whether to replace the file, then the
    // failure. The answer to the second is registered only once the first is up, and before Yes
    // lets the export go on.
    zkw_test::when_modal_shows<QMessageBox>([&text](QMessageBox* replace) {
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        replace->button(QMessageBox::Yes)->click();
    });
    {
        // The one line to be written, "P 1 0 0 -1 -1", has 13 characters and exceeds the limit of
        // 8. The block keeps the limit to this export alone, and the previous file was written
        // before it.
        const zk::test::file_size_limit limit(8);
        // Without a working limit the export would succeed and the checks below would fail for the
        // wrong reason, so the test stops here.
        ASSERT_TRUE(limit.active());
        e.exportFile(previous);
    }
    EXPECT_TRUE(text.startsWith(QStringLiteral("The targets could not be written to ") + previous)) << text.toStdString();
    EXPECT_TRUE(log.containing("Points correctly written").empty());
    EXPECT_EQ(ted_lines(previous), QStringList { QStringLiteral("the previous list") });
    // Hidden files are listed too, so a temporary file left behind by the failed write would show
    // up. The list comes sorted by name, the default of entryList().
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        (QStringList { QStringLiteral("plain.txt"), QStringLiteral("previous.txt") }));

    // A cancelled chooser writes nothing and says nothing.
    zkw_test::when_modal_shows<QFileDialog>([](QFileDialog* d) { d->reject(); });
    e.click("buttonExportList");
    EXPECT_EQ(log.containing("Points correctly written").size(), 0u);
}

TEST(TargetEditDialog, ImportedNamesAreMadeUniqueAgainstTheStoredTargets)
{
    const auto units = ted_metres_local();
    viewer_grid grid(Eigen::Vector3d(10.0, 0.0, 0.0));
    zkw_test::main_view mainView;
    QTemporaryDir dir;
    // With "T1" and "T1 (1)" both taken, an imported "T1" has to skip one number and become "T1
    // (2)".
    grid.cloud->targets() = { ted_target("T1", viewer_grid::cell(1, 0), { 1, 0 }),
        ted_target("T1 (1)", viewer_grid::cell(2, 0), { 2, 0 }) };
    ted_editor e(grid.item.get(), mainView.workspace, TargetEditDialog::AllTargets);
    e.part<QRadioButton>("radioLocalCoordinates")->click();
    // (0, 0) is no grid position: the viewer finds the cell of the coordinates. A cell outside the grid
    // is none either.
    e.importFile(ted_write(dir, "list.txt",
        "T1 2 1 2 0 0\n"
        "T9 3 0 1.5 3 0\n"
        "T9,4,1,3,4,1\n"
        "P\t5 2 4.5 99 99\n"));
    // The two imported T9 keep the same name: names are made unique against the targets already
    // there, not against each other within one file. The lines also mix spaces, commas and a tab
    // as separators.
    EXPECT_EQ(e.labels(), (QStringList { "T1", "T1 (1)", "T1 (2)", "T9", "T9", "P" }));
    // A reference to the viewer's own list, not a copy: after the second import further down it is
    // expected to hold seven points.
    const auto& points = e.viewer().getPoints();
    ASSERT_EQ(points.size(), 6u);
    // The file says 0 0, but the coordinates 2 1 2 are those of cell (2, 1), which is what the
    // point gets. P arrives at (5, 2) in the same way from 99 99.
    EXPECT_EQ(points[2].grid_coordinates, QPointF(2, 1));
    EXPECT_EQ(points[3].grid_coordinates, QPointF(3, 0));
    EXPECT_EQ(points[4].grid_coordinates, QPointF(4, 1));
    EXPECT_EQ(points[5].grid_coordinates, QPointF(5, 2));
    EXPECT_EQ(points[2].coordinates, viewer_grid::cell(2, 1));

    // With UCS coordinates selected the file's numbers are taken as global ones.
    e.part<QRadioButton>("radioGlobalCoordinates")->click();
    e.importFile(ted_write(dir, "ucs.txt", "G 16 2 5 0 0\n"));
    ASSERT_EQ(points.size(), 7u);
    // Taking the shift of 10 off the global 16 leaves x = 6, the local position of cell (6, 2).
    // The comparison is approximate because the conversion may round.
    EXPECT_TRUE(points[6].coordinates.isApprox(viewer_grid::cell(6, 2)));
    EXPECT_EQ(points[6].grid_coordinates, QPointF(6, 2));
}

TEST(TargetEditDialog, ExportedListsImportBackAsTheyWere)
{
    const auto units = ted_metres_local();
    viewer_cloud plain(Eigen::Vector3d(100.0, -20.0, 3.0));
    zkw_test::main_view mainView;
    QTemporaryDir dir;
    // The numbers strain the text format: 1/3 has no finite decimal form, and 1e-9 stands beside
    // 123456.789. The label with a space must come back with an underscore, and the repeated B
    // must stay as it is.
    const std::vector<std::pair<QString, Eigen::Vector3d>> picked = {
        { "corner 1", { 0.1, 1.0 / 3.0, -2.0 } }, { "B", { 123456.789, 1e-9, 7.0 } }, { "B", { -0.5, 0.25, 1e6 } } };
    for (const bool local : { true, false }) {
        SCOPED_TRACE(local ? "local" : "UCS");
        const QString path = dir.filePath(local ? "local.txt" : "ucs.txt");
        {
            ted_editor source(plain.item.get(), mainView.workspace, TargetEditDialog::ControlPoints);
            for (const auto& [label, xyz] : picked)
                source.viewer().add3DPoint(xyz, label);
            if (local)
                source.part<QRadioButton>("radioLocalCoordinates")->click();
            source.exportFile(path);
            // Leaves the editor with nothing to write back. Otherwise the cloud would keep these
            // points as targets, and the next editor would start with them beside the imported
            // ones.
            source.viewer().clearPoints();
        }
        ted_editor e(plain.item.get(), mainView.workspace, TargetEditDialog::ControlPoints);
        if (local)
            e.part<QRadioButton>("radioLocalCoordinates")->click();
        e.importFile(path);
        EXPECT_EQ(e.labels(), (QStringList { "corner_1", "B", "B" }));
        const auto& points = e.viewer().getPoints();
        ASSERT_EQ(points.size(), picked.size());
        // The tolerance is relative to the length of the vector: about 1.2e-7 for the point at
        // 123456.789. That leaves room for the rounding when the cloud's shift is added on export
        // and taken off on import.
        for (std::size_t i = 0; i < picked.size(); ++i)
            EXPECT_TRUE(points[i].coordinates.isApprox(picked[i].second, 1e-12)) << points[i].coordinates.transpose();
        e.viewer().clearPoints();
    }
}

TEST(TargetEditDialog, DamagedImportFilesAddOnlyWhatTheyHold)
{
    const auto units = ted_metres_local();
    viewer_cloud plain;
    zkw_test::main_view mainView;
    QTemporaryDir dir;
    // One file and what must become of it: whether it can be accepted, and the labels, coordinates
    // and grid positions expected, index by index. Unreadable files expect empty lists.
    struct damaged_case
    {
        const char* what;
        QByteArray bytes;
        bool readable; // the parse dialog lets the user accept it
        QStringList labels;
        std::vector<Eigen::Vector3d> coordinates;
        std::vector<QPointF> cells;
    };
    // What a point carries when it has no grid position; 0 0 and non-finite numbers in a file lead
    // to it as well.
    const QPointF none(-1, -1);
    // A line with a non-finite coordinate is dropped, while a non-finite grid position only costs
    // the point that position. A separator at the end of a line adds no column. With three columns
    // there is no name, so the points are numbered: "4 5 6" is called 2, not 4.
    const damaged_case cases[] = {
        { "empty file", "", false, {}, {}, {} },
        { "lines of different lengths", "label x y z\nA 1 2\n", false, {}, {}, {} },
        { "text where a number belongs reads as 0", "A 1 two 3 0 0\n", true, { "A" }, { { 1, 0, 3 } }, { none } },
        { "non-finite numbers", "A inf 1 1 0 0\nB 1 1 1 nan nan\nC 1 1 1 inf 5\n", true, { "B", "C" },
            { { 1, 1, 1 }, { 1, 1, 1 } }, { none, none } },
        { "CR LF endings and trailing separators", "A 1 2 3 4 5\r\nB, 4, 5, 6, 7, 8,\r\n", true, { "A", "B" },
            { { 1, 2, 3 }, { 4, 5, 6 } }, { { 4, 5 }, { 7, 8 } } },
        { "three columns", "1 2 3\n4 5 6\n", true, { "1", "2" }, { { 1, 2, 3 }, { 4, 5, 6 } }, { none, none } },
    };
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.what);
        ted_editor e(plain.item.get(), mainView.workspace, TargetEditDialog::ControlPoints);
        e.part<QRadioButton>("radioLocalCoordinates")->click();
        const QString path = ted_write(dir, "damaged.txt", c.bytes);
        zkw_test::when_modal_shows<QFileDialog>([path](QFileDialog* d) { zkw_test::type_into_file_dialog(d, path); });
        // Only the empty file is expected to bring up a message box, so an answer is registered
        // for that case alone.
        if (c.bytes.isEmpty())
            zkw_test::answer_message_box(QMessageBox::Ok);
        // A file that cannot be read leaves OK disabled; the dialog must then be rejected, or the
        // click on the import button would never return.
        zkw_test::when_modal_shows<ParsePointListDialog>([readable = c.readable](ParsePointListDialog* d) {
            auto* ok = named_child<QPushButton>(*d, "buttonOK");
            EXPECT_EQ(ok->isEnabled(), readable);
            if (ok->isEnabled())
                ok->click();
            else
                d->reject();
        });
        e.click("buttonImportList");
        EXPECT_EQ(e.labels(), c.labels);
        const auto& points = e.viewer().getPoints();
        // The labels above were checked without stopping the test, so the number of points may
        // still be wrong here; the smaller size keeps both indices in range.
        for (std::size_t i = 0; i < std::min(points.size(), c.coordinates.size()); ++i) {
            EXPECT_EQ(points[i].coordinates, c.coordinates[i]) << i;
            EXPECT_EQ(points[i].grid_coordinates, c.cells[i]) << i;
        }
        // Empties the editor before it closes, so that the cloud shared by all cases gains no
        // targets from this one.
        e.viewer().clearPoints();
    }
}

namespace {

// Answers the diameters dialog with the given list.
void ted_choose_diameters(const std::vector<double>& diameters, bool accept = true)
{
    // Both values are captured by copy, since the handler runs after this function has returned.
    // Each diameter is typed and added in turn; an empty list goes straight to the final button.
    zkw_test::when_modal_shows<TargetDiametersListDialog>([diameters, accept](TargetDiametersListDialog* d) {
        for (const double v : diameters) {
            named_child<QDoubleSpinBox>(*d, "spinBoxDiameter")->setValue(v);
            named_child<QPushButton>(*d, "buttonAdd")->click();
        }
        named_child<QPushButton>(*d, accept ? "okButton" : "cancelButton")->click();
    });
}

// Answers the next diameter prompt; records its label.
void ted_enter_diameter(double value, QString* label = nullptr)
{
    // The label is written when the prompt comes up, so the string behind the pointer must live
    // until then. Each use also checks the preset of 0.145 and the range 0.1 to 100, in which the
    // entered value has to lie.
    zkw_test::when_modal_shows<QInputDialog>([value, label](QInputDialog* d) {
        if (label)
            *label = d->labelText();
        EXPECT_DOUBLE_EQ(d->doubleValue(), 0.145);
        EXPECT_DOUBLE_EQ(d->doubleMinimum(), 0.1);
        EXPECT_DOUBLE_EQ(d->doubleMaximum(), 100.0);
        d->setDoubleValue(value);
        d->accept();
    });
}

} // namespace

TEST(TargetEditDialog, CircularTargetsJoinThePointsOfTheTable)
{
    target_scan scan;
    zkw_test::main_view mainView;
    const QPoint c(30, 40);
    // Two stored targets, one to stay and one to be removed later. The quality of 0.5 marks S1, to
    // see at the end whether its record survived two detections.
    scan.cloud->targets() = { ted_target("S1", scan.cloud->point(c).cast<double>(), { c.x(), c.y() }, 0.5f),
        ted_target("S2", scan.cloud->point(QPoint(60, 40)).cast<double>(), { 60, 40 }) };
    ASSERT_TRUE(scan.cloud->saveXML());
    ted_editor e(scan.item.get(), mainView.workspace, TargetEditDialog::CircularTargets);

    // A cancelled diameters list and an empty one change nothing; the empty one is logged.
    ted_choose_diameters({}, false);
    e.click("buttonFindTargets");
    {
        zkw_test::log_capture log;
        ted_choose_diameters({});
        e.click("buttonFindTargets");
        const std::string failure = "Targets detection for wall scan failed with error: wrong parameters provided to algorithm";
        EXPECT_TRUE(log.contains(log_level::info, failure));
        EXPECT_TRUE(log.contains(log_level::user_info, failure));
    }
    EXPECT_EQ(e.labels(), (QStringList { "S1", "S2" }));
    {
        // The detector runs with the cloud's default settings: edges too strong to be found leave
        // no target.
        PreprocessingSettingsHub& hub = PreprocessingSettingsHub::instance();
        // The hub is shared by the whole process. The old settings are put back right after the
        // click and before any check, so that later detections, here and in other tests, run with
        // the usual ones.
        const PreprocessingSettings saved = hub.getDefaultSettings(nullptr);
        PreprocessingSettings strict = saved;
        strict.targetDetectorParameters = QStringLiteral("<P edgesThresh=\"2000\"/>");
        hub.setDefaultSettings(QStringLiteral("default"), strict, FileFilterName());
        zkw_test::log_capture log;
        ted_choose_diameters({ target_scan::disc_diameter });
        e.click("buttonFindTargets");
        hub.setDefaultSettings(QStringLiteral("default"), saved, FileFilterName());
        // One failure makes two entries, one at info and one at user_info level, as the check of
        // the empty list above shows.
        EXPECT_EQ(log.containing("Targets detection for wall scan failed with error: ").size(), 2u);
        EXPECT_EQ(e.labels(), (QStringList { "S1", "S2" }));
    }

    // What the user did before the detection stays: S2 removed, P picked.
    e.table().selectRow(1);
    e.click("buttonRemovePoint");
    ASSERT_TRUE(e.viewer().addGridPoint(QPointF(100, 200), QStringLiteral("P")));
    ted_choose_diameters({ target_scan::disc_diameter });
    e.click("buttonFindTargets");
    // The detector's finds are appended behind the user's points and named from 1. S2 stays away
    // although the file still lists it.
    EXPECT_EQ(e.labels(), (QStringList { "S1", "P", "1", "2" }));
    // The file holds the stored targets plus the finds: removing S2 and picking P live only in the
    // editor until it closes.
    EXPECT_EQ(ted_names(ted_stored_on_disk(*scan.cloud)), (QStringList { "S1", "S2", "1", "2" }))
        << "the detector stores its targets at once";
    const auto& points = e.viewer().getPoints();
    // Starts at index 2 to skip S1 and P. Each find ticks off the disc it lies within 0.01 of, so
    // the order of the finds does not matter, but every disc must be hit.
    std::vector<bool> matched(target_scan::discs().size(), false);
    for (std::size_t i = 2; i < points.size(); ++i)
        for (std::size_t k = 0; k < matched.size(); ++k)
            if ((points[i].coordinates - target_scan::discs()[k]).norm() < 0.01)
                matched[k] = true;
    EXPECT_EQ(matched, std::vector<bool>(matched.size(), true));

    // A second run names its targets from 1 again.
    ted_choose_diameters({ target_scan::disc_diameter });
    e.click("buttonFindTargets");
    EXPECT_EQ(e.labels(), (QStringList { "S1", "P", "1", "2", "1", "2" }));

    e.close();
    // Closing writes the editor's list over what the detector stored, so S2 is now gone from the
    // file and P is in it. Equal names do not merge targets.
    EXPECT_EQ(ted_names(ted_stored_on_disk(*scan.cloud)), (QStringList { "S1", "P", "1", "2", "1", "2" }));
    EXPECT_EQ(scan.cloud->targets()[0]->quality, 0.5f);
}

TEST(TargetEditDialog, SphericalTargetsAreFoundAndFittedAtAPickedPoint)
{
    const auto units = ted_metres_local();
    target_scan scan;
    zkw_test::main_view mainView;
    ted_editor e(scan.item.get(), mainView.workspace, TargetEditDialog::SphericalTargets);
    // The double-click further down needs a window that is really on screen with its image laid
    // out.
    e.dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(e.dialog.get()));
    auto* fit = e.part<QPushButton>("sphericalTargetAroundPointButton");

    // Finding switches the fit tool off, so the found targets start no fit.
    fit->click();
    // Filled by the two handlers while the click is running. The diameter prompt comes first and
    // the summary box after the detection.
    QString prompt, summary;
    ted_enter_diameter(target_scan::sphere_diameter, &prompt);
    zkw_test::answer_message_box(QMessageBox::Ok, &summary);
    e.click("findSphereTargetsButton");
    EXPECT_FALSE(fit->isChecked());
    EXPECT_EQ(prompt, QStringLiteral("Please input the diameter of the spheres that you want to detect, in meters: "));
    // Compares only the beginning, as the average error that follows is a computed number.
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Detected 2 spherical targets.\nAvg sphere fit error: "))) << summary.toStdString();
    EXPECT_EQ(e.labels(), (QStringList { "Spherical target 1", "Spherical target 2" }));
    for (const auto& p : e.viewer().getPoints()) {
        // Looks for the sphere nearest to each find, since the order of detection is not fixed
        // here. The start value is larger than any distance in the scan, and the nearest centre
        // must be within 5 mm.
        double best = 1e9;
        for (const Eigen::Vector3d& s : target_scan::spheres())
            best = std::min(best, (p.coordinates - s).norm());
        EXPECT_LT(best, 0.005) << p.coordinates.transpose();
    }

    // A picked point on a sphere becomes the sphere's target, named after the point.
    fit->click();
    ted_enter_diameter(target_scan::sphere_diameter, &prompt);
    zkw_test::answer_message_box(QMessageBox::Ok, &summary);
    const QPoint onSphere = target_scan::cell_towards(target_scan::spheres()[1]);
    // With the fit tool on, adding a point runs the prompt, the fit and the message box before the
    // call returns, so their answers are registered above.
    ASSERT_TRUE(e.viewer().addGridPoint(QPointF(onSphere), QStringLiteral("7")));
    EXPECT_EQ(prompt, QStringLiteral("Please input the diameter of the sphere that you want to detect, in meters: "));
    EXPECT_TRUE(summary.startsWith(QStringLiteral("\"Spherical target 7\" has been added to the target list.\n")))
        << summary.toStdString();
    // The picked point "7" itself is not in the list: the fitted target takes its place, at the
    // sphere's centre rather than on its surface.
    ASSERT_EQ(e.labels(), (QStringList { "Spherical target 1", "Spherical target 2", "Spherical target 7" }));
    EXPECT_LT((e.viewer().getPoints().back().coordinates - target_scan::spheres()[1]).norm(), 0.005);
    EXPECT_TRUE(fit->isChecked()) << "the fit's own target started no second fit";

    // A double-click on a stray point finds no sphere; the picked point is gone again.
    QString title;
    // Accepts the preset diameter; the value does not matter where there is no sphere to find.
    zkw_test::when_modal_shows<QInputDialog>([](QInputDialog* d) { d->accept(); });
    zkw_test::when_modal_shows<QMessageBox>([&title](QMessageBox* box) {
        title = box->windowTitle();
        box->accept();
    });
    const ImageWidget* image = e.viewer().imageWidget();
    // Mouse events go to the viewport, so the scene position is mapped to its coordinates first.
    // The 0.2 moves the click off the cell's corner into the cell, so that rounding in the mapping
    // does not pick a neighbour.
    QTest::mouseDClick(image->viewport(), Qt::LeftButton, Qt::NoModifier, image->mapFromScene(QPointF(target_scan::stray) + QPointF(0.2, 0.2)));
    EXPECT_EQ(title, QStringLiteral("No sphere was found."));
    EXPECT_EQ(e.labels().size(), 3);
    // The table is checked beside the viewer, since the dropped point has to vanish from both.
    EXPECT_EQ(e.table().rowCount(), 3);

    // A cancelled prompt drops the picked point too.
    zkw_test::when_modal_shows<QInputDialog>([](QInputDialog* d) { d->reject(); });
    ASSERT_TRUE(e.viewer().addGridPoint(QPointF(onSphere), QStringLiteral("8")));
    EXPECT_EQ(e.labels().size(), 3);
    // Lets pending layout and paint events run before the picture is taken.
    QCoreApplication::processEvents();
    ted_shot(*e.dialog, "editor_spheres");
}

TEST(TargetEditDialog, LooksRightOnScreen)
{
    target_scan scan;
    zkw_test::main_view mainView;
    const QPoint a = target_scan::cell_towards(target_scan::discs()[0]);
    scan.cloud->targets() = { ted_target("Target 1", scan.cloud->point(a).cast<double>(), { a.x(), a.y() }) };
    ted_editor e(scan.item.get(), mainView.workspace, TargetEditDialog::AllTargets);
    e.dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(e.dialog.get()));
    const QRect screen = e.dialog->screen()->availableGeometry();
    // The frame counts, borders and title bar included. Two pixels are allowed for rounding: a
    // screen area 1000 wide accepts 948 to 952.
    EXPECT_NEAR(e.dialog->frameGeometry().width(), 0.95 * screen.width(), 2.0);
    EXPECT_NEAR(e.dialog->frameGeometry().height(), 0.95 * screen.height(), 2.0);
    e.part<QPushButton>("sphericalTargetAroundPointButton")->click();
    // Plain isVisible() works here because the dialog has been shown.
    EXPECT_TRUE(e.part<QLabel>("findSphereTooltipLabel")->isVisible());
    QCoreApplication::processEvents();
    ted_shot(*e.dialog, "editor_all_targets");
    // Takes one more picture on request. The dialog is filled with one preset diameter so that the
    // list is not empty, and then rejected, so no detection starts.
    if (qEnvironmentVariableIsSet("TARGET_SHOTS")) {
        zkw_test::when_modal_shows<TargetDiametersListDialog>([](TargetDiametersListDialog* d) {
            named_child<QPushButton>(*d, "buttonAdd")->click();
            ted_shot(*d, "editor_diameters");
            d->reject();
        });
        e.click("buttonFindTargets");
    }
}
