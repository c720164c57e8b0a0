/*
 * Moves display settings between an orthophoto, a plain value object and the application's stored
 * defaults. Loading turns the photo's relative pointer and label scales into sizes, and applying
 * turns them back. The m_changedPpm flag decides whether applying also resizes the image:
 * set_ppm() raises it, and loading from or applying to a photo lowers it. The defaults live in a
 * single global object that reads the settings store when it is constructed and writes to it only
 * when saveSettings() is called.
 */
#include "OrthoPhotoSettings.h"

#include "zk_widgets_log.h"

#include <W5Core/Distance2D.h>
#include <W5Core/Format.h>

#include <QSettings>

#include <algorithm>
#include <cmath>

namespace {

constexpr double default_ppm = 500.0;

// Below 1 pixel per metre, and what is no finite number, is the default.
double sane_ppm(double ppm)
{
    // Comparison alone would reject NaN, but infinity passes it, hence the finiteness test. So 0.5
    // becomes 500, while 1.0 is kept.
    return std::isfinite(ppm) && ppm >= 1.0 ? ppm : default_ppm;
}

// Nearest integer, halves up.
qint64 round_pixels(double value)
{
    // The 64-bit result lets an oversized side be compared with the caps before anything is
    // narrowed to int. For example, 2.5 gives 3 and -2.5 gives -2.
    return static_cast<qint64>(std::floor(value + 0.5));
}

// Loading and saving must open the same group; a new name would leave defaults already stored
// unread.
const QString group_name = QStringLiteral("OrthophotoViewerSettings");

} // namespace

OrthoPhotoSettings::OrthoPhotoSettings()
    : m_measureColor(255, 0, 0)
    , m_gridColor(0, 255, 0)
    , m_backgroundColor(0, 0, 0)
    , m_foregroundColor(255, 255, 255)
{ }

OrthoPhotoSettings::OrthoPhotoSettings(const OrthoPhotoSettings& other) = default;

OrthoPhotoSettings::OrthoPhotoSettings(const Orthophoto* orthophoto)
    : OrthoPhotoSettings()
{
    // A null orthophoto leaves the values of the default constructor in place.
    loadFromOrthophoto(orthophoto);
}

OrthoPhotoSettings& OrthoPhotoSettings::operator=(const OrthoPhotoSettings& other) = default;

QColor OrthoPhotoSettings::inverse_color(const QColor& color)
{
    // The alpha of the input is dropped and the result is opaque: (255, 200, 0) gives (0, 55,
    // 255).
    return QColor(255 - color.red(), 255 - color.green(), 255 - color.blue(), 255);
}

void OrthoPhotoSettings::set_ppm(double ppm)
{
    m_ppm = sane_ppm(ppm);
    // Raised even when the value is the same as before, so a caller that wants to ignore a
    // repeated value must compare first.
    m_changedPpm = true;
}

void OrthoPhotoSettings::set_grid(Orthophoto::GridMode mode, double step)
{
    m_gridMode = mode;
    m_gridStep = step;
}

void OrthoPhotoSettings::loadFromOrthophoto(const Orthophoto* orthophoto)
{
    if (!orthophoto)
        return;
    // The photo stores a factor relative to a nominal size; a scale of 1.5 gives one and a half
    // times that size here. applyToOrthophoto() divides by the same constant, so both must change
    // together.
    m_arrowSize = double(orthophoto->measurePointerScale()) * double(Distance2D::MEASURE_POINTER_SIZE);
    m_textSize = double(orthophoto->measureLabelScale()) * double(Distance2D::MEASURE_LABEL_HEIGHT);
    m_measureColor = orthophoto->measureColor();
    m_backgroundColor = orthophoto->backgroundColor();
    // Only a blueprint has a foreground colour of its own. Other photos get the inverse of their
    // background, which must therefore be read first.
    if (auto blueprint = qobject_cast<const Orthoblueprint*>(orthophoto))
        m_foregroundColor = blueprint->foregroundColor();
    else
        m_foregroundColor = inverse_color(m_backgroundColor);
    m_gridColor = orthophoto->grid_color();
    m_gridMode = static_cast<Orthophoto::GridMode>(orthophoto->gridMode());
    m_gridStep = orthophoto->gridStep();
    // Assigned directly and not through set_ppm(), which would mark the photo's own resolution as
    // a pending change.
    m_ppm = orthophoto->ppm();
    m_changedPpm = false;
}

void OrthoPhotoSettings::applyToOrthophoto(Orthophoto* orthophoto)
{
    if (!orthophoto)
        return;
    orthophoto->setMeasurePointerScale(float(m_arrowSize / double(Distance2D::MEASURE_POINTER_SIZE)));
    orthophoto->setMeasureLabelScale(float(m_textSize / double(Distance2D::MEASURE_LABEL_HEIGHT)));
    orthophoto->setMeasureColor(m_measureColor);
    orthophoto->setBackgroundColor(m_backgroundColor);
    if (auto blueprint = qobject_cast<Orthoblueprint*>(orthophoto))
        blueprint->setForegroundColor(m_foregroundColor);

    // Without a pending change the image size is left alone, so a change of colour or grid does
    // not touch the resolution.
    if (m_changedPpm) {
        m_ppm = sane_ppm(m_ppm);
        const double widthMetres = orthophoto->getWidthMeters();
        const double heightMetres = orthophoto->getHeightMeters();
        // The rejected value is passed by copy, so the message can still show it after m_ppm is
        // overwritten. A width of 200 m at 500 px/m would be 100000 pixels; the fallback is 4096 /
        // 200 = 20.48 px/m.
        const auto reject = [&](double rejected, double metres) {
            m_ppm = double(FALLBACK_SIDE_PIXELS) / metres;
            const QString text = QObject::tr("An absurd value for pixels per meter was detected: %1. Defaulting to %2.")
                                     .arg(zk::Format::format_precision_localized(rejected, 3),
                                         zk::Format::format_precision_localized(m_ppm, 3));
            ZKW_LOG(warning, text);
            ZKW_LOG(user_warning, text);
        };
        qint64 width = round_pixels(widthMetres * m_ppm);
        if (width > MAX_SIDE_PIXELS) {
            reject(m_ppm, widthMetres);
            width = FALLBACK_SIDE_PIXELS;
        }
        // Uses the resolution that the width check may have lowered already. For 100 x 100 m at
        // 500 px/m each side is 50000 and passes, but 2.5 billion pixels exceed the total of
        // 2147483648. Dividing by the longer side then keeps both sides within 4096.
        qint64 height = round_pixels(heightMetres * m_ppm);
        // A tall image, or one whose sides pass but whose pixels do not fit in memory, is capped too.
        if (height > MAX_SIDE_PIXELS || width * height > MAX_TOTAL_PIXELS) {
            reject(m_ppm, std::max(widthMetres, heightMetres));
            width = round_pixels(widthMetres * m_ppm);
            height = round_pixels(heightMetres * m_ppm);
        }
        // The casts cannot overflow, as both sides are at most 65536 by now.
        orthophoto->setPixelResolution(int(width), int(height));
        orthophoto->setPpm(m_ppm);
    }

    orthophoto->set_grid_color(m_gridColor);
    orthophoto->setGridMode(m_gridMode);
    orthophoto->setGridStep(float(m_gridStep));
    // Read back from the photo, so that the settings mirror what it holds also when no resolution
    // was pending.
    m_ppm = orthophoto->ppm();
    m_changedPpm = false;
}

void OrthoPhotoSettings::load_from_settings(const OrthoPhotoSettings& other)
{
    m_arrowSize = other.m_arrowSize;
    m_textSize = other.m_textSize;
    m_measureColor = other.m_measureColor;
    m_gridColor = other.m_gridColor;
    m_backgroundColor = other.m_backgroundColor;
    m_foregroundColor = other.m_foregroundColor;
    m_gridMode = other.m_gridMode;
    m_gridStep = other.m_gridStep;
    m_changedPpm = false;
}

OrthoPhotoGlobalSettings& OrthoPhotoGlobalSettings::Instance()
{
    // Built on the first call, which also reads the store through the constructor.
    static OrthoPhotoGlobalSettings instance;
    return instance;
}

OrthoPhotoGlobalSettings::OrthoPhotoGlobalSettings()
{
    loadSettings();
}

void OrthoPhotoGlobalSettings::loadSettings()
{
    // A default QSettings takes its location from the application and organization names, so these
    // must be set before the first call of Instance().
    QSettings store;
    store.beginGroup(group_name);
    const auto colour = [&](const QString& key, QRgb fallback) {
        // fromRgba() keeps the stored alpha. A stored value that is no number converts to 0, which
        // is a fully transparent black.
        return QColor::fromRgba(store.value(key, fallback).toUInt());
    };
    OrthoPhotoSettings& s = m_settings;
    s.set_measure_color(colour(QStringLiteral("MeasureColor"), 0xFFFF0000u));
    s.set_grid_color(colour(QStringLiteral("GridColor"), 0xFF00FF00u));
    s.set_background_color(colour(QStringLiteral("BackgroundColor"), 0xFF000000u));
    // Must follow the background, whose inverse is the fallback: a black background gives a white
    // foreground.
    s.set_foreground_color(
        colour(QStringLiteral("ForegroundColor"), OrthoPhotoSettings::inverse_color(s.background_color()).rgba()));
    s.set_arrow_size(store.value(QStringLiteral("ArrowSize"), 0.0).toDouble());
    s.set_text_size(store.value(QStringLiteral("TextSize"), 0.0).toDouble());
    // Marks the resolution as changed, so that defaults applied to an orthophoto carry it.
    s.set_ppm(store.value(QStringLiteral("PPM"), default_ppm).toDouble());
    const int mode = store.value(QStringLiteral("DrawGrid"), 1).toInt();
    s.set_grid(static_cast<Orthophoto::GridMode>(mode), store.value(QStringLiteral("GridStep"), 1.0).toDouble());
    s.set_show_instructions(store.value(QStringLiteral("ShowInstructions"), true).toBool());
    store.endGroup();
}

// Keys and value types must match those in loadSettings(). The PPM written is the global object's
// own, since load_from_settings() does not copy that of a photo.
void OrthoPhotoGlobalSettings::saveSettings() const
{
    QSettings store;
    store.beginGroup(group_name);
    const OrthoPhotoSettings& s = m_settings;
    store.setValue(QStringLiteral("MeasureColor"), uint(s.measure_color().rgba()));
    store.setValue(QStringLiteral("GridColor"), uint(s.grid_color().rgba()));
    store.setValue(QStringLiteral("BackgroundColor"), uint(s.background_color().rgba()));
    store.setValue(QStringLiteral("ForegroundColor"), uint(s.foreground_color().rgba()));
    store.setValue(QStringLiteral("ArrowSize"), s.arrow_size());
    store.setValue(QStringLiteral("TextSize"), s.text_size());
    store.setValue(QStringLiteral("PPM"), s.ppm());
    store.setValue(QStringLiteral("DrawGrid"), int(s.grid_mode()));
    store.setValue(QStringLiteral("GridStep"), s.grid_step());
    store.setValue(QStringLiteral("ShowInstructions"), s.has_show_instructions());
    store.endGroup();
}
