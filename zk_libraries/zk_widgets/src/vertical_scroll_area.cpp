#include "vertical_scroll_area.h"

#include <QEvent>
#include <QScrollBar>

namespace zk::widgets {

vertical_scroll_area::vertical_scroll_area(QWidget* parent)
    : QScrollArea(parent)
{
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// QScrollArea already filters the events of its content widget; we add the width tracking.
bool vertical_scroll_area::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == widget() && event->type() == QEvent::Resize) {
        setMinimumWidth(widget()->minimumSizeHint().width() + verticalScrollBar()->width());
    }
    return QScrollArea::eventFilter(watched, event);
}

} // namespace zk::widgets
