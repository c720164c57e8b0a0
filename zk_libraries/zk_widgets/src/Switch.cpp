/*
 * Implements a checkable button with a sliding thumb, and a label with such a button that forwards
 * state and size to it. The thumb's place is m_offset, written through setOffset() both by code
 * and by the animation on the "offset" property. Clicks and changes made by code part ways at
 * m_clicking: the first animate to targetOffset(), the second jump there. Sizes are given by one
 * dimension and the other is derived from the aspect ratio.
 */
#include "Switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>

namespace {
// Single-precision on purpose: the sizes must come out as int(h × 1.6666666f).
constexpr float switch_aspect = 1.6666666f;

// The fraction is cut off: a height of 40 gives 66 (from 66.67), and 66 turned back by
// switch_height_for_width() gives 39 (from 39.6), so the two are not exact inverses.
int switch_width_for_height(int h)
{
    return static_cast<int>(static_cast<float>(h) * switch_aspect);
}

int switch_height_for_width(int w)
{
    return static_cast<int>(static_cast<float>(w) / switch_aspect);
}
} // namespace

Switch::Switch(QWidget* parent)
    : QAbstractButton(parent)
    , m_thumbBrush(QColor("#0078d7"))
    , m_trackBrush(QColor("#0078d7"))
    , m_animation(new QPropertyAnimation(this, "offset", this))
{
    setCheckable(true);
    setChecked(false);
    m_animation->setDuration(120);
    const int h = height();
    m_thumbWidth = h / 2;
    setFixedSize(switch_width_for_height(h), h);
    connect(this, &QAbstractButton::toggled, this, &Switch::onToggled);
}

QSize Switch::sizeHint() const
{
    return size();
}

void Switch::setHeight(int h)
{
    setFixedSize(switch_width_for_height(h), h);
    m_thumbWidth = static_cast<int>(height() * 0.5);
    update();
}

void Switch::setWidth(int w)
{
    setFixedSize(w, switch_height_for_width(w));
    m_thumbWidth = static_cast<int>(height() * 0.5);
    update();
}

void Switch::setOffset(int offset)
{
    m_offset = offset;
    update();
}

// The thumb's left edge at rest. At height 40 the width is 66 and the thumb 20, so the checked
// position is 46.
int Switch::targetOffset() const
{
    return isChecked() ? width() - m_thumbWidth : 0;
}

void Switch::onToggled(bool)
{
    // A click animates in mouseReleaseEvent; a state set by code jumps at once.
    if (m_clicking) {
        return;
    }
    // A running animation would go on writing m_offset and undo the jump.
    m_animation->stop();
    setOffset(targetOffset());
}

void Switch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect track(0, 0, width(), height());
    if (isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(isChecked() ? m_trackBrush : QBrush(Qt::black));
        p.setOpacity(isChecked() ? 0.5 : 0.1);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.drawRect(track);
        p.setOpacity(1.0);
        p.setBrush(m_thumbBrush);
        p.drawRect(QRect(m_offset, 0, m_thumbWidth, height()));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor("#d6d6d6")));
        // Drawn last so that the outline lies over the thumb too.
        p.drawRect(track);
    } else {
        p.setPen(QPen(QColor("#d6d6d6")));
        p.setBrush(QBrush(Qt::black));
        p.setOpacity(0.12);
        p.drawRect(track);
        p.setOpacity(1.0);
        p.setBrush(QBrush(QColor("#BDBDBD")));
        // The thumb keeps its place, so a disabled switch still shows its state by position,
        // without the accent colour.
        p.drawRect(QRect(m_offset, 0, m_thumbWidth, height()));
    }
}

void Switch::mouseReleaseEvent(QMouseEvent* event)
{
    // The base handler toggles the button and emits toggled() before it returns. The flag makes
    // onToggled() leave the thumb where it is, so that the animation can start from there.
    m_clicking = true;
    QAbstractButton::mouseReleaseEvent(event);
    m_clicking = false;
    if (event->button() != Qt::LeftButton) {
        return;
    }
    m_animation->stop();
    m_animation->setStartValue(m_offset);
    // Read after the base handler, so the target matches the state after the click.
    m_animation->setEndValue(targetOffset());
    m_animation->start();
}

void Switch::enterEvent(QEvent* event)
{
    setCursor(Qt::PointingHandCursor);
    QAbstractButton::enterEvent(event);
}

LabeledSwitch::LabeledSwitch(QWidget* parent, const QString& text)
    : QWidget(parent)
    , m_label(new QLabel(text, this))
    , m_switch(new Switch(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_label);
    layout->addWidget(m_switch);
    // Relays changes made by a click and by setChecked() alike.
    connect(m_switch, &QAbstractButton::toggled, this, &LabeledSwitch::toggled);
}

bool LabeledSwitch::isChecked() const
{
    return m_switch->isChecked();
}

void LabeledSwitch::setChecked(bool checked)
{
    m_switch->setChecked(checked);
}

QString LabeledSwitch::text() const
{
    return m_label->text();
}

void LabeledSwitch::setText(const QString& text)
{
    m_label->setText(text);
}

// Hides the QWidget function of the same name, which is not virtual: a call through a QWidget
// pointer would not resize the switch. The same holds for the sizing methods below.
void LabeledSwitch::setFixedHeight(int h)
{
    QWidget::setFixedHeight(h);
    m_switch->setHeight(h);
}

void LabeledSwitch::setMinimumHeight(int h)
{
    QWidget::setMinimumHeight(h);
    m_switch->setHeight(h);
}

void LabeledSwitch::setMaximumHeight(int h)
{
    QWidget::setMaximumHeight(h);
    m_switch->setHeight(h);
}

void LabeledSwitch::setFixedSize(const QSize& s)
{
    QWidget::setFixedSize(s);
    m_switch->setHeight(s.height());
}

void LabeledSwitch::setMinimumSize(const QSize& s)
{
    QWidget::setMinimumSize(s);
    m_switch->setHeight(s.height());
}

void LabeledSwitch::setMaximumSize(const QSize& s)
{
    QWidget::setMaximumSize(s);
    m_switch->setHeight(s.height());
}

// Here the width leads: 100 gives a switch of 100 × 60. The last sizing call, by height or by
// width, decides the switch's size.
void LabeledSwitch::setFixedWidth(int w)
{
    QWidget::setFixedWidth(w);
    m_switch->setWidth(w);
}

void LabeledSwitch::setMinimumWidth(int w)
{
    QWidget::setMinimumWidth(w);
    m_switch->setWidth(w);
}

void LabeledSwitch::setMaximumWidth(int w)
{
    QWidget::setMaximumWidth(w);
    m_switch->setWidth(w);
}
