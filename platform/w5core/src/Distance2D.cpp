/*
 * Saves measurement records as XML elements and rebuilds them. writeNode writes what all kinds
 * share, the type number and the pose, and leaves the rest to the writeValues of the concrete
 * class; createFromNode reads the type first and picks the class and its attributes from it.
 * Attribute names and number formats therefore have to agree on both sides. While reading,
 * failures collect in a reader, and one check at the end decides between a finished record and
 * null.
 */
#include <W5Core/Distance2D.h>

#include <QtCore/QStringList>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <cmath>
#include <memory>
#include <optional>

namespace {

// Shared by all kinds of record; the "type" attribute tells them apart.
const QString element_name = QStringLiteral("Distance2D");

// Nine significant digits are enough for a float to come back as exactly the same value.
QString number(float value)
{
    return QString::number(double(value), 'g', 9);
}

QString number(double value)
{
    // A double needs 17 significant digits to survive the round trip.
    return QString::number(value, 'g', 17);
}

// Reads the attributes of one element; any missing or unreadable one marks the whole read failed.
class reader
{
public:
    explicit reader(const QDomElement& element)
        : m_element(element)
    { }
    // Returns 0 for a missing or unreadable attribute, so callers can go on reading and ask ok()
    // once; a later success does not clear the failure.
    double real(const QString& name)
    {
        bool ok = m_element.hasAttribute(name);
        const double value = ok ? m_element.attribute(name).toDouble(&ok) : 0.0;
        m_ok = m_ok && ok;
        return value;
    }
    int integer(const QString& name)
    {
        bool ok = m_element.hasAttribute(name);
        const int value = ok ? m_element.attribute(name).toInt(&ok) : 0;
        m_ok = m_ok && ok;
        return value;
    }
    bool ok() const { return m_ok; }
    // Lets a caller add failures of its own, such as a number out of range or a bad child element.
    void fail() { m_ok = false; }

private:
    QDomElement m_element;
    bool m_ok = true;
};

// Expects exactly 16 finite numbers separated by spaces, row by row; repeated spaces are ignored.
std::optional<Eigen::Affine3d> read_pose(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 16)
        return std::nullopt;
    Eigen::Matrix4d m;
    for (int i = 0; i < 16; ++i) {
        bool ok = false;
        // Row-major order: number 7 lands in row 1, column 3, which is the y translation.
        m(i / 4, i % 4) = parts[i].toDouble(&ok);
        if (!ok || !std::isfinite(m(i / 4, i % 4)))
            return std::nullopt;
    }
    Eigen::Affine3d pose;
    pose.matrix() = m;
    return pose;
}

// Child order carries the order of the points, which read_points keeps.
void write_points(QDomDocument& doc, QDomElement& element, const std::vector<std::pair<float, float>>& points)
{
    for (const auto& [x, y] : points) {
        QDomElement p = doc.createElement(QStringLiteral("Point"));
        p.setAttribute(QStringLiteral("x"), number(x));
        p.setAttribute(QStringLiteral("y"), number(y));
        element.appendChild(p);
    }
}

std::vector<std::pair<float, float>> read_points(const QDomElement& element, reader& values)
{
    std::vector<std::pair<float, float>> points;
    for (QDomElement p = element.firstChildElement(QStringLiteral("Point")); !p.isNull();
         p = p.nextSiblingElement(QStringLiteral("Point"))) {
        // A reader is bound to one element, so each point gets its own, and its failure is passed
        // on to the parent's reader.
        reader r(p);
        const float x = float(r.real(QStringLiteral("x")));
        const float y = float(r.real(QStringLiteral("y")));
        if (!r.ok())
            values.fail();
        // A bad point is still added, which does no harm: the parent's reader has failed and
        // createFromNode drops the whole record.
        points.emplace_back(x, y);
    }
    return points;
}

} // namespace

Distance2D::~Distance2D() = default;

QDomElement Distance2D::writeNode(QDomDocument& doc) const
{
    QDomElement element = doc.createElement(element_name);
    element.setAttribute(QStringLiteral("type"), type());
    QStringList pose;
    // Same row-major order as read_pose expects.
    for (int i = 0; i < 16; ++i)
        pose << number(m_pose.matrix()(i / 4, i % 4));
    element.setAttribute(QStringLiteral("pose"), pose.join(QLatin1Char(' ')));
    writeValues(doc, element);
    return element;
}

// The caller owns the returned object. Null means a different tag, an unusable pose, an unknown
// type or a bad value in any attribute or child that the type requires.
Distance2D* Distance2D::createFromNode(const QDomElement& element)
{
    if (element.tagName() != element_name)
        return nullptr;
    const auto pose = read_pose(element.attribute(QStringLiteral("pose")));
    if (!pose)
        return nullptr;
    reader r(element);
    const int kind = r.integer(QStringLiteral("type"));
    // Checked at once, because a failed read returns 0 and that must not be taken for a type.
    if (!r.ok())
        return nullptr;
    std::unique_ptr<Distance2D> record;
    switch (kind) {
    case Linear: {
        const float x = float(r.real(QStringLiteral("anchorX")));
        const float y = float(r.real(QStringLiteral("anchorY")));
        const float height = float(r.real(QStringLiteral("height")));
        const int direction = r.integer(QStringLiteral("direction"));
        // An unknown number fails the read; the record below is still built with it but is not
        // handed out.
        if (direction != LinearDistance2D::Vertical && direction != LinearDistance2D::Horizontal)
            r.fail();
        record = std::make_unique<LinearDistance2D>(
            std::pair { x, y }, height, static_cast<LinearDistance2D::Direction>(direction), *pose);
        break;
    }
    case Aligned: {
        const float width = float(r.real(QStringLiteral("width")));
        const float height = float(r.real(QStringLiteral("height")));
        record = std::make_unique<AlignedDistance2D>(width, height, *pose);
        break;
    }
    case Angle: {
        const float radius = float(r.real(QStringLiteral("radius")));
        const float inner = float(r.real(QStringLiteral("internalRadius")));
        const float start = float(r.real(QStringLiteral("start")));
        const float span = float(r.real(QStringLiteral("span")));
        record = std::make_unique<AngularDistance2D>(radius, inner, start, span, *pose);
        break;
    }
    // Both kinds store a text point and an outline; only a volume must also have a depth.
    case Area:
    case Volume: {
        const std::pair text { float(r.real(QStringLiteral("textX"))), float(r.real(QStringLiteral("textY"))) };
        auto points = read_points(element, r);
        if (kind == Area)
            record = std::make_unique<AreaMeasure2D>(std::move(points), text, *pose);
        else
            record = std::make_unique<VolumeMeasure2D>(std::move(points), text, r.real(QStringLiteral("depth")), *pose);
        break;
    }
    case Depth:
        record = std::make_unique<DepthMeasure2D>(float(r.real(QStringLiteral("depth"))), *pose);
        break;
    case Grid: {
        const double spacing = r.real(QStringLiteral("spacing"));
        const double radius = r.real(QStringLiteral("radius"));
        const int method = r.integer(QStringLiteral("method"));
        // The accepted methods are the range from single to highest, both included.
        if (method < DepthGrid2D::single || method > DepthGrid2D::highest)
            r.fail();
        DepthGrid2D::cell_map cells;
        for (QDomElement c = element.firstChildElement(QStringLiteral("Cell")); !c.isNull();
             c = c.nextSiblingElement(QStringLiteral("Cell"))) {
            reader cr(c);
            const int i = cr.integer(QStringLiteral("i"));
            const int j = cr.integer(QStringLiteral("j"));
            const float value = float(cr.real(QStringLiteral("value")));
            if (!cr.ok())
                r.fail();
            // When two cells have the same indices, the later one replaces the earlier.
            cells[{ i, j }] = value;
        }
        record = std::make_unique<DepthGrid2D>(
            spacing, radius, static_cast<DepthGrid2D::Sampling_Method>(method), std::move(cells), *pose);
        break;
    }
    default:
        return nullptr;
    }
    // Ownership passes to the caller only if every read succeeded; otherwise the unique_ptr
    // deletes the record.
    return r.ok() ? record.release() : nullptr;
}

// Derived from the anchor, whose sign is dropped: for an anchor of (3, -4) it is 4 when Vertical
// and 3 when Horizontal.
float LinearDistance2D::width() const
{
    return m_direction == Vertical ? std::abs(m_anchor.second) : std::abs(m_anchor.first);
}

// The width is not written, since it follows from the anchor and the direction.
void LinearDistance2D::writeValues(QDomDocument&, QDomElement& element) const
{
    element.setAttribute(QStringLiteral("anchorX"), number(m_anchor.first));
    element.setAttribute(QStringLiteral("anchorY"), number(m_anchor.second));
    element.setAttribute(QStringLiteral("height"), number(m_height));
    // Stored as the enumerator's number, so renumbering Direction would change the meaning of
    // saved records.
    element.setAttribute(QStringLiteral("direction"), int(m_direction));
}

void AlignedDistance2D::writeValues(QDomDocument&, QDomElement& element) const
{
    element.setAttribute(QStringLiteral("width"), number(m_width));
    element.setAttribute(QStringLiteral("height"), number(m_height));
}

void AngularDistance2D::writeValues(QDomDocument&, QDomElement& element) const
{
    element.setAttribute(QStringLiteral("radius"), number(m_radius));
    element.setAttribute(QStringLiteral("internalRadius"), number(m_internalRadius));
    element.setAttribute(QStringLiteral("start"), number(m_start));
    element.setAttribute(QStringLiteral("span"), number(m_span));
}

// The text point goes into attributes and the outline into child elements, so an empty outline
// simply leaves no Point children and reads back empty.
void AreaMeasure2D::writeValues(QDomDocument& doc, QDomElement& element) const
{
    element.setAttribute(QStringLiteral("textX"), number(m_textPoint.first));
    element.setAttribute(QStringLiteral("textY"), number(m_textPoint.second));
    write_points(doc, element, m_points);
}

// Adds the depth to the area's values, which is why createFromNode can read both kinds in one
// branch.
void VolumeMeasure2D::writeValues(QDomDocument& doc, QDomElement& element) const
{
    AreaMeasure2D::writeValues(doc, element);
    element.setAttribute(QStringLiteral("depth"), number(m_depth));
}

void DepthMeasure2D::writeValues(QDomDocument&, QDomElement& element) const
{
    element.setAttribute(QStringLiteral("depth"), number(m_depth));
}

// Each cell becomes a child with its two indices and value; a grid without cells is valid and
// reads back empty. The method is saved as a number and must stay within the range createFromNode
// accepts.
void DepthGrid2D::writeValues(QDomDocument& doc, QDomElement& element) const
{
    element.setAttribute(QStringLiteral("spacing"), number(m_spacing));
    element.setAttribute(QStringLiteral("radius"), number(m_radius));
    element.setAttribute(QStringLiteral("method"), int(m_method));
    for (const auto& [cell, value] : m_cells) {
        QDomElement c = doc.createElement(QStringLiteral("Cell"));
        c.setAttribute(QStringLiteral("i"), cell.first);
        c.setAttribute(QStringLiteral("j"), cell.second);
        c.setAttribute(QStringLiteral("value"), number(value));
        element.appendChild(c);
    }
}
