/*
 * Replaces the system frame's dragging and resizing for a dialog. Presses arrive either directly
 * in mousePressEvent or through the event filter on the title bar and its registered children, and
 * both routes end in beginSystemAction. That hands the gesture to the window system, or sets
 * m_manualDrag when a system move cannot start; the move handlers then shift the window until the
 * release handlers clear the flag.
 */
#include "FramelessWindow.h"

#include <QMouseEvent>
#include <QWindow>

FramelessWindow::FramelessWindow(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent,
        flags | Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint
            | Qt::WindowMinimizeButtonHint)
{
    // Without tracking, move events arrive only while a button is held, and the resize cursor
    // would not follow a hovering mouse.
    setMouseTracking(true);
}

void FramelessWindow::setTitleBarProxy(QWidget* widget)
{
    if (m_titleBarProxy) {
        // The former bar must stop reporting here, or its presses would still be handled as
        // title-bar presses.
        m_titleBarProxy->removeEventFilter(this);
    }
    m_titleBarProxy = widget;
    if (widget) {
        widget->installEventFilter(this);
    }
}

void FramelessWindow::registerTitlebarChildWidget(QWidget* widget)
{
    // A repeated registration is ignored, so the list holds a widget just once.
    if (!widget || isRegistered(widget)) {
        return;
    }
    m_titleBarChildren.append(widget);
    widget->installEventFilter(this);
}

bool FramelessWindow::isRegistered(const QWidget* widget) const
{
    for (const QPointer<QWidget>& registered : m_titleBarChildren) {
        if (registered == widget) {
            return true;
        }
    }
    return false;
}

bool FramelessWindow::isTitleBarPoint(const QPoint& globalPos) const
{
    const QWidget* proxy = m_titleBarProxy.data();
    if (!proxy) {
        return false;
    }
    const QPoint local = proxy->mapFromGlobal(globalPos);
    if (!proxy->rect().contains(local)) {
        return false;
    }
    // A point on a child drags only when that child (or a container of it below the bar) is registered.
    for (const QWidget* w = proxy->childAt(local); w && w != proxy; w = w->parentWidget()) {
        if (isRegistered(w)) {
            return true;
        }
        // The walk has reached a direct child of the bar without finding a registered widget, so
        // the press belongs to that child, for example a button.
        if (w->parentWidget() == proxy) {
            return false;
        }
    }
    return true;
}

// Near a corner two edges are returned together. In a window 800 wide, x from 0 to 5 is the left
// edge and 794 to 799 the right.
Qt::Edges FramelessWindow::resizeEdgesAt(const QPoint& pos) const
{
    Qt::Edges edges;
    if (isMaximized() || isFullScreen()) {
        return edges;
    }
    if (pos.x() < resizeBorder) {
        edges |= Qt::LeftEdge;
    } else if (pos.x() >= width() - resizeBorder) {
        edges |= Qt::RightEdge;
    }
    if (pos.y() < resizeBorder) {
        edges |= Qt::TopEdge;
    } else if (pos.y() >= height() - resizeBorder) {
        edges |= Qt::BottomEdge;
    }
    return edges;
}

bool FramelessWindow::beginSystemAction(const QPoint& globalPos)
{
    QWindow* window = windowHandle();
    const Qt::Edges edges = resizeEdgesAt(mapFromGlobal(globalPos));
    // Edges are tested before the title bar, so the top 6 pixels of a bar that touches the
    // window's top resize instead of dragging.
    if (edges) {
        return window && window->startSystemResize(edges);
    }
    if (!isTitleBarPoint(globalPos)) {
        return false;
    }
    if (!window || !window->startSystemMove()) {
        m_manualDrag = true;
        // Keeps the grabbed point under the pointer: pressing at (510, 305) with the frame at
        // (500, 300) stores (10, 5), and moving to (610, 405) puts the window at (600, 400).
        m_dragOffset = globalPos - frameGeometry().topLeft();
    }
    return true;
}

void FramelessWindow::updateResizeCursor(const QPoint& pos)
{
    const Qt::Edges edges = resizeEdgesAt(pos);
    // Opposite corners share a cursor: top left and bottom right here, the other two in the next
    // branch. Corners go first because the single-edge tests would match them too.
    if ((edges & Qt::LeftEdge && edges & Qt::TopEdge) || (edges & Qt::RightEdge && edges & Qt::BottomEdge)) {
        setCursor(Qt::SizeFDiagCursor);
    } else if ((edges & Qt::RightEdge && edges & Qt::TopEdge)
        || (edges & Qt::LeftEdge && edges & Qt::BottomEdge)) {
        setCursor(Qt::SizeBDiagCursor);
    } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
        setCursor(Qt::SizeHorCursor);
    } else if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
        setCursor(Qt::SizeVerCursor);
    } else {
        unsetCursor();
    }
}

bool FramelessWindow::eventFilter(QObject* watched, QEvent* event)
{
    const bool fromBar = watched == m_titleBarProxy.data() || isRegistered(qobject_cast<QWidget*>(watched));
    if (fromBar) {
        // The bar sees every kind of event: only mouse events are taken as such.
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // Returning true keeps the press from the watched widget; a press that starts nothing
            // goes on to it as usual.
            if (mouse->button() == Qt::LeftButton && beginSystemAction(mouse->globalPos())) {
                return true;
            }
            break;
        }
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (m_manualDrag && (mouse->buttons() & Qt::LeftButton)) {
                move(mouse->globalPos() - m_dragOffset);
                return true;
            }
            break;
        }
        case QEvent::MouseButtonRelease:
            // Ends a manual drag but lets the release through to the widget.
            m_manualDrag = false;
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void FramelessWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && beginSystemAction(event->globalPos())) {
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void FramelessWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (m_manualDrag && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPos() - m_dragOffset);
        return;
    }
    // The cursor is updated only while no button is held, so it does not change in the middle of a
    // drag.
    if (event->buttons() == Qt::NoButton) {
        updateResizeCursor(event->pos());
    }
    QDialog::mouseMoveEvent(event);
}

void FramelessWindow::mouseReleaseEvent(QMouseEvent* event)
{
    m_manualDrag = false;
    QDialog::mouseReleaseEvent(event);
}
