/*
 * Draws a check box over one header section and flips it when the box itself is clicked. Painting
 * and hit testing share checkBoxRect(), so the clickable area follows the section as it moves or
 * is resized.
 */
#include "CheckBoxHeader.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

CheckBoxHeader::CheckBoxHeader(Qt::Orientation orientation, const int& section, QWidget* parent)
    : QHeaderView(orientation, parent)
    , m_section(section)
{ }

void CheckBoxHeader::setChecked(bool checked)
{
    m_checked = checked;
    updateSection(m_section);
}

// Centres the style's indicator in the section. A horizontal section at 100 with length 60 and an
// indicator 16 wide gives x = 100 + (60 - 16) / 2 = 122.
QRect CheckBoxHeader::checkBoxRect() const
{
    QStyleOptionButton option;
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    const int position = sectionViewportPosition(m_section);
    const int sectionLength = sectionSize(m_section);
    QPoint topLeft;
    if (orientation() == Qt::Horizontal) {
        topLeft
            = QPoint(position + (sectionLength - indicator.width()) / 2, (height() - indicator.height()) / 2);
    } else {
        topLeft
            = QPoint((width() - indicator.width()) / 2, position + (sectionLength - indicator.height()) / 2);
    }
    return QRect(topLeft, indicator.size());
}

void CheckBoxHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    // Keeps painter changes made by the base class from leaking into the check box drawing.
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    if (logicalIndex != m_section) {
        return;
    }
    QStyleOptionButton option;
    option.rect = checkBoxRect();
    option.state = QStyle::State_Enabled | (m_checked ? QStyle::State_On : QStyle::State_Off);
    style()->drawControl(QStyle::CE_CheckBox, &option, painter, this);
}

void CheckBoxHeader::mousePressEvent(QMouseEvent* event)
{
    QHeaderView::mousePressEvent(event);
    const int coordinate = orientation() == Qt::Horizontal ? event->pos().x() : event->pos().y();
    if (logicalIndexAt(coordinate) == m_section && checkBoxRect().contains(event->pos())) {
        // Flipped before the signal, so slots calling checked() see the new state.
        m_checked = !m_checked;
        Q_EMIT toggled(m_checked);
        updateSection(m_section);
    }
}
