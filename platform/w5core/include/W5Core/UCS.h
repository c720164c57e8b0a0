#pragma once

#include <W5Core/Entity.h>
#include <W5Core/w5core_export.h>

#include <QtCore/QRectF>

// A user coordinate system: an entity whose pose is the frame, with a grid extent in its XY plane.
class W5CORE_EXPORT UCS : public W5Entity
{
    Q_OBJECT
public:
    explicit UCS(QObject* parent = nullptr);

    QRectF getXYExtent() const;
    void setXYExtent(const QRectF& extent);

    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    QRectF m_extent;
};
