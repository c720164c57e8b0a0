/*
 * Gives a splitter handles that the current style paints like a toolbar grip; QSplitter calls
 * createHandle() when it needs a handle.
 */
#include "Splitter.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionToolBar>

SplitterHandle::SplitterHandle(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent)
{ }

void SplitterHandle::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    QStyleOptionToolBar option;
    option.initFrom(this);
    // initFrom() does not know the splitter's direction, so the flag is set by hand.
    if (orientation() == Qt::Horizontal) {
        option.state |= QStyle::State_Horizontal;
    }
    option.rect = event->rect();
    if (option.rect.isValid()) {
        style()->drawPrimitive(QStyle::PE_IndicatorToolBarHandle, &option, &painter, this);
    }
}

Splitter::Splitter(QWidget* parent)
    : QSplitter(parent)
{ }

Splitter::Splitter(Qt::Orientation orientation, QWidget* parent)
    : QSplitter(orientation, parent)
{ }

QSplitterHandle* Splitter::createHandle()
{
    return new SplitterHandle(orientation(), this);
}
