/*
 * Represents a pose as a local affine matrix followed by an offset reference, together with a zone
 * and hemisphere. Keeping the large offset apart from the matrix lets poses be combined through
 * the difference of their offsets, without losing digits to big coordinates. The remaining code
 * builds a camera view from eye, direction and up, converts points in both directions, and stores
 * the pose as XML.
 */
#include <W5Core/Pose.h>

#include <QtCore/QStringList>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <cmath>

namespace zk
{
namespace
{
// 17 significant digits are enough for a double to be read back unchanged.
QString matrix_text(const Eigen::Affine3d& m)
{
    QStringList values;
    values.reserve(16);
    const double* data = m.data(); // column-major
    for (int i = 0; i < 16; ++i)
        values << QString::number(data[i], 'g', 17);
    return values.join(QLatin1Char(' '));
}

// Succeeds only with exactly 16 finite numbers. On failure the output may be partly filled, so
// callers must not use it.
bool parse_16(const QString& text, double (&out)[16])
{
    const QStringList parts = text.split(QRegExp(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (parts.size() != 16)
        return false;
    for (int i = 0; i < 16; ++i)
    {
        bool ok = false;
        out[i] = parts[i].toDouble(&ok);
        if (!ok || !std::isfinite(out[i]))
            return false;
    }
    return true;
}

// A missing attribute reads as an empty string, which does not convert, so absence counts as
// failure too.
bool parse_finite(const QDomElement& e, const char* name, double& out)
{
    bool ok = false;
    out = e.attribute(QLatin1String(name)).toDouble(&ok);
    return ok && std::isfinite(out);
}
} // namespace

Pose::Pose() = default;

Pose::Pose(const Eigen::Affine3d& localViewMatrix) : m_local(localViewMatrix)
{
}

Pose::Pose(const Eigen::Affine3d& localViewMatrix, const OffsetReference& reference)
    : m_local(localViewMatrix), m_reference(reference)
{
}

Eigen::Affine3d Pose::getGlobalViewMatrix() const
{
    return m_reference.getOffsetAsMatrix() * m_local;
}

Eigen::Vector3d Pose::getLocalOrigin() const
{
    // The origin is the point that the matrix maps to zero. With no rotation and a translation of
    // (0, 0, -5) it is (0, 0, 5).
    return m_local.inverse(Eigen::Affine) * Eigen::Vector3d::Zero();
}

Point3D Pose::getOrigin() const
{
    return Point3D(getLocalOrigin(), m_reference);
}

Eigen::Affine3d Pose::getLocalRotationMatrix() const
{
    Eigen::Affine3d r = Eigen::Affine3d::Identity();
    // The linear part is copied as it is, so any scale in the matrix stays in the result.
    r.linear() = m_local.linear();
    return r;
}

Eigen::Vector3d Pose::getLocalUp() const
{
    return m_local.inverse(Eigen::Affine).linear().col(1);
}

Eigen::Vector3d Pose::fromLocalToGlobalCoordinates(const Eigen::Vector3d& p) const
{
    return m_reference.getGlobalCoordinates(m_local * p);
}

// Undoes fromLocalToGlobalCoordinates in reverse order: the offset comes off first, then the
// matrix is inverted.
Eigen::Vector3d Pose::fromGlobalToLocalCoordinates(const Eigen::Vector3d& q) const
{
    return m_local.inverse(Eigen::Affine) * m_reference.getLocalCoordinates(q);
}

Pose Pose::inCoordinatesOf(const Pose& other) const
{
    // Work in this pose's reference frame so that large offsets cancel before multiplying.
    const Eigen::Vector3d delta = other.m_reference.getOffset() - m_reference.getOffset();
    const Eigen::Affine3d otherInMine = Eigen::Translation3d(delta) * other.m_local;
    // The result has a default reference, as the offsets are already accounted for in the matrix.
    // With identity matrices and x offsets of 500000 here and 500010 in the other pose, delta is
    // 10 and the result translates by -10.
    Pose result(otherInMine.inverse(Eigen::Affine) * m_local);
    result.m_zone = m_zone;
    return result;
}

// Moves the pose to the other's reference while keeping its global matrix. With x offsets 100 here
// and 90 there, a local translation of 1 becomes 11, and 90 + 11 equals 100 + 1.
Pose Pose::makeSameReferenceFrom(const Pose& other) const
{
    const Eigen::Vector3d delta = m_reference.getOffset() - other.m_reference.getOffset();
    Pose result(Eigen::Translation3d(delta) * m_local, other.m_reference);
    result.m_zone = m_zone;
    return result;
}

Pose Pose::buildCameraViewFromReferenceFrame(const Eigen::Vector3d& eye, const Eigen::Vector3d& viewDirection,
                                             const Eigen::Vector3d& up)
{
    Eigen::Vector3d forward = viewDirection.normalized();
    // A zero or non-finite direction cannot be normalized to a usable axis, so the view falls back
    // to looking along -z.
    if (!forward.allFinite() || forward.squaredNorm() == 0.0)
        forward = -Eigen::Vector3d::UnitZ();
    // Removes the part of up that lies along the view direction; the rest is perpendicular to it.
    // The test below scales with the length of up, so a long but nearly parallel vector is also
    // caught.
    Eigen::Vector3d upDir = up - up.dot(forward) * forward;
    if (upDir.norm() < 1e-12 * std::max(1.0, up.norm()))
    {
        // Up parallel to the direction: Gram-Schmidt on the y axis (or x when y is parallel too).
        Eigen::Vector3d candidate = Eigen::Vector3d::UnitY();
        upDir = candidate - candidate.dot(forward) * forward;
        // Happens when looking along y, where the y axis leaves no remainder; the x axis is then
        // perpendicular.
        if (upDir.norm() < 1e-12)
        {
            candidate = Eigen::Vector3d::UnitX();
            upDir = candidate - candidate.dot(forward) * forward;
        }
    }
    upDir.normalize();
    const Eigen::Vector3d right = forward.cross(upDir);

    // Camera frame: x right, y up, looking along -z. Rows of the rotation are the camera axes.
    Eigen::Matrix3d r;
    r.row(0) = right.transpose();
    r.row(1) = upDir.transpose();
    r.row(2) = (-forward).transpose();
    Eigen::Affine3d view = Eigen::Affine3d::Identity();
    view.linear() = r;
    // Sends the eye to the camera origin. Looking along -z from (0, 0, 5) with y up, r is the
    // identity and the translation is (0, 0, -5).
    view.translation() = -r * eye;
    return Pose(view);
}

QDomElement Pose::writeNode(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("Pose"));
    e.setAttribute(QStringLiteral("zone"), m_zone.first);
    e.setAttribute(QStringLiteral("hemisphere"), static_cast<int>(m_zone.second));
    QDomElement matrix = doc.createElement(QStringLiteral("LocalViewMatrix"));
    matrix.appendChild(doc.createTextNode(matrix_text(m_local)));
    e.appendChild(matrix);
    QDomElement ref = doc.createElement(QStringLiteral("GlobalReference"));
    const Eigen::Vector3d o = m_reference.getOffset();
    ref.setAttribute(QStringLiteral("x"), QString::number(o.x(), 'g', 17));
    ref.setAttribute(QStringLiteral("y"), QString::number(o.y(), 'g', 17));
    ref.setAttribute(QStringLiteral("z"), QString::number(o.z(), 'g', 17));
    e.appendChild(ref);
    return e;
}

// Everything is read into local variables and assigned at the end, so a false return leaves the
// pose unchanged. A missing reference, zone or hemisphere keeps its current value, but a matrix is
// required.
bool Pose::parseNode(const QDomElement& element)
{
    if (element.tagName() != QLatin1String("Pose"))
        return false;

    double values[16];
    Eigen::Affine3d local;
    // Two layouts are accepted, and LocalViewMatrix wins if both are present. It is column-major,
    // with the translation in values 12 to 14; Matrix is row-major, with the translation in values
    // 3, 7 and 11.
    const QDomElement columnMajor = element.firstChildElement(QStringLiteral("LocalViewMatrix"));
    if (!columnMajor.isNull())
    {
        if (!parse_16(columnMajor.text(), values))
            return false;
        local.matrix() = Eigen::Map<const Eigen::Matrix4d>(values);
    }
    else
    {
        const QDomElement rowMajor = element.firstChildElement(QStringLiteral("Matrix"));
        if (rowMajor.isNull() || !parse_16(rowMajor.text(), values))
            return false;
        local.matrix() = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(values);
    }

    OffsetReference reference = m_reference;
    const QDomElement ref = element.firstChildElement(QStringLiteral("GlobalReference"));
    if (!ref.isNull())
    {
        double x, y, z;
        if (!parse_finite(ref, "x", x) || !parse_finite(ref, "y", y) || !parse_finite(ref, "z", z))
            return false;
        reference = OffsetReference(x, y, z);
    }

    std::pair<int, Hemisphere> zone = m_zone;
    if (element.hasAttribute(QStringLiteral("zone")))
    {
        bool ok = false;
        const int z = element.attribute(QStringLiteral("zone")).toInt(&ok);
        if (!ok || z < 1 || z > 60)
            return false;
        zone.first = z;
    }
    if (element.hasAttribute(QStringLiteral("hemisphere")))
    {
        bool ok = false;
        const int h = element.attribute(QStringLiteral("hemisphere")).toInt(&ok);
        if (!ok)
            return false;
        zone.second = h != 0 ? South : North;
    }

    m_local = local;
    m_reference = reference;
    m_zone = zone;
    return true;
}

bool Pose::operator==(const Pose& other) const
{
    // The comparison is exact, without tolerance, so poses that differ only by rounding are
    // unequal.
    return m_local.matrix() == other.m_local.matrix() && m_reference == other.m_reference && m_zone == other.m_zone;
}
} // namespace zk
