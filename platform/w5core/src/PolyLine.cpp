#include <W5Core/PolyLine.h>

#include "W5CoreLog.h"
#include "XmlValues.h"

#include <QDomDocument>
#include <QFile>
#include <QSaveFile>

PolyLine::PolyLine(QObject* parent)
    : W5Entity(parent)
{ }

PolyLine::PolyLine(const PolyLine& other)
    : W5Entity(nullptr)
    , m_strings(other.m_strings)
    , m_box(other.m_box)
{
    setName(other.name());
    setModelView(other.getModelView());
}

PolyLine::~PolyLine() = default;

void PolyLine::computeBoundingBox()
{
    m_box.setEmpty();
    for (const string_t& s : m_strings)
        for (const Eigen::Vector3d& v : s)
            m_box.extend(v);
}

Eigen::AlignedBox3d PolyLine::getLocalBoundingBox() const
{
    return m_box;
}

QDomElement PolyLine::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    for (const string_t& s : m_strings) {
        QDomElement se = doc.createElement(QStringLiteral("String"));
        se.setAttribute(QStringLiteral("count"), static_cast<qulonglong>(s.size()));
        QStringList coords;
        coords.reserve(static_cast<int>(s.size()));
        for (const Eigen::Vector3d& v : s)
            coords << w5core_xml::numbers_text(v.data(), 3);
        se.appendChild(doc.createTextNode(coords.join(QLatin1Char(' '))));
        e.appendChild(se);
    }
    return e;
}

bool PolyLine::parseNode(const QDomElement& element)
{
    if (!W5Entity::parseNode(element))
        return false;
    std::vector<string_t> strings;
    for (QDomElement se = element.firstChildElement(QStringLiteral("String")); !se.isNull();
         se = se.nextSiblingElement(QStringLiteral("String"))) {
        bool ok = false;
        const qulonglong count = se.attribute(QStringLiteral("count")).toULongLong(&ok);
        if (!ok)
            return false;
        // Every coordinate takes at least one character and a separator, so the text bounds the
        // count before anything is allocated for it.
        const QString text = se.text();
        if (count > (static_cast<qulonglong>(text.size()) + 1) / 6)
            return false;
        string_t s(count);
        if (count > 0 && !w5core_xml::parse_numbers(text, s.front().data(), static_cast<int>(3 * count)))
            return false;
        strings.push_back(std::move(s));
    }
    m_strings = std::move(strings);
    computeBoundingBox();
    return true;
}

bool PolyLine::saveToFile(const QString& path) const
{
    QDomDocument doc;
    doc.appendChild(writeNode(doc));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        W5_LOG(w5core_log::error, "Cannot write polyline {}: {}", path, file.errorString());
        return false;
    }
    file.write(doc.toByteArray(1));
    if (!file.commit()) {
        W5_LOG(w5core_log::error, "Cannot write polyline {}: {}", path, file.errorString());
        return false;
    }
    return true;
}

PolyLine* PolyLine::createFromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        W5_LOG(w5core_log::warning, "Cannot open polyline {}: {}", path, file.errorString());
        return nullptr;
    }
    // A description bigger than this is not one of ours; it is refused before it is parsed.
    constexpr qint64 maxDescriptionBytes = qint64(1) << 30;
    QDomDocument doc;
    const QString tag = doc.setContent(file.size() <= maxDescriptionBytes ? file.readAll() : QByteArray())
        ? doc.documentElement().tagName()
        : QString();
    PolyLine* line = nullptr;
    if (tag == QLatin1String(staticMetaObject.className()))
        line = new PolyLine();
    else if (tag == QLatin1String(CrossSection::staticMetaObject.className()))
        line = new CrossSection();
    if (!line) {
        W5_LOG(w5core_log::warning, "{} is not a polyline description", path);
        return nullptr;
    }
    if (!line->parseNode(doc.documentElement())) {
        W5_LOG(w5core_log::warning, "{} is not a polyline description", path);
        delete line;
        return nullptr;
    }
    return line;
}

CrossSection::CrossSection(QObject* parent)
    : PolyLine(parent)
{ }

CrossSection::CrossSection(const CrossSection& other)
    : PolyLine(other)
{ }
