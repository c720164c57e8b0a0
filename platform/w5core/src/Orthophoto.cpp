#include <W5Core/Orthophoto.h>

#include "W5CoreLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

Orthophoto::Orthophoto(QObject* parent)
    : OrthoCamera(parent)
{ }

Orthophoto::Orthophoto(const Orthophoto& other)
    : OrthoCamera(nullptr)
    , m_imageUpdated(other.m_imageUpdated)
    , m_ppm(other.m_ppm)
    , m_origin2d(other.m_origin2d)
    , m_depthEnabled(other.m_depthEnabled)
    , m_depth(other.m_depth)
    , m_depthOffset(other.m_depthOffset)
    , m_invertedDepth(other.m_invertedDepth)
    , m_measureColor(other.m_measureColor)
    , m_backgroundColor(other.m_backgroundColor)
    , m_gridColor(other.m_gridColor)
    , m_gridMode(other.m_gridMode)
    , m_gridStep(other.m_gridStep)
    , m_pointerScale(other.m_pointerScale)
    , m_labelScale(other.m_labelScale)
{
    other.copyCameraTo(*this);
    *getProjection() = *other.getProjection();
}

Orthophoto::~Orthophoto() = default;

bool Orthophoto::load()
{
    return getImage().open();
}

QImage* Orthophoto::getRenderedImage(bool)
{
    if (!m_rendered) {
        if (!getImage().open())
            return nullptr;
        m_rendered = std::make_unique<QImage>(getImage().getImage());
    }
    return m_rendered.get();
}

void Orthophoto::resetRenderedImage()
{
    m_rendered.reset();
    getImage().close();
}

QRectF Orthophoto::imageRectangle() const
{
    const double w = getWidthMeters();
    const double h = getHeightMeters();
    return { -w / 2, -h / 2, w, h };
}

double Orthophoto::depth(int column, int row) const
{
    const int w = getImageWidth();
    const int h = getImageHeight();
    if (m_depth.empty() || column < 0 || row < 0 || column >= w || row >= h)
        return std::numeric_limits<double>::quiet_NaN();
    return m_depth[static_cast<std::size_t>(column) + static_cast<std::size_t>(row) * static_cast<std::size_t>(w)];
}

void Orthophoto::setDepthValues(std::vector<float> values)
{
    const auto expected = static_cast<std::size_t>(getImageWidth()) * static_cast<std::size_t>(getImageHeight());
    if (!values.empty() && values.size() != expected) {
        W5_LOG(w5core_log::error, "Depth values of {} refused: {} values for {} pixels", name(), values.size(),
            expected);
        return;
    }
    m_depth = std::move(values);
}

Eigen::Vector3d Orthophoto::closestPoint(const Eigen::Vector3d& local) const
{
    const QRectF r = imageRectangle();
    return { std::clamp(local.x(), r.left(), r.right()), std::clamp(local.y(), r.top(), r.bottom()), 0.0 };
}

Orthoblueprint::Orthoblueprint(QObject* parent)
    : Orthophoto(parent)
{ }

Orthoblueprint::Orthoblueprint(const Orthoblueprint& other)
    : Orthophoto(other)
    , m_foreground(other.m_foreground)
    , m_contrast(other.m_contrast)
    , m_gamma(other.m_gamma)
{ }

Orthoblueprint::~Orthoblueprint() = default;

QImage* Orthoblueprint::getRenderedImage(bool)
{
    if (m_rendered)
        return m_rendered.get();
    if (!getImage().open())
        return nullptr;
    const QImage counts = getImage().getImage().convertToFormat(QImage::Format_ARGB32);
    auto out = std::make_unique<QImage>(counts.size(), QImage::Format_RGB32);
    const QColor bg = backgroundColor();
    const QColor fg = foregroundColor();
    for (int y = 0; y < counts.height(); ++y)
        for (int x = 0; x < counts.width(); ++x) {
            const double a = qAlpha(counts.pixel(x, y)) / 255.0;
            auto mix = [a](int b, int f) { return static_cast<int>(std::lround(b + (f - b) * a)); };
            out->setPixel(x, y, qRgb(mix(bg.red(), fg.red()), mix(bg.green(), fg.green()), mix(bg.blue(), fg.blue())));
        }
    m_rendered = std::move(out);
    return m_rendered.get();
}
