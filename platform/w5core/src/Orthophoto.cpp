/*
 * Holds an orthographic picture with its scale, depth values and display settings, and stores
 * those settings in XML. The picture shown is built on demand from the stored image and cached in
 * m_rendered until resetRenderedImage() drops it. Orthoblueprint reuses this but colours the
 * stored image first, taking its alpha as the weight between background and foreground. Each class
 * writes its settings into a child element of its own, and parsing calls the base class first.
 */
#include <W5Core/Orthophoto.h>

#include "W5CoreLog.h"

#include <QDomDocument>

#include <algorithm>
#include <cmath>
#include <limits>

Orthophoto::Orthophoto(QObject* parent)
    : OrthoCamera(parent)
{ }

// The copy has no parent and does not take over the cached picture, so it renders its own when
// asked.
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
    // The camera state is copied here because the base is built empty; the projection is assigned
    // by value, so each object keeps its own.
    other.copyCameraTo(*this);
    *getProjection() = *other.getProjection();
}

Orthophoto::~Orthophoto() = default;

bool Orthophoto::load()
{
    return getImage().open();
}

// The returned picture belongs to this object and is valid until resetRenderedImage(). Null means
// that the stored image could not be opened.
QImage* Orthophoto::getRenderedImage(bool)
{
    if (!m_rendered) {
        if (!getImage().open())
            return nullptr;
        m_rendered = std::make_unique<QImage>(getImage().getImage());
    }
    return m_rendered.get();
}

// Gives a picture that fits maxSide without filling the cache. A cached picture is scaled down
// from memory; otherwise the stored image is read at the reduced size and then rendered.
QImage Orthophoto::fittedRenderedImage(int maxSide)
{
    if (maxSide < 1)
        return QImage();
    if (m_rendered && !m_rendered->isNull()) {
        const QSize fit = W5Image::fittedSize(m_rendered->size(), maxSide);
        // The aspect ratio can be ignored because fit was already worked out from the picture's
        // size.
        return fit == m_rendered->size() ? *m_rendered
                                         : m_rendered->scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const QImage stored = getImage().readFitted(maxSide);
    return stored.isNull() ? stored : renderedFrom(stored);
}

void Orthophoto::resetRenderedImage()
{
    // Both go together: the next request must open the stored image again instead of using the one
    // in memory.
    m_rendered.reset();
    getImage().close();
}

QRectF Orthophoto::imageRectangle() const
{
    const double w = getWidthMeters();
    const double h = getHeightMeters();
    // Centred on the local origin: a picture of 10 by 6 metres gives left -5, top -3, right 5 and
    // bottom 3.
    return { -w / 2, -h / 2, w, h };
}

double Orthophoto::depth(int column, int row) const
{
    const int w = getImageWidth();
    const int h = getImageHeight();
    // NaN stands for no depth, both without depth values and outside the picture.
    if (m_depth.empty() || column < 0 || row < 0 || column >= w || row >= h)
        return std::numeric_limits<double>::quiet_NaN();
    // Values are stored row by row: with a width of 100, column 3 of row 2 is at index 203.
    return m_depth[static_cast<std::size_t>(column) + static_cast<std::size_t>(row) * static_cast<std::size_t>(w)];
}

void Orthophoto::setDepthValues(std::vector<float> values)
{
    const auto expected = static_cast<std::size_t>(getImageWidth()) * static_cast<std::size_t>(getImageHeight());
    // depth() computes its index from the image size, so the count must match it: 4 by 3 pixels
    // need 12 values. An empty vector is accepted and clears the depth; a refused one leaves the
    // former values.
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
    // Clamps to the picture and drops z: on a picture of 10 by 6 metres, (7, -1, 2) becomes (5,
    // -1, 0).
    return { std::clamp(local.x(), r.left(), r.right()), std::clamp(local.y(), r.top(), r.bottom()), 0.0 };
}

namespace {

// A finite number of the attribute, or fallback when it is absent or not one.
double finite_attribute(const QDomElement& e, const char* name, double fallback)
{
    bool ok = false;
    const double v = e.attribute(QString::fromLatin1(name)).toDouble(&ok);
    return ok && std::isfinite(v) ? v : fallback;
}

QColor colour_attribute(const QDomElement& e, const char* name, const QColor& fallback)
{
    const QColor c(e.attribute(QString::fromLatin1(name)));
    return c.isValid() ? c : fallback;
}

} // namespace

QDomElement Orthophoto::writeNode(QDomDocument& doc) const
{
    QDomElement e = OrthoCamera::writeNode(doc);
    QDomElement o = doc.createElement(QStringLiteral("Orthophoto"));
    // 17 significant digits bring a double back exactly; the float settings below need only 9.
    o.setAttribute(QStringLiteral("ppm"), QString::number(m_ppm, 'g', 17));
    o.setAttribute(QStringLiteral("originX"), QString::number(m_origin2d.x(), 'g', 17));
    o.setAttribute(QStringLiteral("originY"), QString::number(m_origin2d.y(), 'g', 17));
    o.setAttribute(QStringLiteral("depthEnabled"), m_depthEnabled ? 1 : 0);
    o.setAttribute(QStringLiteral("depthOffset"), QString::number(m_depthOffset, 'g', 17));
    o.setAttribute(QStringLiteral("invertedDepth"), m_invertedDepth ? 1 : 0);
    o.setAttribute(QStringLiteral("measureColor"), m_measureColor.name(QColor::HexArgb));
    o.setAttribute(QStringLiteral("backgroundColor"), m_backgroundColor.name(QColor::HexArgb));
    o.setAttribute(QStringLiteral("gridColor"), m_gridColor.name(QColor::HexArgb));
    o.setAttribute(QStringLiteral("gridMode"), m_gridMode);
    o.setAttribute(QStringLiteral("gridStep"), QString::number(m_gridStep, 'g', 9));
    o.setAttribute(QStringLiteral("pointerScale"), QString::number(m_pointerScale, 'g', 9));
    o.setAttribute(QStringLiteral("labelScale"), QString::number(m_labelScale, 'g', 9));
    // Whether the saved picture still shows what its settings make: a reopened project must not ask
    // to make a fresh picture again.
    o.setAttribute(QStringLiteral("imageUpdated"), m_imageUpdated ? 1 : 0);
    e.appendChild(o);
    return e;
}

bool Orthophoto::parseNode(const QDomElement& element)
{
    const QDomElement o = element.firstChildElement(QStringLiteral("Orthophoto"));
    // Without the child element the present scale is kept. With it, a missing or unreadable ppm
    // becomes -1 and fails the test below, as zero does.
    const double ppm = o.isNull() ? m_ppm : finite_attribute(o, "ppm", -1.0);
    // Written as a negation so that NaN is refused too. The base is parsed only after this test,
    // and the settings of this class change only once both have passed.
    if (!(ppm > 0.0) || !OrthoCamera::parseNode(element))
        return false;
    m_ppm = ppm;
    if (o.isNull())
        return true;
    m_origin2d = QPointF(finite_attribute(o, "originX", 0.0), finite_attribute(o, "originY", 0.0));
    m_depthEnabled = o.attribute(QStringLiteral("depthEnabled")) == QLatin1String("1");
    m_depthOffset = finite_attribute(o, "depthOffset", 0.0);
    m_invertedDepth = o.attribute(QStringLiteral("invertedDepth")) == QLatin1String("1");
    // A missing or invalid colour keeps the one already set, whereas the origin and depth offset
    // above fall back to zero.
    m_measureColor = colour_attribute(o, "measureColor", m_measureColor);
    m_backgroundColor = colour_attribute(o, "backgroundColor", m_backgroundColor);
    m_gridColor = colour_attribute(o, "gridColor", m_gridColor);
    const int mode = int(finite_attribute(o, "gridMode", None));
    // A number outside the known modes turns the grid off instead of being stored.
    m_gridMode = mode >= None && mode <= Fixed ? mode : None;
    m_gridStep = float(finite_attribute(o, "gridStep", m_gridStep));
    m_pointerScale = float(finite_attribute(o, "pointerScale", m_pointerScale));
    m_labelScale = float(finite_attribute(o, "labelScale", m_labelScale));
    m_imageUpdated = o.attribute(QStringLiteral("imageUpdated")) == QLatin1String("1");
    return true;
}

QDomElement Orthoblueprint::writeNode(QDomDocument& doc) const
{
    QDomElement e = Orthophoto::writeNode(doc);
    QDomElement b = doc.createElement(QStringLiteral("Orthoblueprint"));
    b.setAttribute(QStringLiteral("foreground"), m_foreground.name(QColor::HexArgb));
    b.setAttribute(QStringLiteral("contrast"), int(m_contrast));
    b.setAttribute(QStringLiteral("gamma"), QString::number(m_gamma, 'g', 17));
    e.appendChild(b);
    return e;
}

bool Orthoblueprint::parseNode(const QDomElement& element)
{
    if (!Orthophoto::parseNode(element))
        return false;
    const QDomElement b = element.firstChildElement(QStringLiteral("Orthoblueprint"));
    // A node without blueprint settings is still valid and leaves them as they are.
    if (b.isNull())
        return true;
    m_foreground = colour_attribute(b, "foreground", m_foreground);
    const int contrast = int(finite_attribute(b, "contrast", m_contrast));
    // An unknown number keeps the current algorithm, since the cast to the enum would accept it
    // unchecked.
    if (contrast >= none && contrast <= normalization)
        m_contrast = contrast_algorithm(contrast);
    m_gamma = finite_attribute(b, "gamma", m_gamma);
    return true;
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
    // Remembered so that an image opened by someone else is not closed below.
    const bool wasOpen = getImage().isLoaded();
    if (!getImage().open())
        return nullptr;
    m_rendered = std::make_unique<QImage>(renderedFrom(getImage().getImage()));
    // The rendered picture is what is shown; the stored one is read again when needed.
    if (!wasOpen)
        getImage().close();
    return m_rendered.get();
}

// Blends background and foreground for each pixel by the alpha of the stored image, whose own
// colours are not used. The result is opaque.
QImage Orthoblueprint::renderedFrom(const QImage& stored) const
{
    // The loop reads pixels as QRgb, which needs this 32-bit format with colours not multiplied by
    // alpha.
    const QImage counts = stored.convertToFormat(QImage::Format_ARGB32);
    QImage out(counts.size(), QImage::Format_RGB32);
    // An empty stored image or a failed allocation leaves nothing to fill.
    if (out.isNull())
        return out;
    const QColor bg = backgroundColor();
    const QColor fg = foregroundColor();
    for (int y = 0; y < counts.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(counts.constScanLine(y));
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < counts.width(); ++x) {
            const double a = qAlpha(in[x]) / 255.0;
            // Alpha 0 gives the background and 255 the foreground. With background 255, foreground
            // 0 and alpha 51, a is 0.2 and the result 204.
            auto mix = [a](int b, int f) { return static_cast<int>(std::lround(b + (f - b) * a)); };
            row[x] = qRgb(mix(bg.red(), fg.red()), mix(bg.green(), fg.green()), mix(bg.blue(), fg.blue()));
        }
    }
    return out;
}
