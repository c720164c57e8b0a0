/*
 * Paints the histogram of a colour scale as a bar chart with axes, grid, mean line and a tooltip
 * under the mouse. paintEvent works out the layout and keeps the chart transform, the plot area
 * and the bar rectangles. mouseMoveEvent looks the pointer up in those kept values, prepares the
 * tooltip texts and asks for a repaint, which draws them. Hit testing therefore depends on an
 * earlier paint.
 */
#include "HistogramWidget.h"

#include "LayerValueText.h"
#include "zk_widgets_log.h"

#include <W5Core/Format.h>
#include <W5Core/Units.h>

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Draws text upright although the painter works in the chart's upward y axis.
void draw_upright(QPainter& painter, const QTransform& chart, const QRectF& rect, int flags, const QString& text)
{
    // Converts the rectangle to widget coordinates and draws with an identity transform, since the
    // flipped axis would mirror the letters. In a widget 400 high, chart y 10 to 30 becomes widget
    // y 370 to 390.
    const QRectF target = chart.inverted().mapRect(rect);
    painter.save();
    painter.setTransform(QTransform());
    painter.drawText(target, flags, text);
    painter.restore();
}

} // namespace

HistogramWidget::HistogramWidget(QWidget* parent)
    : QWidget(parent)
{
    // Delivers move events without a pressed button, which the hover tooltip needs.
    setMouseTracking(true);
}

void HistogramWidget::setColorScale(const color_scale& scale)
{
    // Takes effect at the next paint; none is scheduled here.
    m_scale = scale;
}

color_scale HistogramWidget::get_color_scale() const
{
    return m_scale;
}

void HistogramWidget::setSemantic(ColorType::DataSemantics semantic)
{
    m_semantic = semantic;
}

// Resizes the widget for the duration of the rendering, so the chart is laid out anew for the
// image instead of being scaled.
QPixmap HistogramWidget::getImage(QSize size)
{
    const QSize previous = this->size();
    resize(size);
    // Uses the size actually reached, because the widget's minimum and maximum sizes can limit the
    // requested one.
    QPixmap pixmap(this->size());
    render(&pixmap, QPoint(0, 0), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    resize(previous);
    return pixmap;
}

// Value 8 gives an empty axis title, and values outside 0 to 8 give a dash.
QString HistogramWidget::getPrettyLayerUnitType() const
{
    switch (static_cast<int>(m_semantic)) {
    case 0:
        return tr("Unknown");
    case 1:
    case 4:
    case 7:
    case 9:
        return tr("Adimensional");
    case 2:
    case 6:
        return tr("Length");
    case 3:
        return tr("Area");
    case 5:
        return tr("Temperature");
    case 8:
        return QString();
    default:
        return QStringLiteral("-");
    }
}

QString HistogramWidget::formatValue(double value) const
{
    return formatValue(value, UnitsOfMeasure::instance()->getDecimalsForLinearMeasures());
}

QString HistogramWidget::formatValue(double value, quint16 decimals) const
{
    return zk::widgets::layer_value_text(value, m_semantic, decimals);
}

void HistogramWidget::paintEvent(QPaintEvent*)
{
    if (!m_scale.is_valid() || m_scale.num_steps() < 3) {
        return;
    }
    const std::vector<color_scale::histogram_candle> histogram = m_scale.get_histogram();
    if (histogram.empty()) {
        ZKW_LOG(user_warning, std::string("Couldn't paint because the histogram is invalid."));
        return;
    }
    int maxCount = 0;
    for (const auto& candle : histogram) {
        maxCount = std::max(maxCount, candle.count);
    }
    const double W = width();
    const double H = height();
    const QLocale locale = zk::Format::default_locale();

    QPainter painter(this);
    QFont font = painter.font();
    font.setPointSize(m_fontPointSize);
    painter.setFont(font);
    const double T = QFontMetrics(font).height();
    QFont bold = font;
    bold.setBold(true);

    // Puts the origin at the bottom left with y upward: chart (x, y) lands on widget (x, H - y).
    // Everything below is laid out in these coordinates.
    m_chart = QTransform::fromTranslate(0, H).scale(1, -1);
    painter.setTransform(m_chart);
    painter.fillRect(QRectF(0, 1, W - 1, H - 1), Qt::white);

    // The left margin fits the largest count as formatted, plus four dashes of room for the tick
    // marks.
    const double L = QFontMetrics(font).horizontalAdvance(QStringLiteral("----%1").arg(locale.toString(maxCount)));
    // Leaves 2.5 text lines below for labels and the unit title, 100 pixels above and 20 at the
    // right. With T = 16, L = 60 and a 600 x 400 widget the plot starts at (60, 40) and measures
    // 520 x 260.
    m_plot = QRectF(L, 2.5 * T, W - L - 20, H - 2.5 * T - 100);
    const QRectF& P = m_plot;

    painter.setPen(QPen(Qt::black, 3));
    double ordinateY[5];
    for (int k = 0; k <= 4; ++k) {
        ordinateY[k] = P.y() + k * P.height() / 4;
        painter.drawLine(int(P.x() - 7), int(ordinateY[k]), int(P.x() - 3), int(ordinateY[k]));
    }
    double abscissaX[7];
    for (int i = 0; i <= 6; ++i) {
        abscissaX[i] = P.x() + i * P.width() / 6;
        painter.drawLine(int(abscissaX[i]), int(P.y() - 7), int(abscissaX[i]), int(P.y() - 3));
    }
    // A label cell reaches halfway to the neighbouring ticks, and the two end cells are half as
    // wide. With ticks at 0, 100, ... 600 the boundaries are 0, 50, 150, ... 550, 600.
    std::vector<double> boundaries { abscissaX[0] };
    for (int i = 0; i < 6; ++i) {
        boundaries.push_back((abscissaX[i] + abscissaX[i + 1]) / 2);
    }
    boundaries.push_back(abscissaX[6]);
    std::vector<QRectF> abscissaCells;
    double cellStart = boundaries[0];
    for (int i = 0; i <= 6; ++i) {
        const double end = boundaries[std::min<size_t>(i + 1, boundaries.size() - 1)];
        QRectF cell(cellStart, P.y() - 9 - T, std::max(0.0, end - cellStart), T);
        abscissaCells.push_back(cell);
        // Advances by whole pixels. The next cell still ends at its own boundary, so the lag stays
        // under one pixel and does not add up.
        cellStart = cell.x() + int(cell.width());
    }

    painter.setPen(QPen(Qt::black, 1));
    painter.setFont(bold);
    draw_upright(painter, m_chart, QRectF(2, ordinateY[4] + T + 2, P.x() - 7, T), Qt::AlignRight | Qt::AlignVCenter,
        tr("Points"));
    draw_upright(painter, m_chart, QRectF(P.x(), P.y() - 11 - 2 * T, P.width(), T), Qt::AlignCenter,
        getPrettyLayerUnitType());
    painter.setFont(font);
    // Five labels at quarters of the largest count; a maximum of 10 gives 0, 3, 5, 8 and 10.
    for (int k = 0; k <= 4; ++k) {
        // The count at the tick's height, rounded to the nearest integer.
        const qlonglong count = std::llround(maxCount * k / 4.0);
        draw_upright(painter, m_chart, QRectF(2, ordinateY[k] - T / 2, P.x() - 11, T),
            Qt::AlignRight | Qt::AlignVCenter, locale.toString(count));
    }

    const double lo = histogram.front().lower_bound;
    const double hi = histogram.back().upper_bound;
    const double range = std::abs(hi - lo);
    // Without a positive value range there is nothing to scale bars, labels or the mean by.
    const bool hasRange = range > 0.0 && std::isfinite(range);
    if (hasRange) {
        double value = lo;
        for (int i = 0; i <= 6; ++i) {
            // The ends print lo and hi themselves, so rounding in the repeated sum cannot show
            // there. For 0 to 12 the labels are 0, 2, 4 and so on up to 12.
            const double label = i == 0 ? lo : (i == 6 ? hi : (value += range / 6));
            const int align = i == 0 ? Qt::AlignLeft : (i == 6 ? Qt::AlignRight : Qt::AlignHCenter);
            draw_upright(painter, m_chart, abscissaCells[i], align | Qt::AlignVCenter, locale.toString(label, 'g', 6));
        }
    }

    // Cleared even when there is no range, so that hovering finds no bars from an earlier paint.
    m_bars.clear();
    if (hasRange) {
        double x = P.x();
        for (const auto& candle : histogram) {
            // Height is the share of the largest count and width the share of the value range. In
            // a plot 521 wide and 260 high, a candle with 50 of at most 200 points that spans a
            // tenth of the range is 65 high and 52 wide.
            const double h = maxCount > 0 ? std::clamp(double(candle.count) / maxCount * P.height(), 0.0, P.height()) : 0.0;
            const double w = std::clamp(
                std::abs(candle.upper_bound - candle.lower_bound) / range * (P.width() - 1), 0.0, P.width() - 1);
            const QRectF rect(x, P.y(), w, h);
            // Hidden candles keep their place and height but are hatched instead of coloured.
            const QBrush brush = candle.visible ? QBrush(candle.color) : QBrush(Qt::darkGray, Qt::BDiagPattern);
            painter.fillRect(rect, brush);
            m_bars.push_back({ candle.lower_bound, candle.upper_bound, candle.count, candle.visible, brush, rect });
            x += w;
        }
    }

    // Drawn after the bars, so the grid stays visible across them.
    QPen grid(Qt::lightGray, 1, Qt::DashLine);
    painter.setPen(grid);
    for (double y : ordinateY) {
        painter.drawLine(QPointF(P.x() - 3, y), QPointF(W - 1, y));
    }
    for (double x : abscissaX) {
        painter.drawLine(QPointF(x, P.y() - 3), QPointF(x, H - 1));
    }

    if (hasRange) {
        const double mean = m_scale.get_stats().mean;
        // Places the mean linearly between lo and hi: 50 in a range of 0 to 200 falls at a quarter
        // of the plot's width.
        const double xm = P.x() + P.width() * (mean - lo) / range;
        painter.setPen(QPen(Qt::darkGray, 2));
        painter.drawLine(QPointF(xm, P.y()), QPointF(xm, P.y() + P.height()));
        draw_upright(painter, m_chart, QRectF(xm, P.y() + P.height(), W - xm, T), Qt::AlignLeft | Qt::AlignVCenter,
            tr("Mean %1").arg(formatValue(mean)));
    }

    // Comes last so that the tooltip covers bars, grid and mean line.
    drawToolTip(painter, m_chart);
}

// Draws nothing while the pointer is outside the plot area. Inside it but off the bars, the title
// says that there is no data and the second line is empty.
void HistogramWidget::drawToolTip(QPainter& painter, const QTransform& chart)
{
    if (m_plot.isNull() || !m_plot.contains(QPointF(m_mouseX, m_mouseY))) {
        return;
    }
    const QString title = m_hovering ? m_tooltipTitle : tr("No data to display");
    const QString text = m_hovering ? m_tooltipText : QString();
    QFont font = painter.font();
    font.setPointSize(m_fontPointSize);
    font.setBold(false);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const int w = metrics.horizontalAdvance(text.size() > title.size() ? text : title);
    const int h = metrics.height();
    // Flips the box to the left of the pointer when it would cross the right edge: in a widget 600
    // wide, x = 550 with a 120 pixel text starts at 430.
    const bool toLeft = m_mouseX + w > width();
    const double start = toLeft ? m_mouseX - w : m_mouseX;
    const int align = (toLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    painter.fillRect(QRectF(start, m_mouseY, w, 2 * h), Qt::white);
    painter.setPen(QPen(Qt::black, 1));
    // As y grows upward, adding h puts the title above the text.
    draw_upright(painter, chart, QRectF(start, m_mouseY + h, w, h), align, title);
    draw_upright(painter, chart, QRectF(start, m_mouseY, w, h), align, text);
}

void HistogramWidget::mouseMoveEvent(QMouseEvent* event)
{
    // Flipping y is its own inverse, so the chart transform also turns widget positions into chart
    // ones: in a widget 400 high, y = 100 becomes 300.
    const QPoint p = m_chart.map(event->pos());
    m_mouseX = p.x();
    m_mouseY = p.y();
    // QRectF counts its edges as inside, so on a shared edge the first bar wins. A bar of zero
    // height contains no point, and hovering there reports no data.
    const auto found = std::find_if(
        m_bars.begin(), m_bars.end(), [&](const bar& b) { return b.rect.contains(QPointF(m_mouseX, m_mouseY)); });
    if (found == m_bars.end()) {
        m_hovering = false;
        m_tooltipTitle.clear();
        m_tooltipText.clear();
    } else {
        m_hovering = true;
        const QString range = tr("Range (%1, %2)").arg(formatValue(found->lower), formatValue(found->upper));
        m_tooltipTitle = found->visible ? range : tr("%1 (hidden)").arg(range);
        m_tooltipText = tr("Number of points: %1").arg(zk::Format::default_locale().toString(found->count));
    }
    // Needed on every move, as the box follows the pointer and must vanish once it leaves the
    // plot.
    update();
}
