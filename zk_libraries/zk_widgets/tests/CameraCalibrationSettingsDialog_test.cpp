/*
 * Drives the camera calibration dialog through its named child widgets and compares what its
 * getters report. The first test pins how lens type and calibration kind together set the RANSAC
 * point and iteration limits. The second uses a workspace tree to follow a trajectory from picking
 * to an interpolated pose and a camera centre. The third runs the dialog modally, with a handler
 * acting on it while exec() blocks, to show when OK is refused. The last writes a persistent
 * setting before building a dialog and checks whether the backpack group is hidden.
 */
#include "CameraCalibrationSettingsDialog.h"

#include <W5Core/Flythrough.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>

#include "dialog_driver.h"
#include "units_scope.h"

#include <gtest/gtest.h>

namespace {

// findChild matches type and object name together and gives null when either differs. The tests
// dereference the result at once, so a name passed here must match the dialog's form exactly.
template<class W> W* settings_child(QWidget* dialog, const char* name)
{
    return dialog->findChild<W*>(QString::fromLatin1(name));
}

QSpinBox* settings_spin(QWidget* dialog, const char* name)
{
    return settings_child<QSpinBox>(dialog, name);
}

QCheckBox* settings_check(QWidget* dialog, const char* name)
{
    return settings_child<QCheckBox>(dialog, name);
}

// A backpack trajectory from t = 10 s at the origin to t = 20 s at (10, 0, 0), turning 90° about Z.
AmbrelTrajectoryItem* add_trajectory(TreeItemModel* model, const char* name, bool withData)
{
    auto* flythrough = new Flythrough();
    if (withData) {
        // Each sample is position, orientation, time. The two ends are chosen so that the midpoint
        // is easy to work out: x = 5 and a 45° turn at t = 15.
        flythrough->setTrajectory(Trajectory::computeTrajectory({
            { Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), 10 },
            { Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())), 20 },
        }));
    }
    auto* item = new AmbrelTrajectoryItem(flythrough);
    item->setName(QString::fromLatin1(name));
    // Tests keep the pointer handed back by addItem, cast to the trajectory type; the cast gives
    // null if the model returns some other kind of item.
    return qobject_cast<AmbrelTrajectoryItem*>(model->addItem(item));
}

} // namespace

TEST(CameraCalibrationSettingsDialog, LensTypeAndCalibrationKindSetTheRansacLimits)
{
    // One row of the limit table. Perspective and fisheye lenses need 11 points for a full
    // calibration but 7 for an external one, while spherical needs 3. In these rows the iteration
    // ceiling is ten times the starting count, for example 20 and 200.
    struct lens_case
    {
        zk::vision::camera_model_type type;
        bool external;
        int points;
        int iterations, maxIterations;
        bool assistedEnabled, externalEnabled;
    };
    const lens_case cases[] = {
        { zk::vision::spherical, false, 3, 100, 1000, false, false },
        { zk::vision::opencv, false, 11, 20, 200, true, true },
        { zk::vision::opencv, true, 7, 20, 200, true, true },
        { zk::vision::fisheye, true, 11, 20, 200, true, true },
    };
    for (const lens_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.external);
        CameraCalibrationSettingsDialog dialog(nullptr);
        // The kind is chosen before the lens type, so setCameraModel has to take an already
        // selected external calibration into account when it works out the limits.
        if (c.external) {
            settings_child<QRadioButton>(&dialog, "radioButtonExternalCalibration")->setChecked(true);
        }
        dialog.setCameraModel(c.type);
        EXPECT_EQ(dialog.cameraModel(), c.type);
        EXPECT_EQ(dialog.minimumCalibPoints(), c.points);
        // Value and minimum are both compared: the boxes start on the required count and cannot be
        // lowered below it.
        for (const char* name : { "spinInitialPoints", "spinConsensusPoints" }) {
            EXPECT_EQ(settings_spin(&dialog, name)->value(), c.points) << name;
            EXPECT_EQ(settings_spin(&dialog, name)->minimum(), c.points) << name;
        }
        EXPECT_EQ(dialog.maxIterations(), c.iterations);
        EXPECT_EQ(settings_spin(&dialog, "spinIterations")->maximum(), c.maxIterations);
        EXPECT_EQ(
            settings_check(&dialog, "checkBoxEnableAssistedCalibration")->isEnabled(), c.assistedEnabled);
        // External calibration and the spherical position group exclude each other: a spherical
        // lens disables the first and enables the second, the other lenses do the reverse.
        EXPECT_EQ(settings_child<QRadioButton>(&dialog, "radioButtonExternalCalibration")->isEnabled(),
            c.externalEnabled);
        EXPECT_EQ(
            settings_child<QGroupBox>(&dialog, "groupBoxSphericalPosition")->isEnabled(), !c.externalEnabled);
    }

    // Spherical then back to perspective: assisted calibration stays unchecked, its setter blocked while
    // disabled; back to full calibration gives 11 again.
    CameraCalibrationSettingsDialog dialog(nullptr);
    EXPECT_EQ(dialog.maxIterations(), 10); // the rule has not run yet
    EXPECT_TRUE(dialog.assistedCalbration());
    dialog.setCameraModel(zk::vision::spherical);
    EXPECT_TRUE(dialog.fullCalibration());
    // The checkbox is disabled for a spherical lens, so this request is dropped and the getter
    // keeps answering false.
    dialog.setAssistedCalibration(true);
    EXPECT_FALSE(dialog.assistedCalbration());
    // Index 0 is the perspective entry. Going through the combo box instead of the setter shows
    // that a user's change applies the same rule: iterations become 20, but the assisted tick does
    // not come back by itself.
    settings_child<QComboBox>(&dialog, "comboCalibType")->setCurrentIndex(0);
    EXPECT_FALSE(dialog.assistedCalbration());
    EXPECT_EQ(dialog.maxIterations(), 20);
    dialog.setAssistedCalibration(true);
    EXPECT_TRUE(dialog.assistedCalbration());
    settings_child<QRadioButton>(&dialog, "radioButtonExternalCalibration")->setChecked(true);
    EXPECT_EQ(dialog.minInitialPoints(), 7);
    settings_child<QRadioButton>(&dialog, "radioButtonFullCalibration")->setChecked(true);
    EXPECT_EQ(dialog.minInitialPoints(), 11);
    // 11 is a lower bound and not a fixed value, so a much larger count is kept.
    settings_spin(&dialog, "spinConsensusPoints")->setValue(999);
    EXPECT_EQ(dialog.minConsensusPoints(), 999);

    // All points: the RANSAC group is disabled, its readers still answer.
    settings_check(&dialog, "checkBoxUseAllPoints")->setChecked(true);
    EXPECT_FALSE(settings_child<QGroupBox>(&dialog, "groupBoxRansacParams")->isEnabled());
    EXPECT_EQ(dialog.minConsensusPoints(), 999);
    EXPECT_TRUE(dialog.useAllPoints());
    // The f suffix matters: 0.002 has no exact binary form, so the float and the double nearest to
    // it differ and an exact comparison with the double would fail.
    EXPECT_EQ(dialog.reprojectionTolerance(), 0.002f);
    // Sixteen significant digits are close to the limit of a double. A range that clamps, a detour
    // through float or rounding to fewer decimals would all show here.
    dialog.setAmbrelTrajectoryTimestamp(1999999999.999999);
    EXPECT_DOUBLE_EQ(dialog.ambrel_trajectory_timestamp(), 1999999999.999999);
}

TEST(CameraCalibrationSettingsDialog, GlobalCoordinatesAndTheBackpackTrajectory)
{
    zk::WorkspaceManager workspace;
    TreeItemModel* model = workspace.projectHierarchy();
    CameraCalibrationSettingsDialog dialog(model);
    auto* global = settings_check(&dialog, "checkBoxGlobalCoordinates");
    auto* group = settings_child<QGroupBox>(&dialog, "groupBoxAmbrelSettings");
    // Trajectory poses imply global coordinates, so checking the group ticks that box and locks
    // it; unchecking clears and unlocks it again.
    group->setChecked(true);
    EXPECT_TRUE(global->isChecked());
    EXPECT_FALSE(global->isEnabled());
    group->setChecked(false);
    EXPECT_FALSE(global->isChecked());
    EXPECT_TRUE(global->isEnabled());
    dialog.setGlobalCoordinates(true);
    // Forcing false has to win over the true that was set just before.
    dialog.forceGlobalCoordinates(false);
    EXPECT_FALSE(dialog.globalCoordinates());

    // No trajectory yet, or one without data: identity, nothing chosen.
    EXPECT_TRUE(dialog.ambrelTrajectoryPose().matrix().isIdentity());
    dialog.setAmbrelTrajectory(nullptr);
    // An item whose flythrough holds no trajectory is treated like null: the id stays -1 and the
    // group stays off.
    dialog.setAmbrelTrajectory(add_trajectory(model, "empty", false));
    EXPECT_EQ(dialog.ambrel_trajectory_id(), -1);
    EXPECT_FALSE(dialog.useAmbrelSettings());

    AmbrelTrajectoryItem* walk = add_trajectory(model, "walk", true);
    // Picked through the tree picker, as the user does: the unchecked group keeps its button disabled.
    group->setChecked(true);
    // The handler is set up before the click, because the click opens the picker modally and
    // returns after it has closed.
    zkw_test::when_modal_shows<QDialog>([](QDialog* picker) {
        auto* list = picker->findChild<QListWidget*>();
        ASSERT_TRUE(list);
        // The row is found by its text, so the test does not depend on the order of the list.
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->text().contains(QStringLiteral("walk"))) {
                list->setCurrentRow(i);
            }
        }
        picker->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    });
    settings_child<QPushButton>(&dialog, "buttonLoadAmbrelTrajectory")->click();
    EXPECT_EQ(dialog.ambrel_trajectory_id(), int(walk->getID()));
    EXPECT_TRUE(dialog.useAmbrelSettings());
    EXPECT_TRUE(dialog.globalCoordinates());
    EXPECT_FALSE(global->isEnabled());
    EXPECT_EQ(
        settings_child<QLineEdit>(&dialog, "lineEditAmbrelTrajectoryName")->text(), QStringLiteral("walk"));

    // Halfway between the samples: (15 - 10) / (20 - 10) = 0.5, which gives x = 5 and a rotation
    // of 45° about Z.
    dialog.setAmbrelTrajectoryTimestamp(15);
    const auto pose = dialog.ambrelTrajectoryPose();
    EXPECT_NEAR(pose.translation().x(), 5, 1e-12);
    const Eigen::Matrix3d half = Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The largest absolute difference of any matrix entry is bounded, so one wrong element is
    // enough to fail.
    EXPECT_LT((pose.linear() - half).cwiseAbs().maxCoeff(), 1e-12);

    // The camera centre of that pose, -R⁻¹t, shown through the coordinate widget.
    const zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees, 6);
    dialog.set_camera_position_from_pose(pose);
    // The transpose of a rotation is its inverse. For 45° and t = (5, 0, 0) the centre is about
    // (-3.536, 3.536, 0).
    const Eigen::Vector3d centre = -(half.transpose() * Eigen::Vector3d(5, 0, 0));
    EXPECT_LT((dialog.cameraPosition() - centre).norm(), 1e-5);

    // The item removed: identity again.
    model->removeItem(walk);
    EXPECT_TRUE(dialog.ambrelTrajectoryPose().matrix().isIdentity());
}

TEST(CameraCalibrationSettingsDialog, MissingInternalFileBlocksOk)
{
    QTemporaryDir dir;
    CameraCalibrationSettingsDialog dialog(nullptr);
    // The setter accepts a path that does not exist and moves the dialog away from full
    // calibration; the file is looked at when OK is pressed.
    EXPECT_TRUE(dialog.setInternalCalibrationFilename(dir.filePath(QStringLiteral("missing.xml"))));
    EXPECT_FALSE(dialog.fullCalibration());
    EXPECT_TRUE(settings_child<QPushButton>(&dialog, "buttonLoadInternalCalibration")->isEnabled());
    QString text;
    bool stillOpen = false;
    zkw_test::when_modal_shows<CameraCalibrationSettingsDialog>([&](CameraCalibrationSettingsDialog* d) {
        // The answer has to be armed before the click, since the warning blocks inside it.
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        // Recorded inside the handler: once exec() has returned, the dialog is closed whatever
        // happened here.
        stillOpen = d->isVisible();
        // A real file lets it close.
        QFile file(dir.filePath(QStringLiteral("internal.xml")));
        // Opening for writing creates the file. It stays empty, so OK accepts a file without
        // looking for calibration data in it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        d->findChild<QLineEdit*>(QStringLiteral("lineEditInternalCalibration"))->setText(file.fileName());
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(text, QStringLiteral("The selected internal calibration file is invalid"));

    // Full calibration does not look at the name.
    dialog.setInternalCalibrationFilename(QStringLiteral("/nonexistent/x.xml"));
    // This comes after the file name, because setting a name selects external calibration and
    // would undo the choice.
    settings_child<QRadioButton>(&dialog, "radioButtonFullCalibration")->setChecked(true);
    zkw_test::when_modal_shows<CameraCalibrationSettingsDialog>([](CameraCalibrationSettingsDialog* d) {
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}

TEST(CameraCalibrationSettingsDialog, BackpackGroupFollowsTheDesktopSetting)
{
    QSettings desktop(QStringLiteral("Quorvex"), QStringLiteral("AMBREL.Desktop"));
    struct setting_case
    {
        QVariant value;
        bool shown;
    };
    // The table fits a conversion to integer where non-zero means shown: "2" counts as 2, while
    // "yes" is not a number and gives 0. QVariant's own toBool would turn "yes" into true.
    const setting_case cases[] = { { QVariant(), false }, { 0, false }, { 1, true },
        { QStringLiteral("2"), true }, { QStringLiteral("yes"), false } };
    for (const setting_case& c : cases) {
        // An invalid QVariant stands for a key that is absent, which must hide the group just as 0
        // does.
        if (c.value.isValid()) {
            desktop.setValue(QStringLiteral("enable_calibration"), c.value);
        } else {
            desktop.remove(QStringLiteral("enable_calibration"));
        }
        // Pending changes are written out before the dialog is built, as the group is examined
        // right after construction.
        desktop.sync();
        CameraCalibrationSettingsDialog dialog(nullptr);
        // The dialog is never shown, so isVisible() would be false in every row; isHidden()
        // reports the explicit hiding of the group itself.
        EXPECT_EQ(!settings_child<QGroupBox>(&dialog, "groupBoxAmbrelSettings")->isHidden(), c.shown)
            << c.value.toString().toStdString();
    }
    // The setting outlives the process, so the key is removed to keep it from affecting later
    // runs.
    desktop.remove(QStringLiteral("enable_calibration"));
}
