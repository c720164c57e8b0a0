/*
 * Picks a colour for a selected item by trying the complements of the item and of the background
 * until one reaches a contrast ratio of 3, then falls back to darkening or lightening one of them.
 */
#include "HighlightColor.h"

#include <QColor>

#include <algorithm>
#include <cmath>

namespace OrthoPhotoGraphicsItem {

namespace {

double linearise(double v)
{
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c)
{
    return 0.2126 * linearise(c.redF()) + 0.7152 * linearise(c.greenF()) + 0.0722 * linearise(c.blueF());
}

// Greys have hue -1 and saturation 0 in Qt, so a grey comes back as the same grey.
QColor complement(const QColor& c)
{
    const QColor hsv = c.toHsv();
    const int hue = (hsv.hsvHue() + 180) % 360;
    return QColor::fromHsv(hue < 0 ? hue + 360 : hue, hsv.hsvSaturation(), hsv.value(), 255).toRgb();
}

} // namespace

double contrast_ratio(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor highlight_color(const QColor& c, const QColor& b)
{
    const QColor cM = complement(c);
    if (contrast_ratio(cM, b) >= 3)
        return cM;
    const QColor cB = complement(b);
    if (contrast_ratio(cB, b) >= 3)
        return cB;
    // Black contrasting more than white means a light background, so the darker candidate is
    // darkened further.
    if (contrast_ratio(Qt::black, b) > contrast_ratio(Qt::white, b))
        return (contrast_ratio(cM, Qt::white) > contrast_ratio(cB, Qt::white) ? cM : cB).darker(150);
    return (contrast_ratio(cM, Qt::black) > contrast_ratio(cB, Qt::black) ? cM : cB).lighter(150);
}

} // namespace OrthoPhotoGraphicsItem
