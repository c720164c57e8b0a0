/*
 * Forwards list operations to the layout of the content widget and keeps no list of its own. The
 * layout is looked up on every call; while it is missing, changes do nothing and queries return
 * zero or null.
 */
#include "CollectionScrollArea.h"

#include <QLayout>

CollectionScrollArea::CollectionScrollArea(QWidget* parent)
    : QScrollArea(parent)
{ }

QLayout* CollectionScrollArea::contentLayout() const
{
    QWidget* content = widget();
    return content ? content->layout() : nullptr;
}

void CollectionScrollArea::addWidget(QWidget* widget)
{
    if (QLayout* layout = contentLayout()) {
        layout->addWidget(widget);
    }
}

void CollectionScrollArea::removeWidget(QWidget* widget)
{
    if (QLayout* layout = contentLayout()) {
        layout->removeWidget(widget);
    }
}

// Counts layout items, so spacers and nested layouts are included.
int CollectionScrollArea::count() const
{
    const QLayout* layout = contentLayout();
    return layout ? layout->count() : 0;
}

QWidget* CollectionScrollArea::widgetAt(int index) const
{
    const QLayout* layout = contentLayout();
    QLayoutItem* item = layout ? layout->itemAt(index) : nullptr;
    return item ? item->widget() : nullptr;
}

void CollectionScrollArea::clear()
{
    QLayout* layout = contentLayout();
    if (!layout) {
        return;
    }
    while (QLayoutItem* item = layout->itemAt(0)) {
        QWidget* w = item->widget();
        if (!w) {
            break;
        }
        // Taking the widget out moves the loop on: deleteLater acts only later, so item 0 would
        // otherwise stay the same.
        layout->removeWidget(w);
        w->deleteLater();
    }
}
