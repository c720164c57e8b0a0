#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QList>
#include <QPointer>

// A dialog without the system frame whose title bar is made of ordinary widgets. The subclass names
// the title bar (setTitleBarProxy) and the title-bar children that drag the window like the bar
// itself (labels, icons); other children of the bar (buttons) keep their clicks. Dragging and the
// resize border go through the window system (QWindow::startSystemMove/startSystemResize), so its
// snapping and shadows apply.
class ZK_WIDGETS_EXPORT FramelessWindow : public QDialog
{
    Q_OBJECT

public:
    explicit FramelessWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

    // True when a press at the global position drags the window: it lies on the title-bar proxy and
    // not on one of its unregistered children. Always false without a proxy.
    bool isTitleBarPoint(const QPoint& globalPos) const;
    // The window edges under a position in the window's coordinates (none while maximised).
    Qt::Edges resizeEdgesAt(const QPoint& pos) const;

    static constexpr int resizeBorder = 6;

protected:
    void setTitleBarProxy(QWidget* widget);
    void registerTitlebarChildWidget(QWidget* widget);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool beginSystemAction(const QPoint& globalPos);
    bool isRegistered(const QWidget* widget) const;
    void updateResizeCursor(const QPoint& pos);

    QPointer<QWidget> m_titleBarProxy;
    QList<QPointer<QWidget>> m_titleBarChildren;
    // Used when the window system cannot move the window itself.
    bool m_manualDrag = false;
    QPoint m_dragOffset;
};
