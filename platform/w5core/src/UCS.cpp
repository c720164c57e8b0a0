#include <W5Core/UCS.h>

#include "XmlValues.h"

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <cmath>

UCS::UCS(QObject* parent)
    : W5Entity(parent)
{ }

QRectF UCS::getXYExtent() const
{
    return m_extent;
}

void UCS::setXYExtent(const QRectF& extent)
{
    if (extent == m_extent)
        return;
    m_extent = extent;
    setModifiedAttributes();
}

QDomElement UCS::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    QDomElement extent = doc.createElement(QStringLiteral("XYExtent"));
    extent.setAttribute(QStringLiteral("x"), w5core_xml::number_text(m_extent.x()));
    extent.setAttribute(QStringLiteral("y"), w5core_xml::number_text(m_extent.y()));
    extent.setAttribute(QStringLiteral("width"), w5core_xml::number_text(m_extent.width()));
    extent.setAttribute(QStringLiteral("height"), w5core_xml::number_text(m_extent.height()));
    e.appendChild(extent);
    return e;
}

bool UCS::parseNode(const QDomElement& element)
{
    if (!W5Entity::parseNode(element))
        return false;
    const QDomElement extent = element.firstChildElement(QStringLiteral("XYExtent"));
    if (extent.isNull())
        return true;
    double v[4];
    const char* names[] = { "x", "y", "width", "height" };
    for (int i = 0; i < 4; ++i) {
        if (!w5core_xml::finite_attribute(extent, names[i], v[i]))
            return false;
    }
    m_extent = QRectF(v[0], v[1], v[2], v[3]);
    return true;
}
