/*
 * Checks the dialog that edits shape fitting parameters, and the static functions that keep one
 * record per shape in QSettings. The two paths are separate: the static pairs write and read a
 * settings group, while the dialog only shows and returns the record given to it and stores
 * nothing. Three fields of a record are stored and shown; the other three read back as standard
 * from the settings, but pass through the dialog unchanged. The settings groups outlive a test, so
 * the tests that rely on them start from empty ones.
 */
#include "FittingSettingsDialog.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "dialog_driver.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using parameters_t = FittingSettingsDialog::parameters_t;

const char* const shape_groups[] = { "PlaneFittingSettings", "CircleFittingSettings", "ConeFittingSettings",
    "CylinderFittingSettings", "SphereFittingSettings" };

// Leaves the five groups empty before and after a test.
struct clean_fitting_settings
{
    // Clearing on entry matters as well, because an aborted run may have left groups behind that
    // would be read instead of the defaults.
    clean_fitting_settings() { clear(); }
    ~clean_fitting_settings() { clear(); }
    static void clear()
    {
        QSettings s;
        for (const char* g : shape_groups) {
            s.remove(QString::fromLatin1(g));
        }
        s.sync();
    }
};

// Ties one settings group to its static read and write functions and to the defaults expected when
// nothing is stored, so that one loop can check the five shapes.
struct shape_access
{
    const char* group;
    std::function<parameters_t()> read;
    std::function<void(const parameters_t&)> write;
    double threshold;
    std::uint32_t max_points;
    std::uint32_t min_iterations;
};

std::vector<shape_access> shapes()
{
    using D = FittingSettingsDialog;
    return {
        { "PlaneFittingSettings", D::planeFittingSettings, D::setPlaneFittingSettings, 0.025, 2500, 8000 },
        { "CircleFittingSettings", D::circleFittingSettings, D::setCircleFittingSettings, 0.025, 2500, 5000 },
        { "ConeFittingSettings", D::coneFittingSettings, D::setConeFittingSettings, 0.025, 2500, 10000 },
        { "CylinderFittingSettings", D::cylinderFittingSettings, D::setCylinderFittingSettings, 0.025, 5000, 10000 },
        { "SphereFittingSettings", D::sphereFittingSettings, D::setSphereFittingSettings, 0.025, 2500, 10000 },
    };
}

// These three fields have no stored key, so whatever was written into them must not show up in a
// record read from the settings.
void expect_standard_tail(const parameters_t& p)
{
    EXPECT_EQ(p.max_iterations, 50000u);
    EXPECT_EQ(p.max_data_fit_trials, 200u);
    EXPECT_DOUBLE_EQ(p.p, 0.9999999);
}

} // namespace

TEST(FittingSettingsDialog, EmptySettingsGiveEachShapesDefaults)
{
    const clean_fitting_settings clean;
    for (const shape_access& shape : shapes()) {
        SCOPED_TRACE(shape.group);
        const parameters_t p = shape.read();
        EXPECT_DOUBLE_EQ(p.threshold, shape.threshold);
        EXPECT_EQ(p.max_points_for_fitting, shape.max_points);
        EXPECT_EQ(p.min_iterations, shape.min_iterations);
        expect_standard_tail(p);
    }
}

// Each shape writes its own group, which another INI reader sees; the unstored fields read standard.
TEST(FittingSettingsDialog, EachShapeIsStoredInItsGroupAndReadBack)
{
    const clean_fitting_settings clean;
    std::vector<shape_access> all = shapes();
    // Each shape gets values of its own, so a function that used another shape's group would be
    // noticed: the third one writes 0.012, 3002 and 900.
    const double thresholds[] = { 0.01, 0.011, 0.012, 0.013, 0.014 };
    for (std::size_t i = 0; i < all.size(); ++i) {
        parameters_t p;
        p.threshold = thresholds[i];
        p.max_points_for_fitting = 3000 + static_cast<std::uint32_t>(i);
        p.min_iterations = 700 + 100 * static_cast<std::uint32_t>(i);
        // These differ from the standard 50000, 200 and 0.9999999, so reading the standard values
        // back shows that they were not stored.
        p.max_iterations = 7;
        p.max_data_fit_trials = 8;
        p.p = 0.5;
        all[i].write(p);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].group);
        const parameters_t back = all[i].read();
        EXPECT_DOUBLE_EQ(back.threshold, thresholds[i]);
        EXPECT_EQ(back.max_points_for_fitting, 3000 + i);
        EXPECT_EQ(back.min_iterations, 700 + 100 * i);
        expect_standard_tail(back);
    }

    QSettings settings;
    settings.sync();
    // The native format is INI text on Unix, but the registry on Windows and a property list on
    // macOS, where the script below would have no such file to parse.
    ASSERT_EQ(settings.format(), QSettings::NativeFormat);
    // configparser lowercases option names by default; setting optionxform to str keeps their
    // case, so a key spelt in a different case raises an error and gives a non-zero exit code.
    // Printing through float and int makes the output independent of how the numbers were written
    // as text.
    const QString script = QStringLiteral(
        "import configparser, sys\n"
        "c = configparser.ConfigParser()\n"
        "c.optionxform = str\n"
        "c.read(sys.argv[1])\n"
        "for g in sys.argv[2:]:\n"
        "    s = c[g]\n"
        "    print(g, float(s['InliersThreshold']), int(s['MaxPointsForFitting']), int(s['RansacMinIterations']))\n");
    QStringList args { QStringLiteral("-c"), script, settings.fileName() };
    for (const char* g : shape_groups) {
        args << QString::fromLatin1(g);
    }
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), args);
    ASSERT_TRUE(python.waitForFinished(30000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()),
        QStringLiteral("PlaneFittingSettings 0.01 3000 700\n"
                       "CircleFittingSettings 0.011 3001 800\n"
                       "ConeFittingSettings 0.012 3002 900\n"
                       "CylinderFittingSettings 0.013 3003 1000\n"
                       "SphereFittingSettings 0.014 3004 1100\n"));
}

// The fits use these values directly: whatever could not have come from the dialog reads as default.
TEST(FittingSettingsDialog, UnusableStoredValuesReadAsTheShapesDefault)
{
    const clean_fitting_settings clean;
    // Within a row each field is unusable for a reason of its own, and all three must fall back.
    // In the fourth row 50 lies below the smallest accepted 100 and 2000000 above the largest
    // accepted 1000000, the two limits that the last block of this test shows to be usable
    // themselves.
    const struct
    {
        const char* threshold;
        const char* max_points;
        const char* min_iterations; // nullptr: the key is missing
    } cases[] = {
        { "abc", "many", "12x" },
        { "0", "0", "0" },
        { "-0.5", "-5", "-100" },
        { "nan", "50", "2000000" },
        { "1e300", "", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        {
            QSettings s;
            s.beginGroup(QStringLiteral("SphereFittingSettings"));
            // Empties the current group first; otherwise the last row, which writes no iterations
            // key, would still find the 2000000 of the row before.
            s.remove(QString());
            s.setValue(QStringLiteral("InliersThreshold"), QString::fromLatin1(c.threshold));
            s.setValue(QStringLiteral("MaxPointsForFitting"), QString::fromLatin1(c.max_points));
            if (c.min_iterations) {
                s.setValue(QStringLiteral("RansacMinIterations"), QString::fromLatin1(c.min_iterations));
            }
        }
        const parameters_t p = FittingSettingsDialog::sphereFittingSettings();
        EXPECT_DOUBLE_EQ(p.threshold, 0.025);
        EXPECT_EQ(p.max_points_for_fitting, 2500u);
        EXPECT_EQ(p.min_iterations, 10000u);
    }
    // Values in range written as text, as an edited file holds them, are used.
    {
        QSettings s;
        s.beginGroup(QStringLiteral("SphereFittingSettings"));
        s.setValue(QStringLiteral("InliersThreshold"), QStringLiteral("0.5"));
        s.setValue(QStringLiteral("MaxPointsForFitting"), QStringLiteral("100"));
        s.setValue(QStringLiteral("RansacMinIterations"), QStringLiteral("1000000"));
    }
    const parameters_t p = FittingSettingsDialog::sphereFittingSettings();
    EXPECT_DOUBLE_EQ(p.threshold, 0.5);
    EXPECT_EQ(p.max_points_for_fitting, 100u);
    EXPECT_EQ(p.min_iterations, 1000000u);
}

TEST(FittingSettingsDialog, ShowsClampsAndResetsTheRecord)
{
    FittingSettingsDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Fitting settings"));
    EXPECT_EQ(zkw_test::named_child<QLabel>(dialog, "inliersMaxDistanceLabel")->text(), QStringLiteral("Inliers max. distance [m]: "));
    EXPECT_EQ(zkw_test::named_child<QDoubleSpinBox>(dialog, "inliersThresholdSpinBox")->value(), 0.025);

    parameters_t in;
    in.threshold = 0.12345;
    in.max_points_for_fitting = 50;
    in.min_iterations = 4000000000u; // beyond the int range
    in.max_iterations = 123;
    in.max_data_fit_trials = 45;
    in.p = 0.99;
    dialog.setParameters(in);
    EXPECT_EQ(zkw_test::named_child<QSpinBox>(dialog, "maxPointsForFittingSpinBox")->value(), 100);
    parameters_t out = dialog.parameters();
    EXPECT_DOUBLE_EQ(out.threshold, 0.1235) << "four decimals";
    EXPECT_EQ(out.max_points_for_fitting, 100u);
    // A plain conversion to int would typically turn 4000000000 into -294967296, which would clamp
    // to the lower limit; getting the upper limit shows that the value is bounded before it is
    // narrowed.
    EXPECT_EQ(out.min_iterations, 1000000u);
    EXPECT_EQ(out.max_iterations, 123u) << "unshown fields pass through";
    EXPECT_EQ(out.max_data_fit_trials, 45u);
    EXPECT_DOUBLE_EQ(out.p, 0.99);

    // Until a reset record is given, the standard one is restored.
    zkw_test::named_child<QPushButton>(dialog, "resetToDefaultsButton")->click();
    out = dialog.parameters();
    EXPECT_DOUBLE_EQ(out.threshold, 0.025);
    EXPECT_EQ(out.max_points_for_fitting, 2500u);
    EXPECT_EQ(out.min_iterations, 10000u);
    expect_standard_tail(out);

    parameters_t reset;
    reset.threshold = 0.3;
    reset.max_points_for_fitting = 777;
    reset.min_iterations = 900;
    reset.max_iterations = 11;
    reset.max_data_fit_trials = 12;
    reset.p = 0.75;
    dialog.setDefaultParameters(reset);
    // Setting the reset record must only change what the button will restore; the shown values are
    // still those of the first reset.
    EXPECT_DOUBLE_EQ(dialog.parameters().threshold, 0.025) << "nothing shown changes";
    // Moves a shown value away from both records, so the next click has something to restore.
    zkw_test::named_child<QSpinBox>(dialog, "ransacMinIterationsSpinBox")->setValue(300);
    zkw_test::named_child<QPushButton>(dialog, "resetToDefaultsButton")->click();
    out = dialog.parameters();
    EXPECT_DOUBLE_EQ(out.threshold, 0.3);
    EXPECT_EQ(out.max_points_for_fitting, 777u);
    EXPECT_EQ(out.min_iterations, 900u);
    EXPECT_EQ(out.max_iterations, 11u);
    EXPECT_EQ(out.max_data_fit_trials, 12u);
    EXPECT_DOUBLE_EQ(out.p, 0.75);

    dialog.setResetToDefaultButtonText(QStringLiteral("Standard values"));
    EXPECT_EQ(zkw_test::named_child<QPushButton>(dialog, "resetToDefaultsButton")->text(), QStringLiteral("Standard values"));
}

TEST(FittingSettingsDialog, OkAndCancelCloseAndHelpSaysThereIsNone)
{
    const clean_fitting_settings clean;
    for (const char* button : { "okButton", "cancelButton" }) {
        FittingSettingsDialog dialog;
        // Queued before exec(), the click runs once the dialog's own event loop has started;
        // exec() blocks, so nothing after it could press the button.
        QTimer::singleShot(0, &dialog, [&dialog, button] { zkw_test::named_child<QPushButton>(dialog, button)->click(); });
        const int result = dialog.exec();
        EXPECT_EQ(result, std::string(button) == "okButton" ? QDialog::Accepted : QDialog::Rejected);
    }
    // Neither way of closing may leave a group behind, so a caller that wants the record kept has
    // to write it through the static functions.
    EXPECT_TRUE(QSettings().childGroups().filter(QStringLiteral("FittingSettings")).isEmpty())
        << "the dialog writes no settings";

    FittingSettingsDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QString text;
    // Set up before the key press, since a modal box can keep keyClick from returning until it is
    // answered.
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    QTest::keyClick(&dialog, Qt::Key_F1);
    EXPECT_TRUE(zkw_test::wait_until([&text] { return !text.isEmpty(); }));
    EXPECT_EQ(text, QStringLiteral("There is no help available for this item."));
}

