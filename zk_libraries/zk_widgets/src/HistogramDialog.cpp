/*
 * Lets the user choose grey levels and shadow recovery for one layer of a point cloud and applies
 * them live. setModelAndColor saves the layer's scale and range, computes the histogram and sets
 * m_bound, without which the controls leave the layer alone. Sliders and both automatic buttons go
 * through set_histogram_min_max, which aligns the controls, redraws the outlines and calls
 * update_color_layer. Since the layer has already changed by the time the dialog closes, accept
 * just saves, while reject restores the saved values first.
 */
#include "HistogramDialog.h"

#include "HistogramDraw.h"
#include "ui_HistogramDialog.h"

#include <W5Core/ColorType.h>
#include <W5Core/Format.h>
#include <W5Core/Histogram.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items/ModelItems.h>

#include <QPainterPath>
#include <QSignalBlocker>

#include <algorithm>

namespace {
std::vector<double> to_doubles(const std::vector<std::uint64_t>& counts)
{
    return { counts.begin(), counts.end() };
}
} // namespace

HistogramDialog::HistogramDialog(QWidget* parent)
    : QDialog(parent)
    , HelpAvailable(this)
    , m_ui(new Ui::HistogramDialog)
{
    m_ui->setupUi(this);
    // Replaces the window type bits with Tool and keeps the other window hints.
    setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Tool);

    connect(m_ui->minSlider, &QSlider::valueChanged, this,
        [this](int value) { set_histogram_min_max(value, m_ui->maxSlider->value()); });
    connect(m_ui->maxSlider, &QSlider::valueChanged, this,
        [this](int value) { set_histogram_min_max(m_ui->minSlider->value(), value); });
    connect(m_ui->autoMinMax, &QPushButton::clicked, this, &HistogramDialog::autoMinMax);
    connect(m_ui->autoCutoff, &QPushButton::clicked, this, &HistogramDialog::autoCutOff);

    // Children of the form's frames, which delete them; the destructor frees just the Ui
    // structure.
    m_fullDraw = new HistogramDraw(m_ui->fullHist);
    m_stretchedDraw = new HistogramDraw(m_ui->stretchHist);
}

HistogramDialog::~HistogramDialog()
{
    delete m_ui;
}

QString HistogramDialog::helpSection() const
{
    return QStringLiteral("HistogramDialog");
}

int HistogramDialog::minLevel() const
{
    return m_ui->minSlider->value();
}

int HistogramDialog::maxLevel() const
{
    return m_ui->maxSlider->value();
}

// A false result covers different states. With no layer or no computable range m_bound stays
// false; with a histogram but no stored levels the dialog is bound and usable, and the controls
// keep their positions.
bool HistogramDialog::setModelAndColor(UnstructuredPointCloudItem* item, int colorIndex)
{
    m_item = item;
    m_bound = false;
    UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    m_layer = cloud ? cloud->getColor(colorIndex) : nullptr;
    if (!m_layer)
        return false;
    // Must be saved before computeColorMinMax, which recomputes the layer's range.
    m_savedScale = m_layer->getColorScale();
    m_savedMin = m_layer->getMinValue();
    m_savedMax = m_layer->getMaxValue();

    if (!cloud->computeColorMinMax(m_layer, Model::NOT_DRAWABLE))
        return false;

    // Kept for the shadow slider, which computes its histograms from this image.
    m_grey = m_layer->computeGrayImage();
    setHistogram(to_doubles(
        zk::compute_histogram_colors(m_grey, cloud->getPointStatus(), Model::NOT_DRAWABLE, kBins)));
    // Has to be set before the stored levels are shown, or set_histogram_min_max would return
    // without applying them to the layer.
    m_bound = true;

    const auto storedMin = m_layer->getMinHistogram();
    const auto storedMax = m_layer->getMaxHistogram();
    if (!storedMin || !storedMax)
        return false;
    set_histogram_min_max(static_cast<int>(*storedMin), static_cast<int>(*storedMax));
    return true;
}

// Scales the tallest bin to 100 pixels above the base line; y grows downward, so heights are
// subtracted. With a maximum of 400 the scale is 0.25, and a bin of 200 rises 50 pixels.
template<class BinOf> QPainterPath HistogramDialog::outline(std::size_t count, BinOf bin) const
{
    const double bottom = m_ui->fullHist->height() - 1;
    // An empty histogram has no height to scale by: only its base line is drawn.
    const double scale = m_histogramMax > 0.0 ? 100.0 / m_histogramMax : 0.0;
    QPainterPath path;
    path.moveTo(0, bottom);
    for (std::size_t i = 0; i < count; ++i)
        path.lineTo(static_cast<double>(i), bottom - m_histogram[bin(i)] * scale);
    path.lineTo(static_cast<double>(count), bottom);
    path.closeSubpath();
    return path;
}

// Both drawings get the same unstretched outline; the second one changes once
// set_histogram_min_max resamples it.
void HistogramDialog::setHistogram(const std::vector<double>& histogram)
{
    m_histogram = histogram;
    m_histogramMax = 0.0;
    for (const double v : m_histogram)
        m_histogramMax = std::max(m_histogramMax, v);
    const QPainterPath path = outline(m_histogram.size(), [](std::size_t i) { return i; });
    m_fullDraw->setPath(path);
    m_stretchedDraw->setPath(path);
}

// The maximum wins when the levels cross: (200, 150) becomes 150 and 150. So the minimum slider
// cannot pass the maximum, and lowering the maximum drags the minimum along.
void HistogramDialog::set_histogram_min_max(int a, int b)
{
    const int min = std::min(a, b);
    const int max = b;
    {
        // Without the blockers each setValue would re-enter this method with the other slider's
        // old value.
        const QSignalBlocker b1(m_ui->maxSlider);
        const QSignalBlocker b2(m_ui->minSlider);
        const QSignalBlocker b3(m_ui->minSpinBox);
        const QSignalBlocker b4(m_ui->maxSpinBox);
        m_ui->maxSlider->setValue(max);
        m_ui->minSlider->setValue(min);
        m_ui->minSpinBox->setValue(min);
        m_ui->maxSpinBox->setValue(max);
    }
    m_fullDraw->setMinMarker(min);
    m_fullDraw->setMaxMarker(max);
    m_fullDraw->update();

    // Before a histogram is bound there is nothing to resample and no layer to change.
    if (!m_bound || m_histogram.empty())
        return;
    const std::size_t n = m_histogram.size();
    const std::size_t last = n - 1;
    // Bin i of the stretched outline shows the bin that lies the same share of the way from min to
    // max. For levels 50 and 150 and 256 bins, i = 128 reads bin 100 and i = 255 reads bin 149.
    // The clamp keeps the index valid when a level lies beyond the last bin.
    m_stretchedDraw->setPath(outline(n, [&](std::size_t i) {
        const auto k = static_cast<std::ptrdiff_t>(
            static_cast<double>(max - min) * static_cast<double>(i) / static_cast<double>(n) + min);
        return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(k, 0, static_cast<std::ptrdiff_t>(last)));
    }));
    update_color_layer();
}

// Reads the levels from the sliders, so they must be set beforehand. Needs a layer; both callers
// check m_bound, which is set only when there is one. The shadow slider holds percent: 40 is
// passed as 0.4.
void HistogramDialog::update_color_layer()
{
    m_layer->histogramStretch(static_cast<std::uint64_t>(m_ui->minSlider->value()),
        static_cast<std::uint64_t>(m_ui->maxSlider->value()), m_histogram.size());
    m_layer->shadowRecovery(static_cast<float>(m_ui->sliderShadowRecovery->value()) / 100.0f);
    update_material_color();
    Q_EMIT color_changed();
}

void HistogramDialog::update_material_color()
{
    if (!m_item)
        return;
    m_item->set_dirty_attributes(true);
    m_item->updateProperties();
}

// Moves the levels to the first and last non-empty bins; a histogram without points gives 0 and 0.
void HistogramDialog::autoMinMax()
{
    int min = 0, max = 0;
    const auto first
        = std::find_if(m_histogram.begin(), m_histogram.end(), [](double v) { return v != 0.0; });
    if (first != m_histogram.end()) {
        min = static_cast<int>(first - m_histogram.begin());
        const auto last
            = std::find_if(m_histogram.rbegin(), m_histogram.rend(), [](double v) { return v != 0.0; });
        // The distance from a reverse iterator to rend is the bin's index plus one: for bin 200 it
        // is 201, hence the subtraction.
        max = static_cast<int>(m_histogram.rend() - last) - 1;
    }
    set_histogram_min_max(min, max);
}

// Passes the same fraction for the low and the high end: an entry of 2 gives 0.02 for both. The
// text is read in the application's number format, and unreadable text counts as 0.
void HistogramDialog::autoCutOff()
{
    bool ok = false;
    double percent = zk::Format::default_locale().toDouble(m_ui->cutoffEdit->text(), &ok);
    if (!ok)
        percent = 0.0;
    const double fraction = percent / 100.0;
    std::vector<std::uint64_t> counts;
    counts.reserve(m_histogram.size());
    for (const double v : m_histogram)
        counts.push_back(static_cast<std::uint64_t>(v));
    unsigned low = 0, high = 0;
    zk::findCutOffLevels(low, high, fraction, fraction, counts);
    set_histogram_min_max(static_cast<int>(low), static_cast<int>(high));
}

void HistogramDialog::on_sliderShadowRecovery_valueChanged(int value)
{
    if (!m_bound)
        return;
    setHistogram(to_doubles(zk::recoverShadows(m_grey, static_cast<float>(value) / 100.0f,
        m_item->getUpc()->getPointStatus(), Model::NOT_DRAWABLE, kBins)));
    update_color_layer();
}

void HistogramDialog::accept()
{
    if (m_item && m_item->getUpc())
        m_item->getUpc()->saveXML();
    QDialog::accept();
}

// Tests m_layer rather than m_bound, because a binding that failed at the range step may already
// have altered the layer. Escape and closing the window also end up here. A layer implies an item,
// so m_item needs no check.
void HistogramDialog::reject()
{
    if (m_layer) {
        m_layer->setColorScale(m_savedScale);
        m_layer->setMinValue(m_savedMin);
        m_layer->setMaxValue(m_savedMax);
        update_material_color();
        if (m_item->getUpc())
            m_item->getUpc()->saveXML();
    }
    QDialog::reject();
}
