/*
 * Holds the entities made of plain points: a collection that keeps each point as local coordinates
 * plus an offset reference, a collection with text, and an entity wrapped around a shared target
 * point. Edits through addPoint, clearPoints and setText mark the entity as modified. For storage,
 * writeNode and parseNode are chained: each class calls its base first and then handles its own
 * attributes or child elements.
 */
#include <W5Core/PointCollection.h>

#include "XmlValues.h"

#include <QDomDocument>

W5PointCollection::W5PointCollection(QObject* parent)
    : W5Entity(parent)
{ }

W5PointCollection::~W5PointCollection() = default;

// Only the local coordinates of the point are taken; its own reference is dropped and the given
// one is stored in its place.
void W5PointCollection::addPoint(const zk::Point3D& point, const OffsetReference& reference)
{
    m_points.emplace_back(point.getLocalCoordinates(), reference);
    setModifiedAttributes();
}

void W5PointCollection::clearPoints()
{
    m_points.clear();
    setModifiedAttributes();
}

int W5PointCollection::getNumPoints() const
{
    return static_cast<int>(m_points.size());
}

zk::Point3D W5PointCollection::getPoint(int i) const
{
    return i >= 0 && i < getNumPoints() ? m_points[std::size_t(i)] : zk::Point3D();
}

// The stored point first applies its own offset, then safeLocalToGlobal applies the entity's step.
// An index out of range gives the zero vector, which a caller cannot tell from a real point at the
// origin.
Eigen::Vector3d W5PointCollection::getGlobalPoint(int i) const
{
    if (i < 0 || i >= getNumPoints())
        return Eigen::Vector3d::Zero();
    return safeLocalToGlobal(m_points[std::size_t(i)].getGlobalCoordinates());
}

Eigen::AlignedBox3d W5PointCollection::getLocalBoundingBox() const
{
    // A default AlignedBox3d is empty, so a collection without points returns an empty box.
    Eigen::AlignedBox3d box;
    for (const zk::Point3D& p : m_points)
        box.extend(p.getGlobalCoordinates());
    return box;
}

QDomElement W5PointCollection::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    for (const zk::Point3D& p : m_points) {
        QDomElement pe = doc.createElement(QStringLiteral("Point"));
        const Eigen::Vector3d local = p.getLocalCoordinates();
        const Eigen::Vector3d offset = p.getReference().getOffset();
        pe.setAttribute(QStringLiteral("local"), w5core_xml::numbers_text(local.data(), 3));
        pe.setAttribute(QStringLiteral("offset"), w5core_xml::numbers_text(offset.data(), 3));
        e.appendChild(pe);
    }
    return e;
}

bool W5PointCollection::parseNode(const QDomElement& element)
{
    if (!W5Entity::parseNode(element))
        return false;
    // Points are gathered in a temporary, so a malformed Point leaves m_points as it was, although
    // the base class part has already been parsed by then.
    std::vector<zk::Point3D> points;
    for (QDomElement pe = element.firstChildElement(QStringLiteral("Point")); !pe.isNull();
         pe = pe.nextSiblingElement(QStringLiteral("Point"))) {
        Eigen::Vector3d local, offset;
        if (!w5core_xml::parse_numbers(pe.attribute(QStringLiteral("local")), local.data(), 3)
            || !w5core_xml::parse_numbers(pe.attribute(QStringLiteral("offset")), offset.data(), 3))
            return false;
        points.emplace_back(local, OffsetReference(offset));
    }
    m_points = std::move(points);
    return true;
}

Annotation::Annotation(QObject* parent)
    : W5PointCollection(parent)
{ }

void Annotation::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    setModifiedAttributes();
}

QDomElement Annotation::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5PointCollection::writeNode(doc);
    e.setAttribute(QStringLiteral("text"), m_text);
    return e;
}

bool Annotation::parseNode(const QDomElement& element)
{
    if (!W5PointCollection::parseNode(element))
        return false;
    m_text = element.attribute(QStringLiteral("text"));
    return true;
}

// A null target is replaced by a new default one, so the other methods can dereference m_target
// without a check.
W5TargetEntity::W5TargetEntity(std::shared_ptr<Model::TargetPoint> target, QObject* parent)
    : W5Entity(parent)
    , m_target(target ? std::move(target) : std::make_shared<Model::TargetPoint>())
{
    setName(m_target->name);
}

Eigen::AlignedBox3d W5TargetEntity::getLocalBoundingBox() const
{
    // Both corners are the position: the box has zero size but is not empty.
    return Eigen::AlignedBox3d(m_target->position, m_target->position);
}

QDomElement W5TargetEntity::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("position"), w5core_xml::numbers_text(m_target->position.data(), 3));
    e.setAttribute(QStringLiteral("targetName"), m_target->name);
    return e;
}

bool W5TargetEntity::parseNode(const QDomElement& element)
{
    if (!W5Entity::parseNode(element))
        return false;
    Eigen::Vector3d position;
    if (!w5core_xml::parse_numbers(element.attribute(QStringLiteral("position")), position.data(), 3))
        return false;
    // This writes through the shared pointer, so other holders of the target see the new position
    // and name.
    m_target->position = position;
    m_target->name = element.attribute(QStringLiteral("targetName"));
    return true;
}
