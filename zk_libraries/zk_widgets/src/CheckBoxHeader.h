#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QHeaderView>

// A header view that paints a check box centred in one of its sections.
class ZK_WIDGETS_EXPORT CheckBoxHeader : public QHeaderView
{
    Q_OBJECT

public:
    CheckBoxHeader(Qt::Orientation orientation, const int& section, QWidget* parent = nullptr);

    bool checked() const { return m_checked; }
    // Stores the state and repaints, without emitting toggled.
    void setChecked(bool checked);
    // The check box's rectangle in viewport coordinates.
    QRect checkBoxRect() const;

Q_SIGNALS:
    void toggled(bool value);

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool m_checked = false;
    int m_section = 0;
};
