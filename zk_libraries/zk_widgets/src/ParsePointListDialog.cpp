/*
 * Lets the user choose, on a preview of up to five non-empty lines, how a point-list text file is
 * read, and offers the choice as column indices, units, a start line and an offset. The
 * constructor reads the preview, takes the column count from it and gives each column a role;
 * later edits swap roles between columns. Changing the unit, coordinate system or zone reruns
 * checkUTMZone over the preview cells. Its result, m_gpsValid, is combined in updateOkButton with
 * m_selectors and m_previewLines, so those three decide whether OK is enabled.
 */
#include "ParsePointListDialog.h"

#include "ui_ParsePointListDialog.h"

#include "UTMZoneSelector.h"
#include "zk_widgets_log.h"

#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTextStream>

namespace {

constexpr int kPreviewLines = 5;

const QRegularExpression& field_separators()
{
    // Compiled once and shared by all calls. A run of blanks and commas counts as one separator,
    // so "1, 2,,3" has three fields and an empty column cannot be expressed.
    static const QRegularExpression separators(QStringLiteral("[\\s\\t,]+"));
    return separators;
}

QString hemisphere_text(zk::Hemisphere hemisphere)
{
    return hemisphere != zk::North ? ParsePointListDialog::tr("South") : ParsePointListDialog::tr("North");
}

} // namespace

my_qcombobox::my_qcombobox(int column)
    : QComboBox(nullptr)
    , m_column(column)
{
    static const char* const texts[RoleCount]
        = { QT_TR_NOOP("Label"), QT_TR_NOOP("X"), QT_TR_NOOP("Y"), QT_TR_NOOP("Z"), QT_TR_NOOP("IMG_X"),
              QT_TR_NOOP("IMG_Y"), QT_TR_NOOP("ID"), QT_TR_NOOP("IGNORE") };
    // Entries are added in role order, so an entry's index equals its role value; setPresetRoles
    // counts on this when it compares a role with count(). The stored role stays -1 until showRole
    // or setRole is called.
    for (int role = 0; role < RoleCount; ++role) {
        addItem(tr(texts[role]), role);
    }
}

void my_qcombobox::showRole(int role)
{
    // Without the block, setCurrentIndex would signal and run handle_combobox_changed_index again
    // in the middle of a swap or while a preset is being applied.
    const QSignalBlocker block(this);
    setCurrentIndex(findData(role));
    m_role = role;
}

QStringList ParsePointListDialog::splitFields(const QString& line)
{
    return line.split(field_separators(), Qt::SkipEmptyParts);
}

QList<int> ParsePointListDialog::presetRoles(ColumnOrderPreset preset, int columns)
{
    using R = my_qcombobox::Role;
    QList<int> roles;
    // Three columns are read as X, Y, Z whatever the preset, even for ImageXY_Label, which has
    // three roles of its own.
    if (columns == 3) {
        roles = { R::X, R::Y, R::Z };
    } else {
        switch (preset) {
        case XYZ_ImageXY_Label:
            roles = { R::X, R::Y, R::Z, R::ImageX, R::ImageY, R::Label };
            break;
        case XYZ_Label_ImageXY:
            roles = { R::X, R::Y, R::Z, R::Label, R::ImageX, R::ImageY };
            break;
        case ImageXY_Label_XYZ:
            roles = { R::ImageX, R::ImageY, R::Label, R::X, R::Y, R::Z };
            break;
        case ImageXY_Label:
            roles = { R::ImageX, R::ImageY, R::Label };
            break;
        case ImageXY_Label_Id_XYZ:
            roles = { R::ImageX, R::ImageY, R::Label, R::Id, R::X, R::Y, R::Z };
            break;
        case XYZ_ImageXY_Label_Id:
            roles = { R::X, R::Y, R::Z, R::ImageX, R::ImageY, R::Label, R::Id };
            break;
        // Also the fallback for a preset value outside the enum.
        case Label_XYZ_ImageXY:
        default:
            roles = { R::Label, R::X, R::Y, R::Z, R::ImageX, R::ImageY };
            break;
        }
    }
    // Fits the list to the file. For Label_XYZ_ImageXY, five columns drop the last role and end
    // with ImageX, while eight columns keep all six roles and get two Ignore entries.
    roles = roles.mid(0, columns);
    while (roles.size() < columns) {
        roles.append(R::Ignore);
    }
    return roles;
}

ParsePointListDialog::ParsePointListDialog(QFile* file, ColumnOrderPreset preset, QWidget* parent)
    : QDialog(parent)
    , HelpAvailable(this)
    , m_ui(std::make_unique<Ui::ParsePointListDialogClass>())
    , m_file(file)
{
    m_ui->setupUi(this);
    m_ui->labelInvalidGPSCoordinates->hide();
    if (!m_file) {
        ZKW_LOG(error, "Invalid fiile");
        return;
    }
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    m_ui->fileName->setText(m_file->fileName());
    connect(m_ui->radioButton_Radian, &QRadioButton::clicked, this, &ParsePointListDialog::checkUTMZone);
    connect(m_ui->radioButton_Degree, &QRadioButton::clicked, this, &ParsePointListDialog::checkUTMZone);
    m_ui->comboBox_CoordinateSystem->setCurrentIndex(units->currentCoordinateSystem());
    connect(m_ui->comboBox_CoordinateSystem, qOverload<int>(&QComboBox::currentIndexChanged), this,
        &ParsePointListDialog::comboBox_CoordinateSystem_currentIndexChanged);
    for (QDoubleSpinBox* box :
        { m_ui->doubleSpinBox_offsetX, m_ui->doubleSpinBox_offsetY, m_ui->doubleSpinBox_offsetZ }) {
        units->updateUnitOfMeasure_length(box);
    }
    // Units are added in enum order so that lengthUnit() can cast the selected index straight back
    // to a LengthUnit.
    for (int u = 0; u < UnitsOfMeasure::NumLengthUnits; ++u) {
        const auto unit = static_cast<UnitsOfMeasure::LengthUnit>(u);
        m_ui->comboBoxUnitOfMeasure->addItem(
            QStringLiteral("%1 (%2)").arg(units->lengthUnitName(unit), units->lengthUnitSuffix(unit)));
    }
    // Selected before the connection below, so this initial choice does not start checkUTMZone
    // while there is no preview yet.
    m_ui->comboBoxUnitOfMeasure->setCurrentIndex(units->currLengthUnit());
    connect(m_ui->comboBoxUnitOfMeasure, qOverload<int>(&QComboBox::currentIndexChanged), this,
        &ParsePointListDialog::checkUTMZone);
    connect(m_ui->buttonChangeZone, &QPushButton::clicked, this, &ParsePointListDialog::buttonChangeZone_clicked);
    connect(m_ui->spinBoxFileStartLine, qOverload<int>(&QSpinBox::valueChanged), this, [this](int line) {
        // The spin box counts lines from 1, while readPreviewLines takes the number of lines to
        // pass over: 4 skips three lines, 0 or 1 skips none.
        readPreviewLines(std::max(line - 1, 0));
        fillTable();
        updateOkButton();
    });

    readPreviewLines(0);
    if (m_previewLines.isEmpty()) {
        QMessageBox::warning(parentWidget(), tr("Parse point list"), tr("Cannot read file %1").arg(m_file->fileName()),
            QMessageBox::Ok);
    } else {
        // -1 means that no line has been counted yet. Each count is compared with the one before,
        // and equal stays false after the first mismatch: counts of 6, 6, 5 fail at the third
        // line, and no selectors are made.
        int columns = -1;
        bool equal = true;
        for (const QString& line : std::as_const(m_previewLines)) {
            const int count = static_cast<int>(splitFields(line).size());
            equal = equal && (columns < 0 || count == columns);
            columns = count;
        }
        if (!equal) {
            ZKW_LOG(error, "Bad file formatted.");
        } else if (columns == 0) {
            ZKW_LOG(error, "No columns found.");
        } else {
            // The order matters: setPresetRoles asserts that the table has as many columns as
            // there are selectors, so the column count and the selectors must both be in place
            // before it. fillTable then adds the text rows below the selector row.
            m_ui->tableWidgetPreview->setColumnCount(columns);
            m_ui->tableWidgetPreview->horizontalHeader()->hide();
            makeSelectors(columns);
            setPresetRoles(preset);
            fillTable();
        }
    }
    // Without columns nothing can be read: OK would return made-up points.
    updateOkButton();
}

ParsePointListDialog::~ParsePointListDialog() = default;

QString ParsePointListDialog::helpSection() const
{
    return QStringLiteral("Parsepointlistdialog");
}

void ParsePointListDialog::readPreviewLines(int skip)
{
    // Cleared before the file is tested, so a failed read leaves an empty preview, which
    // updateOkButton takes as unreadable.
    m_previewLines.clear();
    if (!m_file || !m_file->exists() || !m_file->isReadable()) {
        ZKW_LOG(error, "Unable to read from file.");
        return;
    }
    QTextStream stream(m_file);
    stream.setAutoDetectUnicode(true);
    // The same open file is read again for each new start line, so reading has to go back to its
    // beginning; the skip count is relative to the first line of the file.
    stream.seek(0);
    // Lines before the start line are passed over as the reader does: every line counts, empty or
    // not. Of the rest, empty lines yield no record, so the preview leaves them out.
    for (int number = 0; !stream.atEnd() && m_previewLines.size() < kPreviewLines; ++number) {
        const QString line = stream.readLine();
        if (number >= skip && !line.isEmpty()) {
            m_previewLines.append(line);
        }
    }
}

void ParsePointListDialog::fillTable()
{
    QTableWidget* table = m_ui->tableWidgetPreview;
    // The notice row of the previous fill spans all columns. That span has to go first, or it
    // could cover the cells of a data row that later takes its place.
    table->clearSpans();
    // Shrinking to one row removes the old text rows but keeps row 0 with its selectors, which
    // would be destroyed along with their row.
    table->setRowCount(m_selectors.isEmpty() ? 0 : 1);
    const int columns = table->columnCount();
    for (int i = 0; i < m_previewLines.size(); ++i) {
        const int row = table->rowCount();
        table->insertRow(row);
        const QStringList fields = splitFields(m_previewLines.at(i));
        // Bounded on both sides, because after a change of start line a line may have more or
        // fewer fields than there are columns. Surplus fields are not shown and missing ones leave
        // the cell without an item.
        for (int c = 0; c < columns && c < fields.size(); ++c) {
            table->setItem(row, c, new QTableWidgetItem(fields.at(c)));
        }
        // Numbers the shown lines from 1, not the lines of the file: with three lines skipped, the
        // fourth line of the file is still labelled 1 if it is not empty.
        table->setVerticalHeaderItem(row, new QTableWidgetItem(QString::number(i + 1)));
    }
    // A full preview only hints at more lines: a file with exactly five non-empty lines gets the
    // notice too. The notice comes after the data rows, which checkUTMZone relies on to leave it
    // out.
    if (m_previewLines.size() == kPreviewLines && columns > 0) {
        const int row = table->rowCount();
        table->insertRow(row);
        auto* note = new QTableWidgetItem(
            tr("This preview is limited to the first %1 lines but the file may contain more.").arg(kPreviewLines));
        QFont italic = note->font();
        italic.setItalic(true);
        note->setFont(italic);
        note->setBackground(QColor(235, 235, 235));
        table->setItem(row, 0, note);
        table->setSpan(row, 0, 1, columns);
        table->setVerticalHeaderItem(row, new QTableWidgetItem(QString()));
    }
}

void ParsePointListDialog::makeSelectors(int columns)
{
    QTableWidget* table = m_ui->tableWidgetPreview;
    table->setRowCount(1);
    table->setVerticalHeaderItem(0, new QTableWidgetItem(QString()));
    for (int i = 0; i < columns; ++i) {
        auto* selector = new my_qcombobox(i);
        connect(selector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ParsePointListDialog::handle_combobox_changed_index);
        // The table takes ownership of the selector; m_selectors keeps plain pointers that are
        // valid as long as the cell widgets are. They are appended from left to right, so list
        // index and column agree, as setPresetRoles expects.
        table->setCellWidget(0, i, selector);
        m_selectors.append(selector);
    }
}

void ParsePointListDialog::setPresetRoles(ColumnOrderPreset preset)
{
    const int n_table_column = m_ui->tableWidgetPreview->columnCount();
    ZK_RELEASE_ASSERT(n_table_column == m_selectors.size(), zk::utils::assertion_kind::assertion);
    const QList<int> roles = presetRoles(preset, n_table_column);
    for (int i = 0; i < n_table_column; ++i) {
        my_qcombobox* combo_box = m_selectors.at(i);
        const int combo_b_index = roles.at(i);
        ZK_RELEASE_ASSERT(combo_b_index < combo_box->count(), zk::utils::assertion_kind::assertion);
        combo_box->showRole(combo_b_index);
    }
}

// Runs when the user picks a role, and hands the column's former role to the column that held the
// new one. With Label, X, Y from the left, picking X in the first column gives X, Label, Y.
void ParsePointListDialog::handle_combobox_changed_index(int combobox_index)
{
    auto* sender_box = qobject_cast<my_qcombobox*>(sender());
    if (!sender_box) {
        return;
    }
    const int column = sender_box->column();
    my_qcombobox* current = nullptr;
    for (my_qcombobox* box : std::as_const(m_selectors)) {
        if (box->column() == column) {
            current = box;
            break;
        }
    }
    if (!current) {
        ZKW_LOG(error, "Unable to find the curr_combobox...");
        return;
    }
    const int newRole = current->itemData(combobox_index).toInt();
    // The box already shows the new role when the signal arrives, so the former one can only come
    // from the stored value. This is why each path below has to store the new role before leaving.
    const int previous = current->role();
    QList<my_qcombobox*> holders;
    for (my_qcombobox* box : std::as_const(m_selectors)) {
        // Compares the role on display, not the stored one; the changed box is left out because it
        // shows the new role already.
        if (box != current && box->currentData().toInt() == newRole) {
            holders.append(box);
        }
    }
    // No other column has the role, so there is nobody to swap with, and the former role is given
    // up by this column.
    if (holders.isEmpty()) {
        current->setRole(newRole);
        return;
    }
    // Only the first holder takes part in the swap. Further ones fall back to Ignore, since the
    // former role can go to one column only.
    for (int i = 1; i < holders.size(); ++i) {
        holders.at(i)->showRole(my_qcombobox::Ignore);
    }
    my_qcombobox* partner = holders.first();
    current->setRole(newRole);
    partner->showRole(previous);
}

// Gives the leftmost column that shows the role, or -1 if none does. Callers must handle -1, as an
// ImageXY_Label file with four or more columns starts without X, Y and Z.
int ParsePointListDialog::columnOfRole(int role) const
{
    for (const my_qcombobox* box : m_selectors) {
        if (box->currentData().toInt() == role) {
            return box->column();
        }
    }
    return -1;
}

int ParsePointListDialog::x_column_idx() const
{
    return columnOfRole(my_qcombobox::X);
}

int ParsePointListDialog::y_column_idx() const
{
    return columnOfRole(my_qcombobox::Y);
}

int ParsePointListDialog::z_column_idx() const
{
    return columnOfRole(my_qcombobox::Z);
}

int ParsePointListDialog::image_x_column_idx() const
{
    return columnOfRole(my_qcombobox::ImageX);
}

int ParsePointListDialog::image_y_column_idx() const
{
    return columnOfRole(my_qcombobox::ImageY);
}

int ParsePointListDialog::label_column_idx() const
{
    return columnOfRole(my_qcombobox::Label);
}

int ParsePointListDialog::id_column_idx() const
{
    return columnOfRole(my_qcombobox::Id);
}

int ParsePointListDialog::skip_line() const
{
    const int line = m_ui->spinBoxFileStartLine->value();
    return line < 2 ? 0 : line - 1;
}

UnitsOfMeasure::LengthUnit ParsePointListDialog::lengthUnit() const
{
    return static_cast<UnitsOfMeasure::LengthUnit>(m_ui->comboBoxUnitOfMeasure->currentIndex());
}

UnitsOfMeasure::AngleUnit ParsePointListDialog::angleUnit() const
{
    return m_ui->radioButton_Degree->isChecked() ? UnitsOfMeasure::Degrees : UnitsOfMeasure::Radians;
}

zk::CoordinateSystem ParsePointListDialog::selectedCoordinateSystem() const
{
    return static_cast<zk::CoordinateSystem>(m_ui->comboBox_CoordinateSystem->currentIndex());
}

// The spin boxes work in the current unit of the application, not in the unit picked for the file,
// hence currToMeters here and otherToMeters in inputToInternal.
Eigen::Vector3d ParsePointListDialog::getOffset() const
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    return { units->currToMeters(m_ui->doubleSpinBox_offsetX->value()),
        units->currToMeters(m_ui->doubleSpinBox_offsetY->value()),
        units->currToMeters(m_ui->doubleSpinBox_offsetZ->value()) };
}

Eigen::Vector3d ParsePointListDialog::inputToInternal(double x, double y, double z) const
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const UnitsOfMeasure::LengthUnit unit = lengthUnit();
    // For longitude and latitude, x and y are angles: degrees are scaled to radians, so 180
    // becomes about 3.14159, and radians pass unchanged. The length unit then applies to z alone,
    // whereas in the other systems it applies to all three values.
    if (selectedCoordinateSystem() == zk::GpsLonLatAlt) {
        if (angleUnit() == UnitsOfMeasure::Degrees) {
            x *= zk::math::constants<double>::DEG_TO_RAD;
            y *= zk::math::constants<double>::DEG_TO_RAD;
        }
    } else {
        x = units->otherToMeters(x, unit);
        y = units->otherToMeters(y, unit);
    }
    return { x, y, units->otherToMeters(z, unit) };
}

void ParsePointListDialog::setMode(bool offset, bool angles, bool utmZone)
{
    // Changes visibility only; hidden inputs keep their values and show them again when the mode
    // returns.
    for (QWidget* w : std::initializer_list<QWidget*> { m_ui->labelOffset, m_ui->doubleSpinBox_offsetX,
             m_ui->labelX, m_ui->doubleSpinBox_offsetY, m_ui->labelY, m_ui->doubleSpinBox_offsetZ, m_ui->labelZ }) {
        w->setVisible(offset);
    }
    m_ui->radioButton_Radian->setVisible(angles);
    m_ui->radioButton_Degree->setVisible(angles);
    m_ui->frameUTMZone->setVisible(utmZone);
}

void ParsePointListDialog::comboBox_CoordinateSystem_currentIndexChanged(int index)
{
    const auto cs = static_cast<zk::CoordinateSystem>(index);
    const QString labels[3] = { QString::fromLatin1(zk::cs_x_label(cs)), QString::fromLatin1(zk::cs_y_label(cs)),
        QString::fromLatin1(zk::cs_z_label(cs)) };
    for (my_qcombobox* box : std::as_const(m_selectors)) {
        for (int role = my_qcombobox::X; role <= my_qcombobox::Z; ++role) {
            const int entry = box->findData(role);
            if (entry >= 0) {
                // Only the displayed text follows the coordinate system. The role stored as item
                // data stays the same, so columnOfRole and the swap logic are unaffected, and the
                // labels array is indexed by the distance from role X.
                box->setItemText(entry, labels[role - my_qcombobox::X]);
            }
        }
    }
    switch (cs) {
    case zk::GpsLonLatAlt:
        setMode(false, true, false);
        break;
    case zk::UtmENAlt: {
        setMode(true, false, true);
        const auto [zone, hemisphere] = UnitsOfMeasure::instance()->getUTMZone();
        m_ui->labelCurrentZone->setText(tr("Project UTM Zone: %1 %2").arg(zone).arg(hemisphere_text(hemisphere)));
        break;
    }
    case zk::LocalXYZ:
    case zk::GpsXYZ:
    default:
        setMode(true, false, false);
        break;
    }
    // The same preview fields convert differently in the new system, so an earlier verdict no
    // longer holds.
    checkUTMZone();
}

void ParsePointListDialog::buttonChangeZone_clicked()
{
    UTMZoneSelector selector(this);
    if (selector.exec() != QDialog::Accepted) {
        return;
    }
    const auto zone = selector.selectedZone();
    // A project-wide setting: it stays even when this dialog is cancelled later.
    UnitsOfMeasure::instance()->setUTMZone(zone);
    checkUTMZone();
    m_ui->labelCurrentZone->setText(tr("Project Zone: %1 %2").arg(zone.first).arg(hemisphere_text(zone.second)));
}

void ParsePointListDialog::checkUTMZone()
{
    // Starts from valid on every run, so that OK becomes available again once a better unit, zone
    // or system has been chosen.
    m_gpsValid = true;
    m_ui->labelInvalidGPSCoordinates->hide();
    const QTableWidget* table = m_ui->tableWidgetPreview;
    const int columns[3] = { x_column_idx(), y_column_idx(), z_column_idx() };
    // A role without a column, a cell without an item and text that is not a number all read as
    // 0.0, so the check tests such a coordinate as zero.
    const auto cell = [table](int row, int column) {
        const QTableWidgetItem* item = column >= 0 ? table->item(row, column) : nullptr;
        return item ? item->text().toDouble() : 0.0;
    };
    // Every preview row, not only the first: the reader refuses each invalid record too.
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // Row 0 holds the selectors, so data starts at row 1. Stopping at the number of preview lines
    // keeps the notice out: with five lines, rows 1 to 5 are tested and the notice in row 6 is
    // not.
    for (int row = 1; row <= m_previewLines.size() && row < table->rowCount(); ++row) {
        const Eigen::Vector3d p
            = inputToInternal(cell(row, columns[0]), cell(row, columns[1]), cell(row, columns[2]));
        if (!units->check_valid_coordinates(p, selectedCoordinateSystem())) {
            m_gpsValid = false;
            m_ui->labelInvalidGPSCoordinates->show();
            // One invalid row is enough to block OK, so the remaining rows need no test.
            break;
        }
    }
    updateOkButton();
}

void ParsePointListDialog::updateOkButton()
{
    // Selectors are missing when the preview lines had unequal field counts or no fields, and the
    // preview can become empty later through a start line beyond the end of the file. Either case
    // disables OK whatever the coordinate check says.
    const bool readable = !m_selectors.isEmpty() && !m_previewLines.isEmpty();
    m_ui->buttonOK->setEnabled(readable && m_gpsValid);
}
