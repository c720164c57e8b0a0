/*
 * Declares a path item that is also a QObject, so hovering can be switched through a slot. Its
 * hover state can only become true while hovering is enabled, and it starts disabled.
 */
#pragma once
// The trace of a cross section over the orthophoto.
#include "BaseMeasure.h"
#include "OrthoPhotoViewItem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QGraphicsPathItem>
#include <QObject>

class CrossSectionItem;

namespace OrthoPhotoGraphicsItem {

// QObject has to stay the first base, as Qt's moc requires with multiple inheritance.
class ZK_WIDGETS_EXPORT SectionLine : public QObject, public QGraphicsPathItem, public OrthoPhotoViewItem
{
    Q_OBJECT
public:
    // Qt draws a zero-width pen one pixel wide at any zoom.
    static constexpr double normalPenWidth = 0.0;
    static constexpr double selectionPenWidth = 5.0;

    SectionLine(CrossSectionItem* item, const OrthoPhotoView* view);

    int type() const override { return BaseMeasure::Measure_CrossSection; }
    bool hoverEnabled() const { return m_hoverEnabled; }
    bool isHovered() const { return m_hovered; }
    CrossSectionItem* linkedItem() const { return m_linkedItem; }
    // Changes the colour source only; the path still shows the section given to the constructor.
    // With null, the pens use the measure colour from the settings.
    void setLinkedItem(CrossSectionItem* item) { m_linkedItem = item; }
    QPen linePen() const;
    QPen lineStandardPen() const;
    QFont lineFont() const;

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

public Q_SLOTS:
    void enableHover(bool enable);

protected Q_SLOTS:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    bool m_hoverEnabled = false;
    bool m_hovered = false;
    CrossSectionItem* m_linkedItem;
};

} // namespace OrthoPhotoGraphicsItem
