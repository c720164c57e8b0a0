/*
 * Keeps one chosen time as m_offset, the seconds after m_start, and shows it in a slider, an
 * absolute box, four relative boxes and a label. Each changed handler computes the offset from its
 * own control, clamped or scaled to the range, and then refreshes the other views. The update
 * methods block the signals of the controls they write, so a refresh does not come back as user
 * input.
 */
#include "TimestampInputDialog.h"

#include "ui_TimestampInputDialog.h"

#include <QDateTime>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>

namespace {

// Whole numbers of a double, within what a 64-bit integer holds; 0 for what is no number.
long long ts_whole(double value)
{
    // Just under the largest 64-bit integer, about 9.22e18, because casting a double outside the
    // integer's range is undefined.
    constexpr double limit = 9.0e18;
    return std::isnan(value) ? 0 : static_cast<long long>(std::trunc(std::clamp(value, -limit, limit)));
}

int ts_to_int(long long value)
{
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// A range to choose from: finite bounds a finite length apart.
bool ts_usable_range(double start, double end)
{
    // The difference needs its own test: -1e308 and 1e308 are both finite, but their distance
    // overflows to infinity.
    return std::isfinite(start) && std::isfinite(end) && std::isfinite(end - start);
}

// The chosen time's distance from the start, within the range; a time that is no number is the start.
double ts_offset_in_range(double timestamp, double start, double end)
{
    if (!ts_usable_range(start, end) || std::isnan(timestamp))
        return 0.0;
    // With end before start this order still gives a defined result, the start and so offset 0,
    // where std::clamp would require ordered bounds.
    return std::max(std::min(timestamp, end), start) - start;
}

// a x b / c, with the quotient taken first where the product alone would overflow.
double ts_scaled(double a, double b, double c)
{
    // With a = 1000 and b = c = 1e307 the product overflows, while 1000 * (b / c) gives 1000.
    const double product = a * b / c;
    return std::isfinite(product) ? product : a * (b / c);
}

void show_relative_box(QWidget* box, QWidget* separator, bool shown)
{
    box->setEnabled(shown);
    box->setVisible(shown);
    if (separator) {
        separator->setVisible(shown);
    }
}

} // namespace

TimestampInputDialog::TimestampInputDialog(
    double timestamp, double start, double end, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_ui(std::make_unique<Ui::TimestampInputDialog>())
    , m_start(start)
    , m_end(end)
    , m_offset(ts_offset_in_range(timestamp, start, end))
{
    m_ui->setupUi(this);
    // Nothing can be chosen from a range without finite bounds: the inputs and OK are off and the
    // texts keep their placeholders.
    if (!ts_usable_range(start, end)) {
        for (QWidget* input : std::initializer_list<QWidget*> { m_ui->unixSpinBox, m_ui->timestampSlider,
                 m_ui->hourSpinBox, m_ui->minuteSpinBox, m_ui->secondSpinBox, m_ui->millisecondSpinBox })
            input->setEnabled(false);
        if (QPushButton* ok = m_ui->buttonBox->button(QDialogButtonBox::Ok))
            ok->setEnabled(false);
        // The offset is 0 here, so timestamp() returns the start as it was given, and no handler
        // is connected.
        return;
    }
    m_ui->unixSpinBox->setRange(start, end);

    // Each unit is counted over the whole length, which decides both whether its box appears and
    // how far it goes. For 5400.5 seconds that is 1 hour, 90 minutes and 5400 seconds: the hour
    // box stops at 1, the minute and second boxes at 59, and the label reads 01:30:00.500. For 90
    // seconds the hour box is hidden and the minute box stops at 1.
    const double d = end - start;
    const long long hours = ts_whole(d / 3600.0);
    const long long minutes = ts_whole(d / 60.0);
    const long long seconds = ts_whole(d);
    const long long milliseconds = ts_whole(d * 1000.0);
    m_ui->hourSpinBox->setMaximum(ts_to_int(std::max<long long>(hours, 0)));
    show_relative_box(m_ui->hourSpinBox, m_ui->hourSeparator, hours > 0);
    m_ui->minuteSpinBox->setMaximum(ts_to_int(std::min<long long>(minutes, 59)));
    show_relative_box(m_ui->minuteSpinBox, m_ui->minuteSeparator, minutes > 0);
    m_ui->secondSpinBox->setMaximum(ts_to_int(std::min<long long>(seconds, 59)));
    show_relative_box(m_ui->secondSpinBox, m_ui->secondSeparator, seconds > 0);
    m_ui->millisecondSpinBox->setMaximum(ts_to_int(std::min<long long>(milliseconds, 999)));

    m_ui->minTimestampLabel->setText(timestampToString(start));
    m_ui->maxTimestampLabel->setText(timestampToString(end));
    m_ui->durationLabel->setText(QString::asprintf("%02lld:%02lld:%02lld.%03lld", hours, minutes % 60,
        seconds % 60, milliseconds % 1000));

    // The controls get their first values before the connections are made, so filling them cannot
    // change the offset through a handler.
    updateSlider();
    updateAbsoluteTimeControls();
    updateRelativeTimeControls();
    updateLabel();

    connect(m_ui->timestampSlider, &QSlider::valueChanged, this, &TimestampInputDialog::changedSlider);
    connect(m_ui->unixSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
        &TimestampInputDialog::changedUnixSpinBox);
    for (QSpinBox* box :
        { m_ui->hourSpinBox, m_ui->minuteSpinBox, m_ui->secondSpinBox, m_ui->millisecondSpinBox }) {
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, &TimestampInputDialog::changedRelativeSpinBox);
    }
}

TimestampInputDialog::~TimestampInputDialog() = default;

QString TimestampInputDialog::timestampToString(double seconds)
{
    // Beyond what the milliseconds of a 64-bit count hold (some 292 million years) there is no date.
    const double msecs = seconds * 1000.0;
    // The negated comparison also catches a value that is no number, since each comparison with it
    // is false.
    if (!(std::abs(msecs) < 9.2e18))
        return QStringLiteral("--");
    const auto ms = static_cast<qint64>(msecs);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

void TimestampInputDialog::changedSlider(int value)
{
    // On a slider with maximum 1000 and a range of 3600 seconds, position 250 gives an offset of
    // 900.
    m_offset = ts_scaled(value, m_end - m_start, m_ui->timestampSlider->maximum());
    updateAbsoluteTimeControls();
    updateRelativeTimeControls();
    updateLabel();
}

void TimestampInputDialog::changedUnixSpinBox(double value)
{
    m_offset = std::max(std::min(value, m_end), m_start) - m_start;
    updateRelativeTimeControls();
    updateSlider();
    updateLabel();
}

void TimestampInputDialog::changedRelativeSpinBox()
{
    const double r = m_ui->hourSpinBox->value() * 3600.0 + m_ui->minuteSpinBox->value() * 60.0
        + m_ui->secondSpinBox->value() + m_ui->millisecondSpinBox->value() / 1000.0;
    // The boxes are limited one by one, so together they can pass the end: in a range of 5400.5
    // seconds, 1 h 59 min gives 7140 and is cut to 5400.5.
    m_offset = std::max(std::min(r, m_end - m_start), 0.0);
    updateAbsoluteTimeControls();
    updateSlider();
    updateLabel();
}

void TimestampInputDialog::updateSlider()
{
    // Slider positions are coarser than the offset. If this write reached changedSlider, the exact
    // time just entered would be replaced by that of the nearest lower step.
    const QSignalBlocker block(m_ui->timestampSlider);
    // The lower bound of 0.001 keeps the division defined when start and end are equal; the offset
    // is then 0 and so is the position.
    const double value
        = std::trunc(ts_scaled(m_ui->timestampSlider->maximum(), m_offset, std::max(m_end - m_start, 0.001)));
    m_ui->timestampSlider->setValue(ts_to_int(ts_whole(value)));
}

void TimestampInputDialog::updateRelativeTimeControls()
{
    const long long n = ts_whole(m_offset);
    const long long ms = ts_whole(m_offset * 1000.0) % 1000;
    // An offset of 3725.25 gives n = 3725 and is split into 1 hour, 62 - 60 = 2 minutes, 5 seconds
    // and 250 milliseconds.
    const long long values[4] = { n / 3600, n / 60 - (n / 3600) * 60, n % 60, ms };
    QSpinBox* boxes[4]
        = { m_ui->hourSpinBox, m_ui->minuteSpinBox, m_ui->secondSpinBox, m_ui->millisecondSpinBox };
    for (int i = 0; i < 4; ++i) {
        // Without the block, writing the hour would run changedRelativeSpinBox while the other
        // boxes still hold the old time, and m_offset would be computed from the mixture.
        const QSignalBlocker block(boxes[i]);
        boxes[i]->setValue(ts_to_int(values[i]));
    }
}

void TimestampInputDialog::updateAbsoluteTimeControls()
{
    // The box rounds to its number of decimals; blocking its signal keeps that rounding out of
    // m_offset.
    const QSignalBlocker block(m_ui->unixSpinBox);
    m_ui->unixSpinBox->setValue(m_start + m_offset);
}

void TimestampInputDialog::updateLabel()
{
    m_ui->timestampLabel->setText(timestampToString(m_start + m_offset));
}
