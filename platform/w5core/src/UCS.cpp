/*
 * Keeps a rectangular XY extent on top of the base entity and carries it through the entity's XML
 * node: writing appends an XYExtent child with four attributes, and parsing reads the same four
 * back.
 */
#include <W5Core/UCS.h>

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <cmath>

UCS::UCS(QObject* parent) : W5Entity(parent)
{
}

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
    // Seventeen significant digits let a double pass through text and come back unchanged.
    extent.setAttribute(QStringLiteral("x"), QString::number(m_extent.x(), 'g', 17));
    extent.setAttribute(QStringLiteral("y"), QString::number(m_extent.y(), 'g', 17));
    extent.setAttribute(QStringLiteral("width"), QString::number(m_extent.width(), 'g', 17));
    extent.setAttribute(QStringLiteral("height"), QString::number(m_extent.height(), 'g', 17));
    e.appendChild(extent);
    return e;
}

bool UCS::parseNode(const QDomElement& element)
{
    if (!W5Entity::parseNode(element))
        return false;
    const QDomElement extent = element.firstChildElement(QStringLiteral("XYExtent"));
    // A node without the element is accepted, and the current extent stays as it was.
    if (extent.isNull())
        return true;
    double v[4];
    const char* names[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i)
    {
        bool ok = false;
        v[i] = extent.attribute(QLatin1String(names[i])).toDouble(&ok);
        // A missing or non-numeric attribute fails here, before m_extent is touched.
        if (!ok || !std::isfinite(v[i]))
            return false;
    }
    m_extent = QRectF(v[0], v[1], v[2], v[3]);
    return true;
}
