/*
 * Converts between the SI values of a model and the user's current units while a cell is shown or
 * edited. The base class runs the editing: createEditor makes a spin box, setEditorData fills it
 * through actual_to_current and remembers the shown number, and setModelData compares with that
 * number before it writes back through current_to_actual. The subclasses supply the conversions,
 * suffix and display text for one quantity each. They ask the shared units object at each call,
 * but copy the number of decimals, which update_units refreshes.
 */
#include "W5StyledUnitItemDelegate.h"

#include <W5Core/Units.h>

#include <QDoubleSpinBox>
#include <QSignalBlocker>

namespace {
// The editor remembers the value it was opened with, in the current unit.
constexpr const char* initial_value_property = "zkInitialUnitValue";

// The instance is dereferenced directly, so the units object has to exist before a delegate is
// constructed.
UnitsOfMeasure& units()
{
    return *UnitsOfMeasure::instance();
}
} // namespace

W5StyledUnitItemDelegate::W5StyledUnitItemDelegate(int decimals, bool showSuffix, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_decimals(decimals)
    , m_showSuffix(showSuffix)
{ }

QWidget* W5StyledUnitItemDelegate::createEditor(
    QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* editor = new QDoubleSpinBox(parent);
    // The limits apply to the number in the current unit. A value beyond them is shown at the
    // limit, but since that shown number is also remembered as the initial one, closing the editor
    // untouched leaves the model alone.
    editor->setRange(-100000000.0, 100000000.0);
    editor->setDecimals(m_decimals);
    editor->setSingleStep(1.0);
    if (m_showSuffix) {
        editor->setSuffix(suffix());
    }
    return editor;
}

void W5StyledUnitItemDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* box = qobject_cast<QDoubleSpinBox*>(editor);
    if (!box) {
        return;
    }
    // A display value that does not convert to a number is loaded as 0.
    const double actual = index.model()->data(index, Qt::DisplayRole).toDouble();
    // Filling the box is not an edit, so its signals are held back until this method returns.
    const QSignalBlocker blocker(box);
    box->setValue(actual_to_current(actual));
    box->setDecimals(m_decimals);
    if (m_showSuffix) {
        box->setSuffix(suffix());
    }
    // Remembers the number after rounding by the box, not the model's. With metres and two
    // decimals, 1.23456 is shown and remembered as 1.23; left untouched, 1.23 equals 1.23 and the
    // model keeps 1.23456.
    box->setProperty(initial_value_property, box->value());
}

void W5StyledUnitItemDelegate::setModelData(
    QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* box = qobject_cast<QDoubleSpinBox*>(editor);
    if (!box) {
        return;
    }
    // Takes in typed text the box has not yet interpreted; without it the last entry could be
    // missed.
    box->interpretText();
    const double value = box->value();
    // Writing back an untouched value would round it to the display decimals and unit.
    const QVariant initial = box->property(initial_value_property);
    // An exact comparison works because both numbers were rounded by the same box. Retyping the
    // same number also counts as untouched.
    if (initial.isValid() && initial.toDouble() == value) {
        return;
    }
    // Reads and writes both use DisplayRole, so the model's setData has to accept that role, not
    // just EditRole.
    model->setData(index, current_to_actual(value), Qt::DisplayRole);
}

void W5StyledUnitItemDelegate::updateEditorGeometry(
    QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    editor->setGeometry(option.rect);
}

W5StyledLengthItemDelegate::W5StyledLengthItemDelegate(bool showSuffix, QObject* parent)
    : W5StyledUnitItemDelegate(units().getDecimalsForLinearMeasures(), showSuffix, parent)
{ }

// To be called after the user changes the unit settings, because only the decimals are copied;
// conversions and suffix follow by themselves.
void W5StyledLengthItemDelegate::update_units()
{
    m_decimals = units().getDecimalsForLinearMeasures();
}

double W5StyledLengthItemDelegate::current_to_actual(double value) const
{
    return units().currToMeters(value);
}

double W5StyledLengthItemDelegate::actual_to_current(double value) const
{
    return units().metersToCurr(value);
}

QString W5StyledLengthItemDelegate::suffix() const
{
    return units().currLengthSuffix();
}

// Formatting takes neither m_decimals nor the view's locale: both are left to the units object, so
// set_decimals alters the editor but not the displayed cell.
QString W5StyledLengthItemDelegate::displayText(const QVariant& value, const QLocale&) const
{
    return m_showSuffix ? units().format_length_suf_localized(value.toDouble())
                        : units().format_length_localized(value.toDouble());
}

// Areas have no precision setting of their own here and use the one for linear measures.
W5StyledAreaItemDelegate::W5StyledAreaItemDelegate(bool showSuffix, QObject* parent)
    : W5StyledUnitItemDelegate(units().getDecimalsForLinearMeasures(), showSuffix, parent)
{ }

void W5StyledAreaItemDelegate::update_units()
{
    m_decimals = units().getDecimalsForLinearMeasures();
}

double W5StyledAreaItemDelegate::current_to_actual(double value) const
{
    return units().currToSquareMeters(value);
}

double W5StyledAreaItemDelegate::actual_to_current(double value) const
{
    return units().squareMetersToCurr(value);
}

QString W5StyledAreaItemDelegate::suffix() const
{
    return units().currAreaSuffix();
}

QString W5StyledAreaItemDelegate::displayText(const QVariant& value, const QLocale&) const
{
    return m_showSuffix ? units().format_area_suf_localized(value.toDouble())
                        : units().format_area_localized(value.toDouble());
}

// Volumes, like areas, follow the decimals for linear measures.
W5StyledVolumeItemDelegate::W5StyledVolumeItemDelegate(bool showSuffix, QObject* parent)
    : W5StyledUnitItemDelegate(units().getDecimalsForLinearMeasures(), showSuffix, parent)
{ }

void W5StyledVolumeItemDelegate::update_units()
{
    m_decimals = units().getDecimalsForLinearMeasures();
}

double W5StyledVolumeItemDelegate::current_to_actual(double value) const
{
    return units().currToCubicMeters(value);
}

double W5StyledVolumeItemDelegate::actual_to_current(double value) const
{
    return units().cubicMetersToCurr(value);
}

QString W5StyledVolumeItemDelegate::suffix() const
{
    return units().currVolumeSuffix();
}

QString W5StyledVolumeItemDelegate::displayText(const QVariant& value, const QLocale&) const
{
    return m_showSuffix ? units().format_volume_suf_localized(value.toDouble())
                        : units().format_volume_localized(value.toDouble());
}

// Angles are the one quantity here that reads the angular decimals, both at construction and in
// update_units.
W5StyledAngleItemDelegate::W5StyledAngleItemDelegate(bool showSuffix, QObject* parent)
    : W5StyledUnitItemDelegate(units().getDecimalsForAngularMeasures(), showSuffix, parent)
{ }

void W5StyledAngleItemDelegate::update_units()
{
    m_decimals = units().getDecimalsForAngularMeasures();
}

// The model side is in radians, whatever angle unit the user has chosen.
double W5StyledAngleItemDelegate::current_to_actual(double value) const
{
    return units().currToRadians(value);
}

double W5StyledAngleItemDelegate::actual_to_current(double value) const
{
    return units().radiansToCurr(value);
}

QString W5StyledAngleItemDelegate::suffix() const
{
    return units().currAngleSuffix();
}

QString W5StyledAngleItemDelegate::displayText(const QVariant& value, const QLocale&) const
{
    return m_showSuffix ? units().format_angle_suf_localized(value.toDouble())
                        : units().format_angle_localized(value.toDouble());
}
