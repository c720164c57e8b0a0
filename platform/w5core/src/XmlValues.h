#pragma once

// Numbers in the XML of descriptions and project nodes: written with 17 significant digits so they
// read back exactly, read only when finite.

#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <Eigen/Geometry>

#include <cmath>

namespace w5core_xml {
inline QString number_text(double v)
{
    return QString::number(v, 'g', 17);
}

inline QString numbers_text(const double* values, int count)
{
    QStringList parts;
    for (int i = 0; i < count; ++i)
        parts << number_text(values[i]);
    return parts.join(QLatin1Char(' '));
}

// Exactly count blank-separated finite numbers.
inline bool parse_numbers(const QString& text, double* out, int count)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList parts = text.split(blanks, Qt::SkipEmptyParts);
    if (parts.size() != count)
        return false;
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        out[i] = parts[i].toDouble(&ok);
        if (!ok || !std::isfinite(out[i]))
            return false;
    }
    return true;
}

inline bool finite_attribute(const QDomElement& e, const char* name, double& out)
{
    bool ok = false;
    out = e.attribute(QLatin1String(name)).toDouble(&ok);
    return ok && std::isfinite(out);
}

// The fallback when the attribute is absent; false when present but not a finite number.
inline bool finite_attribute_or(const QDomElement& e, const char* name, double& out, double fallback)
{
    if (!e.hasAttribute(QLatin1String(name))) {
        out = fallback;
        return true;
    }
    return finite_attribute(e, name, out);
}
// A "BoundingBox" child of parent with min and max; nothing for an empty box.
inline void append_box(QDomDocument& doc, QDomElement& parent, const Eigen::AlignedBox3d& box)
{
    if (box.isEmpty())
        return;
    QDomElement e = doc.createElement(QStringLiteral("BoundingBox"));
    e.setAttribute(QStringLiteral("min"), numbers_text(box.min().data(), 3));
    e.setAttribute(QStringLiteral("max"), numbers_text(box.max().data(), 3));
    parent.appendChild(e);
}

// The "BoundingBox" child of parent; an empty box without one, false for invalid numbers.
inline bool parse_box(const QDomElement& parent, Eigen::AlignedBox3d& box)
{
    box.setEmpty();
    const QDomElement e = parent.firstChildElement(QStringLiteral("BoundingBox"));
    if (e.isNull())
        return true;
    Eigen::Vector3d lo, hi;
    if (!parse_numbers(e.attribute(QStringLiteral("min")), lo.data(), 3)
        || !parse_numbers(e.attribute(QStringLiteral("max")), hi.data(), 3))
        return false;
    box = Eigen::AlignedBox3d(lo, hi);
    return true;
}
} // namespace w5core_xml
