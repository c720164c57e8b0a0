/*
 * Stores a bounding box and a list of indexed layers, and turns both into XML and back. Layer 0
 * exists from construction on and removeLayer refuses it, so the list has a last entry for
 * createLayer to read. The layers are QObject children of the survey, so the pointer list and the
 * object tree have to change together. Reading builds the new layers aside and swaps them in once
 * they have all been accepted.
 */
#include <W5Core/AmbrelSurvey.h>

#include "XmlValues.h"

#include <QDomDocument>

#include <algorithm>
#include <set>

AmbrelSurveyLayer::AmbrelSurveyLayer(int index, QObject* parent)
    : QObject(parent)
    , m_index(index)
{ }

// Like the setters below, this emits changed even when the value stays the same, so a slot that
// sets the value again would recurse.
void AmbrelSurveyLayer::setElevation(double elevation)
{
    m_elevation = elevation;
    Q_EMIT changed();
}

void AmbrelSurveyLayer::setCeiling(double ceiling)
{
    m_ceiling = ceiling;
    Q_EMIT changed();
}

void AmbrelSurveyLayer::setSize(const Eigen::Vector2d& size)
{
    m_size = size;
    Q_EMIT changed();
}

void AmbrelSurveyLayer::setOrigin(const Eigen::Vector2d& origin)
{
    m_origin = origin;
    Q_EMIT changed();
}

void AmbrelSurveyLayer::setBox(const Eigen::AlignedBox3d& box)
{
    // An empty box has no usable corners, so the layer keeps its values and no signal is sent.
    if (box.isEmpty())
        return;
    m_origin = box.min().head<2>();
    m_size = box.sizes().head<2>();
    m_elevation = box.min().z();
    // The ceiling is a height above the elevation, not a coordinate: a box from z 2 to z 5 gives
    // elevation 2 and ceiling 3.
    m_ceiling = box.sizes().z();
    Q_EMIT changed();
}

QDomElement AmbrelSurveyLayer::writeNode(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("AmbrelSurveyLayer"));
    e.setAttribute(QStringLiteral("index"), m_index);
    e.setAttribute(QStringLiteral("elevation"), w5core_xml::number_text(m_elevation));
    e.setAttribute(QStringLiteral("ceiling"), w5core_xml::number_text(m_ceiling));
    e.setAttribute(QStringLiteral("origin"), w5core_xml::numbers_text(m_origin.data(), 2));
    e.setAttribute(QStringLiteral("size"), w5core_xml::numbers_text(m_size.data(), 2));
    return e;
}

bool AmbrelSurveyLayer::parseNode(const QDomElement& element)
{
    if (element.tagName() != QLatin1String("AmbrelSurveyLayer"))
        return false;
    bool ok = false;
    const int index = element.attribute(QStringLiteral("index")).toInt(&ok);
    // Everything is read into locals first, so a bad attribute leaves the layer as it was.
    double elevation = 0, ceiling = 0;
    Eigen::Vector2d origin, size;
    if (!ok || index < 0 || !w5core_xml::finite_attribute(element, "elevation", elevation)
        || !w5core_xml::finite_attribute(element, "ceiling", ceiling)
        || !w5core_xml::parse_numbers(element.attribute(QStringLiteral("origin")), origin.data(), 2)
        || !w5core_xml::parse_numbers(element.attribute(QStringLiteral("size")), size.data(), 2))
        return false;
    m_index = index;
    m_elevation = elevation;
    m_ceiling = ceiling;
    m_origin = origin;
    m_size = size;
    Q_EMIT changed();
    return true;
}

AmbrelSurvey::AmbrelSurvey(QObject* parent)
    : W5Entity(parent)
{
    m_layers.append(new AmbrelSurveyLayer(0, this));
}

AmbrelSurvey::~AmbrelSurvey() = default;

// Searches by the layer's own index, not its list position; the two differ once a layer in the
// middle is removed.
AmbrelSurveyLayer* AmbrelSurvey::layer(int index) const
{
    for (AmbrelSurveyLayer* l : m_layers)
        if (l->index() == index)
            return l;
    return nullptr;
}

AmbrelSurveyLayer* AmbrelSurvey::createLayer()
{
    // Gaps are not refilled: after layers 0, 1 and 3 comes 4.
    auto* l = new AmbrelSurveyLayer(m_layers.back()->index() + 1, this);
    m_layers.append(l);
    setModifiedAttributes();
    Q_EMIT layersChanged();
    return l;
}

bool AmbrelSurvey::removeLayer(int index)
{
    if (index == 0)
        return false;
    for (int i = 0; i < m_layers.size(); ++i) {
        if (m_layers[i]->index() == index) {
            // takeAt drops the pointer from the list before the object dies, so layersChanged
            // never shows a dangling entry.
            delete m_layers.takeAt(i);
            setModifiedAttributes();
            Q_EMIT layersChanged();
            return true;
        }
    }
    return false;
}

void AmbrelSurvey::setBoundingBox(const Eigen::AlignedBox3d& box)
{
    m_box = box;
    setModifiedAttributes();
}

QDomElement AmbrelSurvey::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    if (!m_box.isEmpty()) {
        QDomElement b = doc.createElement(QStringLiteral("Box"));
        b.setAttribute(QStringLiteral("min"), w5core_xml::numbers_text(m_box.min().data(), 3));
        b.setAttribute(QStringLiteral("max"), w5core_xml::numbers_text(m_box.max().data(), 3));
        e.appendChild(b);
    }
    for (const AmbrelSurveyLayer* l : m_layers)
        e.appendChild(l->writeNode(doc));
    return e;
}

bool AmbrelSurvey::parseNode(const QDomElement& element)
{
    if (!W5Entity::parseNode(element))
        return false;
    // Stays empty when there is no Box element, matching writeNode, which leaves an empty box out.
    Eigen::AlignedBox3d box;
    const QDomElement b = element.firstChildElement(QStringLiteral("Box"));
    if (!b.isNull()) {
        Eigen::Vector3d lo, hi;
        if (!w5core_xml::parse_numbers(b.attribute(QStringLiteral("min")), lo.data(), 3)
            || !w5core_xml::parse_numbers(b.attribute(QStringLiteral("max")), hi.data(), 3))
            return false;
        box = Eigen::AlignedBox3d(lo, hi);
    }
    std::vector<std::unique_ptr<AmbrelSurveyLayer>> read;
    std::set<int> indexes;
    for (QDomElement le = element.firstChildElement(QStringLiteral("AmbrelSurveyLayer")); !le.isNull();
         le = le.nextSiblingElement(QStringLiteral("AmbrelSurveyLayer"))) {
        // Created without a parent, so the unique_ptr alone owns it and an early return frees it.
        auto l = std::make_unique<AmbrelSurveyLayer>(0);
        if (!l->parseNode(le) || !indexes.insert(l->index()).second)
            return false;
        read.push_back(std::move(l));
    }
    // An element with no layers is accepted and keeps the present ones; a list without layer 0 is
    // refused.
    if (!read.empty() && !indexes.count(0))
        return false;
    if (!read.empty()) {
        qDeleteAll(m_layers);
        m_layers.clear();
        // createLayer numbers from the last entry, so the highest index must end up there.
        std::sort(read.begin(), read.end(), [](const auto& a, const auto& c) { return a->index() < c->index(); });
        for (auto& l : read) {
            // The survey becomes the owner before the unique_ptr lets go.
            l->setParent(this);
            m_layers.append(l.release());
        }
        Q_EMIT layersChanged();
    }
    m_box = box;
    return true;
}
