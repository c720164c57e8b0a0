// The two export dialogs of a backpack survey driven as a user would: the destination checks, the
// image count, the presets of each target and the getters in metres and in feet.

#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "ambrel_export_survey_dialog.h"
#include "ambrel_export_virtual_scans_dialog.h"
#include "ambrel_test_support.h"

#include <dialog_driver.h>
#include <units_scope.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/FolderName.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Units.h>

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>

#include "W5DoubleSpinBox.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>

#include <gtest/gtest.h>

#include <memory>

namespace survey_export_dialog_cases {

using zk::gui::ambrel_export_dialog_base;
using zk::gui::ambrel_export_survey_dialog;
using zk::gui::ambrel_export_virtual_scans_dialog;

constexpr double T0 = 1.6e9;

struct survey_export_dialog_fixture : ::testing::Test
{
    QTemporaryDir dir;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    QString location;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        model = ambrel_test::open_project(dir.filePath("site/site.lum"), plugin);
        ASSERT_NE(model, nullptr);
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("S");
        survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
        ASSERT_NE(survey, nullptr);
        // The dialogs start in the standard export folder; the tests browse to a folder of their own.
        location = dir.filePath("exports");
        QDir().mkpath(location);
        QDir().mkpath(dir.filePath("input"));
    }
    void TearDown() override { ambrel_test::close_project(model, plugin); }

    UnstructuredPointCloudItem* add_cloud(const QString& name)
    {
        auto* points = new UnstructuredPointCloud();
        points->resize(1);
        points->computeBoundingBox();
        points->setName(name);
        QDir().mkpath(dir.filePath("site/PointClouds"));
        points->setFilePath(dir.filePath("site/PointClouds/" + name + ".rup"));
        EXPECT_TRUE(points->save(true));
        return qobject_cast<UnstructuredPointCloudItem*>(model->addItem(points, survey));
    }

    // A straight trajectory of that length under a new cloud, one sample a metre and the rest last.
    AmbrelTrajectoryItem* add_trajectory(const QString& name, double length)
    {
        UnstructuredPointCloudItem* cloud = add_cloud(name);
        QByteArray text;
        int k = 0;
        for (; k <= int(length); ++k)
            text += QByteArray::number(T0 + k, 'f', 3) + " 0 0 0 " + QByteArray::number(k) + " 0 0\n";
        if (length > int(length))
            text += QByteArray::number(T0 + k, 'f', 3) + " 0 0 0 " + QByteArray::number(length, 'f', 6) + " 0 0\n";
        const QString file = dir.filePath("input/" + name + ".txt");
        EXPECT_TRUE(ambrel_test::write_file(file, text));
        return qobject_cast<AmbrelTrajectoryItem*>(
            plugin->commands()->importTrajectory(file, name, survey, cloud, 1.0, 1));
    }

    void add_single_shot(AmbrelTrajectoryItem* trajectory)
    {
        auto* item = new BlueprintCameraItem(new SphereCamera());
        ASSERT_NE(model->addItem(item, trajectory), nullptr);
    }

    // A frame every half second (every 0.5 m along the trajectory) for that many seconds from T0.
    void add_stream(AmbrelTrajectoryItem* trajectory, double seconds)
    {
        const QString data = dir.filePath("input/" + trajectory->name() + ".scamraw");
        zk::ambrel_camera_processing::DataFileWriter writer(data);
        ASSERT_TRUE(writer.open());
        const QByteArray frame = ambrel_test::jpeg_of(ambrel_test::test_image(16, 8, 1));
        for (double t = 0.0; t <= seconds + 1e-9; t += 0.5)
            ASSERT_GT(writer.appendFrame(T0 + t, 0.0, frame), 0);
        writer.close();
        trajectory->getAmbrelTrajectory()->setStreamingCamera(data, QString(), 0.0, Eigen::Affine3d::Identity());
        ASSERT_TRUE(trajectory->hasStreamingCamera());
    }
};

template<class W> W* child(const QWidget& dialog, const char* name)
{
    return zkw_test::named_child<W>(dialog, name);
}

// Saves a picture of the dialog when the test run asks for screenshots.
void shoot(QWidget& dialog, const QString& name)
{
    const QString folder = qEnvironmentVariable("LUMORA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    EXPECT_TRUE(dialog.grab().save(folder + "/" + name + ".png"));
}

QString error_text(const QWidget& dialog)
{
    return child<QLabel>(dialog, "label_directory_error")->text();
}

bool export_enabled(const QWidget& dialog)
{
    return child<QPushButton>(dialog, "button_ok")->isEnabled();
}

// Chooses the folder with the Browse button's directory chooser.
void browse_to(QWidget& dialog, const QString& folder)
{
    zkw_test::when_modal_shows<QFileDialog>(
        [folder](QFileDialog* chooser) { zkw_test::type_into_file_dialog(chooser, folder); });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "button_browse"), Qt::LeftButton);
    EXPECT_EQ(zkw_test::named_child<QLineEdit>(dialog, "lineEdit_export_dir")->text(), folder);
}

void type_name(QWidget& dialog, const QString& text)
{
    auto* edit = child<QLineEdit>(dialog, "lineEdit_dest_name");
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// Every destination check of both dialogs, typed into the directory-name field.
TEST_F(survey_export_dialog_fixture, DestinationChecksOfBothDialogs)
{
    AmbrelTrajectoryItem* trajectory = add_trajectory("track", 10);
    ASSERT_NE(trajectory, nullptr);
    add_single_shot(trajectory);
    QDir(location).mkpath("S");
    QDir(location).mkpath("S (1)");
    ASSERT_TRUE(ambrel_test::write_file(location + "/S (1)/data.txt", "x"));
    QDir(location).mkpath("hidden_only");
    ASSERT_TRUE(ambrel_test::write_file(location + "/hidden_only/.keep", "x"));
    QDir(location).mkpath("empty");
    ASSERT_TRUE(ambrel_test::write_file(location + "/plain", "x"));

    // S and S (1) are taken: the proposed name is S (2); a plain file does not take a name.
    EXPECT_EQ(zk::gui::default_export_directory_name(location, "S"), "S (2)");
    EXPECT_EQ(zk::gui::default_export_directory_name(location, "group/plain"), "plain");
    EXPECT_EQ(zk::gui::default_export_directory_name(location, "fresh"), "fresh");

    ambrel_export_survey_dialog surveyDialog(survey, 2);
    ambrel_export_virtual_scans_dialog scansDialog(survey);
    const QString forbidden = "The following characters are not allowed: \\ / : *? \" < > |";
    const QString empty = "The field \"Directory name\" is empty. Please, provide a valid name.";
    struct check_case
    {
        QString typed;
        QString surveyError; // empty: accepted
        QString scansError;
    };
    const check_case cases[] = {
        { "", empty, empty },
        { "   ", empty, empty },
        { "a:b", forbidden, forbidden },
        { "a*b", forbidden, forbidden },
        { "S (1)", "The directory already exists.", location + "/S (1)/ already exists." },
        { "hidden_only", "", "" },
        { "empty", "", "" },
        { "  fresh  ", "", "" },
        { "plain", "The directory already exists.", location + "/plain/ already exists." },
    };
    for (ambrel_export_dialog_base* dialog : { static_cast<ambrel_export_dialog_base*>(&surveyDialog),
             static_cast<ambrel_export_dialog_base*>(&scansDialog) }) {
        const bool isSurvey = dialog == &surveyDialog;
        browse_to(*dialog, location);
        for (const check_case& c : cases) {
            SCOPED_TRACE((isSurvey ? "survey dialog: " : "scans dialog: ") + c.typed.toStdString());
            type_name(*dialog, c.typed);
            const QString& want = isSurvey ? c.surveyError : c.scansError;
            EXPECT_EQ(error_text(*dialog), want);
            EXPECT_EQ(dialog->destination_valid(), want.isEmpty());
            EXPECT_EQ(export_enabled(*dialog), want.isEmpty());
            if (want.isEmpty())
                EXPECT_EQ(dialog->export_directory(), location + "/" + c.typed.trimmed() + "/");
        }
    }
}

// The count follows the sources and the step: the stream frames the export keeps, one a step along
// the trajectory from its first frame (not the trajectory's length over the step); in feet the step is
// entered in feet and read back in metres, and so is the minimum jump.
TEST_F(survey_export_dialog_fixture, ImageCountAndLengthsInTheDisplayUnit)
{
    AmbrelTrajectoryItem* first = add_trajectory("first", 25.9);
    ASSERT_NE(first, nullptr);
    add_stream(first, 25.0);
    add_single_shot(first);
    add_single_shot(first);

    ambrel_export_virtual_scans_dialog dialog(survey);
    auto* label = child<QLabel>(dialog, "label_cameras_count");
    auto* singles = child<QCheckBox>(dialog, "check_box_export_single_shot");
    auto* streaming = child<QGroupBox>(dialog, "group_box_export_streaming");
    auto* step = child<W5DoubleSpinBox>(dialog, "spin_box_streaming_sampling_step");
    EXPECT_TRUE(singles->isEnabled());
    EXPECT_TRUE(streaming->isEnabled());
    EXPECT_EQ(dialog.image_count(), 2);
    streaming->setChecked(true);
    // Frames every 0.5 m up to 25 m at a 1.9 m step: those at 0, 2, 4, ... 24 m.
    step->setValue(1.9);
    EXPECT_EQ(dialog.image_count(), 2 + 13);
    EXPECT_EQ(label->text(), "15 image(s) will be exported");
    singles->setChecked(false);
    streaming->setChecked(false);
    EXPECT_EQ(dialog.image_count(), 0);
    EXPECT_FALSE(export_enabled(dialog));
    EXPECT_EQ(dialog.image_sources(), 0);
    singles->setChecked(true);
    streaming->setChecked(true);
    EXPECT_EQ(dialog.image_sources(), 3);

    // At a 0.9 m step: every metre of the first (26 frames), and the frames at 0, 1 and 2 m of two
    // streams of 2 s on 2.5 m trajectories; one without a camera stream adds none.
    add_stream(add_trajectory("second", 2.5), 2.0);
    add_stream(add_trajectory("third", 2.5), 2.0);
    add_trajectory("no stream", 7.0);
    ambrel_export_virtual_scans_dialog three(survey);
    child<QCheckBox>(three, "check_box_export_single_shot")->setChecked(false);
    child<QGroupBox>(three, "group_box_export_streaming")->setChecked(true);
    child<W5DoubleSpinBox>(three, "spin_box_streaming_sampling_step")->setValue(0.9);
    EXPECT_EQ(three.image_count(), 26 + 3 + 3);

    {
        zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
        ambrel_export_survey_dialog inFeet(survey, 6);
        auto* feetStep = child<W5DoubleSpinBox>(inFeet, "spin_box_streaming_sampling_step");
        auto* jump = child<W5DoubleSpinBox>(inFeet, "spin_box_disc_filter_min_jump");
        EXPECT_TRUE(feetStep->suffix().contains("ft")) << feetStep->suffix().toStdString();
        // The defaults are the metre values shown in feet.
        EXPECT_NEAR(inFeet.streaming_sampling_step(), 1.0, 0.01);
        EXPECT_NEAR(inFeet.min_jump(), 0.1, 0.01);
        child<QGroupBox>(inFeet, "group_box_export_streaming")->setChecked(true);
        child<QCheckBox>(inFeet, "check_box_export_single_shot")->setChecked(false);
        feetStep->setValue(10.0);
        jump->setValue(1.0);
        EXPECT_NEAR(inFeet.streaming_sampling_step(), 3.048, 1e-9);
        EXPECT_NEAR(inFeet.min_jump(), 0.3048, 1e-9);
        // 10 ft = 3.048 m: the first's frames at 0, 3.5, 7, ... 24.5 m, the first frame of the others.
        EXPECT_EQ(inFeet.image_count(), 8 + 1 + 1);
    }
    ambrel_export_survey_dialog inMetres(survey, 6);
    child<W5DoubleSpinBox>(inMetres, "spin_box_disc_filter_min_jump")->setValue(1.0);
    EXPECT_DOUBLE_EQ(inMetres.min_jump(), 1.0);
}

// A survey without cameras leaves both sources off and Export disabled for good.
TEST_F(survey_export_dialog_fixture, SurveyWithoutCamerasCannotBeExported)
{
    ASSERT_NE(add_trajectory("bare", 5), nullptr);
    ambrel_export_survey_dialog dialog(survey, 3);
    EXPECT_FALSE(child<QCheckBox>(dialog, "check_box_export_single_shot")->isEnabled());
    EXPECT_FALSE(child<QCheckBox>(dialog, "check_box_export_single_shot")->isChecked());
    EXPECT_FALSE(child<QGroupBox>(dialog, "group_box_export_streaming")->isEnabled());
    EXPECT_EQ(dialog.image_count(), 0);
    EXPECT_FALSE(export_enabled(dialog));
}

// The presets and visible parts of each target, and the defaults of the panorama options: every
// target starts on E57, the format that is written.
TEST_F(survey_export_dialog_fixture, TargetsPresetTheirOptions)
{
    AmbrelTrajectoryItem* trajectory = add_trajectory("track", 3);
    add_single_shot(trajectory);
    struct target_case
    {
        int target;
        const char* title;
        bool panoramas;
        bool panoramasOnly;
        int format;
        bool normals;
        bool uploadTitle;
        bool uploadText;
    };
    const target_case cases[] = {
        { 0, "Export to ATIS cloud platform", false, true, 0, true, true, true },
        { 1, "Export to Topcon Collage Web", false, true, 0, true, true, true },
        { 2, "Export to Orbit 3DM", false, true, 0, true, true, true },
        { 3, "Export to Benaco platform", false, true, 0, true, true, true },
        { 4, "Export to Cintoo Cloud", true, true, 0, true, true, true },
        { 5, "Export to Geo-plus VisionLidar", false, true, 0, true, true, false },
        { 6, "Export to 3D Faro Web Share", true, true, 0, true, false, false },
        { 7, "Export to Autodesk ReCap", true, false, 0, false, false, false },
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.target);
        ambrel_export_survey_dialog dialog(survey, c.target);
        dialog.show();
        EXPECT_EQ(dialog.windowTitle(), c.title);
        EXPECT_EQ(child<QWidget>(dialog, "frame_panorama_options")->isVisible(), c.panoramas);
        EXPECT_EQ(dialog.panoramas_only(), c.panoramasOnly);
        EXPECT_EQ(dialog.export_format(), c.format);
        EXPECT_EQ(dialog.compute_normals(), c.normals);
        EXPECT_EQ(child<QLabel>(dialog, "label_upload_step")->isVisible(), c.uploadTitle);
        EXPECT_EQ(child<QLabel>(dialog, "label_commercial_info")->isVisible(), c.uploadText);
        EXPECT_EQ(dialog.normals_neighbors_size(), 48);
        EXPECT_TRUE(dialog.hide_backfacing_points());
        EXPECT_FALSE(dialog.time_window_filter_enabled());
        EXPECT_DOUBLE_EQ(dialog.time_window(), 0.1);
        EXPECT_EQ(dialog.mask_border(), 5);
        EXPECT_DOUBLE_EQ(dialog.steepness(), 20.0);
        EXPECT_DOUBLE_EQ(dialog.min_distance(), 0.0);
        EXPECT_DOUBLE_EQ(dialog.max_distance(), 300.0);
        shoot(dialog, QStringLiteral("survey_export_dialog_%1").arg(c.target));
        if (c.uploadText && c.target < 4)
            EXPECT_TRUE(child<QLabel>(dialog, "label_commercial_info")->text().contains("mailto:"));
    }
    ambrel_export_virtual_scans_dialog scans(survey);
    scans.show();
    shoot(scans, "virtual_scans_dialog");
    EXPECT_EQ(scans.windowTitle(), "Export 3D Panorama");
    EXPECT_TRUE(scans.add_scans_to_project());
    EXPECT_FALSE(scans.export_3d_cloud());
    EXPECT_EQ(scans.export_format(), 0);
    EXPECT_TRUE(scans.compute_normals());
}

// Browse picks another export location; a cancelled chooser changes nothing.
TEST_F(survey_export_dialog_fixture, BrowseChangesTheLocation)
{
    AmbrelTrajectoryItem* trajectory = add_trajectory("track", 3);
    add_single_shot(trajectory);
    const QString other = dir.filePath("elsewhere");
    QDir().mkpath(other + "/S");
    ASSERT_TRUE(ambrel_test::write_file(other + "/S/full.txt", "x"));
    ambrel_export_virtual_scans_dialog dialog(survey);
    browse_to(dialog, location);
    type_name(dialog, "S");
    EXPECT_TRUE(dialog.destination_valid());
    zkw_test::when_modal_shows<QFileDialog>([](QFileDialog* chooser) { chooser->reject(); });
    QTest::mouseClick(child<QPushButton>(dialog, "button_browse"), Qt::LeftButton);
    EXPECT_EQ(child<QLineEdit>(dialog, "lineEdit_export_dir")->text(), location);
    browse_to(dialog, other);
    EXPECT_FALSE(dialog.destination_valid());
    EXPECT_EQ(dialog.export_directory(), other + "/S/");
}

} // namespace survey_export_dialog_cases
