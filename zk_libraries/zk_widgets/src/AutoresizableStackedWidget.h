#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QStackedWidget>
#include <QTabWidget>

// A stacked widget whose size hints are those of the current page, so the surrounding dialog
// shrinks and grows with the page shown.
class ZK_WIDGETS_EXPORT AutoresizableStackedWidget : public QStackedWidget
{
    Q_OBJECT

public:
    explicit AutoresizableStackedWidget(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

// The tab widget counterpart of AutoresizableStackedWidget.
class ZK_WIDGETS_EXPORT autoresizable_tab_widget : public QTabWidget
{
    Q_OBJECT

public:
    explicit autoresizable_tab_widget(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};
