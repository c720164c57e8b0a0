/*
 * Drives the camera settings widget through its own labels, spin boxes and browse buttons, and
 * checks what it displays, what it returns and how often it emits its change signal. A fixture
 * creates the plug-in, passes its command object to a new widget and shows it, because the
 * visibility checks need an exposed window. The tests then go from choosing a model, through
 * loading and editing a stored record, to browsing for files. Values are displayed in the user's
 * length unit but read back in metres. Units and stored settings are shared by the whole process,
 * so the fixture puts them back after each test.
 */
#include "AmbrelCommands.h"
#include "AmbrelImportCameraSettings.h"
#include "AmbrelPlugin.h"

#include "dialog_driver.h"

#include <W5Core/Application.h>
#include <W5Core/Units.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace {

using Ambrel::camera_model;

// The widget as the import dialogs hold it, initialised with the plug-in's command object, the
// project in metres; a workspace folder with "ws_info.json" to point the command object at.
struct camera_settings_fixture : ::testing::Test
{
    // Removed together with the fixture object, which happens after TearDown() has destroyed the
    // widget and the plug-in.
    QTemporaryDir dir;
    std::unique_ptr<AmbrelPlugin> plugin;
    std::unique_ptr<AmbrelImportCameraSettings> widget;
    // The units live in a process-wide object. SetUp() keeps them here and TearDown() restores
    // them, so a test that switches to feet does not change the units of the next one.
    UnitsOfMeasure::UMSettings previousUnits;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previousUnits = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
        // Cleared before the plug-in exists and again in TearDown(), so a folder stored by another
        // test or an earlier run cannot influence where the dialogs start.
        QSettings().remove(QStringLiteral("currentDirectory"));
        plugin = std::make_unique<AmbrelPlugin>();
        widget = std::make_unique<AmbrelImportCameraSettings>();
        widget->initialize(plugin->commands());
        widget->resize(460, 160);
        widget->show();
        // isVisible() is false for a child until its window is shown, so the visibility checks in
        // the tests depend on this wait.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    }
    void TearDown() override
    {
        // The widget was given the plug-in's command object, so it goes first. Resetting a plug-in
        // that a test has already dropped does nothing.
        widget.reset();
        plugin.reset();
        UnitsOfMeasure::instance()->setUnitsOfMeasure(previousUnits);
        QSettings().remove(QStringLiteral("currentDirectory"));
    }

    // Controls are found by type and object name, so renaming one in the widget breaks these tests
    // at run time, not when compiling.
    template<class W> W* child(const char* name) const { return zkw_test::named_child<W>(*widget, name); }

    // Calls only add to the same "ws" folder and remove nothing, so a test has to go from fewer
    // folders to more. Asking for the camera folder creates "exports" as well, because mkpath()
    // makes the parents.
    QString workspace(bool exports, bool camera) const
    {
        const QString root = dir.filePath("ws");
        QDir().mkpath(root);
        QFile info(root + "/ws_info.json");
        // Opening for writing is enough to create the file; it stays empty.
        EXPECT_TRUE(info.open(QIODevice::WriteOnly));
        if (exports)
            QDir().mkpath(root + "/exports");
        if (camera)
            QDir().mkpath(root + "/exports/camera");
        return root;
    }

    // Saves a picture of the widget when the test run asks for screenshots.
    void shoot(const QString& name) const
    {
        const QString folder = qEnvironmentVariable("LUMORA_SHOT_DIR");
        // An unset variable reads as an empty string, so an ordinary run creates no folder and no
        // picture.
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        EXPECT_TRUE(widget->grab().save(folder + "/" + name + ".png"));
    }
};

// What the widget has to display for one model. The offset is the complete text of the spin box,
// with its sign, three decimals and the unit suffix.
struct model_row
{
    camera_model model;
    const char* label;
    const char* offset;
    const char* note;
    bool imageStepRow;
};

} // namespace

// Walks through the models and checks that choosing one replaces the whole state of the widget:
// label, default offset, note, image-step row and data paths.
TEST_F(camera_settings_fixture, EachModelShowsItsLabelOffsetAndNoteAndResetsTheChosenData)
{
    // Before a model is chosen the number is -1 and the label holds dashes, and the widget cannot
    // be valid.
    EXPECT_EQ(child<QLabel>("labelCameraModel")->text(), QStringLiteral("---"));
    EXPECT_EQ(widget->cameraModel(), -1);
    EXPECT_FALSE(widget->isValid());

    const model_row rows[] = {
        { camera_model::occam, "Camera Type 1", "-0.130 s", "", true },
        { camera_model::garmin_old, "Camera Type 2", "-0.500 s", "", false },
        { camera_model::garmin_stream, "Camera Type 3", "0.000 s", "+ calibration offset", false },
        { camera_model::garmin_singleshot, "Camera Type 3 (High Resolution Images)", "-0.700 s", "", false },
        { camera_model::qk8_video, "Quorvex QK8", "0.000 s", "+ calibration offset", false },
        { camera_model::qk8_singleshot, "Quorvex QK8 (High Resolution Images)", "0.000 s", "", false },
    };
    for (const model_row& row : rows) {
        SCOPED_TRACE(row.label);
        // The record loaded first belongs to another model: 1 when the row is model 0, otherwise
        // 0. That makes the call to setCameraModel() a real change in each row.
        const int model = int(row.model);
        // Data chosen for the model before, and an edited step: none of it survives the change.
        widget->setSettings(model == 0 ? 1 : 0, "/data/cam", "/data/cam.json", 4.0, 2.5);
        // Created after setSettings(), so it counts the model change alone. Several values are
        // reset at once, yet one signal is expected.
        QSignalSpy changed(widget.get(), &AmbrelImportCameraSettings::changed);
        widget->setCameraModel(model);
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(widget->cameraModel(), model);
        EXPECT_EQ(child<QLabel>("labelCameraModel")->text(), QString::fromUtf8(row.label));
        EXPECT_EQ(child<QDoubleSpinBox>("spinbox_camera_time_shift")->text(), QString::fromUtf8(row.offset));
        EXPECT_DOUBLE_EQ(widget->timeOffset(), Ambrel::defaultCameraTimeOffset(model));
        EXPECT_EQ(child<QLabel>("label_time_offset_notes")->text(), QString::fromUtf8(row.note));
        EXPECT_EQ(child<QWidget>("widget_camera_subsampling")->isVisible(), row.imageStepRow);
        EXPECT_EQ(child<QWidget>("widget_camera_subsampling")->isEnabled(), row.imageStepRow);
        EXPECT_EQ(child<QLabel>("label_camera_subsampling")->isVisible(), row.imageStepRow);
        EXPECT_TRUE(widget->cameraDataPath().isEmpty());
        EXPECT_TRUE(widget->calibrationFile().isEmpty());
        EXPECT_DOUBLE_EQ(widget->imageStep(), 1.0);
        // The model change emptied both paths, so choosing a model is not enough to make the
        // settings valid.
        EXPECT_FALSE(widget->isValid());
        if (row.model == camera_model::occam)
            shoot(QStringLiteral("camera_settings_panoramic"));
    }
    // The function also accepts numbers beyond the table: -1, the widget's value for no model, and
    // 6 both give an offset of 0.
    EXPECT_DOUBLE_EQ(Ambrel::defaultCameraTimeOffset(-1), 0.0);
    EXPECT_DOUBLE_EQ(Ambrel::defaultCameraTimeOffset(6), 0.0);
}

// Follows one record from metres to a display in feet, through keyboard edits, and back to metres.
TEST_F(camera_settings_fixture, StoredRecordInFeetShowsFeetAndReadsBackInMetresAfterEdits)
{
    // Copies the current units and changes the length alone, leaving the other units as they were.
    UnitsOfMeasure::UMSettings feet = previousUnits;
    feet.lengthUnit = UnitsOfMeasure::Feet;
    UnitsOfMeasure::instance()->setUnitsOfMeasure(feet);
    // The widget from SetUp() was initialised in metres, so a new one is built now that feet are
    // current.
    widget = std::make_unique<AmbrelImportCameraSettings>();
    widget->initialize(plugin->commands());
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));

    QSignalSpy changed(widget.get(), &AmbrelImportCameraSettings::changed);
    widget->setSettings(int(camera_model::occam), "/data/images", "/data/calib.json", 1.0, -0.25);
    // Loading a record is silent; the signal is kept for changes that the caller did not make
    // through setSettings().
    EXPECT_EQ(changed.count(), 0);
    auto* step = child<QDoubleSpinBox>("spinBoxImageSubsampling");
    // 1 m divided by 0.3048 is about 3.2808 ft.
    EXPECT_TRUE(step->text().startsWith(QStringLiteral("3.28"))) << step->text().toStdString();
    EXPECT_TRUE(step->suffix().contains(QStringLiteral("ft"))) << step->suffix().toStdString();
    // The round trip loses a little to rounding: 3.2808 ft, for instance, is 0.999988 m. Hence a
    // tolerance of a millimetre here.
    EXPECT_NEAR(widget->imageStep(), 1.0, 1e-3);
    EXPECT_EQ(widget->cameraDataPath(), QStringLiteral("/data/images"));
    EXPECT_EQ(widget->calibrationFile(), QStringLiteral("/data/calib.json"));
    EXPECT_DOUBLE_EQ(widget->timeOffset(), -0.25);
    EXPECT_TRUE(widget->isValid());

    // The user types 10 feet and an offset of -1.5 s.
    step->selectAll();
    QTest::keyClicks(step, "10");
    QTest::keyClick(step, Qt::Key_Return);
    auto* offset = child<QDoubleSpinBox>("spinbox_camera_time_shift");
    offset->selectAll();
    QTest::keyClicks(offset, "-1.5");
    QTest::keyClick(offset, Qt::Key_Return);
    // Each edit is reported once, when Return commits it, and not for each of the six characters
    // typed.
    EXPECT_EQ(changed.count(), 2);
    // 10 ft times 0.3048 is 3.048 m. The typed number needs no rounding, so the tolerance can be
    // tight.
    EXPECT_NEAR(widget->imageStep(), 3.048, 1e-9);
    EXPECT_DOUBLE_EQ(widget->timeOffset(), -1.5);

    const Ambrel::CameraImportSettings record = widget->settings();
    EXPECT_EQ(record.model, camera_model::occam);
    EXPECT_EQ(record.dataPath, QStringLiteral("/data/images"));
    EXPECT_EQ(record.calibrationFile, QStringLiteral("/data/calib.json"));
    EXPECT_NEAR(record.imageStep, 3.048, 1e-9);
    EXPECT_DOUBLE_EQ(record.timeOffset, -1.5);
    shoot(QStringLiteral("camera_settings_feet"));

    // Clearing emits one signal and keeps the model. The step goes back to one display unit, 1 ft
    // or 0.3048 m, and the offset to 0, not to the model's default of -0.130 s.
    widget->clear();
    EXPECT_EQ(changed.count(), 3);
    EXPECT_TRUE(widget->cameraDataPath().isEmpty());
    EXPECT_NEAR(widget->imageStep(), 0.3048, 1e-9);
    EXPECT_DOUBLE_EQ(widget->timeOffset(), 0.0);
    EXPECT_EQ(widget->cameraModel(), int(camera_model::occam));
}

// Opens the real file dialogs and checks their mode, filter, caption and start folder as the
// workspace gains folders and the model changes.
TEST_F(camera_settings_fixture, BrowseButtonsAskForWhatTheModelNeedsAndStartInTheWorkspaceExports)
{
    // Copied while the dialog is open, since it can no longer be asked once the click has
    // returned.
    struct dialog_seen
    {
        QString folder;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        QStringList filters;
        QString caption;
    };
    // Runs one browse button; the dialog is cancelled or answered with the path.
    auto browse = [&](const char* button, const QString& answer) {
        dialog_seen seen;
        // The handler has to be armed before the click, because the click does not return until
        // the modal dialog is closed. By then it has filled the record that is returned.
        zkw_test::when_modal_shows<QFileDialog>([&seen, answer](QFileDialog* dialog) {
            // Canonical paths resolve symbolic links, so a temporary folder reached through a link
            // still compares equal as text.
            seen.folder = QFileInfo(dialog->directory().absolutePath()).canonicalFilePath();
            seen.mode = dialog->fileMode();
            seen.filters = dialog->nameFilters();
            seen.caption = dialog->windowTitle();
            if (answer.isEmpty())
                dialog->reject();
            else
                zkw_test::type_into_file_dialog(dialog, answer);
        });
        QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
        return seen;
    };
    // Qt asks for an existing folder in either of its two folder modes.
    const auto asksForFolder = [](QFileDialog::FileMode mode) {
        return mode != QFileDialog::AnyFile && mode != QFileDialog::ExistingFile && mode != QFileDialog::ExistingFiles;
    };
    QSignalSpy changed(widget.get(), &AmbrelImportCameraSettings::changed);

    // No model, no workspace: a folder from the standard folder, any calibration file; cancelling
    // changes nothing.
    const QString standard
        = QFileInfo(zk_application::instance()->getFolderPath(W5::FolderName(1))).canonicalFilePath();
    dialog_seen seen = browse("button_load_camera_data_path", {});
    EXPECT_TRUE(asksForFolder(seen.mode));
    EXPECT_EQ(seen.caption, QStringLiteral("Select Ambrel camera images folder"));
    EXPECT_EQ(seen.folder, standard);
    seen = browse("buttonLoadCalibration", {});
    EXPECT_EQ(seen.filters, QStringList { "Camera calibration (*.*)" });
    EXPECT_EQ(seen.caption, QStringLiteral("Load Ambrel calibration file"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(widget->cameraDataPath().isEmpty());
    EXPECT_TRUE(widget->calibrationFile().isEmpty());

    // A workspace without "exports" still starts in the standard folder.
    plugin->commands()->setRememberedWorkspaceFolder(workspace(false, false));
    EXPECT_EQ(browse("buttonLoadCalibration", {}).folder, standard);

    // With "exports" but no "camera" the dialogs start in "exports"; a streaming model asks for a
    // data file.
    const QString root = QFileInfo(workspace(true, false)).canonicalFilePath();
    widget->setCameraModel(int(camera_model::garmin_stream));
    // Choosing the model emitted a signal of its own; the counts below start from zero with the
    // browsing.
    changed.clear();
    // The dialog accepts existing files only, so an empty one is created for it to pick.
    QFile data(root + "/exports/stream.scamraw");
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.close();
    seen = browse("button_load_camera_data_path", root + "/exports/stream.scamraw");
    EXPECT_EQ(seen.folder, root + "/exports");
    EXPECT_EQ(seen.mode, QFileDialog::ExistingFile);
    EXPECT_EQ(seen.filters, QStringList { "Camera Data File (*.scamraw)" });
    EXPECT_EQ(seen.caption, QStringLiteral("Select Ambrel camera data file"));
    EXPECT_EQ(widget->cameraDataPath(), root + "/exports/stream.scamraw");
    EXPECT_EQ(changed.count(), 1);

    // With "exports/camera" they start there; the calibration filter is the model's.
    workspace(true, true);
    QFile calibration(root + "/exports/camera/calib.json");
    ASSERT_TRUE(calibration.open(QIODevice::WriteOnly));
    calibration.close();
    seen = browse("buttonLoadCalibration", root + "/exports/camera/calib.json");
    EXPECT_EQ(seen.folder, root + "/exports/camera");
    EXPECT_EQ(seen.filters, QStringList { "Camera calibration (*.json)" });
    EXPECT_EQ(widget->calibrationFile(), root + "/exports/camera/calib.json");
    // The data file was the first change since the counter was cleared, the calibration file is
    // the second.
    EXPECT_EQ(changed.count(), 2);
    // Model, data file and calibration are now all present, which completes the settings.
    EXPECT_TRUE(widget->isValid());
    shoot(QStringLiteral("camera_settings_streaming"));

    // A single-shot model asks for its images folder and a ".cal" calibration.
    widget->setCameraModel(int(camera_model::garmin_singleshot));
    seen = browse("button_load_camera_data_path", {});
    EXPECT_TRUE(asksForFolder(seen.mode));
    seen = browse("buttonLoadCalibration", {});
    EXPECT_EQ(seen.filters, QStringList { "Camera calibration (*.cal)" });

    // Once the command object is gone the standard folder is used again.
    plugin.reset();
    // The folder "exports/camera" still exists, so getting the standard folder shows that the
    // widget noticed the loss of the command object.
    EXPECT_EQ(browse("buttonLoadCalibration", {}).folder, standard);
}
