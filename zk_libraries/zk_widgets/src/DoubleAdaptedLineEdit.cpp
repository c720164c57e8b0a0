/*
 * Holds a number in metres or radians and shows it in the current unit. The setters store the
 * number and write the text through showOwnText, which remembers that text so that
 * manualEditingOfLinEdit can tell a real edit from merely leaving the field.
 * updateLineEditValidator brings limits, text and suffix up to date after a change of unit,
 * dimension or bounds. Typing and the wheel clamp to the bounds and emit valueChanged, whereas the
 * setters take their value as given and stay silent.
 */
#include "DoubleAdaptedLineEdit.h"

#include "zk_widgets_log.h"

#include <W5Core/Format.h>
#include <W5Core/Units.h>

#include <QDoubleValidator>
#include <QLabel>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

struct DoubleAdaptedLineEdit::impl
{
    std::unique_ptr<QDoubleValidator> validator;
    QPointer<QLabel> unit_label;
    int decimals = -1;
    DoubleLineEditDimensionType dimension = Length;
    double value = 0.0;
    // Both bounds are in metres or radians like the value, and are converted each time they are
    // used.
    double min_value = std::numeric_limits<double>::lowest();
    double max_value = std::numeric_limits<double>::max();
    // The text the field last showed of its own: leaving it unchanged is no edit.
    QString shown_text;
};

DoubleAdaptedLineEdit::DoubleAdaptedLineEdit(QWidget* parent)
    : QLineEdit(parent)
    , m(std::make_unique<impl>())
{
    setValue(0.0);
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this,
        &DoubleAdaptedLineEdit::updateLineEditValidator);
    updateLineEditValidator();
    connect(this, &QLineEdit::editingFinished, this, &DoubleAdaptedLineEdit::manualEditingOfLinEdit);
}

DoubleAdaptedLineEdit::~DoubleAdaptedLineEdit()
{
    // The validator is owned here, not by the line edit.
    setValidator(nullptr);
}

int DoubleAdaptedLineEdit::effectiveDecimals() const
{
    // The cast folds -1 and 0xFFFF into the same marker, 65535, for "use the unit settings"; a
    // count such as 6 passes through unchanged.
    const auto stored = static_cast<quint16>(m->decimals);
    if (stored != 0xFFFF) {
        return stored;
    }
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    switch (m->dimension) {
    case Length:
        return units->getDecimalsForLinearMeasures();
    case Angle:
        return units->getDecimalsForAngularMeasures();
    }
    return 0;
}

// Inverse of toInternal; a dimension other than Angle is converted as a length.
double DoubleAdaptedLineEdit::toDisplay(double internal) const
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    return m->dimension == Angle ? units->radiansToCurr(internal) : units->metersToCurr(internal);
}

double DoubleAdaptedLineEdit::toInternal(double display) const
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    return m->dimension == Angle ? units->currToRadians(display) : units->currToMeters(display);
}

QString DoubleAdaptedLineEdit::currentSuffix() const
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    switch (m->dimension) {
    case Angle:
        return units->currAngleSuffix();
    case Length:
        return units->currLengthSuffix();
    }
    return {};
}

void DoubleAdaptedLineEdit::setValue(double v)
{
    if (m->dimension != Angle && m->dimension != Length) {
        return;
    }
    m->value = toInternal(v);
    // Only the text is cut to the visible decimals; the stored value keeps full precision.
    showOwnText(zk::Format::format_precision_localized(v, effectiveDecimals()));
}

void DoubleAdaptedLineEdit::showOwnText(const QString& text)
{
    m->shown_text = text;
    setText(text);
}

double DoubleAdaptedLineEdit::value() const
{
    if (m->dimension != Angle && m->dimension != Length) {
        return 0.0;
    }
    return toDisplay(m->value);
}

void DoubleAdaptedLineEdit::setActualValue(double v)
{
    // Stored even for an unknown dimension, where only the text is left alone; setValue changes
    // nothing in that case.
    m->value = v;
    if (m->dimension != Angle && m->dimension != Length) {
        return;
    }
    showOwnText(zk::Format::format_precision_localized(toDisplay(v), effectiveDecimals()));
}

double DoubleAdaptedLineEdit::actualValue() const
{
    return m->value;
}

void DoubleAdaptedLineEdit::setActualMinValue(double v)
{
    m->min_value = v;
    updateLineEditValidator();
}

void DoubleAdaptedLineEdit::setActualMaxValue(double v)
{
    m->max_value = v;
    updateLineEditValidator();
}

double DoubleAdaptedLineEdit::actualMinValue() const
{
    return m->min_value;
}

double DoubleAdaptedLineEdit::actualMaxValue() const
{
    return m->max_value;
}

void DoubleAdaptedLineEdit::setDimensionType(DoubleLineEditDimensionType type)
{
    // The stored number is not converted: 1.0 metre becomes 1.0 radian, so set the value after the
    // type.
    m->dimension = type;
    updateLineEditValidator();
}

DoubleLineEditDimensionType DoubleAdaptedLineEdit::dimensionType() const
{
    return m->dimension;
}

// Takes effect with the next setter call or updateLineEditValidator, as nothing is redrawn here.
void DoubleAdaptedLineEdit::setLineeditDecimals(int decimals)
{
    m->decimals = decimals;
}

void DoubleAdaptedLineEdit::updateLineEditValidator()
{
    // The validator judges the text as shown, so its bounds have to be in the display unit.
    auto validator = std::make_unique<QDoubleValidator>(
        toDisplay(m->min_value), toDisplay(m->max_value), effectiveDecimals(), nullptr);
    validator->setLocale(zk::Format::default_locale());
    // The new validator is installed before the assignment below destroys the old one, so the
    // field never points to a deleted object.
    setValidator(validator.get());
    m->validator = std::move(validator);
    // Rewrites the text from the stored value in the present unit, which also discards typing not
    // yet finished.
    setActualValue(m->value);
    // The label does not exist before the first show or resize event.
    if (m->unit_label) {
        m->unit_label->setText(currentSuffix());
        placeUnitLabel();
    }
}

double DoubleAdaptedLineEdit::clampDisplay(double display) const
{
    // The minimum wins when the bounds cross.
    display = std::min(display, toDisplay(m->max_value));
    // With a minimum of 5 and a maximum of 3, an input of 4 becomes 3 and then 5.
    return std::max(display, toDisplay(m->min_value));
}

void DoubleAdaptedLineEdit::manualEditingOfLinEdit()
{
    // Entering and leaving the field, or typing back the number it shows, changes nothing: the stored
    // value keeps the digits the display rounds away.
    const QString typedText = text();
    if (typedText == m->shown_text)
        return;
    const QLocale locale = zk::Format::default_locale();
    bool ok = false;
    const double typed = locale.toDouble(typedText, &ok);
    if (ok) {
        const double display = clampDisplay(typed);
        bool shownOk = false;
        // Catches the same number in another spelling, such as 1.50 for 1.5, and input that clamps
        // back to the shown number. The old text returns, the stored digits survive and no signal
        // is sent.
        if (const double shown = locale.toDouble(m->shown_text, &shownOk); shownOk && display == shown) {
            showOwnText(m->shown_text);
            return;
        }
        setValue(display);
        Q_EMIT valueChanged();
        return;
    }
    const QString message = QStringLiteral("Conversion text-number failed in %1").arg(objectName());
    ZKW_LOG(warning, message);
    ZKW_LOG(user_warning, message);
    // Unreadable text is replaced by the last stored value, without valueChanged.
    setValue(toDisplay(m->value));
}

void DoubleAdaptedLineEdit::wheelEvent(QWheelEvent* event)
{
    if (text().isEmpty() || isReadOnly()) {
        // An ignored event goes on to the parent, so a surrounding scroll area can still scroll
        // over an empty or read-only field.
        event->ignore();
        return;
    }
    event->accept();
    // A usual wheel notch reports 120, giving 120 / 15 = 8 steps of 0.01, or 0.08 metres or
    // radians whatever unit is shown. Deltas below 15 are truncated to no step.
    const double step = std::trunc(event->angleDelta().y() / 15.0) * 0.01;
    // The step is added in internal units; the sum is converted for clamping, and setValue
    // converts it back.
    setValue(clampDisplay(toDisplay(m->value + step)));
    Q_EMIT valueChanged();
}

void DoubleAdaptedLineEdit::placeUnitLabel()
{
    if (!m->unit_label) {
        m->unit_label = new QLabel(currentSuffix(), this);
        m->unit_label->show();
    }
    QLabel* label = m->unit_label;
    // Applies the style first, so that adjustSize measures the final font.
    label->ensurePolished();
    label->adjustSize();
    QMargins margins = textMargins();
    // With a label margin of 0, a width of 20 and a left text margin of 2 this gives 26 pixels,
    // kept free so the number does not run under the suffix.
    const int right = 2 * label->margin() + label->width() + margins.left() + 4;
    margins.setRight(right);
    setTextMargins(margins);
    // In a field 100 pixels wide rect().right() is 99, so 26 reserved pixels put the label at x =
    // 73.
    label->move(rect().right() - right, rect().center().y() - label->height() / 2);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void DoubleAdaptedLineEdit::showEvent(QShowEvent* event)
{
    QLineEdit::showEvent(event);
    placeUnitLabel();
}

void DoubleAdaptedLineEdit::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    // The label hangs on the right edge, so each new width needs a new position.
    placeUnitLabel();
}
