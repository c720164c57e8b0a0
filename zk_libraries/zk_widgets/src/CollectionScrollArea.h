#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QScrollArea>

// A scroll area that manages a list of widgets in the layout of its content widget. The content
// widget and its layout are set by the user (normally the dialog's form).
class ZK_WIDGETS_EXPORT CollectionScrollArea : public QScrollArea
{
    Q_OBJECT

public:
    explicit CollectionScrollArea(QWidget* parent = nullptr);

    void addWidget(QWidget* widget);
    void removeWidget(QWidget* widget);
    int count() const;
    QWidget* widgetAt(int index) const;
    // Removes the leading widgets of the layout and deletes them later; stops at the first item
    // that holds no widget.
    void clear();

private:
    QLayout* contentLayout() const;
};
