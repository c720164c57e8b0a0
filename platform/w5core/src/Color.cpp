/*
 * Makes random, fully saturated colours and samples an image at fractional pixel positions,
 * blending the four pixels around the position channel by channel, alpha included.
 */
#include <W5Core/Color.h>

#include <QtCore/QRandomGenerator>

#include <algorithm>
#include <cmath>

QColor W5Color::randomColor()
{
    // QRandomGenerator::global() is thread-safe.
    const int hue = static_cast<int>(QRandomGenerator::global()->bounded(360));
    return QColor::fromHsv(hue, 255, 255);
}

QRgb W5Color::BilinearFilterImage(const QImage& image, qreal x, qreal y)
{
    if (image.isNull())
        return qRgb(0, 0, 0);

    const int w = image.width();
    const int h = image.height();
    // Held inside the image so that x0 and y0 are valid pixels; on the last column x1 equals x0
    // and fx is 0.
    x = std::clamp<qreal>(std::isfinite(x) ? x : 0.0, 0.0, w - 1);
    y = std::clamp<qreal>(std::isfinite(y) ? y : 0.0, 0.0, h - 1);

    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const int x1 = std::min(x0 + 1, w - 1);
    const int y1 = std::min(y0 + 1, h - 1);
    const qreal fx = x - x0;
    const qreal fy = y - y0;

    const QRgb c00 = image.pixel(x0, y0);
    const QRgb c10 = image.pixel(x1, y0);
    const QRgb c01 = image.pixel(x0, y1);
    const QRgb c11 = image.pixel(x1, y1);

    const auto mix = [&](int (*channel)(QRgb)) {
        // With fx = 0.25, a left value of 100 and a right value of 200 give 125; fy then blends
        // the two rows in the same way.
        const qreal top = channel(c00) * (1 - fx) + channel(c10) * fx;
        const qreal bottom = channel(c01) * (1 - fx) + channel(c11) * fx;
        return std::clamp(static_cast<int>(std::lround(top * (1 - fy) + bottom * fy)), 0, 255);
    };
    return qRgba(mix(qRed), mix(qGreen), mix(qBlue), mix(qAlpha));
}
