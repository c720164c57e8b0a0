#include "TimestampInputDialog.h"

#include "ui_TimestampInputDialog.h"

#include <QDateTime>
#include <QSignalBlocker>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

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
    , m_offset(std::max(std::min(timestamp, end), start) - start)
{
    m_ui->setupUi(this);
    m_ui->unixSpinBox->setRange(start, end);

    const double d = end - start;
    const auto hours = static_cast<long long>(std::trunc(d / 3600.0));
    const auto minutes = static_cast<long long>(std::trunc(d / 60.0));
    const auto seconds = static_cast<long long>(std::trunc(d));
    const auto milliseconds = static_cast<long long>(std::trunc(d * 1000.0));
    m_ui->hourSpinBox->setMaximum(static_cast<int>(std::clamp<long long>(hours, 0, INT_MAX)));
    show_relative_box(m_ui->hourSpinBox, m_ui->hourSeparator, hours > 0);
    m_ui->minuteSpinBox->setMaximum(static_cast<int>(std::min<long long>(minutes, 59)));
    show_relative_box(m_ui->minuteSpinBox, m_ui->minuteSeparator, minutes > 0);
    m_ui->secondSpinBox->setMaximum(static_cast<int>(std::min<long long>(seconds, 59)));
    show_relative_box(m_ui->secondSpinBox, m_ui->secondSeparator, seconds > 0);
    m_ui->millisecondSpinBox->setMaximum(static_cast<int>(std::min<long long>(milliseconds, 999)));

    m_ui->minTimestampLabel->setText(timestampToString(start));
    m_ui->maxTimestampLabel->setText(timestampToString(end));
    m_ui->durationLabel->setText(QString::asprintf("%02lld:%02lld:%02lld.%03lld", hours, minutes % 60,
        seconds % 60, milliseconds % 1000));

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
    const auto ms = static_cast<qint64>(seconds * 1000.0);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

void TimestampInputDialog::changedSlider(int value)
{
    m_offset = value * (m_end - m_start) / m_ui->timestampSlider->maximum();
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
    m_offset = std::max(std::min(r, m_end - m_start), 0.0);
    updateAbsoluteTimeControls();
    updateSlider();
    updateLabel();
}

void TimestampInputDialog::updateSlider()
{
    const QSignalBlocker block(m_ui->timestampSlider);
    const double value
        = std::trunc(m_ui->timestampSlider->maximum() * m_offset / std::max(m_end - m_start, 0.001));
    m_ui->timestampSlider->setValue(static_cast<int>(value));
}

void TimestampInputDialog::updateRelativeTimeControls()
{
    const auto n = static_cast<long long>(std::trunc(m_offset));
    const auto ms = static_cast<long long>(std::trunc(m_offset * 1000.0)) % 1000;
    const long long values[4] = { n / 3600, n / 60 - (n / 3600) * 60, n % 60, ms };
    QSpinBox* boxes[4]
        = { m_ui->hourSpinBox, m_ui->minuteSpinBox, m_ui->secondSpinBox, m_ui->millisecondSpinBox };
    for (int i = 0; i < 4; ++i) {
        const QSignalBlocker block(boxes[i]);
        boxes[i]->setValue(static_cast<int>(values[i]));
    }
}

void TimestampInputDialog::updateAbsoluteTimeControls()
{
    const QSignalBlocker block(m_ui->unixSpinBox);
    m_ui->unixSpinBox->setValue(m_start + m_offset);
}

void TimestampInputDialog::updateLabel()
{
    m_ui->timestampLabel->setText(timestampToString(m_start + m_offset));
}
