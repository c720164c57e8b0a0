#pragma once
// Small geometry and text helpers shared by the measure items' sources; not part of the library's interface.
#include "zk_widgets_log.h"

#include <W5Core/Units.h>

#include <zk_math/constants.hpp>

#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QString>

namespace OrthoPhotoGraphicsItem::support {

inline constexpr float zero_tolerance = zk::math::constf::ZERO_TOLERANCE;

inline bool same_point(const QPointF& a, const QPointF& b)
{
    return QLineF(a, b).length() <= zero_tolerance;
}

inline QRectF grown(const QRectF& r, double by)
{
    return r.adjusted(-by, -by, by, by);
}

inline QRectF span(const QPointF& a, const QPointF& b)
{
    return QRectF(a, b).normalized();
}

inline QString units_length(double m)
{
    return UnitsOfMeasure::instance()->format_length_suf_localized(m);
}

inline void log_skipped(const char* what)
{
    ZKW_LOG(warning, QStringLiteral("A 2D measure record was skipped: %1").arg(QLatin1String(what)));
}

} // namespace OrthoPhotoGraphicsItem::support
