/*
 * Exercises the point list dialog and its reader, from splitting a line into fields to positions
 * in the project's coordinate system. Tests work in one of two ways: opened_dialog builds the
 * dialog directly on an open file so that its widgets can be inspected, while read_list runs the
 * complete reader and operates the dialog through a hook while it is modal. Input comes from
 * temporary files written byte for byte. Results depend on the project's units, so a test that
 * opens the dialog creates a units_scope first. Widgets are looked up by object name, so renaming
 * one in the form breaks these tests.
 */
#include "ParsePointListDialog.h"

#include <W5Core/CoordinateSystem.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>

#include "dialog_driver.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "units_scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace {

using zk::utils::logging::log_level;

// Puts the bytes into a file inside its own temporary directory. QTemporaryDir deletes the
// directory when it is destroyed, so the path can be used only as long as this object lives.
struct point_list_file
{
    // Must stay declared before path: members are initialised in declaration order, and the
    // initialiser of path calls dir.filePath().
    QTemporaryDir dir;
    QString path;

    explicit point_list_file(const QByteArray& bytes, const char* name = "points.txt")
        : path(dir.filePath(QString::fromLatin1(name)))
    {
        QFile f(path);
        // Opened without QIODevice::Text, so line ends and UTF-16 bytes reach the disk exactly as
        // the test spelled them.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The write is buffered; the destructor of f flushes and closes the file at the end of
        // this constructor, before a test can open the path.
        f.write(bytes);
    }
};

// The parse dialog of an open file, built the way the reader builds it.
struct opened_dialog
{
    // The order of these three members matters. The file must exist before the device opens its
    // path, and the dialog is given a pointer to the device. Destruction runs in reverse, so the
    // dialog goes first and the directory last.
    point_list_file file;
    QFile device;
    std::unique_ptr<ParsePointListDialog> dialog;

    opened_dialog(const QByteArray& bytes, ParsePointListDialog::ColumnOrderPreset preset)
        : file(bytes)
        , device(file.path)
    {
        // Text mode turns "\r\n" into "\n" while reading.
        EXPECT_TRUE(device.open(QIODevice::ReadOnly | QIODevice::Text));
        dialog = std::make_unique<ParsePointListDialog>(&device, preset);
    }

    QTableWidget* table() const { return dialog->findChild<QTableWidget*>(QStringLiteral("tableWidgetPreview")); }
    // Row 0 of the preview table holds the role selectors as cell widgets, and file lines start at
    // row 1. The column must lie within the table, because callers dereference the result
    // directly.
    my_qcombobox* selector(int column) const { return qobject_cast<my_qcombobox*>(table()->cellWidget(0, column)); }
    QPushButton* ok() const { return dialog->findChild<QPushButton*>(QStringLiteral("buttonOK")); }
    template<class W> W* part(const char* name) const { return dialog->findChild<W*>(QString::fromLatin1(name)); }

    // The role texts of the selectors in column order.
    QStringList roles() const
    {
        QStringList out;
        for (int c = 0; c < table()->columnCount(); ++c)
            out << selector(c)->currentText();
        return out;
    }
    // The user picks a role in a column.
    void choose(int column, int role) const { selector(column)->setCurrentIndex(selector(column)->findData(role)); }
    // Starts at row 1 to skip the selectors. A cell without an item gives an empty string, so the
    // result has one entry for each remaining row. A note row at the bottom is included, which is
    // why callers cut the list with mid(0, 5).
    QStringList previewColumn(int column) const
    {
        QStringList out;
        for (int r = 1; r < table()->rowCount(); ++r)
            out << (table()->item(r, column) ? table()->item(r, column)->text() : QString());
        return out;
    }
};

using Setup = std::function<void(ParsePointListDialog*)>;

// Runs the reader on a file; setup adjusts the dialog before OK.
std::vector<AbsolutePoint> read_list(const QString& path, ParsePointListDialog::ColumnOrderPreset preset,
    const Setup& setup = {}, ParsePointListDialog::coordinates_info* info = nullptr)
{
    // The hook has to be registered before the reader is called, because the reader does not
    // return until its dialog has been closed. The setup is captured by value, so the hook holds
    // its own copy.
    zkw_test::when_modal_shows<ParsePointListDialog>([setup](ParsePointListDialog* shown) {
        if (setup)
            setup(shown);
        auto* ok = shown->findChild<QPushButton*>(QStringLiteral("buttonOK"));
        EXPECT_TRUE(ok->isEnabled());
        // click() does nothing on a disabled button, so the dialog would stay open and the test
        // would hang. Rejecting it lets the test end with the failed expectation above.
        if (ok->isEnabled())
            ok->click();
        else
            shown->reject();
    });
    // The reader takes this argument by reference, so callers that pass no info still need an
    // object for it to fill.
    ParsePointListDialog::coordinates_info local;
    return ParsePointListDialog::readPointListFromFile(nullptr, path, info ? *info : local, preset);
}

// For tests that need the points but not the coordinate info. The temporary file outlives the call
// to read_list, which is as long as it is needed.
std::vector<AbsolutePoint> read_bytes(const QByteArray& bytes, ParsePointListDialog::ColumnOrderPreset preset,
    const Setup& setup = {})
{
    point_list_file file(bytes);
    return read_list(file.path, preset, setup);
}

// Counterpart of opened_dialog::part for the raw dialog pointer that a modal hook receives. It
// returns null if no child has this type and name, and the helpers below use the result unchecked.
template<class W> W* child(ParsePointListDialog* d, const char* name)
{
    return d->findChild<W*>(QString::fromLatin1(name));
}

void set_start_line(ParsePointListDialog* d, int line)
{
    child<QSpinBox>(d, "spinBoxFileStartLine")->setValue(line);
}

void set_system(ParsePointListDialog* d, zk::CoordinateSystem cs)
{
    // The enum value is used directly as the index, so the entries of the combo box must be in the
    // order of the enum. The same holds for the length units below.
    child<QComboBox>(d, "comboBox_CoordinateSystem")->setCurrentIndex(cs);
}

void set_input_unit(ParsePointListDialog* d, UnitsOfMeasure::LengthUnit unit)
{
    child<QComboBox>(d, "comboBoxUnitOfMeasure")->setCurrentIndex(unit);
}

void use_degrees(ParsePointListDialog* d)
{
    // click() emits clicked() as a user's click does, whereas setChecked() would emit only
    // toggled().
    child<QRadioButton>(d, "radioButton_Degree")->click();
}

QStringList labels_of(const std::vector<AbsolutePoint>& points)
{
    QStringList out;
    for (const AbsolutePoint& p : points)
        out << p.label;
    return out;
}

// Metres, radians, local frame and three decimals: the reader's conversions are identities.
zkw_test::units_scope metres_local()
{
    // Only the system, zone and hemisphere are set here; length unit, angle unit and decimals come
    // from the defaults of UMSettings. Changing those defaults would change what the tests expect.
    UnitsOfMeasure::UMSettings s;
    s.coordinateSystem = zk::cs_to_string(zk::LocalXYZ);
    s.utmZone = 32;
    s.hemisphere = zk::North;
    // Returned as a temporary, so it is constructed directly in the caller's variable without a
    // copy or move. The caller must keep that variable for the whole test.
    return zkw_test::units_scope(s);
}

} // namespace

TEST(PointListFile, FieldRuleAndPresetRoles)
{
    // A run of separators counts as one: the comma and space after P1 do not produce an empty
    // field between them.
    EXPECT_EQ(ParsePointListDialog::splitFields(QStringLiteral("P1, 10.5 20 3.25")),
        (QStringList { "P1", "10.5", "20", "3.25" }));
    EXPECT_EQ(ParsePointListDialog::splitFields(QStringLiteral(",,1,,2,,")), (QStringList { "1", "2" }));
    // A semicolon does not separate fields, so the text splits at its two commas only and "5;2"
    // stays whole.
    EXPECT_EQ(ParsePointListDialog::splitFields(QStringLiteral("1,5;2,5")), (QStringList { "1", "5;2", "5" }));
    // Quotes do not hold a field together, and tab, vertical tab and carriage return all separate.
    // The literal is written in two pieces because "\x0bc" would be read as one longer hex escape.
    EXPECT_EQ(ParsePointListDialog::splitFields(QStringLiteral("\t\"a b\"\x0b" "c\r")), (QStringList { "\"a", "b\"", "c" }));
    EXPECT_EQ(ParsePointListDialog::splitFields(QStringLiteral("a\u00a0b")).size(), 1) << "no Unicode spaces";

    // Label 0, X 1, Y 2, Z 3, IMG_X 4, IMG_Y 5, ID 6, IGNORE 7.
    struct Case
    {
        // Kept as an int so that a value outside the enum, such as 17 below, can be tested too.
        int preset;
        int columns;
        QList<int> roles;
    };
    // A preset is fitted to the number of columns: preset 6 on nine columns ends with two IGNORE,
    // and preset 0 would be cut after the second role on two columns. The unknown preset 17 gives
    // just that, Label and X. Three columns are X, Y, Z even for presets 4 and 5, which otherwise
    // start with the image coordinates.
    const Case cases[] = {
        { 0, 6, { 0, 1, 2, 3, 4, 5 } },
        { 1, 6, { 1, 2, 3, 4, 5, 0 } },
        { 2, 7, { 1, 2, 3, 0, 4, 5, 7 } },
        { 3, 6, { 4, 5, 0, 1, 2, 3 } },
        { 4, 4, { 4, 5, 0, 7 } },
        { 5, 7, { 4, 5, 0, 6, 1, 2, 3 } },
        { 6, 9, { 1, 2, 3, 4, 5, 0, 6, 7, 7 } },
        { 17, 2, { 0, 1 } },
        { 5, 3, { 1, 2, 3 } },
        { 4, 3, { 1, 2, 3 } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParsePointListDialog::presetRoles(static_cast<ParsePointListDialog::ColumnOrderPreset>(c.preset), c.columns), c.roles)
            << "preset " << c.preset << ", " << c.columns << " columns";
    }
}

TEST(ParsePointListDialog, PreviewShowsTheFileUnderItsSelectors)
{
    auto units = metres_local();
    opened_dialog d("A 1 2 3 4 5 6 7 8\n\nB 1 2 3 4 5 6 7 8\nC 1 2 3 4 5 6 7 8\nD 1 2 3 4 5 6 7 8\n"
                    "E 1 2 3 4 5 6 7 8\nF 1 2 3 4 5 6 7 8\n",
        ParsePointListDialog::XYZ_ImageXY_Label_Id);
    EXPECT_EQ(d.dialog->helpSection(), QStringLiteral("Parsepointlistdialog"));
    ASSERT_EQ(d.table()->columnCount(), 9);
    EXPECT_EQ(d.roles(), (QStringList { "X", "Y", "Z", "IMG_X", "IMG_Y", "Label", "ID", "IGNORE", "IGNORE" }));
    ASSERT_EQ(d.table()->rowCount(), 7) << "selectors, five lines, the note";
    // The empty line takes no row and does not use up one of the five.
    EXPECT_EQ(d.previewColumn(0).mid(0, 5), (QStringList { "A", "B", "C", "D", "E" }));
    QTableWidgetItem* note = d.table()->item(6, 0);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("This preview is limited to the first 5 lines but the file may contain more."));
    EXPECT_TRUE(note->font().italic());
    EXPECT_EQ(d.table()->columnSpan(6, 0), 9);
    EXPECT_TRUE(d.ok()->isEnabled());

    // Start line 3 counts the empty line 2, as the reader does.
    d.part<QSpinBox>("spinBoxFileStartLine")->setValue(3);
    EXPECT_EQ(d.previewColumn(0).mid(0, 5), (QStringList { "B", "C", "D", "E", "F" }));
    d.part<QSpinBox>("spinBoxFileStartLine")->setValue(7);
    EXPECT_EQ(d.previewColumn(0), QStringList { "F" }) << "no note under fewer than five lines";
    d.part<QSpinBox>("spinBoxFileStartLine")->setValue(50);
    // Only the selector row is left.
    EXPECT_EQ(d.table()->rowCount(), 1);
    EXPECT_FALSE(d.ok()->isEnabled()) << "nothing left to read";
    EXPECT_EQ(d.roles().size(), 9) << "columns and roles stay";
}

TEST(ParsePointListDialog, ChoosingATakenRoleSwapsTheColumns)
{
    auto units = metres_local();
    opened_dialog d("a b c d e f\n", ParsePointListDialog::Label_XYZ_ImageXY);
    EXPECT_EQ(d.roles(), (QStringList { "Label", "X", "Y", "Z", "IMG_X", "IMG_Y" }));
    // Column 2 held Y, so it receives X, the former role of column 1. Swapping keeps a role from
    // appearing in two columns.
    d.choose(1, my_qcombobox::Y);
    EXPECT_EQ(d.roles(), (QStringList { "Label", "Y", "X", "Z", "IMG_X", "IMG_Y" }));
    EXPECT_EQ(d.dialog->x_column_idx(), 2);
    EXPECT_EQ(d.dialog->y_column_idx(), 1);

    // No column holds IGNORE yet, so there is nothing to swap with and IMG_X simply disappears
    // from the table.
    d.choose(4, my_qcombobox::Ignore);
    EXPECT_EQ(d.roles(), (QStringList { "Label", "Y", "X", "Z", "IGNORE", "IMG_Y" }));
    // Now column 4 holds IGNORE, so it takes over IMG_Y from column 5.
    d.choose(5, my_qcombobox::Ignore);
    EXPECT_EQ(d.roles(), (QStringList { "Label", "Y", "X", "Z", "IMG_Y", "IGNORE" })) << "IGNORE swaps too";
    // ID was not assigned either, so X is lost. The index of a role that no column holds is -1.
    d.choose(2, my_qcombobox::Id);
    EXPECT_EQ(d.dialog->id_column_idx(), 2);
    EXPECT_EQ(d.dialog->x_column_idx(), -1);
    EXPECT_EQ(d.dialog->image_x_column_idx(), -1);
    // A swap also changes a selector the user did not touch, so the role each one reports is
    // compared with the data of its current entry.
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(d.selector(c)->role(), d.selector(c)->currentData().toInt()) << c;

    // Two IGNORE columns: IGNORE chosen elsewhere gives the first of them the previous role.
    opened_dialog wide("a b c d e f g h\n", ParsePointListDialog::Label_XYZ_ImageXY);
    EXPECT_EQ(wide.roles(), (QStringList { "Label", "X", "Y", "Z", "IMG_X", "IMG_Y", "IGNORE", "IGNORE" }));
    wide.choose(1, my_qcombobox::Ignore);
    EXPECT_EQ(wide.roles(), (QStringList { "Label", "IGNORE", "Y", "Z", "IMG_X", "IMG_Y", "X", "IGNORE" }));
    EXPECT_EQ(wide.dialog->x_column_idx(), 6);

    // The axis names follow the coordinate system.
    d.part<QComboBox>("comboBox_CoordinateSystem")->setCurrentIndex(zk::UtmENAlt);
    // The roles have not moved since the last choice on this dialog: Y is now shown as Northing
    // and Z as Altitude, while Label, ID and the image roles keep their texts.
    EXPECT_EQ(d.roles(), (QStringList { "Label", "Northing", "ID", "Altitude", "IMG_Y", "IGNORE" }));
    EXPECT_TRUE(d.part<QLabel>("labelCurrentZone")->text().startsWith(QStringLiteral("Project UTM Zone: 32 North")));
}

TEST(ParsePointListDialog, BadFilesLeaveNoColumnsAndOkOff)
{
    auto units = metres_local();
    struct Case
    {
        const char* what;
        QByteArray bytes;
        const char* logged;
    };
    // In the first case the fourth line has five fields instead of four, and it lies within the
    // five previewed lines. In the second the lines are not empty but split into no fields at all.
    const Case cases[] = {
        { "unequal columns", "1 2 3 4\n1 2 3 4\n1 2 3 4\n1 2 3 4 5\n1 2 3 4\n", "Bad file formatted." },
        { "only separators", " , \n\t\n", "No columns found." },
    };
    for (const Case& c : cases) {
        // Has to exist before the dialog, because the error is logged while the dialog is being
        // constructed.
        zkw_test::log_capture log;
        opened_dialog d(c.bytes, ParsePointListDialog::Label_XYZ_ImageXY);
        EXPECT_TRUE(log.contains(log_level::error, c.logged)) << c.what;
        EXPECT_EQ(d.table()->columnCount(), 0) << c.what;
        EXPECT_FALSE(d.ok()->isEnabled()) << c.what << ": OK would give made-up points";
    }

    // An empty file: the warning box, no columns.
    QString text;
    // The answer is prepared first because the box appears inside the constructor on the next
    // line, which would otherwise wait for a user.
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    opened_dialog empty("", ParsePointListDialog::Label_XYZ_ImageXY);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Cannot read file ")));
    EXPECT_FALSE(empty.ok()->isEnabled());

    zkw_test::log_capture log;
    ParsePointListDialog none(nullptr, ParsePointListDialog::Label_XYZ_ImageXY);
    EXPECT_TRUE(log.contains(log_level::error, "Invalid fiile"));
}

TEST(ParsePointListDialog, InvalidGpsCoordinatesTurnOkOff)
{
    auto units = metres_local();
    // Read as longitude, latitude and height in degrees, the first row is valid, but the second
    // has latitude 95, beyond the limit of 90.
    opened_dialog d("12.5 45 100\n12.6 95 100\n", ParsePointListDialog::Label_XYZ_ImageXY);
    auto* warning = d.part<QLabel>("labelInvalidGPSCoordinates");
    auto* degrees = d.part<QRadioButton>("radioButton_Degree");
    // The dialog is never shown in this test, so isVisible() would be false for every child.
    // isVisibleTo() tells whether the widget would appear if the dialog did.
    EXPECT_FALSE(warning->isVisibleTo(d.dialog.get()));
    d.part<QComboBox>("comboBox_CoordinateSystem")->setCurrentIndex(zk::GpsLonLatAlt);
    EXPECT_FALSE(d.part<QDoubleSpinBox>("doubleSpinBox_offsetX")->isVisibleTo(d.dialog.get()));
    EXPECT_TRUE(degrees->isVisibleTo(d.dialog.get()));
    EXPECT_FALSE(d.ok()->isEnabled()) << "12.5 is no longitude in radians";
    EXPECT_TRUE(warning->isVisibleTo(d.dialog.get()));
    degrees->click();
    EXPECT_FALSE(d.ok()->isEnabled()) << "latitude 95 degrees on the second row";
    // The local system has no range to violate, so the same numbers become acceptable and the
    // warning goes away again.
    d.part<QComboBox>("comboBox_CoordinateSystem")->setCurrentIndex(zk::LocalXYZ);
    EXPECT_TRUE(d.ok()->isEnabled());
    EXPECT_FALSE(warning->isVisibleTo(d.dialog.get()));
    EXPECT_FALSE(degrees->isVisibleTo(d.dialog.get()));

    opened_dialog valid("12.5 45 100\n", ParsePointListDialog::Label_XYZ_ImageXY);
    valid.part<QComboBox>("comboBox_CoordinateSystem")->setCurrentIndex(zk::GpsLonLatAlt);
    valid.part<QRadioButton>("radioButton_Degree")->click();
    EXPECT_TRUE(valid.ok()->isEnabled());
    // A two-column file (Label, X): y and z read as 0, latitude 0 is valid.
    opened_dialog two("P 12.5\n", ParsePointListDialog::Label_XYZ_ImageXY);
    two.part<QComboBox>("comboBox_CoordinateSystem")->setCurrentIndex(zk::GpsLonLatAlt);
    two.part<QRadioButton>("radioButton_Degree")->click();
    EXPECT_TRUE(two.ok()->isEnabled());
    two.part<QComboBox>("comboBox_CoordinateSystem")->setCurrentIndex(zk::GpsXYZ);
    EXPECT_FALSE(two.ok()->isEnabled()) << "12.5 m from the earth's centre";
}

TEST(PointListFile, ReadsRecordsFromTheStartLineWithLabelsAndIds)
{
    auto units = metres_local();
    const QByteArray bytes = "N E H ID NAME\n"
                             "\n"
                             "1 2 3 0 A\n"
                             "\n"
                             "1.5 -2e1 +3 4294967295 B\n"
                             "1 2 3 7 C\n"
                             "1 2 3 8 D\n"
                             "1 2 3 9 E\n"
                             "4 5 6\n"
                             "\n"
                             "7 8 9\n";
    ParsePointListDialog::coordinates_info info;
    // Set to a different system beforehand, so that finding LocalXYZ afterwards shows that the
    // reader wrote the value.
    info.coordinate_system = zk::UtmENAlt;
    point_list_file file(bytes);
    const auto points = read_list(file.path, ParsePointListDialog::XYZ_Label_ImageXY,
        [](ParsePointListDialog* d) {
            auto* table = child<QTableWidget>(d, "tableWidgetPreview");
            auto choose = [table](int column, int role) {
                auto* box = qobject_cast<QComboBox*>(table->cellWidget(0, column));
                box->setCurrentIndex(box->findData(role));
            };
            // The preset gives these five columns X, Y, Z, Label and IMG_X. Choosing ID here drops
            // Label, since no column held ID, and the next choice then puts Label in the place of
            // IMG_X.
            choose(3, my_qcombobox::Id);
            choose(4, my_qcombobox::Label);
            // Moving the start line afterwards keeps the roles just chosen.
            set_start_line(d, 2);
        },
        &info);
    EXPECT_EQ(info.coordinate_system, zk::LocalXYZ);
    ASSERT_EQ(points.size(), 7u);
    EXPECT_EQ(labels_of(points), (QStringList { "A", "B", "C", "D", "E", "6", "7" }))
        << "labels count the records read, not the lines";
    // 4294967295 is 2^32 - 1, which has the same 32 bits as -1 in a signed integer.
    const std::int32_t ids[] = { 0, -1, 7, 8, 9, -1, -1 };
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].id, ids[i]) << i << " (4294967295 and a missing ID field keep all bits set)";
        EXPECT_TRUE(points[i].valid);
        EXPECT_FALSE(points[i].locked);
        EXPECT_TRUE(points[i].modelPath.isEmpty());
    }
    // The record "1.5 -2e1 +3" also covers an exponent and an explicit plus sign: -2e1 is -20.
    EXPECT_NEAR(points[1].point.x(), 1.5, 1e-12);
    EXPECT_NEAR(points[1].point.y(), -20.0, 1e-12);
    EXPECT_NEAR(points[1].point.z(), 3.0, 1e-12);
    EXPECT_NEAR(points[6].point.x(), 7.0, 1e-12);

    // Without an ID column every id is 0; image points pass unconverted.
    const auto noIds = read_bytes("P1, 10.5 20 3.25 640.5 -12\n", ParsePointListDialog::Label_XYZ_ImageXY,
        [](ParsePointListDialog* d) { set_input_unit(d, UnitsOfMeasure::Feet); });
    ASSERT_EQ(noIds.size(), 1u);
    EXPECT_EQ(noIds[0].label, QStringLiteral("P1"));
    EXPECT_EQ(noIds[0].id, 0);
    // The file is declared to be in feet while the project uses metres: 10.5 ft becomes 3.2004 m.
    EXPECT_NEAR(noIds[0].point.x(), 10.5 * 0.3048, 1e-12);
    EXPECT_NEAR(noIds[0].point.z(), 3.25 * 0.3048, 1e-12);
    EXPECT_DOUBLE_EQ(noIds[0].imagePoint.x(), 640.5);
    EXPECT_DOUBLE_EQ(noIds[0].imagePoint.y(), -12.0);

    // Three columns are X, Y, Z under any preset.
    for (int preset = 0; preset <= 6; ++preset) {
        const auto xyz = read_bytes("10.5\t20\t3.25\n", static_cast<ParsePointListDialog::ColumnOrderPreset>(preset));
        ASSERT_EQ(xyz.size(), 1u) << preset;
        // No column holds a label here, so the record number is used.
        EXPECT_EQ(xyz[0].label, QStringLiteral("1"));
        EXPECT_NEAR(xyz[0].point.y(), 20.0, 1e-12) << preset;
    }
}

TEST(PointListFile, Utf16DecimalCommaAndBlankLines)
{
    auto units = metres_local();
    // The line of blanks comes after the five lines of the preview, which it would break.
    const QString text
        = QStringLiteral("P1 1.5 2.5 3.5\r\nP2 4 5 6\r\nP3 1 1 1\r\nP4 1 1 1\r\nP5 1 1 1\r\n   \r\nP7 7 8 9\r\n");
    // FF FE is the byte order mark of little-endian UTF-16.
    QByteArray utf16("\xff\xfe", 2);
    // utf16() returns code units in the byte order of the machine, which agrees with the mark
    // above on a little-endian one. The size is doubled because append() counts bytes.
    utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    zkw_test::log_capture log;
    const auto points = read_bytes(utf16, ParsePointListDialog::Label_XYZ_ImageXY);
    ASSERT_EQ(points.size(), 7u);
    // The line of blanks counts as the sixth record, and lacking a label field it is labelled with
    // its number.
    EXPECT_EQ(labels_of(points), (QStringList { "P1", "P2", "P3", "P4", "P5", "6", "P7" }));
    EXPECT_NEAR(points[0].point.x(), 1.5, 1e-12);
    EXPECT_NEAR(points[1].point.z(), 6.0, 1e-12);
    EXPECT_NEAR(points[5].point.norm(), 0.0, 1e-12) << "a line of blanks is a record of missing fields";
    EXPECT_NEAR(points[6].point.y(), 8.0, 1e-12);
    EXPECT_EQ(log.containing("1 lines of the point list have missing or unreadable coordinates").size(), 2u)
        << "logged for the log file and for the user";

    // A decimal comma splits a number: the columns shift, as the preview shows.
    const auto comma = read_bytes("P1 1,5 2 3\nP2 4,5 5 6\n", ParsePointListDialog::Label_XYZ_ImageXY);
    // "P1 1,5 2 3" splits into P1, 1, 5, 2 and 3, so Y receives the decimals of X and the real Z
    // ends up in IMG_X.
    ASSERT_EQ(comma.size(), 2u);
    EXPECT_NEAR(comma[0].point.x(), 1.0, 1e-12);
    EXPECT_NEAR(comma[0].point.y(), 5.0, 1e-12);
    EXPECT_NEAR(comma[0].point.z(), 2.0, 1e-12);
    EXPECT_DOUBLE_EQ(comma[0].imagePoint.x(), 3.0);
}

namespace {

// The points in UTM 32 North by cs2cs, and the same points in the other systems, as text.
struct same_points
{
    // Must stay the first member, because the constructor derives the other two from it. All three
    // longitudes lie between 6 and 12 degrees east, the range of UTM zone 32, and one height is
    // negative.
    std::vector<Eigen::Vector3d> lonLatDeg { { 9.1, 45.2, 120.0 }, { 10.4, 46.0, 2500.5 }, { 8.2, 44.1, -30.0 } };
    std::vector<Eigen::Vector3d> utm, ecef;

    // Uses the cs2cs program of PROJ as a reference that does not depend on the conversions under
    // test. One line is written per point and one is expected back, in the same order.
    static std::vector<Eigen::Vector3d> cs2cs(const QStringList& to, const std::vector<Eigen::Vector3d>& in)
    {
        QProcess p;
        p.start(QStringLiteral("cs2cs"),
            QStringList { "-f", "%.9f", "+proj=longlat", "+ellps=WGS84", "+to" } + to);
        EXPECT_TRUE(p.waitForStarted(10000)) << "cs2cs (proj-bin) is needed";
        for (const Eigen::Vector3d& v : in)
            p.write(QStringLiteral("%1 %2 %3\n").arg(v.x(), 0, 'f', 9).arg(v.y(), 0, 'f', 9).arg(v.z(), 0, 'f', 9).toUtf8());
        // Closing the input signals its end. Without that cs2cs would keep waiting for more lines
        // and waitForFinished() would time out.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(30000));
        std::vector<Eigen::Vector3d> out;
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            // value() gives an empty string for a missing field, which converts to 0, so a short
            // line leads to a wrong position rather than an access out of range.
            const QStringList f = ParsePointListDialog::splitFields(line);
            out.emplace_back(f.value(0).toDouble(), f.value(1).toDouble(), f.value(2).toDouble());
        }
        EXPECT_EQ(out.size(), in.size());
        return out;
    }

    same_points()
        : utm(cs2cs({ "+proj=utm", "+zone=32", "+ellps=WGS84" }, lonLatDeg))
        , ecef(cs2cs({ "+proj=geocent", "+ellps=WGS84" }, lonLatDeg))
    { }

    // Writes the points as labelled lines, T0, T1 and so on. XY and Z are scaled separately
    // because longitude and latitude are angles while the height is a length: 120 m with scale 1 /
    // 0.3048 is written as about 393.7 ft, whatever happens to the angles.
    static QByteArray file(const std::vector<Eigen::Vector3d>& v, double scaleXY, double scaleZ)
    {
        QByteArray text;
        for (std::size_t i = 0; i < v.size(); ++i) {
            text += QStringLiteral("T%1 %2 %3 %4\n")
                        .arg(i)
                        .arg(v[i].x() * scaleXY, 0, 'f', 12)
                        .arg(v[i].y() * scaleXY, 0, 'f', 12)
                        .arg(v[i].z() * scaleZ, 0, 'f', 12)
                        .toUtf8();
        }
        return text;
    }
};

} // namespace

TEST(PointListFile, EveryCoordinateSystemUnitAndOffsetGivesTheSamePositions)
{
    UnitsOfMeasure::UMSettings s;
    s.coordinateSystem = zk::cs_to_string(zk::UtmENAlt);
    s.utmZone = 32;
    s.hemisphere = zk::North;
    zkw_test::units_scope units(s);
    const same_points pts;
    constexpr double deg = std::numbers::pi / 180.0;
    constexpr double ft = 0.3048;
    struct Case
    {
        const char* what;
        QByteArray bytes;
        std::function<void(ParsePointListDialog*)> setup;
    };
    // Each case writes the same three positions in another system or unit, and its setup tells the
    // dialog how to read them. The scale is the inverse of the conversion the reader has to make,
    // for example 1e-3 for a file in kilometres.
    const Case cases[] = {
        { "UTM in metres", same_points::file(pts.utm, 1.0, 1.0), [](ParsePointListDialog*) {} },
        { "UTM in feet", same_points::file(pts.utm, 1.0 / ft, 1.0 / ft),
            [](ParsePointListDialog* d) { set_input_unit(d, UnitsOfMeasure::Feet); } },
        { "longitude and latitude in degrees", same_points::file(pts.lonLatDeg, 1.0, 1.0),
            [](ParsePointListDialog* d) {
                // The degree button is offered only for the longitude and latitude system, so the
                // system is chosen first.
                set_system(d, zk::GpsLonLatAlt);
                use_degrees(d);
            } },
        { "in radians, heights in feet", same_points::file(pts.lonLatDeg, deg, 1.0 / ft),
            [](ParsePointListDialog* d) {
                // Degrees are not selected here, so the angles are read as radians. The length
                // unit then applies to the height alone.
                set_system(d, zk::GpsLonLatAlt);
                set_input_unit(d, UnitsOfMeasure::Feet);
            } },
        { "geocentric in kilometres", same_points::file(pts.ecef, 1e-3, 1e-3),
            [](ParsePointListDialog* d) {
                set_system(d, zk::GpsXYZ);
                set_input_unit(d, UnitsOfMeasure::Kilometers);
            } },
    };
    for (const Case& c : cases) {
        ParsePointListDialog::coordinates_info info;
        point_list_file file(c.bytes);
        const auto points = read_list(file.path, ParsePointListDialog::Label_XYZ_ImageXY, c.setup, &info);
        // Stops the test if the counts differ, since the loop below indexes both lists.
        ASSERT_EQ(points.size(), pts.utm.size()) << c.what;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // The tolerance is one millimetre.
            EXPECT_NEAR(points[i].point.x(), pts.utm[i].x(), 1e-3) << c.what << " point " << i;
            EXPECT_NEAR(points[i].point.y(), pts.utm[i].y(), 1e-3) << c.what << " point " << i;
            EXPECT_NEAR(points[i].point.z(), pts.utm[i].z(), 1e-3) << c.what << " point " << i;
        }
    }

    // The offset is typed in the project's unit (feet here), whatever the file's unit.
    UnitsOfMeasure::UMSettings feet = s;
    feet.lengthUnit = UnitsOfMeasure::Feet;
    // Nested inside the first scope, and destroyed before it at the end of the test.
    zkw_test::units_scope feetUnits(feet);
    point_list_file file(same_points::file(pts.utm, 1.0, 1.0));
    const auto shifted = read_list(file.path, ParsePointListDialog::Label_XYZ_ImageXY, [](ParsePointListDialog* d) {
        // States the file's unit explicitly, because the project's unit is now feet while the file
        // is written in metres.
        set_input_unit(d, UnitsOfMeasure::Meters);
        child<QDoubleSpinBox>(d, "doubleSpinBox_offsetX")->setValue(1000.0);
        child<QDoubleSpinBox>(d, "doubleSpinBox_offsetY")->setValue(2000.0);
        child<QDoubleSpinBox>(d, "doubleSpinBox_offsetZ")->setValue(-10.0);
        // The spin box shows feet but getOffset() returns metres: 1000 ft is 304.8 m.
        EXPECT_NEAR(d->getOffset().x(), 1000.0 * ft, 1e-9);
    });
    ASSERT_EQ(shifted.size(), pts.utm.size());
    // The offset is subtracted from the coordinates read. X therefore drops by 304.8 m, while the
    // offset of -10 ft raises Z by 3.048 m.
    EXPECT_NEAR(shifted[0].point.x(), pts.utm[0].x() - 1000.0 * ft, 1e-6);
    EXPECT_NEAR(shifted[0].point.y(), pts.utm[0].y() - 2000.0 * ft, 1e-6);
    EXPECT_NEAR(shifted[2].point.z(), pts.utm[2].z() + 10.0 * ft, 1e-6);
}

TEST(PointListFile, InvalidRecordsBeyondThePreviewAreLeftOut)
{
    auto units = metres_local();
    zkw_test::log_capture log;
    // F, with latitude 95 degrees, is the sixth line and so outside the preview. OK stays enabled,
    // and the record is dropped only when the whole file is read.
    const auto points = read_bytes("A 9 45 0\nB 9 45 0\nC 9 45 0\nD 9 45 0\nE 9 45 0\nF 9 95 0\nG 9 46 0\n",
        ParsePointListDialog::Label_XYZ_ImageXY, [](ParsePointListDialog* d) {
            set_system(d, zk::GpsLonLatAlt);
            use_degrees(d);
        });
    EXPECT_EQ(labels_of(points), (QStringList { "A", "B", "C", "D", "E", "G" }));
    EXPECT_TRUE(log.contains(log_level::user_warning,
        "1 points of the point list are not valid coordinates of the chosen system and were left out."));
}

TEST(PointListFile, EarlyReturnsAreLoggedOnce)
{
    auto units = metres_local();
    ParsePointListDialog::coordinates_info info;
    info.coordinate_system = zk::GpsXYZ;
    {
        zkw_test::log_capture log;
        // The empty braces stand for the preset with value 0. No hook is registered, as the reader
        // returns before it opens a dialog.
        EXPECT_TRUE(ParsePointListDialog::readPointListFromFile(nullptr, QString(), info, {}).empty());
        // Comparing the complete list also shows that the message was logged exactly once.
        EXPECT_EQ(log.texts(log_level::user_error), std::vector<std::string> { "Couldn't read point list file: filename is empty." });
    }
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("missing.txt"));
        zkw_test::log_capture log;
        EXPECT_TRUE(ParsePointListDialog::readPointListFromFile(nullptr, missing, info, {}).empty());
        const auto errors = log.texts(log_level::error);
        ASSERT_EQ(errors.size(), 1u);
        // rfind() with position 0 can match only at the start, so this tests the prefix. The text
        // of the system's error that follows may vary.
        EXPECT_EQ(errors[0].rfind("Couldn't read point list filename \"" + missing.toStdString() + "\" because of error: ", 0), 0u);
    }
    {
        point_list_file file("A 1 2 3\n");
        zkw_test::log_capture log;
        zkw_test::when_modal_shows<ParsePointListDialog>([](ParsePointListDialog* shown) {
            // Clicking this button cancels the dialog, which the log entry below confirms.
            child<QPushButton>(shown, "pushButton_2")->click();
        });
        EXPECT_TRUE(ParsePointListDialog::readPointListFromFile(nullptr, file.path, info, {}).empty());
        EXPECT_TRUE(log.contains(log_level::info, "Read point list filename \"" + file.path.toStdString() + "\" canceled from the user."));
    }
    EXPECT_EQ(info.coordinate_system, zk::GpsXYZ) << "left alone on every early return";
}

TEST(ParsePointListDialog, ChangingTheZoneSetsTheProjectZoneAtOnce)
{
    auto units = metres_local();
    opened_dialog d("1 2 3\n", ParsePointListDialog::Label_XYZ_ImageXY);
    d.part<QComboBox>("comboBox_CoordinateSystem")->setCurrentIndex(zk::UtmENAlt);
    EXPECT_TRUE(d.part<QWidget>("frameUTMZone")->isVisibleTo(d.dialog.get()));
    // Registered before the click below, because the click opens the zone selector and returns
    // only after it has been closed.
    zkw_test::when_modal_shows<QDialog>([](QDialog* selector) {
        // Zones start at 1 and indices at 0, so index 32 is zone 33.
        selector->findChild<QComboBox*>(QStringLiteral("comboBoxZone"))->setCurrentIndex(32);
        selector->findChild<QComboBox*>(QStringLiteral("comboBoxHemisphere"))->setCurrentIndex(1);
        selector->accept();
    });
    d.part<QPushButton>("buttonChangeZone")->click();
    // The parse dialog is still open and OK has not been clicked, yet the shared settings already
    // hold the new zone.
    EXPECT_EQ(UnitsOfMeasure::instance()->getUTMZone(), std::make_pair(33, zk::South));
    EXPECT_EQ(d.part<QLabel>("labelCurrentZone")->text(), QStringLiteral("Project Zone: 33 South"));
}
