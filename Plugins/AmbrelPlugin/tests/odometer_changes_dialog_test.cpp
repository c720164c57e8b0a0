// The changes-map import as a user runs it: the command's dialog, the file dialog, the voxel choice,
// the process list, and what the project holds afterwards, checked against numpy.
#include "AmbrelPlugin.h"
#include "import_track_odo_dialog.h"

#include "ambrel_test_support.h"

#include <dialog_driver.h>

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using zk::utils::logging::log_level;

namespace {

const zk::ActionInfo odo_command_info { "lum.ui.actions.import.tracking.odometer.changes", "Changes map", "",
    ":/images/changes_map.svg", "" };

// A changes map of count points in a cube of side metres at the origin, distances in [-0.2, 0.3];
// truncated cuts the records short of what the header announces.
QByteArray odo_changes_map(int count, double side, std::uint32_t seed, int truncated = 0)
{
    // A record holds seven values: three coordinates, three colour bytes and the change. The list
    // passed to record_of below has to keep this order.
    const auto props = ambrel_test::layout_props(QStringLiteral("xyz_rgb_d"));
    // The header gets the full count whatever truncated is. With count 2000 and truncated 500 it
    // announces 2000 points while the loop below writes 1500.
    QByteArray bytes = ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, count);
    // The seed fixes the random engine, so a map is repeatable with the same standard library. The
    // distributions may give other values elsewhere, which is why imports are checked against the
    // written file and not against stored numbers.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(0.0, side);
    std::uniform_real_distribution<double> change(-0.2, 0.3);
    std::uniform_int_distribution<int> byte(0, 255);
    // Braced lists are evaluated from left to right, so the draws come in record order and the
    // same seed keeps giving the same points.
    for (int i = 0; i < count - truncated; ++i)
        bytes += ambrel_test::record_of(props,
            { coord(rng), coord(rng), coord(rng), double(byte(rng)), double(byte(rng)), double(byte(rng)),
                change(rng) });
    return bytes;
}

// The project folder, plugin, manager and tree model come from the base class; this class adds the
// steps that the tests share. GoogleTest builds a new fixture for each test, so neither the dump
// counter nor the captured log carries over from one test to the next.
class OdometerChangesDialogTest : public ambrel_test::plugin_project_test
{
protected:
    // The write is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value. After a failed write the path is still returned and the test goes on.
    QString write_map(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(ambrel_test::write_file(path, bytes));
        return path;
    }

    // Looks at the direct children of the root only; the cast gives null for other kinds of item.
    // The result is a snapshot of borrowed pointers, so callers take a new one after each import.
    QList<UnstructuredPointCloudItem*> clouds() const
    {
        QList<UnstructuredPointCloudItem*> found;
        for (TreeItem* item : model->root()->childItems())
            if (auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(item))
                found << cloud;
        return found;
    }

    // Runs the command; its dialog is filled as a user fills it: Browse answered with path, "Voxelize"
    // set and the spin box typed into when asked, then Import.
    void run_command(const QString& path, bool voxelize, const QString& typedVoxel = QString())
    {
        AmbrelImportTrackingOdometerChanges command(odo_command_info);
        command.setPlugin(plugin.get());
        // Set inside the handler and checked at the end, so a command that returns without opening
        // its dialog fails the test.
        bool shown = false;
        // The handler must be in place before command.run(), since the modal dialog then holds
        // this thread until something answers it.
        zkw_test::when_modal_shows<import_track_odo_dialog>([&](import_track_odo_dialog* d) {
            shown = true;
            // Armed before the click on Browse for the same reason: the click returns only once
            // the file dialog has closed.
            zkw_test::when_modal_shows<QFileDialog>(
                [path](QFileDialog* f) { zkw_test::type_into_file_dialog(f, path); });
            QTest::mouseClick(zkw_test::named_child<QPushButton>(*d, "browse_button"), Qt::LeftButton);
            auto* voxel = zkw_test::named_child<QCheckBox>(*d, "enable_voxel_checkbox");
            // The click is aimed at the left end, where the check box has its indicator. The
            // default target is the middle of the widget, which may lie beyond the text and then
            // toggles nothing.
            if (voxelize)
                QTest::mouseClick(voxel, Qt::LeftButton, {}, QPoint(4, voxel->height() / 2));
            // An empty typedVoxel leaves the spin box alone, so the dialog's own default size is
            // what gets used.
            if (!typedVoxel.isEmpty()) {
                auto* spin = zkw_test::named_child<QDoubleSpinBox>(*d, "voxel_size_spinbox");
                spin->setEnabled(true); // typed while enabled, then "Voxelize" decides
                // Selecting the old value makes the typed text replace it; otherwise the digits
                // would be inserted into the number already there.
                spin->selectAll();
                QTest::keyClicks(spin, typedVoxel);
                // Puts back the state that belongs to the check box. With voxelize false and "0.5"
                // typed, the box keeps 0.5 but is disabled when Import is clicked.
                spin->setEnabled(voxel->isChecked());
            }
            QTest::mouseClick(zkw_test::named_child<QPushButton>(*d, "import_button"), Qt::LeftButton);
        });
        // The tests look at the tree and the log right after this helper, so they count on the
        // import being over when run() returns.
        command.run();
        EXPECT_TRUE(shown);
    }

    // The saved cloud read again from its file and checked by the script against the map.
    void check_saved(UnstructuredPointCloudItem* item, const QString& map, const QString& voxel)
    {
        // Owns the object read from disk; cloud below is only a typed view of it. The cast gives
        // null both for a missing object and for one of another type, so a single check covers the
        // two. A failed ASSERT leaves this helper but not the calling test.
        std::unique_ptr<W5Object> reread(
            ObjectFactory::instance()->createObject(item->getUpc()->getFilePath()));
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(reread.get());
        ASSERT_NE(cloud, nullptr);
        ASSERT_TRUE(cloud->load());
        // The reloaded cloud is handed to the recording handler, which keeps it in the form that
        // dump_cloud writes. The size check must come first, as the lines below index element 0.
        ambrel_test::recording_handler copy;
        copy.handleImportedModel(cloud, true, nullptr);
        ASSERT_EQ(copy.clouds.size(), 1u);
        // Both layers are expected whether or not the import was voxelized, since the cases with
        // "-" pass through here too.
        EXPECT_EQ(copy.clouds[0].layerTags.value("Changes"), "1f");
        EXPECT_EQ(copy.clouds[0].layerTags.value("VoxCount"), "1i");
        EXPECT_TRUE(copy.clouds[0].layerScaleValid.value("Changes"));
        // The counter is raised before use, so the four imports of one test go to dump_1 up to
        // dump_4 and no check reads files left by an earlier one.
        const QString dump = dir.filePath(QStringLiteral("dump_%1").arg(++dumps));
        ASSERT_TRUE(QDir().mkpath(dump));
        ASSERT_TRUE(ambrel_test::dump_cloud(copy.clouds[0], dump));
        QString output;
        // An exit code of 0 means the script accepted the dump. Its output is attached to the
        // failure message, where the actual difference can be read.
        EXPECT_EQ(ambrel_test::run_script(
                      QStringLiteral("odometer_changes_check.py"), { map, dump, voxel }, &output),
            0)
            << output.toStdString();
    }

    int dumps = 0;
    zk::test_support::log_capture log;
};

} // namespace

TEST_F(OdometerChangesDialogTest, FormBrowseAndVoxelChoice)
{
    // The exports folder beside the project, as the desktop software leaves it.
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("exports/lumora"))));
    // Ten points are enough: the file only has to exist to be picked, and the dialog is cancelled
    // in the end without importing it.
    const QString first = write_map(QStringLiteral("exports/lumora/first.ply"), odo_changes_map(10, 1, 1));
    import_track_odo_dialog dialog(manager);
    // Shown without a modal loop, so the test keeps control and can check the widgets between the
    // steps. The steps build on each other, and their order matters.
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Import changes map");
    auto* edit = zkw_test::named_child<QLineEdit>(dialog, "track_odo_file_lineedit");
    auto* browse = zkw_test::named_child<QPushButton>(dialog, "browse_button");
    auto* voxel = zkw_test::named_child<QCheckBox>(dialog, "enable_voxel_checkbox");
    auto* label = zkw_test::named_child<QLabel>(dialog, "label_voxel_size");
    auto* spin = zkw_test::named_child<QDoubleSpinBox>(dialog, "voxel_size_spinbox");
    auto* import = zkw_test::named_child<QPushButton>(dialog, "import_button");
    auto* cancel = zkw_test::named_child<QPushButton>(dialog, "cancel_button");
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_FALSE(import->isEnabled());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_FALSE(voxel->isChecked());
    EXPECT_FALSE(label->isEnabled());
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_EQ(spin->decimals(), 3);
    EXPECT_DOUBLE_EQ(spin->minimum(), 0.01);
    EXPECT_DOUBLE_EQ(spin->maximum(), 1.0);
    EXPECT_DOUBLE_EQ(spin->singleStep(), 0.01);
    // No voxel size is expressed as an empty optional, not as a size of zero.
    EXPECT_EQ(dialog.voxelSize(), std::nullopt);

    // Typing into the path does nothing.
    QTest::keyClicks(edit, "typed.ply");
    EXPECT_TRUE(edit->text().isEmpty());

    // The file dialog starts beside the project; its choice is shown and enables Import.
    QString folder, caption;
    // The handler stores the folder and caption for the checks after the click. They are filled by
    // then, because the click on Browse lasts as long as the file dialog.
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* f) {
        folder = f->directory().absolutePath();
        caption = f->windowTitle();
        EXPECT_EQ(f->nameFilters(), QStringList { "Image Files (*.ply)" });
        zkw_test::type_into_file_dialog(f, first);
    });
    QTest::mouseClick(browse, Qt::LeftButton);
    // Compared as QDir objects, so that two spellings of the same directory count as equal.
    EXPECT_EQ(QDir(folder), QDir(dir.filePath(QStringLiteral("exports/lumora"))));
    EXPECT_EQ(caption, "Import tracking odometer");
    EXPECT_EQ(edit->text(), first);
    EXPECT_EQ(dialog.chosenPath(), first);
    EXPECT_TRUE(import->isEnabled());

    // A second file dialog cancelled keeps the first choice.
    zkw_test::when_modal_shows<QFileDialog>([](QFileDialog* f) { f->reject(); });
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_EQ(edit->text(), first);
    EXPECT_EQ(dialog.chosenPath(), first);
    EXPECT_TRUE(import->isEnabled());

    // "Voxelize" enables the size together with its label; untouched, the size is 0.02 m.
    voxel->click();
    EXPECT_TRUE(label->isEnabled());
    EXPECT_TRUE(spin->isEnabled());
    // The spin box works in double while voxelSize() gives a float, so the expected value is the
    // float 0.02f; the double 0.02 would not compare equal to it.
    EXPECT_EQ(dialog.voxelSize(), std::optional<float>(0.02f));
    spin->setValue(0.5);
    EXPECT_EQ(dialog.voxelSize(), std::optional<float>(0.5f));
    voxel->click();
    EXPECT_FALSE(label->isEnabled());
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_EQ(dialog.voxelSize(), std::nullopt); // the 0.5 left in the box is ignored

    cancel->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(clouds().isEmpty());
}

TEST_F(OdometerChangesDialogTest, StartFolderIsNamedEvenWhenItDoesNotExist)
{
    import_track_odo_dialog dialog(manager);
    // Rejecting the file dialog leaves no path chosen, which is why Import is still disabled at
    // the end.
    zkw_test::when_modal_shows<QFileDialog>([](QFileDialog* f) { f->reject(); });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "browse_button"), Qt::LeftButton);
    // This test does not create the folder, so the file dialog could not be relied on to show it.
    // The path written to the debug log is checked instead, and cleanPath gives the expected text
    // its normal form.
    const QString expected = QDir::cleanPath(dir.path()) + QStringLiteral("/exports/lumora");
    EXPECT_TRUE(log.contains(log_level::debug, "Ambrel export path: " + expected.toStdString()));
    EXPECT_FALSE(zkw_test::named_child<QPushButton>(dialog, "import_button")->isEnabled());
}

TEST_F(OdometerChangesDialogTest, ImportedMapHoldsTheMeansAndCountsNumpyFinds)
{
    // 3000 points in a 10 cm cube: voxels of 2 cm hold about 24 points each; 5 cm, about 190.
    const QString map = write_map(QStringLiteral("changes.ply"), odo_changes_map(3000, 0.1, 7));
    // The cases cross the check box with the spin box: each state of "Voxelize" is tried with the
    // size untouched and with a size typed in.
    const struct
    {
        bool voxelize;
        const char* typed; // into the spin box; empty: untouched
        const char* expectedVoxel; // as the script takes it
    } cases[] = {
        { false, "", "-" }, { true, "", "0.02" }, // the default size
        { true, "0.05", "0.05" }, { false, "0.5", "-" }, // a size typed without "Voxelize" is not used
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedVoxel + std::string(" typed ") + c.typed);
        // Clouds of earlier cases stay in the tree, so the new one is found by difference. In the
        // fourth case three are there before the import and four after it, which leaves one.
        const QList<UnstructuredPointCloudItem*> before = clouds();
        run_command(map, c.voxelize, QString::fromLatin1(c.typed));
        QList<UnstructuredPointCloudItem*> added = clouds();
        for (UnstructuredPointCloudItem* item : before)
            added.removeAll(item);
        // ASSERT is needed here because everything below uses added[0].
        ASSERT_EQ(added.size(), 1);
        EXPECT_TRUE(QFileInfo(added[0]->getUpc()->getFilePath()).fileName().startsWith("changes"));
        // The records do carry red, green and blue, but the import must not turn them into a
        // "Color" layer.
        EXPECT_EQ(added[0]->getUpc()->findColor(QStringLiteral("Color")), nullptr);
        // Named after its file in the tree, read and shown in its "Changes" colours.
        EXPECT_TRUE(added[0]->name().startsWith("changes")) << added[0]->name().toStdString();
        EXPECT_EQ(added[0]->getUpc()->getStatus(), Model::Loaded);
        // The current colour is an index; it has to be checked before it is passed to getColor.
        ASSERT_GE(added[0]->getCurrentColor(), 0);
        EXPECT_EQ(added[0]->getUpc()->getColor(added[0]->getCurrentColor())->getColorName(), "Changes");
        check_saved(added[0], map, QString::fromLatin1(c.expectedVoxel));
        // The handler left the process list when the import was over.
        QCoreApplication::processEvents();
        EXPECT_EQ(Lum3Controller::instance()->processListWindow()->processCount(), 0);
    }
    EXPECT_TRUE(log.contains(log_level::user_info,
        "Point cloud changes read from Ambrel Point Cloud file \"" + map.toStdString() + "\""));
}

TEST_F(OdometerChangesDialogTest, CancelAndDamagedFileGiveTheirBoxAndAddNothing)
{
    const QString whole = write_map(QStringLiteral("whole.ply"), odo_changes_map(2000, 1, 3));
    // The header promises 2000 points and 1500 follow, so reading must fail partway through the
    // file.
    const QString damaged = write_map(QStringLiteral("short.ply"), odo_changes_map(2000, 1, 4, 500));
    const QString prefix = "Error while importing Ambrel Point Cloud Changes file \"%1\": ";
    ProcessListWindow* processes = Lum3Controller::instance()->processListWindow();
    ASSERT_NE(processes, nullptr);
    const bool boxes = ThreadSafeMsgBox::canShowBoxes();
    // Where boxes cannot be shown, an automatic OK stands in for the user. The checks on box text
    // and icon are then skipped, and those on the log and the tree still apply.
    if (!boxes)
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);

    // Stop in the process list once the reading has registered there.
    {
        auto stop = QObject::connect(processes, &ProcessListWindow::processAdded, processes, [processes] {
            // The zero timer puts the click off until control is back in the event loop, after the
            // code that announced the process has finished.
            QTimer::singleShot(0, processes, [processes] {
                const auto buttons = processes->findChildren<QPushButton*>();
                for (QPushButton* b : buttons)
                    if (b->text() == QLatin1String("Stop") && b->isEnabled())
                        b->click();
            });
        });
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        if (boxes)
            zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
                text = box->text();
                icon = box->icon();
                box->button(QMessageBox::Ok)->click();
            });
        run_command(whole, true);
        // Without this the connection would stay alive and press Stop during the imports of the
        // damaged file as well.
        QObject::disconnect(stop);
        const QString expected = prefix.arg(whole) + "The operation was canceled by the user.";
        if (boxes) {
            EXPECT_EQ(text.toStdString(), expected.toStdString());
            // A cancelled import is a warning in both the box and the log, whereas the damaged
            // file below must give a critical box.
            EXPECT_EQ(icon, QMessageBox::Warning);
        }
        EXPECT_TRUE(log.contains(log_level::user_warning, expected.toStdString()));
        EXPECT_TRUE(clouds().isEmpty());
    }

    // A file shorter than its header: the critical box naming the short read.
    for (bool voxelize : { false, true }) {
        SCOPED_TRACE(voxelize);
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        if (boxes)
            zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
                text = box->text();
                icon = box->icon();
                box->button(QMessageBox::Ok)->click();
            });
        run_command(damaged, voxelize);
        // Only the beginning of the message is compared, up to "at point"; what follows is left
        // open.
        const auto errors = log.containing(
            (prefix.arg(damaged) + "Error while reading Ambrel Point cloud file at point").toStdString());
        EXPECT_FALSE(errors.empty());
        if (boxes) {
            EXPECT_TRUE(
                text.startsWith(prefix.arg(damaged) + "Error while reading Ambrel Point cloud file at point"))
                << text.toStdString();
            EXPECT_EQ(icon, QMessageBox::Critical);
        }
        EXPECT_TRUE(clouds().isEmpty());
    }
    // The automatic answer is a static setting that outlives the fixture, so it is cleared for the
    // tests that run afterwards.
    ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
}

TEST_F(OdometerChangesDialogTest, WithoutAProjectNothingIsRead)
{
    // The manager gone while the dialog was open: no tree to put the cloud into.
    const QString map = write_map(QStringLiteral("orphan.ply"), odo_changes_map(10, 1, 5));
    // The null manager stands for the missing project. The dialog is neither shown nor run; the
    // clicks go straight to its buttons.
    import_track_odo_dialog dialog(nullptr);
    zkw_test::when_modal_shows<QFileDialog>(
        [map](QFileDialog* f) { zkw_test::type_into_file_dialog(f, map); });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "browse_button"), Qt::LeftButton);
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "import_button"), Qt::LeftButton);
    EXPECT_TRUE(log.contains(
        log_level::warning, "No project to import the changes map \"" + map.toStdString() + "\" into"));
    // The map has exactly 10 points, so this is the line a read would log. Its absence shows that
    // the import stopped before reading, not merely before adding the cloud.
    EXPECT_FALSE(log.contains(log_level::user_info, "Ambrel Point Cloud file contains 10 points."));
    EXPECT_TRUE(clouds().isEmpty());
}

TEST_F(OdometerChangesDialogTest, CloudThatCannotBeSavedIsAFailureNotASilentLoss)
{
    const QString map = write_map(QStringLiteral("unsaved.ply"), odo_changes_map(100, 1, 6));
    // A plain file where the project keeps its clouds: nothing can be saved there.
    const QString folder = zk_application::instance()->getFolderPath(W5::FolderName(3));
    // The directory has to go first, since a file cannot be created under a name that a directory
    // still holds.
    QDir(folder).removeRecursively();
    ASSERT_TRUE(ambrel_test::write_file(folder, "not a folder"));
    const bool boxes = ThreadSafeMsgBox::canShowBoxes();
    if (!boxes)
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    QString text;
    if (boxes)
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
    run_command(map, false);
    // Both paths are filled in by one arg call, so a percent sign with a digit inside the first
    // path is not taken for the second placeholder. The cloud's file takes the map's base name:
    // unsaved.ply becomes unsaved.rup.
    const QString expected = QStringLiteral("Error while importing Ambrel Point Cloud Changes file \"%1\": "
                                            "The changes map could not be saved to \"%2/unsaved.rup\".")
                                 .arg(map, folder);
    if (boxes)
        EXPECT_EQ(text.toStdString(), expected.toStdString());
    EXPECT_TRUE(log.contains(log_level::user_error, expected.toStdString()));
    // The cloud that could not be saved must not stay in the tree either, where it would look like
    // a finished import.
    EXPECT_TRUE(clouds().isEmpty());
    ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
    // Removes the plain file, so that the clouds folder can be created under this name again.
    QFile::remove(folder);
}
