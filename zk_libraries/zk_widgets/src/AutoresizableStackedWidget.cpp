#include "AutoresizableStackedWidget.h"

AutoresizableStackedWidget::AutoresizableStackedWidget(QWidget* parent)
    : QStackedWidget(parent)
{
    // The layouts above must ask again when another page becomes current.
    connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
}

// Without a page the hints are those of an empty stacked widget.
QSize AutoresizableStackedWidget::sizeHint() const
{
    const QWidget* page = currentWidget();
    return page ? page->sizeHint() : QStackedWidget::sizeHint();
}

QSize AutoresizableStackedWidget::minimumSizeHint() const
{
    const QWidget* page = currentWidget();
    return page ? page->minimumSizeHint() : QStackedWidget::minimumSizeHint();
}

autoresizable_tab_widget::autoresizable_tab_widget(QWidget* parent)
    : QTabWidget(parent)
{
    connect(this, &QTabWidget::currentChanged, this, [this] { updateGeometry(); });
}

QSize autoresizable_tab_widget::sizeHint() const
{
    const QWidget* page = currentWidget();
    return page ? page->sizeHint() : QTabWidget::sizeHint();
}

QSize autoresizable_tab_widget::minimumSizeHint() const
{
    const QWidget* page = currentWidget();
    return page ? page->minimumSizeHint() : QTabWidget::minimumSizeHint();
}
