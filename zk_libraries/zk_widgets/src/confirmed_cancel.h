#pragma once

// Internal to zk_widgets: progress windows whose cancel must be confirmed route Escape and the window
// system's close to the same question as their Cancel button.

#include <QCloseEvent>
#include <QKeyEvent>

namespace zk::widgets::detail {

// True when the key was Escape and the question was asked instead of the default handling.
template<class Ask> bool ask_on_escape(QKeyEvent* event, Ask&& ask)
{
    if (event->key() != Qt::Key_Escape) {
        return false;
    }
    event->accept();
    ask();
    return true;
}

// True when the close came from the window system and the question was asked instead.
template<class Ask> bool ask_on_window_close(QCloseEvent* event, Ask&& ask)
{
    if (!event->spontaneous()) {
        return false;
    }
    event->ignore();
    ask();
    return true;
}

} // namespace zk::widgets::detail
