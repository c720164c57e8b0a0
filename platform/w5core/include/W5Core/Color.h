#pragma once

#include <W5Core/w5core_export.h>

#include <QtGui/QColor>
#include <QtGui/QImage>

namespace zk
{
// Plain colour records with the memory layout of their components, so arrays of them can be read
// and written as raw layer data.
template <class T>
struct color_rgb
{
    T r{}, g{}, b{};

    constexpr color_rgb() = default;
    constexpr color_rgb(T red, T green, T blue) : r(red), g(green), b(blue) {}

    friend constexpr bool operator==(const color_rgb&, const color_rgb&) = default;
};

template <class T>
struct color_rgba
{
    T r{}, g{}, b{}, a{};

    constexpr color_rgba() = default;
    constexpr color_rgba(T red, T green, T blue, T alpha) : r(red), g(green), b(blue), a(alpha) {}

    friend constexpr bool operator==(const color_rgba&, const color_rgba&) = default;
};

static_assert(sizeof(color_rgb<unsigned char>) == 3 && sizeof(color_rgba<unsigned char>) == 4);
static_assert(sizeof(color_rgb<float>) == 12 && sizeof(color_rgba<float>) == 16);
} // namespace zk

class W5CORE_EXPORT W5Color
{
public:
    W5Color() = delete;

    // Random hue at full saturation and value; safe to call from any thread.
    static QColor randomColor();

    // Bilinear sample with pixel centres at integer coordinates; coordinates are clamped to the
    // image, so every position gets a colour. Opaque black for a null image.
    static QRgb BilinearFilterImage(const QImage& image, qreal x, qreal y);
};
