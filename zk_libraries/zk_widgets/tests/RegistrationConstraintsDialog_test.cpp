/*
 * Drives two registration dialogs through their real widgets: one assigns a role to each scan and
 * refuses OK for role sets it cannot use, the other edits constraints, imports origins from a text
 * file and matches them to scan paths. The tests set the state, click the dialog's buttons and
 * read the results back from it. A click that opens a modal dialog does not return until that
 * dialog closes, so the answer to it has to be registered before the click.
 */
#include "ReferenceScanSelectionWidget.h"
#include "RegistrationConstraintsDialog.h"

#include <W5Core/Units.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "ParsePointListDialog.h"
#include "dialog_driver.h"
#include "log_capture.h"
#include "units_scope.h"

#include <gtest/gtest.h>

using zk::registration::constraint_flags;
using zk::registration::constraint_info;
using zk::registration::constraint_type;
using zk::utils::logging::log_level;

namespace {

constexpr constraint_flags moving { constraint_type::MOVING_SCAN };
constexpr constraint_flags reference { constraint_type::REFERENCE_SCAN };
constexpr constraint_flags unused { constraint_type::SCAN_NOT_USED };

// Writes a picture only when the variable is set; its value is the folder, and name becomes the
// file name without its extension.
void save_constraints_shot(QWidget& w, const QString& name)
{
    if (qEnvironmentVariableIsSet("REGISTRATION_SHOTS")) {
        w.grab().save(qEnvironmentVariable("REGISTRATION_SHOTS") + "/" + name + ".png");
    }
}

AbsolutePoint origin(const char* name, double x, double y, double z)
{
    AbsolutePoint p;
    p.label = QString::fromLatin1(name);
    p.point = { x, y, z };
    return p;
}

// Imports origins through the dialog's own button, file dialog and column dialog.
void import_origins(RegistrationConstraintsDialog& d, const QString& path, QString* warning = nullptr)
{
    // The handlers are nested in the order the windows open. Each registers the next one before it
    // does what opens that window, because the code after the opening call is held up until the
    // window has closed.
    zkw_test::when_modal_shows<QFileDialog>([path, warning](QFileDialog* chooser) {
        zkw_test::when_modal_shows<ParsePointListDialog>([warning](ParsePointListDialog* parse) {
            // A message box is expected only when the caller passes a string. The pointer is
            // copied into both handlers, so the string must live until the box has been answered.
            if (warning) {
                zkw_test::answer_message_box(QMessageBox::Ok, warning);
            }
            parse->findChild<QPushButton*>(QStringLiteral("buttonOK"))->click();
        });
        zkw_test::type_into_file_dialog(chooser, path);
    });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(d, "importOriginsButton"), Qt::LeftButton);
}

} // namespace

TEST(RegConstraintsDialog, RefusesRoleSetsWithoutOneReferenceOrAMovingScan)
{
    struct row
    {
        const char* name;
        std::vector<constraint_flags> roles;
        // The text must match in full. A null pointer also means that no answer is registered, so
        // an unexpected warning box would have nobody to close it.
        const char* warning; // nullptr: accepted
    };
    const constraint_flags reference_vertical = reference | constraint_flags(constraint_type::FIXED_VERTICAL);
    // In the first row the unused scans do not count as moving, so one is missing. In the fourth
    // the plain reference is the one reference, and the scan with the extra bit satisfies the
    // demand for a further scan in use.
    const row rows[] = {
        { "reference and two unused", { reference, unused, unused },
            "Please select at least one moving scan to proceed with registration." },
        { "two moving", { moving, moving },
            "Please select exactly one reference scan to proceed with registration." },
        { "two references", { reference, reference, moving },
            "Please select exactly one reference scan to proceed with registration." },
        // A reference with another bit counts neither as reference nor as not used.
        { "reference with a fixed vertical", { reference_vertical, reference }, nullptr },
        { "reference, moving, unused", { reference, moving, unused }, nullptr },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QStringList names;
        for (std::size_t i = 0; i < r.roles.size(); ++i) {
            names << QStringLiteral("Scan %1").arg(i);
        }
        RegConstraintsDialog d(names, r.roles);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        QString text;
        if (r.warning) {
            // Registered before the click on OK, which opens the box; text is filled when the box
            // is answered.
            zkw_test::answer_message_box(QMessageBox::Ok, &text);
        }
        QTest::mouseClick(zkw_test::named_child<QPushButton>(d, "okButton"), Qt::LeftButton);
        if (r.warning) {
            EXPECT_EQ(text, QString::fromLatin1(r.warning));
            // A refused OK leaves the dialog open, so the user can correct the roles.
            EXPECT_TRUE(d.isVisible());
        } else {
            EXPECT_EQ(d.result(), QDialog::Accepted);
        }
        // The roles must be the same after a refusal as after an acceptance: the check reads them
        // and changes none.
        EXPECT_EQ(d.findChild<ReferenceScanSelectionWidget*>()->registrationConstraints(), r.roles);
    }
}

TEST(RegConstraintsDialog, DefaultRolesAndClicksUnderTheSingleReferencePolicy)
{
    // One role for three scans does not fit, so the dialog falls back to its defaults: the first
    // scan is the reference and the others are moving.
    RegConstraintsDialog d({ "a", "b", "c" }, { moving });
    auto* selection = d.findChild<ReferenceScanSelectionWidget*>();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(
        selection->registrationConstraints(), (std::vector<constraint_flags> { reference, moving, moving }));
    EXPECT_EQ(selection->selectionPolicy(),
        ReferenceScanSelectionWidget::SelectionPolicyOpts(ReferenceScanSelectionWidget::SCANS_NOT_USED));
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Registration roles per scan"));
    auto* button = selection->scanFrames()[1]->findChild<QToolButton*>(QStringLiteral("regRoleButton"));
    // Row 1 is a moving scan and the policy allows unused ones, so the first click leads to not
    // used and not to reference.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(button->text(), QStringLiteral("Scan not used"));
    save_constraints_shot(d, QStringLiteral("registration_roles"));
}

TEST(RegistrationConstraintsDialog, ConstraintsRoundTripInTheCurrentUnit)
{
    // The unit is set before the dialog is built, so its labels and spin boxes start out in feet.
    // constraints() and setConstraints() work in metres all the same.
    const zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    RegistrationConstraintsDialog d;
    EXPECT_EQ(zkw_test::named_child<QLabel>(d, "hcSuffixLabel")->text(),
        UnitsOfMeasure::instance()->currLengthSuffix());
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Edit Registration Constraints (single scan)"));

    constraint_info plain = d.constraints();
    EXPECT_EQ(plain.flags, constraint_info::moving_scan);
    // The untouched dialog shows 0.1 ft, which is 0.1 * 0.3048 = 0.03048 m.
    EXPECT_NEAR(plain.origin_horiz_confidence, 0.1 * 0.3048, 1e-9);
    EXPECT_NEAR(plain.origin_vert_confidence, 0.1 * 0.3048, 1e-9);
    EXPECT_EQ(plain.constrained_target_index, -1);

    constraint_info both;
    // Both translation bits are set although the radio buttons can show only one. The fixed one
    // wins, so the constrained bit is missing from what is read back.
    both.flags = constraint_info::moving_scan | constraint_info::fixed_vertical
        | constraint_info::fixed_translation | constraint_info::constrained_translation;
    both.origin_horiz_confidence = 0.3048;
    // 0.6096 m divided by 0.3048 gives the 2.0 ft expected in the spin box, and reading back must
    // return 0.6096 m.
    both.origin_vert_confidence = 0.6096;
    d.setConstraints(both);
    EXPECT_TRUE(zkw_test::named_child<QRadioButton>(d, "translFixedButton")->isChecked());
    EXPECT_DOUBLE_EQ(zkw_test::named_child<QDoubleSpinBox>(d, "originVertConfidenceSpinBox")->value(), 2.0);
    const constraint_info back = d.constraints();
    EXPECT_EQ(back.flags,
        constraint_info::moving_scan | constraint_info::fixed_vertical | constraint_info::fixed_translation);
    EXPECT_NEAR(back.origin_vert_confidence, 0.6096, 1e-9);

    // The same dialog is filled again, so the fixed origin and the vertical check box of the first
    // call must be cleared and not just added to.
    both.flags = constraint_info::moving_scan | constraint_info::constrained_translation;
    d.setConstraints(both);
    EXPECT_EQ(d.constraints().flags, constraint_info::moving_scan | constraint_info::constrained_translation);
    EXPECT_FALSE(zkw_test::named_child<QCheckBox>(d, "fixedVerticalCheckBox")->isChecked());
}

TEST(RegistrationConstraintsDialog, MultipleScanModeShowsTheImportAndPluralTexts)
{
    RegistrationConstraintsDialog d;
    d.setFunctionality(RegistrationConstraintsDialog::MultipleScans);
    // isVisible() is true only for a widget whose window is shown as well, so the dialog has to be
    // open before the import area is checked.
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.functionality(), RegistrationConstraintsDialog::MultipleScans);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Edit Registration Constraints (multiple scans)"));
    EXPECT_TRUE(zkw_test::named_child<QWidget>(d, "importOriginsWidget")->isVisible());
    EXPECT_EQ(zkw_test::named_child<QRadioButton>(d, "translFixedButton")->text(),
        QStringLiteral("Origins are fixed"));
    EXPECT_EQ(zkw_test::named_child<QRadioButton>(d, "translUnconstrainedButton")->text(),
        QStringLiteral("Origin is not constrained"));
    save_constraints_shot(d, QStringLiteral("registration_constraints_multiple"));
    // The mode is switched while the dialog is open, so the import area must disappear at once.
    d.setFunctionality(RegistrationConstraintsDialog::SingleScan);
    EXPECT_FALSE(zkw_test::named_child<QWidget>(d, "importOriginsWidget")->isVisible());
    save_constraints_shot(d, QStringLiteral("registration_constraints_single"));
}

TEST(RegistrationConstraintsDialog, ImportTakesEnoughPointsAndRefusesTooFew)
{
    QTemporaryDir dir;
    const QString five = dir.filePath(QStringLiteral("five.txt"));
    {
        // The inner block closes the file, so its five lines are on disk before the dialog reads
        // it.
        QFile f(five);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ST1 1 2 3\nST2 4 5 6\nST3 7 8 9\nST4 10 11 12\nST5 13 14 15\n");
    }
    RegistrationConstraintsDialog d;
    d.setFunctionality(RegistrationConstraintsDialog::MultipleScans);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    {
        // Three is a lower limit, not the number taken: all five points are kept, in file order,
        // so index 4 is ST5 with z 15.
        d.setRequiredPoints(3);
        zkw_test::log_capture log;
        import_origins(d, five);
        ASSERT_TRUE(zkw_test::wait_until([&] { return d.ucsOrigins().size() == 5; }));
        EXPECT_EQ(d.ucsOrigins()[4].label, QStringLiteral("ST5"));
        EXPECT_DOUBLE_EQ(d.ucsOrigins()[4].point.z(), 15.0);
        // The same text is expected at two levels, info and user_info, so dropping either message
        // fails the test.
        EXPECT_TRUE(log.contains(log_level::info, "5 origins correctly imported."));
        EXPECT_TRUE(log.contains(log_level::user_info, "5 origins correctly imported."));
    }
    {
        // Six required points against five in the file: the import is refused, and the five
        // origins of the first import stay. The warning names the file without its folder.
        d.setRequiredPoints(6);
        QString warning;
        import_origins(d, five, &warning);
        ASSERT_TRUE(zkw_test::wait_until([&] { return !warning.isEmpty(); }));
        EXPECT_EQ(warning, QStringLiteral("The file \"five.txt\" contains 5 points while 6 are required."));
        EXPECT_EQ(d.ucsOrigins().size(), 5u);
    }
}

TEST(RegistrationConstraintsDialog, OriginsMatchScanFilesByNameOnePerPath)
{
    struct row
    {
        const char* name;
        std::vector<AbsolutePoint> origins;
        QStringList paths;
        // One entry per path, in the order of the paths; an empty optional marks a scan that got
        // no origin.
        std::vector<std::optional<Eigen::Vector3d>> expected;
    };
    const std::optional<Eigen::Vector3d> none;
    // In the first row Station_01 takes the origin "Station", while the file name "scan" fits none
    // and the folder ST2 decides. In the second row the first A.txt uses up origin A, so the other
    // one stays empty although B is still free. In the fourth row scan.part.txt is looked up as
    // "scan".
    const row rows[] = {
        { "key 3, then the folder", { origin("ST2", 2, 0, 0), origin("Station", 1, 0, 0) },
            { "C:/data/Site/Station_01.txt", "C:/data/ST2/scan.txt" },
            { Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(2, 0, 0) } },
        { "an origin serves one scan", { origin("A", 1, 1, 1), origin("B", 2, 2, 2) },
            { "/x/A.txt", "/y/A.txt" }, { Eigen::Vector3d(1, 1, 1), none } },
        { "a gap keeps the later scans in place", { origin("A", 1, 0, 0), origin("C", 3, 0, 0) },
            { "/s/A.e57", "/s/B.e57", "/s/C.e57" },
            { Eigen::Vector3d(1, 0, 0), none, Eigen::Vector3d(3, 0, 0) } },
        { "base name up to its first dot", { origin("scan", 5, 0, 0) }, { "/s/scan.part.txt" },
            { Eigen::Vector3d(5, 0, 0) } },
        { "case counts", { origin("a", 1, 0, 0) }, { "/s/A.txt" }, { none } },
        { "nothing imported", {}, { "/s/A.txt", "/s/B.txt" }, { none, none } },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QTemporaryDir dir;
        QString file = dir.filePath(QStringLiteral("origins.txt"));
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            for (const AbsolutePoint& p : r.origins) {
                // Label and coordinates are separated by blanks, so a label in the table must not
                // contain one or the columns would shift.
                f.write(QStringLiteral("%1 %2 %3 %4\n")
                            .arg(p.label)
                            .arg(p.point.x())
                            .arg(p.point.y())
                            .arg(p.point.z())
                            .toUtf8());
            }
        }
        RegistrationConstraintsDialog d;
        // Without origins the import is skipped, and the matching runs on a dialog that has never
        // been given any.
        if (!r.origins.empty()) {
            d.setFunctionality(RegistrationConstraintsDialog::MultipleScans);
            d.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
            import_origins(d, file);
            ASSERT_TRUE(zkw_test::wait_until([&] { return d.ucsOrigins().size() == r.origins.size(); }));
        }
        // The capture starts after the import, so messages logged by the import cannot count as
        // matching warnings.
        zkw_test::log_capture log;
        const auto matched = d.match_origin_with_scans(r.paths);
        // Coordinates are compared exactly. That works because the table uses small whole numbers,
        // which pass through the text file without rounding.
        EXPECT_EQ(matched, r.expected);
        // A single scan without an origin is enough to require a user warning; when every scan has
        // one, a warning fails the test.
        const bool gaps = std::find(r.expected.begin(), r.expected.end(), none) != r.expected.end();
        EXPECT_EQ(!log.texts(log_level::user_warning).empty(), gaps);
    }
}
