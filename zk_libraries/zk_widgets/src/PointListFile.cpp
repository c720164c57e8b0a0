// Reading of point-list text files with the choices made in the parse dialog.

#include "ParsePointListDialog.h"

#include "zk_widgets_log.h"

#include <W5Core/Offset.h>

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <limits>

namespace {

// Zero-based field positions of the roles chosen in the dialog; a negative one means that the role
// has no column.
struct point_list_columns
{
    int x, y, z, imageX, imageY, label, id;
};

struct point_list_counts
{
    int unreadable = 0; // lines with a missing or unreadable coordinate
    int invalid = 0; // records refused by the coordinate system's validity check
};

// A missing field (no column, or the line is too short) reads as empty text.
QString field_of(const QStringList& fields, int column)
{
    return column >= 0 && column < fields.size() ? fields.at(column) : QString();
}

// A role without a column is not asked for and reads as 0 without notice.
double number_of(const QStringList& fields, int column, bool& readable)
{
    if (column < 0) {
        return 0.0;
    }
    bool ok = false;
    const double value = field_of(fields, column).toDouble(&ok);
    // Only ever cleared, so one flag gathers the outcome of x, y and z.
    readable = readable && ok;
    return value;
}

void warn_user_if(int count, const char* text)
{
    if (count > 0) {
        // The text arrives untranslated, marked with QT_TRANSLATE_NOOP. The context must be the
        // same here and there, or the lookup finds no translation.
        const QString message = QCoreApplication::translate("ParsePointListDialog", text).arg(count);
        ZKW_LOG(warning, message);
        ZKW_LOG(user_warning, message);
    }
}

// Reads the file from the top with the dialog's choices. Coordinates go from input to internal
// form, through the validity check, to UTM, and are shifted by the negative offset at the end.
std::vector<AbsolutePoint> read_point_records(QTextStream& stream, const ParsePointListDialog& dialog)
{
    const point_list_columns c { dialog.x_column_idx(), dialog.y_column_idx(), dialog.z_column_idx(),
        dialog.image_x_column_idx(), dialog.image_y_column_idx(), dialog.label_column_idx(),
        dialog.id_column_idx() };
    const int skip = dialog.skip_line();
    const zk::CoordinateSystem cs = dialog.selectedCoordinateSystem();
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();

    std::vector<AbsolutePoint> points;
    point_list_counts counts;
    // The dialog was given the same file and may have moved its position.
    stream.seek(0);
    for (int number = 0; !stream.atEnd(); ++number) {
        const QString line = stream.readLine();
        if (number < skip || line.isEmpty()) {
            continue;
        }
        const QStringList fields = ParsePointListDialog::splitFields(line);
        const auto fieldCount = static_cast<int>(fields.size());
        AbsolutePoint record;
        record.label = field_of(fields, c.label);
        if (record.label.isEmpty()) {
            // Numbers follow the kept points: after two kept records the next unlabelled one is
            // "3", whatever lines were dropped in between.
            record.label = QString::number(points.size() + 1);
        }
        // A line too short for the id column gets all bits set, which is -1 as int32. No column at
        // all, or text that is not a number, gives 0.
        record.id = c.id < fieldCount ? static_cast<std::int32_t>(field_of(fields, c.id).toUInt())
                                      : static_cast<std::int32_t>(std::numeric_limits<std::uint32_t>::max());
        bool readable = true;
        const double x = number_of(fields, c.x, readable);
        const double y = number_of(fields, c.y, readable);
        const double z = number_of(fields, c.z, readable);
        // Counted but not dropped: the unreadable coordinate goes on as 0, and the record may
        // still be refused below, which adds it to both counts.
        if (!readable) {
            ++counts.unreadable;
        }
        const Eigen::Vector3d input = dialog.inputToInternal(x, y, z);
        if (!units->check_valid_coordinates(input, cs)) {
            ++counts.invalid;
            continue;
        }
        record.point = units->other_cs_to_utm(input, cs);
        record.imagePoint = QPointF(field_of(fields, c.imageX).toDouble(), field_of(fields, c.imageY).toDouble());
        record.modelPath.clear();
        record.valid = true;
        record.locked = false;
        points.push_back(std::move(record));
    }
    OffsetReference::translatePoints(points, -dialog.getOffset());

    warn_user_if(counts.unreadable,
        QT_TRANSLATE_NOOP("ParsePointListDialog", "%1 lines of the point list have missing or unreadable coordinates, read as 0."));
    warn_user_if(counts.invalid,
        QT_TRANSLATE_NOOP("ParsePointListDialog",
            "%1 points of the point list are not valid coordinates of the chosen system and were left out."));
    return points;
}

} // namespace

// An empty name, a failed open, a cancelled dialog and a file without usable records all return an
// empty list. info is written only after the dialog was accepted.
std::vector<AbsolutePoint> ParsePointListDialog::readPointListFromFile(
    QWidget* parent, const QString& fileName, coordinates_info& info, ColumnOrderPreset preset)
{
    if (fileName.isEmpty()) {
        ZKW_LOG(user_error, tr("Couldn't read point list file: filename is empty."));
        return {};
    }
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ZKW_LOG(error,
            QStringLiteral("Couldn't read point list filename \"%1\" because of error: %2")
                .arg(fileName, file.errorString()));
        return {};
    }
    ParsePointListDialog dialog(&file, preset, parent);
    if (dialog.exec() != QDialog::Accepted) {
        ZKW_LOG(info, QStringLiteral("Read point list filename \"%1\" canceled from the user.").arg(fileName));
        return {};
    }
    QTextStream stream(&file);
    stream.setAutoDetectUnicode(true);
    std::vector<AbsolutePoint> points = read_point_records(stream, dialog);
    info.coordinate_system = dialog.selectedCoordinateSystem();
    return points;
}
