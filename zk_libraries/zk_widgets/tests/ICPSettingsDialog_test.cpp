/*
 * Checks that ICP parameters survive the trip through the settings form and through an XML file.
 * Values go in with set, are shown in the current length unit, and come out with get in metres; a
 * length that was not edited must come back bit for bit. The dialog tests press the load and save
 * buttons, answer the file chooser from a prepared handler, and compare the logged messages and
 * the resulting record. Files are also examined with the external xmllint tool, which must be
 * installed, so that the program's own reader is not the only judge of what was written.
 */
#include "ICPSettingsDialog.h"

#include <zk_algorithms/registration/icp_parameters.hpp>

#include <W5Core/Units.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "dialog_driver.h"
#include "log_capture.h"
#include "units_scope.h"

#include <gtest/gtest.h>

using zk::registration::constraint_info;
using zk::registration::icp_parameters;
using level = zk::utils::logging::log_level;

namespace {

// Starts from the defaults so that fields without a control hold defined values too. The values
// set afterwards lie inside the ranges of their controls, so set followed by get has no reason to
// clamp any of them.
icp_parameters sample_record()
{
    icp_parameters p;
    p.set_default();
    p.min_search_distance = 0.25;
    p.max_search_distance = 1.5;
    p.num_reference_control_points = 12000;
    p.min_corresponding_points = 400;
    p.sufficient_corresponding_points = 6000;
    p.normal_cutoff = 30;
    p.discard_normals_verse = true;
    p.min_error_change_percent = 0.0125;
    p.min_average_distance = 0.004;
    p.min_iterations = 12;
    p.max_iterations = 250;
    p.constraints.flags = constraint_info::moving_scan | constraint_info::constrained_translation;
    p.constraints.origin_horiz_confidence = 0.2;
    p.constraints.origin_vert_confidence = 0.05;
    return p;
}

// Reads the form into a fresh record on each call. That matters because get only adds constraint
// bits, so a reused record would carry over bits from an earlier read.
icp_parameters shown(const ICPSettingsDialog& dialog)
{
    icp_parameters p;
    dialog.get(p);
    return p;
}

// Call this before the click that opens the chooser: the chooser is modal and the click does not
// return until it is closed. The path is captured by value because the handler runs after this
// function has returned. An empty path means that the user cancels.
void answer_file_dialog(const QString& path)
{
    zkw_test::when_modal_shows<QFileDialog>([path](QFileDialog* chooser) {
        if (path.isEmpty()) {
            chooser->reject();
        } else {
            zkw_test::type_into_file_dialog(chooser, path);
        }
    });
}

// Evaluates an expression with xmllint and returns the trimmed output. An expression that finds
// nothing, or a tool that fails, yields an empty string, so the caller's comparison is what
// reports it.
QString xpath(const QString& file, const QString& expression)
{
    QProcess lint;
    lint.start(QStringLiteral("xmllint"), { QStringLiteral("--xpath"), expression, file });
    EXPECT_TRUE(lint.waitForFinished(30000));
    return QString::fromUtf8(lint.readAllStandardOutput()).trimmed();
}

} // namespace

// Lengths travel in metres whatever unit is shown; the labels carry the shown unit.
TEST(ICPSettingsWidget, LengthsComeBackInMetresInEveryUnit)
{
    const struct
    {
        int unit;
        // For feet the half digit is converted as well. For example 0.25 m is 0.82021 ft, shown as
        // 0.820; that is 0.249936 m, off by 0.000064 and inside the limit of 0.00015.
        double tolerance; // half of the last shown digit, in metres
    } cases[] = { { UnitsOfMeasure::Meters, 0.0005 }, { UnitsOfMeasure::Feet, 0.0005 * 0.3048 } };
    for (const auto& c : cases) {
        // The unit has to be chosen before the widget is built, since the label texts are compared
        // without any call that would refresh them.
        const zkw_test::units_scope units(c.unit, UnitsOfMeasure::Degrees);
        ICPSettingsWidget widget;
        const QString suffix = UnitsOfMeasure::instance()->currLengthSuffix();
        EXPECT_EQ(zkw_test::named_child<QLabel>(widget, "icpMinSearchDistanceLabel")->text(),
            QStringLiteral("Min. search distance [%1] ").arg(suffix));
        EXPECT_EQ(zkw_test::named_child<QLabel>(widget, "icpAcceptableRegistrationErrorLabel")->text(),
            QStringLiteral("Acceptable registration error[%1]").arg(suffix));
        EXPECT_EQ(zkw_test::named_child<QLabel>(widget, "vcSuffixLabel")->text(), suffix);

        const icp_parameters in = sample_record();
        widget.set(in);
        // Left without set_default, so the values compared below can only have come from the
        // widget.
        icp_parameters out;
        widget.get(out);
        SCOPED_TRACE(suffix.toStdString());
        EXPECT_NEAR(out.min_search_distance, in.min_search_distance, c.tolerance);
        EXPECT_NEAR(out.max_search_distance, in.max_search_distance, c.tolerance);
        EXPECT_NEAR(out.constraints.origin_horiz_confidence, in.constraints.origin_horiz_confidence, c.tolerance);
        EXPECT_NEAR(out.constraints.origin_vert_confidence, in.constraints.origin_vert_confidence, c.tolerance);
        // Six decimals in the shown unit.
        EXPECT_NEAR(out.min_average_distance, in.min_average_distance, c.tolerance / 1000 + 1e-12);
        EXPECT_EQ(out.num_reference_control_points, 12000u);
        EXPECT_EQ(out.min_corresponding_points, 400u);
        EXPECT_EQ(out.sufficient_corresponding_points, 6000u);
        EXPECT_EQ(out.normal_cutoff, 30);
        EXPECT_TRUE(out.discard_normals_verse);
        EXPECT_DOUBLE_EQ(out.min_error_change_percent, 0.0125);
        EXPECT_EQ(out.min_iterations, 12);
        EXPECT_EQ(out.max_iterations, 250);
    }
}

// Lengths are kept in metres: shown in feet they come back exactly as given, and only a value the
// user changes (or the range clamps) is converted from the shown one.
TEST(ICPSettingsWidget, LengthsShownInFeetComeBackExactly)
{
    const zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    const struct
    {
        const char* spin;
        // A pointer to member lets one loop compare the same field in both records. The spin box
        // name next to it serves only as the failure message.
        double icp_parameters::*length;
    } lengths[] = {
        { "icpMinSearchDistanceSpinBox", &icp_parameters::min_search_distance },
        { "icpMaxSearchDistanceSpinBox", &icp_parameters::max_search_distance },
        { "icpMinErrorSpinBox", &icp_parameters::min_average_distance },
    };
    icp_parameters in = sample_record();
    // Chosen because it has no short form in feet: 0.1 m is 0.328084 ft, and reading back a shown
    // 0.328 would give 0.0999744 m. The exact comparison below therefore fails if an unedited
    // length is converted from the text.
    in.min_search_distance = 0.1;
    in.max_search_distance = 0.8;
    in.min_average_distance = 0.0123456789;
    in.constraints.origin_horiz_confidence = 0.07;
    in.constraints.origin_vert_confidence = 0.3;
    ICPSettingsWidget widget;
    widget.set(in);
    // Filled with other values than the input, so a field that get forgets to write is noticed:
    // the smallest distance would still be 0.25 and not 0.1.
    icp_parameters out = sample_record();
    widget.get(out);
    for (const auto& l : lengths)
        EXPECT_EQ(out.*l.length, in.*l.length) << l.spin;
    EXPECT_EQ(out.constraints.origin_horiz_confidence, 0.07);
    EXPECT_EQ(out.constraints.origin_vert_confidence, 0.3);

    // An edit is read in the shown unit.
    zkw_test::named_child<QDoubleSpinBox>(widget, "icpMaxSearchDistanceSpinBox")->setValue(3.0);
    zkw_test::named_child<QDoubleSpinBox>(widget, "originVertConfidenceSpinBox")->setValue(1.0);
    widget.get(out);
    EXPECT_DOUBLE_EQ(out.max_search_distance, 3.0 * 0.3048);
    EXPECT_DOUBLE_EQ(out.constraints.origin_vert_confidence, 0.3048);
    // Editing two lengths must not cause the others to be read from their boxes; this one keeps
    // its exact metres.
    EXPECT_EQ(out.min_search_distance, 0.1);

    // A length beyond the box's range comes back as the range's end, in metres.
    in.max_search_distance = 5000.0; // 16 404 ft, above 9 999.99
    widget.set(in);
    widget.get(out);
    // The limit applies to the number shown, so the largest length depends on the unit: 9999.99 ft
    // is about 3048 m, while the same box in metres would reach 9999.99 m.
    EXPECT_DOUBLE_EQ(out.max_search_distance, 9999.99 * 0.3048);
}

TEST(ICPSettingsWidget, ConstraintFlagsChooseTheButtonsAndBitsAreOnlyAdded)
{
    // One widget serves all the cases, so set also has to undo what the previous case left. The
    // third case expects the vertical box to be unchecked right after the second has checked it.
    ICPSettingsWidget widget;
    const struct
    {
        std::int32_t flags;
        bool vertical;
        const char* chosen;
        std::int32_t written; // by get into a record of a plain moving scan
    } cases[] = {
        { constraint_info::moving_scan, false, "translUnconstrainedButton", constraint_info::moving_scan },
        { constraint_info::moving_scan | constraint_info::fixed_vertical, true, "translUnconstrainedButton",
            constraint_info::moving_scan | constraint_info::fixed_vertical },
        { constraint_info::moving_scan | constraint_info::constrained_translation, false, "translConstrainedButton",
            constraint_info::moving_scan | constraint_info::constrained_translation },
        // A fixed origin wins over a constrained one.
        { constraint_info::moving_scan | constraint_info::fixed_translation | constraint_info::constrained_translation,
            false, "translFixedButton", constraint_info::moving_scan | constraint_info::fixed_translation },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        icp_parameters in = sample_record();
        in.constraints.flags = c.flags;
        widget.set(in);
        EXPECT_EQ(zkw_test::named_child<QCheckBox>(widget, "icpFixVerticalCheckBox")->isChecked(), c.vertical);
        EXPECT_TRUE(zkw_test::named_child<QRadioButton>(widget, c.chosen)->isChecked());
        icp_parameters out;
        widget.get(out);
        // In the last case both translation bits go in but only the fixed one comes out, because
        // get writes the bit of the chosen button and not the flags that were passed to set.
        EXPECT_EQ(out.constraints.flags, c.written);
    }

    // Unchecking "Vertical is fixed" does not clear a bit the caller already set.
    zkw_test::named_child<QCheckBox>(widget, "icpFixVerticalCheckBox")->setChecked(false);
    zkw_test::named_child<QRadioButton>(widget, "translUnconstrainedButton")->setChecked(true);
    // The record handed to get is an input as well as an output for the flags. A caller who wants
    // the vertical bit gone has to pass a record in which it is not set.
    icp_parameters preset;
    preset.constraints.flags = constraint_info::moving_scan | constraint_info::fixed_vertical;
    widget.get(preset);
    EXPECT_EQ(preset.constraints.flags, constraint_info::moving_scan | constraint_info::fixed_vertical);
}

TEST(ICPSettingsWidget, CutoffIsTruncatedAndOutOfRangeValuesAreClamped)
{
    ICPSettingsWidget widget;
    // 45.75 would round to 46, so the expected 45 shows that the fraction is cut off.
    zkw_test::named_child<QDoubleSpinBox>(widget, "icpMaxNormalsDivSpinBox")->setValue(45.75);
    icp_parameters out;
    widget.get(out);
    EXPECT_EQ(out.normal_cutoff, 45);

    icp_parameters in = sample_record();
    in.min_iterations = 1;
    in.max_iterations = 20000;
    in.normal_cutoff = 120;
    // Converted straight to a 32-bit int this would wrap to -294967296 and be clamped to the lower
    // end. The expected 50000 requires the limit to be applied before the conversion.
    in.num_reference_control_points = 4000000000u; // above the int range
    in.min_error_change_percent = 0.00001;
    // Zero is raised to the smallest value the box can show with six decimals, so a zero threshold
    // never comes back from the form.
    in.min_average_distance = 0.0;
    widget.set(in);
    widget.get(out);
    EXPECT_EQ(out.min_iterations, 3);
    EXPECT_EQ(out.max_iterations, 10000);
    EXPECT_EQ(out.normal_cutoff, 90);
    EXPECT_EQ(out.num_reference_control_points, 50000u);
    EXPECT_DOUBLE_EQ(out.min_error_change_percent, 0.0001);
    EXPECT_DOUBLE_EQ(out.min_average_distance, 0.000001);
}

TEST(ICPSettingsDialog, FormHasItsButtonsAndEmbedsTheWidget)
{
    ICPSettingsDialog dialog;
    EXPECT_EQ(dialog.objectName(), QStringLiteral("ICPSettingsDialog"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("ICP Parameters"));
    EXPECT_NE(dialog.findChild<ICPSettingsWidget*>(QStringLiteral("ICPSettingsWidget")), nullptr);
    for (const char* name : { "loadButton", "saveButton", "okButton", "cancelButton" }) {
        QToolButton* b = zkw_test::named_child<QToolButton>(dialog, name);
        EXPECT_FALSE(b->icon().isNull()) << name;
        EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    }
    EXPECT_EQ(zkw_test::named_child<QToolButton>(dialog, "loadButton")->text(), QStringLiteral("Load\nparams"));
    // Shown without exec, so the click can be sent directly and the result read afterwards without
    // a modal loop.
    dialog.show();
    QTest::mouseClick(zkw_test::named_child<QToolButton>(dialog, "okButton"), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// The saved file holds the shown values, defined values for the hidden ones, and loads back equal.
TEST(ICPSettingsDialog, SavedFileIsValidXmlAndLoadsBackEqual)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("icp.xml"));
    ICPSettingsDialog dialog;
    dialog.show();
    dialog.set(sample_record());
    {
        // The capture lives only in this block, so the counts belong to the save alone and the
        // load further down starts from nothing.
        zkw_test::log_capture log;
        answer_file_dialog(file);
        zkw_test::named_child<QToolButton>(dialog, "saveButton")->click();
        const std::string line = QStringLiteral("ICP parameters correctly saved to \"%1\".").arg(file).toStdString();
        EXPECT_EQ(log.count(level::info, line), 1u);
        // The same line is expected once on each of two levels, info and user_info; dropping
        // either one fails the test.
        EXPECT_EQ(log.count(level::user_info, line), 1u);
    }
    ASSERT_TRUE(QFile::exists(file));
    QProcess lint;
    lint.start(QStringLiteral("xmllint"), { QStringLiteral("--noout"), file });
    ASSERT_TRUE(lint.waitForFinished(30000));
    EXPECT_EQ(lint.exitCode(), 0) << lint.readAllStandardError().toStdString();
    EXPECT_EQ(xpath(file, QStringLiteral("name(/*)")), QStringLiteral("RegistrationParameters"));

    icp_parameters defaults;
    defaults.set_default();
    icp_parameters stored;
    // Loads the file without going through the dialog, which makes the fields that have no control
    // visible to the checks.
    ASSERT_TRUE(stored.load_xml(file));
    EXPECT_EQ(stored.max_points_to_load, defaults.max_points_to_load);
    EXPECT_EQ(stored.axis_buckets, defaults.axis_buckets);
    EXPECT_EQ(stored.max_model_bounding_box_size, defaults.max_model_bounding_box_size);
    EXPECT_EQ(stored.min_bounding_box_overlap_percent, defaults.min_bounding_box_overlap_percent);
    EXPECT_EQ(stored.constraints.flags, constraint_info::moving_scan | constraint_info::constrained_translation);

    const icp_parameters before = shown(dialog);
    dialog.set(icp_parameters {}); // clamps everything to the minimums
    // Makes sure that the form really changed. Otherwise the final comparison would pass even if
    // loading did nothing.
    ASSERT_NE(shown(dialog), before);
    {
        zkw_test::log_capture log;
        answer_file_dialog(file);
        zkw_test::named_child<QToolButton>(dialog, "loadButton")->click();
        const std::string line
            = QStringLiteral("ICP parameters correctly loaded from \"%1\".").arg(file).toStdString();
        EXPECT_EQ(log.count(level::info, line), 1u);
        EXPECT_EQ(log.count(level::user_info, line), 1u);
    }
    EXPECT_EQ(shown(dialog), before);
}

// A file loaded and saved again while feet are shown holds the metres it held.
TEST(ICPSettingsDialog, AFileSavedInFeetKeepsItsMetres)
{
    const zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("first.xml"));
    const QString second = dir.filePath(QStringLiteral("second.xml"));
    icp_parameters written = sample_record();
    // At three decimals 0.8 m is shown as 2.625 ft, which converts back to 0.8001 m. The exact
    // value in the second file shows that the shown number was not used.
    written.max_search_distance = 0.8;
    written.min_search_distance = 0.1;
    // Written by the record itself, so the first file holds exact metres whatever the form does.
    ASSERT_TRUE(written.save_xml(first));
    ICPSettingsDialog dialog;
    dialog.show();
    answer_file_dialog(first);
    zkw_test::named_child<QToolButton>(dialog, "loadButton")->click();
    answer_file_dialog(second);
    zkw_test::named_child<QToolButton>(dialog, "saveButton")->click();
    // Seventeen significant digits are enough to restore any double exactly, which is why the text
    // ends in a stray 4. Writing fewer digits could change the value slightly on each load and
    // save.
    EXPECT_EQ(xpath(second, QStringLiteral("string(/RegistrationParameters/@MaxSearchDistance)")), QStringLiteral("0.80000000000000004"));
    EXPECT_EQ(xpath(second, QStringLiteral("string(/RegistrationParameters/@MinSearchDistance)")), QStringLiteral("0.10000000000000001"));
    icp_parameters read;
    ASSERT_TRUE(read.load_xml(second));
    EXPECT_EQ(read.max_search_distance, 0.8);
    EXPECT_EQ(read.min_search_distance, 0.1);
}

TEST(ICPSettingsDialog, UnreadableFilesAndCancelLeaveTheWidgetAlone)
{
    QTemporaryDir dir;
    ICPSettingsDialog dialog;
    dialog.show();
    dialog.set(sample_record());
    const icp_parameters before = shown(dialog);

    // Three ways to fail: text that is not XML, well-formed XML with another root element, and a
    // file with no content at all.
    const struct
    {
        const char* name;
        const char* content;
    } damaged[] = {
        { "not_xml.xml", "MinSearchDistance=0.3\n" },
        { "other_root.xml", "<ScanList><Scan Name=\"a\"/></ScanList>\n" },
        { "empty.xml", "" },
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        const QString path = dir.filePath(QString::fromLatin1(d.name));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(d.content);
        // Closed before the dialog reads it, so the written bytes are flushed to disk.
        f.close();
        zkw_test::log_capture log;
        answer_file_dialog(path);
        zkw_test::named_child<QToolButton>(dialog, "loadButton")->click();
        const std::string line
            = QStringLiteral("Error while reading ICP parameters from file \"%1\".").arg(path).toStdString();
        EXPECT_EQ(log.count(level::warning, line), 1u);
        EXPECT_EQ(log.count(level::user_warning, line), 1u);
        // A failed load must not leave the form half filled; all fields have to equal the record
        // read before the first attempt.
        EXPECT_EQ(shown(dialog), before);
    }

    // A folder cannot be written as a file.
    {
        zkw_test::log_capture log;
        const QString folder = dir.filePath(QStringLiteral("taken.xml"));
        ASSERT_TRUE(QDir().mkpath(folder));
        // The target lies in a directory called inner that this test does not create, so the file
        // cannot be opened for writing.
        answer_file_dialog(folder + QStringLiteral("/inner/params.xml"));
        zkw_test::named_child<QToolButton>(dialog, "saveButton")->click();
        const std::string line = QStringLiteral("Cannot save ICP parameters to \"%1\".")
                                     .arg(folder + QStringLiteral("/inner/params.xml"))
                                     .toStdString();
        EXPECT_EQ(log.count(level::warning, line), 1u);
        EXPECT_EQ(log.count(level::user_warning, line), 1u);
    }

    for (const char* button : { "loadButton", "saveButton" }) {
        zkw_test::log_capture log;
        // Cancelling the chooser is not an error: no message on any level, and the form stays as
        // it was.
        answer_file_dialog(QString());
        zkw_test::named_child<QToolButton>(dialog, button)->click();
        EXPECT_TRUE(log.texts().empty()) << button;
        EXPECT_EQ(shown(dialog), before);
    }
    // The three files are the damaged ones written above. The folder taken.xml is not counted
    // because the filter lists files only.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).size() == 3) << "nothing was saved";
}

// A file with the element but damaged values loads; the reader replaces each unusable value by its
// default and says which.
TEST(ICPSettingsDialog, DamagedValuesAreReplacedWithAWarning)
{
    QTemporaryDir dir;
    ICPSettingsDialog dialog;
    dialog.show();
    const QString path = dir.filePath(QStringLiteral("word.xml"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One value that is not a number next to one that is valid, so the test can tell replacing a
    // single value from rejecting the whole file.
    f.write("<RegistrationParameters MaxIterations=\"many\" MinIterations=\"7\"/>\n");
    f.close();
    zkw_test::log_capture log;
    answer_file_dialog(path);
    zkw_test::named_child<QToolButton>(dialog, "loadButton")->click();
    // The warning has to name the attribute concerned. The load still counts as a success and logs
    // the usual message once.
    EXPECT_FALSE(log.containing("MaxIterations").empty());
    EXPECT_EQ(log.count(level::user_info,
                  QStringLiteral("ICP parameters correctly loaded from \"%1\".").arg(path).toStdString()),
        1u);
    // The valid neighbour is taken from the file, so one bad attribute does not reset the others
    // to their defaults.
    EXPECT_EQ(shown(dialog).min_iterations, 7);
}
