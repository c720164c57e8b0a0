/*
 * Drives RegistrationReportDialog through its widgets and checks what a user would see: which
 * buttons show for a type, how rows and colours follow the errors, when the apply buttons open,
 * and which result closes the dialog. The data comes from five_pairs, which is already fitted when
 * a dialog receives it. The tests rest on a split between the check marks in the table and the
 * valid flags in the registration: a changed mark is pending until buttonUpdate refits, and a
 * threshold change redraws the marks from the flags. Tests that click a button first show the
 * dialog and wait for its window to be exposed.
 */
#include "RegistrationReportDialog.h"

#include <zk_algorithms/registration/point_list_registration.hpp>

#include <W5Core/Units.h>

#include <Eigen/Geometry>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "dialog_driver.h"
#include "units_scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using zk::registration::point_list_registration;
using zk::registration::points_pair;
using Dialog = RegistrationReportDialog;

namespace {

// Five pairs related by a rotation about z and a shift, with small deviations and one outlier (the last).
point_list_registration five_pairs()
{
    const Eigen::Isometry3d truth
        = Eigen::Translation3d(10.0, -4.0, 2.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
    const Eigen::Vector3d moving[] = { { 0, 0, 0 }, { 5, 0, 1 }, { 0, 6, 0.5 }, { 4, 4, 3 }, { -3, 2, 1 } };
    // The first four deviations are a few millimetres at most, while the last is about 0.458 m
    // long (the root of 0.16 + 0.04 + 0.01), so leaving out row 4 changes the fit noticeably.
    const Eigen::Vector3d deviation[] = { { 0.002, 0, 0 }, { 0, -0.003, 0.001 }, { -0.001, 0.002, 0 },
        { 0.001, 0.001, -0.002 }, { 0.4, -0.2, 0.1 } };
    point_list_registration reg;
    for (int i = 0; i < 5; ++i) {
        points_pair p;
        // One pair has a scan name and the others have none, so that both forms of the row label
        // occur.
        p.moving_scan = i == 0 ? QStringLiteral("scan A") : QString();
        p.moving_name = QStringLiteral("m%1").arg(i);
        p.reference_name = QStringLiteral("r%1").arg(i);
        p.moving_position = moving[i];
        p.reference_position = truth * moving[i] + deviation[i];
        p.valid = true;
        reg.pairs.push_back(p);
    }
    // Fitting here gives the dialog a finished transform and errors to start from; tests that
    // compare the transform before and after an update depend on it.
    reg.fit(nullptr);
    return reg;
}

QTableWidget* table(const Dialog& d)
{
    return zkw_test::named_child<QTableWidget>(d, "tableMatches");
}

QDoubleSpinBox* threshold(const Dialog& d)
{
    return zkw_test::named_child<QDoubleSpinBox>(d, "errorThresholdDoubleSpinBox");
}

QPushButton* button(const Dialog& d, const char* name)
{
    return zkw_test::named_child<QPushButton>(d, name);
}

// Changes the mark in column 0 and nothing else. The pair's valid flag stays as it was until
// buttonUpdate is clicked and the refit succeeds.
void uncheck(const Dialog& d, int row)
{
    table(d)->item(row, 0)->setCheckState(Qt::Unchecked);
}

// Used to check the enabled state, which Qt keeps apart from visibility, so a test may ask about
// buttons that the dialog's type does not show.
const char* const apply_buttons[] = { "buttonApplyToAll", "buttonApplyToProjectSelection",
    "buttonCreateUCSfromTransform", "buttonModifyUCSfromTransform", "buttonApplyToAmbrelSurveyScan" };

// The using declaration in a struct makes helpSection public, so a test can call it directly
// without opening any help.
struct ExposedDialog : Dialog
{
    using Dialog::Dialog;
    using Dialog::helpSection;
};

// Does nothing unless REGISTRATION_SHOTS is set; the variable names the directory that receives
// the picture.
void save_report_shot(QWidget& w, const QString& name)
{
    if (qEnvironmentVariableIsSet("REGISTRATION_SHOTS")) {
        w.grab().save(qEnvironmentVariable("REGISTRATION_SHOTS") + "/" + name + ".png");
    }
}

} // namespace

TEST(RegistrationReportDialog, EachInterfaceTypeShowsItsButtonsAndHelp)
{
    struct row
    {
        int type;
        // Position i in this string belongs to widgets[i] below. For example, "11000100" expects
        // the help button, the options group and, at index 5, the button that creates a UCS.
        std::string visible; // 1 per widget: help, options, backup, all, selection, create, modify, survey
        const char* help; // nullptr for no help at all
    };
    // The value 42 is passed as a type with no row name of its own here: the dialog then shows all
    // eight widgets but has no help section.
    const row rows[] = {
        { Dialog::ReportOnly, "00000000", nullptr },
        { Dialog::ApplyTransform, "11111000", "RegistrationReportDialog" },
        { Dialog::ApplyTransformAlt, "11111000", "RegistrationReportDialog" },
        { Dialog::CalibrationReport, "10010000", "RegistrationReportDialog" },
        { Dialog::CreateUcs, "11000100", "CreateUCSfrompointlist" },
        { Dialog::ModifyUcs, "11000010", "" },
        { Dialog::BackpackGeoreferencing, "11100001", "AmbrelGeoreferencing" },
        { Dialog::CreateUcsAlt, "11000100", "CreateUCSfrompointlist" },
        { 42, "11111111", nullptr },
    };
    const char* widgets[] = { "helpButton", "applyTransformOptionsGroupBox", "backupPosesCheckBox",
        "buttonApplyToAll", "buttonApplyToProjectSelection", "buttonCreateUCSfromTransform",
        "buttonModifyUCSfromTransform", "buttonApplyToAmbrelSurveyScan" };
    const point_list_registration reg = five_pairs();
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        ExposedDialog d(reg, static_cast<Dialog::InterfaceType>(r.type));
        d.show();
        // isVisible is true for a child only when its window is shown too, so the checks below
        // mean nothing before this point.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(d.findChild<QWidget*>(widgets[i])->isVisible(), r.visible[i] == '1') << widgets[i];
        }
        // The clipboard check box has no digit of its own; it is expected to follow the options
        // group at index 1.
        EXPECT_TRUE(zkw_test::named_child<QCheckBox>(d, "copyInClipboardCheckBox")->isVisible()
            == (r.visible[1] == '1'));
        EXPECT_TRUE(table(d)->isVisible());
        if (r.help) {
            EXPECT_EQ(d.helpSection(), QString::fromLatin1(r.help));
            // Qt treats a null QString and an empty one as equal, so the comparison above cannot
            // tell them apart. This check separates a type that has a help section from one that
            // has none.
            EXPECT_FALSE(d.helpSection().isNull());
        } else {
            EXPECT_TRUE(d.helpSection().isNull());
        }
        // This type has all the widgets visible, so one picture covers them.
        if (r.type == 42) {
            save_report_shot(d, QStringLiteral("registration_report"));
        }
    }
}

TEST(RegistrationReportDialog, RowsShowEveryPairCheckedWithItsErrorsInTheCurrentUnit)
{
    point_list_registration reg = five_pairs();
    // Two flags are cleared beforehand to show that the dialog ignores the flags it is given: it
    // opens with all rows checked and all pairs valid in its registration.
    reg.pairs[1].valid = false;
    reg.pairs[2].valid = false;
    Dialog d(reg, Dialog::ApplyTransform);
    auto* t = table(d);
    ASSERT_EQ(t->rowCount(), 5);
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(t->item(row, 0)->checkState(), Qt::Checked) << row;
        EXPECT_TRUE(d.getRegistration()->pairs[static_cast<std::size_t>(row)].valid);
    }
    const auto* units = UnitsOfMeasure::instance();
    const auto& p0 = reg.pairs[0];
    // The label puts the scan name and a comma before the moving name, and the lengths go through
    // the unit formatter, so the test holds for whatever unit is current. A pair without a scan
    // name starts directly with the moving name, as row 1 shows.
    EXPECT_EQ(t->item(0, 0)->text(),
        QStringLiteral("scan A, m0: (%1, %2, %3) - r0: (%4, %5, %6)")
            .arg(units->format_length_localized(p0.moving_position.x()),
                units->format_length_localized(p0.moving_position.y()),
                units->format_length_localized(p0.moving_position.z()),
                units->format_length_localized(p0.reference_position.x()),
                units->format_length_localized(p0.reference_position.y()),
                units->format_length_localized(p0.reference_position.z())));
    EXPECT_TRUE(t->item(1, 0)->text().startsWith(QStringLiteral("m1: (")));
    Eigen::Vector3d residual;
    // Fills residual with the per-axis differences under the fitted transform. The table shows the
    // stored total error in column 1 and the size of the y difference, without its sign, in column
    // 3.
    reg.fit_error(reg.pairs[4], residual);
    EXPECT_EQ(t->item(4, 1)->text(), units->format_length_localized(reg.pairs[4].error));
    EXPECT_EQ(t->item(4, 3)->text(), units->format_length_localized(std::abs(residual.y())));
    EXPECT_TRUE(
        zkw_test::named_child<QLabel>(d, "labelMeanError")->text().startsWith("Mean registration error: ["));
}

TEST(RegistrationReportDialog, ErrorsAtOrAboveTheThresholdInTheCurrentUnitAreRed)
{
    point_list_registration reg = five_pairs();
    // The errors are overwritten after the fit, so the colours show that the dialog uses the
    // stored values when it opens. With the threshold at 0.01, an error of 0.01 is already red,
    // while 0.0099 is still green.
    reg.pairs[0].error = 0.01;
    reg.pairs[1].error = 0.0099;
    reg.pairs[2].error = 0.005;
    {
        Dialog d(reg, Dialog::ReportOnly);
        EXPECT_DOUBLE_EQ(threshold(d)->value(), 0.01);
        EXPECT_EQ(table(d)->item(0, 1)->background().color(), QColor(Qt::red));
        EXPECT_EQ(table(d)->item(1, 1)->background().color(), QColor(Qt::green));
        EXPECT_EQ(table(d)->item(2, 1)->background().color(), QColor(Qt::green));
    }
    {
        // 0.01 ft is 3.048 mm, so 5 mm is above it, and the cells read in feet.
        const zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees, 4);
        // The dialog is built after the unit switch, because its header, labels and cells are
        // expected in feet from the start. The registration itself stays in metres: the stored
        // 0.005 is about 0.0164 ft.
        Dialog d(reg, Dialog::ReportOnly);
        EXPECT_EQ(table(d)->item(2, 1)->background().color(), QColor(Qt::red));
        EXPECT_EQ(table(d)->item(2, 1)->text(), UnitsOfMeasure::instance()->format_length_localized(0.005));
        EXPECT_EQ(table(d)->horizontalHeaderItem(1)->text(), QStringLiteral("Error [ft]"));
        EXPECT_EQ(zkw_test::named_child<QLabel>(d, "labelThreshold")->text(),
            QStringLiteral("Error threshold [ft]"));
        // The colours follow the spin box at once, without a click on the update button: 5 mm now
        // lies below the threshold.
        threshold(d)->setValue(0.02); // 6.096 mm
        EXPECT_EQ(table(d)->item(2, 1)->background().color(), QColor(Qt::green));
    }
}

TEST(RegistrationReportDialog, UpdateRefitsTheCheckedPairsAsUmeyamaDoes)
{
    Dialog d(five_pairs(), Dialog::ApplyTransform);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // Takes out the outlier, so the refit covers the four pairs with small deviations.
    uncheck(d, 4);
    QTest::mouseClick(button(d, "buttonUpdate"), Qt::LeftButton);

    const point_list_registration& reg = *d.getRegistration();
    EXPECT_FALSE(reg.pairs[4].valid);
    Eigen::Matrix<double, 3, 4> moving;
    Eigen::Matrix<double, 3, 4> reference;
    for (int i = 0; i < 4; ++i) {
        moving.col(i) = reg.pairs[static_cast<std::size_t>(i)].moving_position;
        reference.col(i) = reg.pairs[static_cast<std::size_t>(i)].reference_position;
    }
    // Eigen's own least-squares solution serves as an independent reference. The last argument
    // switches scaling off, which leaves a rotation and a shift.
    const Eigen::Matrix4d expected = Eigen::umeyama(moving, reference, false);
    const Eigen::Affine3d umeyama(expected);
    double mean = 0.0;
    // The loop includes the unchecked pair: it has no part in the fit, but its error must still be
    // measured against the new transform.
    for (int i = 0; i < 5; ++i) {
        const auto& p = reg.pairs[static_cast<std::size_t>(i)];
        Eigen::Vector3d residual;
        reg.fit_error(p, residual);
        const Eigen::Vector3d want = p.reference_position - umeyama * p.moving_position;
        EXPECT_LT((residual - want).norm(), 1e-7) << i;
        EXPECT_NEAR(p.error, want.norm(), 1e-7) << i;
        // Only the four fitted pairs count towards the mean, so each adds a quarter of its error
        // and the outlier adds nothing.
        mean += i < 4 ? want.norm() / 4.0 : 0.0;
    }
    EXPECT_NEAR(reg.mean_error, mean, 1e-7);
    EXPECT_EQ(zkw_test::named_child<QLabel>(d, "labelMeanError")->text(),
        QStringLiteral("Mean registration error: [%1]")
            .arg(UnitsOfMeasure::instance()->format_length_suf_localized(reg.mean_error)));
    EXPECT_EQ(table(d)->item(4, 0)->checkState(), Qt::Unchecked);
    // Once an update has accepted the unchecked mark, the row turns grey.
    EXPECT_EQ(table(d)->item(4, 0)->background().color(), QColor(Qt::lightGray));
    EXPECT_TRUE(button(d, "buttonApplyToAll")->isEnabled());

    // Cancel after the update leaves no action but keeps the new fit.
    QTest::mouseClick(button(d, "buttonCancel"), Qt::LeftButton);
    EXPECT_EQ(d.result(), Dialog::NoAction);
    EXPECT_FALSE(d.getRegistration()->pairs[4].valid);
}

TEST(RegistrationReportDialog, AMarkChangedBeforeUpdateComesBackWithTheThreshold)
{
    Dialog d(five_pairs(), Dialog::ReportOnly);
    uncheck(d, 2);
    // Changing the threshold fills the rows again from the valid flags. Pair 2 is still valid
    // there, so the mark removed just before is lost.
    threshold(d)->setValue(0.5);
    EXPECT_EQ(table(d)->item(2, 0)->checkState(), Qt::Checked);
    EXPECT_TRUE(d.getRegistration()->pairs[2].valid);
}

TEST(RegistrationReportDialog, EveryApplyButtonNeedsEnoughValidPairs)
{
    struct row
    {
        int pairs;
        int fit_mode;
        bool vertical;
        bool enabled;
    };
    // A free fit needs three pairs. Fixing the origin or the vertical lowers that to two, and
    // fixing both lowers it to one; the last row shows that a fixed origin alone is not enough for
    // one pair.
    const row rows[] = {
        { 2, 0, false, false },
        { 3, 0, false, true },
        { 2, point_list_registration::origin_fixed, false, true },
        { 2, 0, true, true },
        { 1, point_list_registration::origin_fixed, true, true },
        { 1, point_list_registration::origin_fixed, false, false },
    };
    for (const row& r : rows) {
        point_list_registration reg = five_pairs();
        // The list is cut after the five-pair fit, so a usable transform is present in all rows
        // and the number of pairs and the constraints decide the result.
        reg.pairs.resize(static_cast<std::size_t>(r.pairs));
        reg.fit_mode = r.fit_mode;
        reg.vertical_fixed = r.vertical;
        for (int type :
            { static_cast<int>(Dialog::ModifyUcs), static_cast<int>(Dialog::BackpackGeoreferencing), 99 }) {
            SCOPED_TRACE(testing::Message() << r.pairs << " pairs, mode " << r.fit_mode << ", vertical "
                                            << r.vertical << ", type " << type);
            Dialog d(reg, static_cast<Dialog::InterfaceType>(type));
            for (const char* name : apply_buttons) {
                EXPECT_EQ(button(d, name)->isEnabled(), r.enabled) << name;
            }
        }
    }
}

TEST(RegistrationReportDialog, ARefusedUpdateKeepsTheFitAndLeavesNothingToApply)
{
    for (int type :
        { static_cast<int>(Dialog::ModifyUcs), static_cast<int>(Dialog::BackpackGeoreferencing) }) {
        SCOPED_TRACE(type);
        Dialog d(five_pairs(), static_cast<Dialog::InterfaceType>(type));
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        // auto makes a copy of the matrix here. A reference would follow later changes and the
        // comparison below would then prove nothing.
        const auto before = d.getRegistration()->transform.matrix();
        // Two of the five pairs stay checked, one fewer than the free fit needs.
        for (int row : { 0, 1, 2 }) {
            uncheck(d, row);
        }
        QString text;
        // The answer has to be arranged before the click, because the modal box opens while the
        // click is being handled and blocks it until answered.
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        QTest::mouseClick(button(d, "buttonUpdate"), Qt::LeftButton);
        EXPECT_EQ(text, QStringLiteral("Please find at least 3 homologous points"));
        // The marks no longer match the fit that is still stored, so no button may apply it.
        for (const char* name : apply_buttons) {
            EXPECT_FALSE(button(d, name)->isEnabled()) << name;
        }
        EXPECT_EQ(d.getRegistration()->get_num_valid(), 5);
        // The comparison is exact on purpose: a refused update must not touch the transform at
        // all, not even by rounding.
        EXPECT_TRUE(d.getRegistration()->transform.matrix() == before);
        // The threshold update brings the marks back from the kept flags and opens the buttons again.
        threshold(d)->setValue(0.2);
        EXPECT_EQ(table(d)->item(0, 0)->checkState(), Qt::Checked);
        EXPECT_TRUE(button(d, "buttonModifyUCSfromTransform")->isEnabled());
    }
}

TEST(RegistrationReportDialog, AFailedFitIsReportedAndLeavesTheLastFitInPlace)
{
    point_list_registration reg = five_pairs();
    // The NaN goes in after five_pairs has fitted, so the dialog starts with a finite transform
    // and the failure first appears when the update refits.
    reg.pairs[3].moving_position.x() = std::numeric_limits<double>::quiet_NaN();
    Dialog d(reg, Dialog::BackpackGeoreferencing);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    const auto before = d.getRegistration()->transform.matrix();
    QString text;
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    QTest::mouseClick(button(d, "buttonUpdate"), Qt::LeftButton);
    EXPECT_EQ(text, QStringLiteral("Too many iterations in routine jacobi"));
    // A NaN never equals itself, so this exact comparison would also fail if the broken fit had
    // left one in the matrix.
    EXPECT_TRUE(d.getRegistration()->transform.matrix() == before);
    EXPECT_FALSE(button(d, "buttonApplyToAmbrelSurveyScan")->isEnabled());
}

TEST(RegistrationReportDialog, ApplyButtonsCloseWithTheirResult)
{
    struct row
    {
        int type;
        const char* name;
        Dialog::ResultCode code;
    };
    const row rows[] = {
        { Dialog::ApplyTransform, "buttonApplyToAll", Dialog::ApplyToAll },
        { Dialog::ApplyTransform, "buttonApplyToProjectSelection", Dialog::ApplyToProjectSelection },
        { Dialog::CalibrationReport, "buttonApplyToAll", Dialog::ApplyToAll },
        { Dialog::CreateUcs, "buttonCreateUCSfromTransform", Dialog::CreateUCSfromTransform },
        { Dialog::ModifyUcs, "buttonModifyUCSfromTransform", Dialog::ModifyUCSfromTransform },
        { Dialog::BackpackGeoreferencing, "buttonApplyToAmbrelSurveyScan", Dialog::ApplyToAmbrelSurveyScan },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        Dialog d(five_pairs(), static_cast<Dialog::InterfaceType>(r.type));
        // The calibration type reuses the apply-to-all button under another text, but its result
        // code stays ApplyToAll.
        if (r.type == Dialog::CalibrationReport) {
            EXPECT_EQ(button(d, r.name)->text(), QStringLiteral("Save calibration"));
        }
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        QTest::mouseClick(button(d, r.name), Qt::LeftButton);
        // There are two results to check: the dialog's own result gives the chosen action, while
        // the base class, reached by the qualified call, must report Accepted for all of these
        // actions.
        EXPECT_EQ(d.result(), r.code);
        EXPECT_EQ(d.QDialog::result(), QDialog::Accepted);
        EXPECT_FALSE(d.isVisible());
    }
}
