// The backpack import dialogs driven as a user drives them: clicks, typed values, file dialogs and
// message boxes answered through the modal-dialog driver.

#include "AmbrelCommands.h"
#include "AmbrelImportCameraSettings.h"
#include "AmbrelImportDialog.h"
#include "AmbrelImportTagsDialog.h"
#include "AmbrelPlugin.h"

#include "ambrel_test_support.h"

#include <dialog_driver.h>
#include <qt_printers.h>
#include <units_scope.h>

#include <DoubleAdaptedLineEdit.h>
#include <TreeItemsPickerDialog.h>

#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Application.h>
#include <W5Core/PointCloud.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Saves a picture of the widget when LUMORA_SCREENSHOT_DIR names a folder.
void save_dialog_screenshot(QWidget& widget, const QString& name)
{
    // qgetenv gives an empty array both for an unset and for an empty variable, so ordinary runs
    // return here without showing the widget or touching the disk.
    const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    // The tags dialog test does not show its dialog itself, so it is shown here, and pending
    // events are run to let layout and painting settle before the grab. The widget stays shown
    // afterwards.
    widget.show();
    QCoreApplication::processEvents();
    widget.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Kind 1 makes a target; any other kind, including 2 for a skipped tag, gets the type and icon of
// a note. The timestamp is in seconds since the Unix epoch.
Ambrel::TagImportInfo make_tag(const QString& name, int kind, double timestamp = 1700000000.0)
{
    Ambrel::TagImportInfo tag;
    tag.name = name;
    tag.type = kind == 1 ? QStringLiteral("Target") : QStringLiteral("Note");
    tag.icon = QIcon(kind == 1 ? QStringLiteral(":/images/tag_target.png") : QStringLiteral(":/images/tag_annotation.png"));
    tag.timestamp = timestamp;
    tag.notes = QStringLiteral("notes of %1").arg(name);
    tag.kind = kind;
    return tag;
}

// Makes one tag per entry of kinds, named "tag 0", "tag 1" and so on in list order, so a tag's
// number is also its row in the dialog's table.
Ambrel::TagListImportInfo make_tag_list(std::initializer_list<int> kinds, double offset = 0.0)
{
    Ambrel::TagListImportInfo list;
    list.file = QStringLiteral("/data/location.tags");
    int i = 0;
    for (const int kind : kinds)
        list.tags.push_back(make_tag(QStringLiteral("tag %1").arg(i++), kind));
    list.vertical_offset = offset;
    return list;
}

// Finds a button by its object name, so row 2 with mode 1 is "mode_2_1". The modes are 0 for
// annotation, 1 for target and 2 for skip. The result is null when the dialog made no such button,
// which the start mode test relies on; tests that click must ask for a mode that is allowed.
QAbstractButton* mode_button(const QDialog& dialog, int row, int mode)
{
    return dialog.findChild<QAbstractButton*>(QStringLiteral("mode_%1_%2").arg(row).arg(mode));
}

// Tries the modes in rising order and steps over buttons that do not exist. A row with nothing
// checked gives -1, which differs from every mode and so fails a comparison with an expected one.
int checked_mode(const QDialog& dialog, int row)
{
    for (int mode : { 0, 1, 2 })
        if (QAbstractButton* b = mode_button(dialog, row, mode); b && b->isChecked())
            return mode;
    return -1;
}

// ---- tag list import dialog ----

struct start_mode_case
{
    int kind;
    bool annotations;
    bool targets;
    int expected;
};

TEST(AmbrelImportTagsDialogTest, StartModeFollowsTheTagAndWhatIsAllowed)
{
    // A tag whose own mode is not allowed starts on Skip rather than on the other mode: kind 1
    // with annotations allowed and targets not gives 2, not 0. Skip needs no permission, as the
    // last case shows with both flags off.
    const start_mode_case cases[] = {
        { 0, true, true, 0 },
        { 1, true, true, 1 },
        { 2, true, true, 2 },
        { 0, false, true, 2 },
        { 1, true, false, 2 },
        { 1, false, true, 1 },
        { 0, true, false, 0 },
        { 2, false, false, 2 },
    };
    for (const start_mode_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " annotations " << c.annotations << " targets "
                                        << c.targets);
        // The allowed modes are constructor arguments, so each case builds a dialog of its own,
        // with a single row 0.
        AmbrelImportTagsDialog dialog(make_tag_list({ c.kind }), c.annotations, c.targets);
        EXPECT_EQ(checked_mode(dialog, 0), c.expected);
        // Buttons of modes that are not allowed do not exist at all.
        EXPECT_EQ(mode_button(dialog, 0, 0) != nullptr, c.annotations);
        EXPECT_EQ(mode_button(dialog, 0, 1) != nullptr, c.targets);
        EXPECT_NE(mode_button(dialog, 0, 2), nullptr);
    }
}

TEST(AmbrelImportTagsDialogTest, ClickedModesAreReportedAndApplied)
{
    Ambrel::TagListImportInfo list = make_tag_list({ 0, 1, 2, 0 });
    AmbrelImportTagsDialog dialog(list, true, true);
    auto* table = zkw_test::named_child<QTableWidget>(dialog, "tagTable");
    // Fatal, because the item() calls below would give null for rows that are not there.
    ASSERT_EQ(table->rowCount(), 4);
    EXPECT_EQ(table->columnCount(), 5);
    EXPECT_EQ(table->item(2, 1)->text(), QStringLiteral("tag 2"));
    EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("Target"));
    EXPECT_EQ(table->item(3, 4)->text(), QStringLiteral("notes of tag 3"));

    QTest::mouseClick(mode_button(dialog, 0, 2), Qt::LeftButton); // annotation -> skip
    QTest::mouseClick(mode_button(dialog, 1, 0), Qt::LeftButton); // target -> annotation
    QTest::mouseClick(mode_button(dialog, 2, 1), Qt::LeftButton); // skip -> target
    EXPECT_EQ(checked_mode(dialog, 0), 2);
    save_dialog_screenshot(dialog, QStringLiteral("tags-dialog"));

    const QMap<int, int> modes = dialog.selectedModes();
    // The map goes from row to mode and leaves out rows on Skip. Row 0 was switched to Skip and is
    // missing, while row 3 was not touched and is still reported with its starting mode 0.
    EXPECT_EQ(modes, (QMap<int, int> { { 1, 0 }, { 2, 1 }, { 3, 0 } }));
    // Rows missing from the map are marked as skipped, not left alone: tag 0 goes from kind 0 to 2
    // although the map says nothing about it.
    AmbrelImportTagsDialog::applyTo(list, modes, 2.5);
    EXPECT_EQ(list.tags[0].kind, 2);
    EXPECT_EQ(list.tags[1].kind, 0);
    EXPECT_EQ(list.tags[2].kind, 1);
    EXPECT_EQ(list.tags[3].kind, 0);
    EXPECT_DOUBLE_EQ(list.vertical_offset, 2.5);

    // Every row on Skip: nothing reported, and the caller marks every tag skipped.
    for (int row = 0; row < 4; ++row)
        QTest::mouseClick(mode_button(dialog, row, 2), Qt::LeftButton);
    EXPECT_TRUE(dialog.selectedModes().isEmpty());
    // The list still holds kinds 2, 0, 1 and 0 from the first call, so finding 2 everywhere shows
    // that an empty map overwrites earlier choices.
    AmbrelImportTagsDialog::applyTo(list, dialog.selectedModes(), 0.0);
    for (const Ambrel::TagImportInfo& tag : list.tags)
        EXPECT_EQ(tag.kind, 2);
}

TEST(AmbrelImportTagsDialogTest, EmptyListCanOnlyBeCancelled)
{
    AmbrelImportTagsDialog dialog(Ambrel::TagListImportInfo {}, true, true);
    EXPECT_EQ(zkw_test::named_child<QTableWidget>(dialog, "tagTable")->rowCount(), 0);
    EXPECT_FALSE(zkw_test::named_child<QPushButton>(dialog, "buttonImport")->isEnabled());
    EXPECT_TRUE(zkw_test::named_child<QPushButton>(dialog, "buttonCancel")->isEnabled());
    EXPECT_TRUE(dialog.selectedModes().isEmpty());
}

TEST(AmbrelImportTagsDialogTest, OffsetShownInTheUserUnitAndReturnedInMetres)
{
    // Set before the dialog is built, so that its offset field starts out in feet.
    zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    AmbrelImportTagsDialog dialog(make_tag_list({ 0 }, 1.5), true, true);
    auto* offset = zkw_test::named_child<DoubleAdaptedLineEdit>(dialog, "verticalOffsetLine");
    // The list holds metres and the field shows feet: 1.5 / 0.3048 is about 4.92126.
    EXPECT_NEAR(offset->value(), 1.5 / 0.3048, 1e-9);
    // Only the first digits are compared, which leaves the number of decimals and whatever follows
    // the number free.
    EXPECT_TRUE(offset->text().startsWith(QStringLiteral("4.921"))) << offset->text().toStdString();
    EXPECT_NEAR(dialog.verticalOffset(), 1.5, 1e-12);

    // A typed value is taken in feet.
    offset->setFocus();
    // With the old text selected, the typed digits replace it instead of being inserted into it.
    offset->selectAll();
    QTest::keyClicks(offset, QStringLiteral("10"));
    // Return ends the edit as a user would, and the value is read after that: 10 ft x 0.3048 =
    // 3.048 m.
    QTest::keyClick(offset, Qt::Key_Return);
    EXPECT_NEAR(dialog.verticalOffset(), 3.048, 1e-9);
}

TEST(AmbrelImportTagsDialogTest, OffsetHeldToItsRange)
{
    // In metres the typed number and the returned offset have the same scale, so the limit can be
    // compared directly.
    zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees);
    AmbrelImportTagsDialog dialog(make_tag_list({ 0 }), true, true);
    auto* offset = zkw_test::named_child<DoubleAdaptedLineEdit>(dialog, "verticalOffsetLine");
    // Both numbers lie well outside the limit of 999999, one on each side. The check takes the
    // absolute value, so it accepts a value cut to the limit as well as one that was refused.
    for (const char* typed : { "12345678", "-12345678" }) {
        offset->selectAll();
        QTest::keyClicks(offset, QString::fromLatin1(typed));
        QTest::keyClick(offset, Qt::Key_Return);
        EXPECT_LE(std::abs(dialog.verticalOffset()), 999999.0) << typed;
    }
}

TEST(AmbrelImportTagsDialogTest, TimestampsDropFractionsOfAMillisecond)
{
    Ambrel::TagListImportInfo list = make_tag_list({ 0, 0 });
    // In milliseconds this is 1700000000999.6. Cutting gives 999 in the last three digits, while
    // rounding would give 000 in the following second.
    list.tags[0].timestamp = 1700000000.9996; // would round up to the next second
    list.tags[1].timestamp = 1700000000.0004;
    AmbrelImportTagsDialog dialog(list, true, true);
    auto* table = zkw_test::named_child<QTableWidget>(dialog, "tagTable");
    // Builds the expected text in the machine's own time zone, so the test does not depend on
    // where it runs.
    const auto local = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    };
    EXPECT_EQ(table->item(0, 3)->text(), local(1700000000999));
    // Checks the fraction without the helper above; whole-second time zone shifts do not change
    // the milliseconds.
    EXPECT_TRUE(table->item(0, 3)->text().endsWith(QStringLiteral(".999")));
    EXPECT_EQ(table->item(1, 3)->text(), local(1700000000000));
}

// ---- the custom, camera-only and trajectory-only dialogs on the base form ----

// A project with a free cloud and a survey cloud, and a workspace folder "ws" with "exports/lumora".
struct small_dialog_fixture : ::testing::Test
{
    // Declared first and therefore destroyed last, so the folder is still there while the other
    // members go away.
    QTemporaryDir dir;
    // The manager and the model are borrowed from the controller; the fixture does not delete
    // them.
    zk::WorkspaceManager* manager = nullptr;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    UnstructuredPointCloudItem* freeCloud = nullptr;
    UnstructuredPointCloudItem* surveyCloud = nullptr;
    QString ws;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The controller is a singleton that TearDown leaves in place, so a later test takes the
        // existing one and a new one is made only when there is none.
        Lum3Controller* controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
        // A reused controller that already has its main window is not initialised a second time.
        if (!controller->mainWindow(0))
            controller->initAll();
        manager = controller->workspaceManager();
        model = manager->projectHierarchy();
        ASSERT_TRUE(model->newProject(dir.filePath("site/site.lum")));
        // The application keeps the current project path apart from the model, so it is set here
        // in addition to newProject.
        zk_application::instance()->setCurrentProject(dir.filePath("site/site.lum"));
        plugin = std::make_unique<AmbrelPlugin>();
        plugin->setWorkspaceManager(manager);
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        TreeItem* survey = model->addItem(surveyObject);
        // One cloud lies at the top level and one under the survey, so that the cloud picker has
        // something to offer and something to leave out.
        freeCloud = add_cloud("free cloud", nullptr);
        surveyCloud = add_cloud("survey cloud", survey);
        ws = dir.filePath("ws");
        QDir().mkpath(ws + "/exports/lumora");
        QDir().mkpath(ws + "/acquisitions");
        // A workspace is remembered only while it holds its document.
        file("ws/ws_info.json", "{}");
        plugin->commands()->setRememberedWorkspaceFolder(ws);
    }
    void TearDown() override
    {
        // The plug-in goes first, while the model and the project it worked on still exist.
        plugin.reset();
        model->newProject(QString());
        zk_application::instance()->setCurrentProject(QString());
    }

    UnstructuredPointCloudItem* add_cloud(const char* name, TreeItem* parent)
    {
        // The cloud gets a single point before its bounding box is computed. The cast gives null
        // if the model returned an item of another type.
        auto* cloud = new UnstructuredPointCloud();
        cloud->resize(1);
        cloud->computeBoundingBox();
        cloud->setName(QString::fromLatin1(name));
        return qobject_cast<UnstructuredPointCloudItem*>(model->addItem(cloud, parent));
    }

    // Creates the missing folders above the file and replaces a file that is already there, which
    // the custom dialog test uses to swap the contents of its tag file. The file is closed when f
    // is destroyed, so the bytes are on disk by the time a dialog reads them.
    QString file(const QString& relative, const QByteArray& bytes = "x") const
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // Clicks the button and answers the file dialog it opens with path; returns the dialog's folder.
    static QString browse(QAbstractButton* button, const QString& path)
    {
        QString folder;
        // The answer is set up before the click, because the click does not return until the modal
        // dialog has closed. For the same reason folder can be captured by reference: it outlives
        // the dialog.
        zkw_test::when_modal_shows<QFileDialog>([&folder, path](QFileDialog* d) {
            // Read before the path is typed, since this must be the folder the dialog opened in,
            // not one reached by typing.
            folder = d->directory().absolutePath();
            zkw_test::type_into_file_dialog(d, path);
        });
        QTest::mouseClick(button, Qt::LeftButton);
        return folder;
    }
};

// Fills the camera settings widget as a user does: data folder or file, then calibration.
void fill_camera(AmbrelImportCameraSettings& settings, const QString& data, const QString& calibration)
{
    // Each browse call returns after its file dialog has closed, so the two dialogs never overlap.
    small_dialog_fixture::browse(
        zkw_test::named_child<QAbstractButton>(settings, "button_load_camera_data_path"), data);
    small_dialog_fixture::browse(zkw_test::named_child<QAbstractButton>(settings, "buttonLoadCalibration"), calibration);
}

TEST_F(small_dialog_fixture, CustomDialogNeedsACloudAndATrajectoryBeforeCamerasAndTags)
{
    zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    AmbrelImportDialog dialog(plugin->commands(), manager);
    // The visibility checks below need a shown window, as isVisible is false for every child of a
    // hidden one.
    dialog.show();
    auto* widget = zkw_test::named_child<QWidget>(dialog, "customCloudWidget");
    auto* import = zkw_test::named_child<QPushButton>(dialog, "buttonImport");
    auto* cameraGroup = zkw_test::named_child<QGroupBox>(dialog, "groupBoxCamera");
    auto* tagsGroup = zkw_test::named_child<QGroupBox>(dialog, "groupBoxTags");
    EXPECT_FALSE(import->isEnabled());
    EXPECT_FALSE(cameraGroup->isEnabled());
    EXPECT_FALSE(dialog.customCloud().isValid());
    EXPECT_TRUE(zkw_test::named_child<QGroupBox>(dialog, "groupBoxBlueprint")->isVisible());
    EXPECT_FALSE(zkw_test::named_child<QGroupBox>(dialog, "voxelize_groupbox")->isVisible());

    const QString ply = file("ws/exports/lumora/go/10.ply");
    const QString start = browse(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseCloud"), ply);
    // Canonical paths are compared because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(start, QFileInfo(ws + "/exports/lumora").canonicalFilePath());
    // A cloud from disk is reported as its path; a project cloud picked further below is reported
    // as its numeric ID.
    EXPECT_EQ(dialog.customCloud(), QVariant(ply));
    EXPECT_FALSE(import->isEnabled()) << "the trajectory box is checked but no file chosen";
    const QString txt = file("ws/exports/lumora/go/10.txt");
    browse(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseTrajectory"), txt);
    EXPECT_TRUE(dialog.hasTrajectory());
    EXPECT_EQ(dialog.trajectoryPath(), txt);
    EXPECT_TRUE(import->isEnabled());
    EXPECT_TRUE(cameraGroup->isEnabled());
    EXPECT_TRUE(tagsGroup->isEnabled());

    // A camera keeps Import off until its settings are complete; its step is read in metres.
    zkw_test::named_child<QMenu>(dialog, "cameraModelMenu")->actions().at(0)->trigger();
    // The camera counts as present once a model is picked, even while its missing paths keep
    // Import off.
    EXPECT_TRUE(dialog.hasCamera());
    EXPECT_FALSE(import->isEnabled());
    auto* settings = zkw_test::named_child<AmbrelImportCameraSettings>(dialog, "cameraSettingsWidget");
    const QString images = dir.filePath("ws/acquisitions/00001/images");
    QDir().mkpath(images);
    fill_camera(*settings, images, file("ws/acquisitions/00001/calibration.json", "{}"));
    // The field is in feet here. Even when it rounds to three decimals, 3.281 ft is 1.00005 m,
    // within the tolerance below; rounding to 3.28 ft would give 0.99974 m and fail.
    zkw_test::named_child<QDoubleSpinBox>(*settings, "spinBoxImageSubsampling")->setValue(3.28084);
    EXPECT_TRUE(import->isEnabled());
    const Ambrel::CameraImportSettingsMap cameras = dialog.cameraSettings();
    ASSERT_EQ(cameras.size(), 1);
    // This dialog has one trajectory, and its camera is filed under key 0, as its tag list is
    // further below.
    EXPECT_EQ(cameras.firstKey(), 0);
    EXPECT_EQ(cameras.first().model, Ambrel::camera_model::occam);
    EXPECT_EQ(cameras.first().dataPath, images);
    EXPECT_NEAR(cameras.first().imageStep, 1.0, 1e-4) << "3.281 ft";
    // The test does not set the time offset, so this is the value the settings start with.
    EXPECT_DOUBLE_EQ(cameras.first().timeOffset, -0.13);
    EXPECT_EQ(int(dialog.cameraFrameFilters()), 7);
    // The click clears the bit worth 4 from the frame filters, taking 7 to 3 and leaving the other
    // two set.
    zkw_test::named_child<QCheckBox>(dialog, "warping_checkbox")->click();
    EXPECT_EQ(int(dialog.cameraFrameFilters()), 3);

    // A tag list with every row skipped is kept, with no annotation and no target.
    const QString tags = file("ws/acquisitions/00001/location.tags", "not json");
    // The answers are nested because the tags dialog opens as soon as the file dialog is accepted,
    // so its handler has to be ready before the path is typed.
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* d) {
        EXPECT_EQ(d->directory().absolutePath(), QFileInfo(ws + "/acquisitions").canonicalFilePath());
        zkw_test::when_modal_shows<AmbrelImportTagsDialog>([](AmbrelImportTagsDialog* t) {
            // An unreadable file gives an empty list, which can only be cancelled.
            EXPECT_FALSE(t->findChild<QPushButton*>("buttonImport")->isEnabled());
            // Rejecting drops the chosen file, so the dialog holds no tag list afterwards.
            t->reject();
        });
        zkw_test::type_into_file_dialog(d, tags);
    });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "addTagsButton"), Qt::LeftButton);
    EXPECT_FALSE(dialog.hasTags());

    // Writes a readable list with one tag to the path that held unreadable text before.
    file("ws/acquisitions/00001/location.tags", ambrel_test::tags_file_of(0, 1));
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* d) {
        zkw_test::when_modal_shows<AmbrelImportTagsDialog>([](AmbrelImportTagsDialog* t) {
            QTest::mouseClick(t->findChild<QAbstractButton*>("mode_0_2"), Qt::LeftButton);
            QTest::mouseClick(t->findChild<QPushButton*>("buttonImport"), Qt::LeftButton);
        });
        zkw_test::type_into_file_dialog(d, tags);
    });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "addTagsButton"), Qt::LeftButton);
    // Fatal, as the lines below take the first tag of the list stored under key 0.
    ASSERT_TRUE(dialog.hasTags());
    ASSERT_EQ(dialog.tagLists().value(0).tags.size(), 1u);
    EXPECT_EQ(dialog.tagLists().value(0).tags[0].kind, 2);
    EXPECT_EQ(zkw_test::named_child<QLabel>(dialog, "tagsInfoLabel")->text(),
        QStringLiteral("Loaded 0 annotations and 0 targets."));
    // "Load Tags..." while a list is held asks nothing.
    QMetaObject::invokeMethod(&dialog, "onAddTagsButtonClicked");
    // No answer was set up for this call, which relies on the slot opening no file dialog while a
    // list is held.
    EXPECT_EQ(dialog.tagLists().size(), 1);
    save_dialog_screenshot(dialog, QStringLiteral("custom-dialog"));

    // Without a trajectory the camera and the tags are dropped; the path survives the unchecking.
    auto* trajectoryBox = zkw_test::named_child<QCheckBox>(*widget, "checkBoxTrajectory");
    trajectoryBox->click();
    EXPECT_FALSE(dialog.hasTrajectory());
    EXPECT_TRUE(dialog.trajectoryPath().isEmpty());
    EXPECT_FALSE(dialog.hasCamera());
    EXPECT_FALSE(dialog.hasTags());
    EXPECT_FALSE(cameraGroup->isEnabled());
    EXPECT_FALSE(tagsGroup->isEnabled());
    EXPECT_FALSE(import->isEnabled());
    trajectoryBox->click();
    EXPECT_EQ(dialog.trajectoryPath(), txt);
    EXPECT_TRUE(import->isEnabled());

    // Picking a project cloud replaces the file; only clouds outside surveys are offered.
    zkw_test::when_modal_shows<TreeItemsPickerDialog>([](TreeItemsPickerDialog* picker) {
        // The project has two clouds, but the one under the survey is left out, so a single row
        // remains.
        auto* list = picker->findChild<QListWidget*>("listWidget");
        EXPECT_EQ(list->count(), 1);
        list->setCurrentRow(0);
        QTest::mouseClick(picker->findChild<QPushButton*>("okButton"), Qt::LeftButton);
    });
    QTest::mouseClick(zkw_test::named_child<QAbstractButton>(*widget, "buttonChooseCloud"), Qt::LeftButton);
    // The ID is cast to unsigned int so that the two variants hold the same type when they are
    // compared.
    EXPECT_EQ(dialog.customCloud(), QVariant(static_cast<unsigned int>(freeCloud->getID())));
    EXPECT_EQ(zkw_test::named_child<QLineEdit>(*widget, "lineEditCloud")->text(), QStringLiteral("free cloud"));
    browse(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseCloud"), ply);
    EXPECT_EQ(dialog.customCloud(), QVariant(ply));
    EXPECT_TRUE(dialog.generateBlueprint());
}

TEST_F(small_dialog_fixture, TrajectoryDialogNeedsAFile)
{
    // The cloud is fixed by the constructor, so its name is shown, the button to browse for one is
    // hidden, and the trajectory file is the only thing left to choose.
    AmbrelImportTrajectoryDialog dialog(plugin->commands(), manager, surveyCloud);
    dialog.show();
    auto* widget = zkw_test::named_child<QWidget>(dialog, "trajectoryWidget");
    auto* import = zkw_test::named_child<QPushButton>(dialog, "buttonImport");
    EXPECT_EQ(zkw_test::named_child<QLineEdit>(*widget, "lineEditCloud")->text(), QStringLiteral("survey cloud"));
    EXPECT_FALSE(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseCloud")->isVisible());
    EXPECT_FALSE(zkw_test::named_child<QGroupBox>(dialog, "groupBoxCamera")->isEnabled());
    EXPECT_FALSE(import->isEnabled());
    const QString txt = file("ws/exports/lumora/go/12.txt");
    browse(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseTrajectory"), txt);
    EXPECT_TRUE(zkw_test::named_child<QGroupBox>(dialog, "groupBoxCamera")->isEnabled());
    EXPECT_TRUE(import->isEnabled());
    EXPECT_EQ(dialog.trajectoryPath(), txt);
    zkw_test::named_child<QMenu>(dialog, "cameraModelMenu")->actions().at(4)->trigger();
    // A camera is optional, but once a model is picked its settings must be completed, so Import
    // goes off again.
    EXPECT_FALSE(import->isEnabled());
    save_dialog_screenshot(dialog, QStringLiteral("trajectory-dialog"));
}

TEST_F(small_dialog_fixture, CameraDialogChoosesItsModelAndHasNoTags)
{
    auto* trajectory = add_cloud("a trajectory", nullptr);
    AmbrelImportCameraDialog dialog(plugin->commands(), manager, surveyCloud, trajectory);
    dialog.show();
    auto* import = zkw_test::named_child<QPushButton>(dialog, "buttonImport");
    // Unlike the custom dialog, this one has a camera from the start, and what keeps Import off is
    // the missing model.
    EXPECT_TRUE(dialog.hasCamera());
    EXPECT_FALSE(dialog.hasTags());
    EXPECT_TRUE(dialog.tagLists().isEmpty());
    EXPECT_FALSE(zkw_test::named_child<QGroupBox>(dialog, "groupBoxTags")->isVisible());
    EXPECT_FALSE(zkw_test::named_child<QPushButton>(dialog, "addCameraButton")->isVisible());
    EXPECT_EQ(zkw_test::named_child<QStackedWidget>(dialog, "cameraStack")->currentWidget()->objectName(),
        QStringLiteral("cameraSettingsPage"));
    EXPECT_FALSE(import->isEnabled()) << "no model yet";

    auto* combo = zkw_test::named_child<QComboBox>(dialog, "cameraModelCombo");
    // The entry is looked up by its model number, so the test does not depend on the order of the
    // list.
    combo->setCurrentIndex(combo->findData(4));
    // setCurrentIndex does not send activated, which Qt keeps for a choice made by the user, so
    // the signal is sent by hand, after the index has changed.
    Q_EMIT combo->activated(combo->currentIndex());
    auto* settings = zkw_test::named_child<AmbrelImportCameraSettings>(dialog, "cameraSettingsWidget");
    EXPECT_EQ(settings->cameraModel(), 4);
    // This model takes a single data file, where the one in the custom dialog test took a folder
    // of images.
    fill_camera(*settings, file("ws/acquisitions/00001/camera.scamraw"), file("ws/acquisitions/00001/calibration.json", "{}"));
    EXPECT_TRUE(import->isEnabled());
    const Ambrel::CameraImportSettingsMap cameras = dialog.cameraSettings();
    ASSERT_EQ(cameras.size(), 1);
    EXPECT_EQ(cameras.firstKey(), 0);
    EXPECT_EQ(cameras.first().model, Ambrel::camera_model::qk8_video);
    EXPECT_EQ(int(dialog.cameraFrameFilters()), 7);
    save_dialog_screenshot(dialog, QStringLiteral("camera-dialog"));

    // Without a trajectory name the trajectory row is not shown.
    AmbrelImportCameraDialog unnamed(plugin->commands(), manager, surveyCloud, nullptr);
    // The dialog is shown so that a false isVisible means a hidden row and not an unshown window;
    // the visible cloud field at the end confirms that.
    unnamed.show();
    auto* widget = zkw_test::named_child<QWidget>(unnamed, "readOnlyWidget");
    EXPECT_FALSE(zkw_test::named_child<QLineEdit>(*widget, "lineEditTrajectory")->isVisible());
    EXPECT_FALSE(zkw_test::named_child<QCheckBox>(*widget, "checkBoxTrajectory")->isVisible());
    EXPECT_TRUE(zkw_test::named_child<QLineEdit>(*widget, "lineEditCloud")->isVisible());
}

TEST_F(small_dialog_fixture, BrowseDialogsStartInTheWorkspaceExports)
{
    // The folder expected when the workspace offers no exports folder or no workspace is
    // remembered.
    const QString standard = zk_application::instance()->getFolderPath(static_cast<W5::FolderName>(1));
    // The cases share one workspace and must run in this order. Each prepare step removes the
    // folder the case before it found, so the search falls back from exports/lumora to
    // exports/maps, then to exports, and at last to the standard folder.
    const struct
    {
        const char* what;
        std::function<QString()> prepare; // the remembered workspace
        // A function and not a stored path, because canonicalFilePath gives an empty string for a
        // folder that does not exist yet; it is called after prepare has run.
        std::function<QString()> expected;
    } cases[] = {
        { "lumora", [&] { return ws; }, [&] { return QFileInfo(ws + "/exports/lumora").canonicalFilePath(); } },
        { "maps",
            [&] {
                QDir(ws + "/exports/lumora").removeRecursively();
                QDir().mkpath(ws + "/exports/maps");
                return ws;
            },
            [&] { return QFileInfo(ws + "/exports/maps").canonicalFilePath(); } },
        { "exports only",
            [&] {
                QDir(ws + "/exports/maps").removeRecursively();
                return ws;
            },
            [&] { return QFileInfo(ws + "/exports").canonicalFilePath(); } },
        { "no exports",
            [&] {
                // The workspace keeps its ws_info.json, so it stays remembered, and only the
                // missing exports folder causes the fallback.
                QDir(ws + "/exports").removeRecursively();
                return ws;
            },
            [&] { return QFileInfo(standard).absoluteFilePath(); } },
        { "nothing remembered", [] { return QString(); }, [&] { return QFileInfo(standard).absoluteFilePath(); } },
    };
    for (const auto& c : cases) {
        // Runs before the dialog is built, so the dialog meets the folders of its own case.
        plugin->commands()->setRememberedWorkspaceFolder(c.prepare());
        AmbrelImportTrajectoryDialog dialog(plugin->commands(), manager, surveyCloud);
        auto* widget = zkw_test::named_child<QWidget>(dialog, "trajectoryWidget");
        QString folder;
        zkw_test::when_modal_shows<QFileDialog>([&folder](QFileDialog* d) {
            folder = d->directory().absolutePath();
            d->reject();
        });
        QTest::mouseClick(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseTrajectory"), Qt::LeftButton);
        EXPECT_EQ(folder, c.expected()) << c.what;
        EXPECT_FALSE(dialog.hasTrajectory()) << "a cancelled choice changes nothing";
    }
}

} // namespace
