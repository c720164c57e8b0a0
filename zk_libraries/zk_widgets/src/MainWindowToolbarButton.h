#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QToolButton>

// The large tool button of the main window's toolbar: a 48-pixel icon with the text under it.
class ZK_WIDGETS_EXPORT MainWindowToolbarButton : public QToolButton
{
    Q_OBJECT

public:
    explicit MainWindowToolbarButton(QAction* action, QWidget* parent = nullptr);
    explicit MainWindowToolbarButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Wheel events go to the toolbar's parent.
    void wheelEvent(QWheelEvent* event) override;
};
