/*
 * Gives a tool button a fixed icon size, a width derived from its height, and mouse and wheel
 * handling that passes unwanted events on to the parent widget. The action constructor delegates
 * to the plain one, so both start with the same look.
 */
#include "MainWindowToolbarButton.h"

#include <QMouseEvent>
#include <QWheelEvent>

MainWindowToolbarButton::MainWindowToolbarButton(QAction* action, QWidget* parent)
    : MainWindowToolbarButton(parent)
{
    setDefaultAction(action);
}

MainWindowToolbarButton::MainWindowToolbarButton(QWidget* parent)
    : QToolButton(parent)
{
    setIconSize(QSize(48, 48));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
}

QSize MainWindowToolbarButton::sizeHint() const
{
    QSize size = QToolButton::sizeHint();
    // The base height is kept and the width cut to whole pixels: 72 high gives 86.4, so 86 wide.
    size.setWidth(static_cast<int>(size.height() * 1.2));
    return size;
}

QSize MainWindowToolbarButton::minimumSizeHint() const
{
    QSize size = QToolButton::minimumSizeHint();
    size.setWidth(static_cast<int>(size.height() * 1.2));
    return size;
}

void MainWindowToolbarButton::mousePressEvent(QMouseEvent* event)
{
    if (isEnabled()) {
        QToolButton::mousePressEvent(event);
    } else {
        event->ignore();
    }
}

void MainWindowToolbarButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (isEnabled()) {
        QToolButton::mouseReleaseEvent(event);
    } else {
        event->ignore();
    }
}

void MainWindowToolbarButton::wheelEvent(QWheelEvent* event)
{
    event->ignore();
}
