/*
 * Turns a 2D measurement into its label text, draws that text into an image kept as the item's
 * sprite, and builds the line materials of measurement and segment items. The text is worked out
 * anew from the geometry at each call, while the sprite is a stored picture with its aspect ratio,
 * so updateMeasureSprite() has to run again before a change of geometry, units or colour shows in
 * the label. Item colours are used when valid, with a fixed fallback otherwise.
 */
#include <W5Db/Items/MeasureItems.h>
#include <W5Db/Items/ShapeItems.h>

#include <W5Core/Distance2D.h>
#include <W5Core/Units.h>
#include <W5Db/Techniques.h>

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Shoelace area of the polygon, whatever its winding.
double polygon_area(const std::vector<std::pair<float, float>>& points)
{
    double twice = 0.0;
    for (std::size_t i = 0, n = points.size(); i < n; ++i) {
        const auto& a = points[i];
        // The modulo joins the last point to the first, so the ring need not repeat its start. A 2
        // by 3 rectangle sums to 12 or -12, depending on its winding, and gives 6; fewer than
        // three points give 0.
        const auto& b = points[(i + 1) % n];
        twice += double(a.first) * double(b.second) - double(b.first) * double(a.second);
    }
    return std::abs(twice) / 2.0;
}

} // namespace

QString Distance2DItem::measureText() const
{
    const Distance2D* d = distance2D();
    if (!d)
        return {};
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    switch (d->type()) {
    case Distance2D::Linear:
        return units->format_length_suf_localized(static_cast<const LinearDistance2D*>(d)->width());
    case Distance2D::Aligned:
        return units->format_length_suf_localized(static_cast<const AlignedDistance2D*>(d)->length());
    case Distance2D::Angle:
        return units->format_angle_suf_localized(std::abs(static_cast<const AngularDistance2D*>(d)->spanAngle()));
    case Distance2D::Area:
        return units->format_area_suf_localized(polygon_area(static_cast<const AreaMeasure2D*>(d)->points()));
    case Distance2D::Volume: {
        const auto* v = static_cast<const VolumeMeasure2D*>(d);
        // The volume is that of a prism, base area times depth. A negative depth counts by its
        // size, so an area of 6 and a depth of -2 give 12.
        return units->format_volume_suf_localized(polygon_area(v->points()) * std::abs(v->depth()));
    }
    case Distance2D::Depth:
        return units->format_length_suf_localized(static_cast<const DepthMeasure2D*>(d)->depth());
    default:
        return {};
    }
}

void Distance2DItem::updateMeasureSprite()
{
    const QString text = measureText();
    QFont font;
    font.setPixelSize(24);
    const QFontMetrics metrics(font);
    // A margin of a few pixels keeps the glyphs off the texture's edge, where sampling wraps.
    const int width = text.isEmpty() ? 1 : std::max(1, metrics.horizontalAdvance(text) + 8);
    // Without text the image shrinks to one transparent pixel, so the aspect ratio below still has
    // a height above zero to divide by.
    const int height = text.isEmpty() ? 1 : metrics.height() + 4;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, which would show around the glyphs.
    image.fill(Qt::transparent);
    if (!text.isEmpty()) {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(getColorID().isValid() ? getColorID() : QColor(Qt::black));
        painter.drawText(image.rect(), Qt::AlignCenter, text);
    }
    m_sprite = image;
    m_spriteAspect = float(width) / float(height);
}

std::unique_ptr<zk::db::material> Distance2DItem::createMaterial() const
{
    auto m = std::make_unique<zk::db::material>();
    auto* lines = new zk::db::ambient_color_technique(2);
    lines->set_color(getColorID().isValid() ? getColorID() : QColor(Qt::red));
    m->add_render_technique(lines);
    return m;
}

std::unique_ptr<zk::db::material> SegmentShapeItem::createMaterial() const
{
    auto m = std::make_unique<zk::db::material>();
    auto* lines = new zk::db::ambient_color_technique(2);
    lines->set_color(getColorID().isValid() ? getColorID() : QColor(Qt::yellow));
    m->add_render_technique(lines);
    return m;
}
