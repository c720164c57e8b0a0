/*
 * Paints a vertical colour legend and turns mouse actions on it into signals. Each paint empties
 * the box and handle lists, and plotGradient() or plotDiscrete() refills them from m_scale, so the
 * mouse handlers hit-test against what was last drawn. Positions on the scale run from the bottom
 * of the bar upwards, while widget y grows downwards. The handlers leave the colour scale alone:
 * for a change to last, a receiver of the signals has to alter the scale and hand it back through
 * setColorScale(). drawToImage() runs the same plotting code on a pixmap.
 */
#include "DrawLegend.h"

#include "LayerValueText.h"

#include <W5Core/Units.h>

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace {

double text_height(const QPainter& painter)
{
    return QFontMetrics(painter.font()).height() + 1;
}

QBrush outside_brush(bool hatched, const color_scale::default_color& dc)
{
    // The hatch wins over the default colour, whose own colour is used only when neither the hatch
    // nor the enabled flag applies.
    if (hatched) {
        return QBrush(Qt::darkGray, Qt::BDiagPattern);
    }
    if (dc.enabled) {
        return QBrush(Qt::darkGray, Qt::Dense7Pattern);
    }
    return QBrush(QColor(dc.color_name));
}

double step_height(const color_scale::step& current, const color_scale::step& next, double h)
{
    // A legend too short for its zones has a bar of no height.
    h = std::max(h, 0.0);
    // A zone gets the share of h that the distance of its steps has of SCALE_RANGE: a quarter of
    // the range on a bar of 200 gives 50. Steps out of order give 0. The floor on h keeps the
    // bounds of std::clamp in order, without which its behaviour is undefined.
    return std::clamp(
        (next.position.value() - current.position.value()) / step_position::SCALE_RANGE * h, 0.0, h);
}

} // namespace

DrawLegend::DrawLegend(QWidget* parent)
    : QWidget(parent)
{
    if (parent) {
        m_gradient = QLinearGradient(0, 0, parent->width(), parent->height());
    }
    // The hover cursors need move events while no button is down.
    setMouseTracking(true);
    // The strips above and below the bar are three text lines high, so a font 16 high gives 48.
    m_margin = 3.0 * QFontMetrics(QApplication::font()).height();
}

void DrawLegend::setColorScale(const color_scale& scale)
{
    // Shows from the next paint on; no repaint is requested here.
    m_scale = scale;
}

void DrawLegend::setSemantic(ColorType::DataSemantics semantic)
{
    m_semantic = semantic;
}

void DrawLegend::setWhiteBackground(bool white)
{
    m_whiteBackground = white;
}

QString DrawLegend::formatValue(double value) const
{
    return formatValue(value, UnitsOfMeasure::instance()->getDecimalsForLinearMeasures());
}

QString DrawLegend::formatValue(double value, quint16 decimals) const
{
    return zk::widgets::layer_value_text(value, m_semantic, decimals);
}

QRectF DrawLegend::interLegendBoundRecf() const
{
    const double W = width();
    const double H = height();
    // The right half of the widget less a margin at top and bottom: 151 × 300 with a margin of 48
    // gives x 76, width 75 and height 204. A widget shorter than two margins gives a negative
    // height, which step_height() raises to 0.
    return QRectF(W - std::floor(W / 2), m_margin, std::floor(W / 2), H - 2 * m_margin);
}

bool DrawLegend::mousePosContainedInterRect(const QPoint& pos) const
{
    return interLegendBoundRecf().contains(pos);
}

void DrawLegend::clear()
{
    m_colourBoxes.clear();
    m_statusBoxes.clear();
    m_handles.clear();
}

void DrawLegend::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_whiteBackground) {
        painter.setBackground(QBrush(Qt::white));
    }
    if (!m_scale.is_valid()) {
        // Without this a click could still hit boxes of the scale drawn before.
        clear();
        return;
    }
    if (m_scale.is_gradient()) {
        plotGradient(painter);
    } else {
        plotDiscrete(painter);
    }
}

void DrawLegend::addHandle(double y, double bw, double T)
{
    const double W = width();
    handle h;
    // y is the centre line of the handle. With W 150, bw 58, T 17 and y 100 the box starts at (92,
    // 91) and the tip of the pointer is at (83, 100), half a text height to the left.
    h.box = QRect(int(W - bw), int(y - T / 2), int(bw), int(T));
    h.outline = QRect(int(W - bw), int(y - T / 2), int(bw + 1), int(T + 1));
    h.pointer = QPolygon({ QPoint(int(W - bw - T / 2), int(y)), QPoint(int(W - bw), int(y - T / 2)),
        QPoint(int(W - bw), int(y + T / 2)) });
    m_handles.push_back(h);
}

void DrawLegend::drawHandles(QPainter& painter)
{
    painter.setPen(QPen(Qt::black, 1));
    for (const handle& h : m_handles) {
        // The outline shares the top left corner of the box but is one pixel larger, so the white
        // box leaves a black edge on the right and at the bottom.
        painter.fillRect(h.outline, Qt::black);
        painter.fillRect(h.box, Qt::white);
        painter.setBrush(Qt::white);
        painter.drawPolygon(h.pointer);
        painter.setBrush(Qt::NoBrush);
    }
}

void DrawLegend::plotGradient(QPainter& painter)
{
    clear();
    const QRectF bar = interLegendBoundRecf();
    const double T = text_height(painter);
    const double m = m_margin;
    const double h = bar.height();
    // Built anew so that no stop of an earlier scale stays behind. It starts at the bottom, so
    // stop 0 has its colour there and stop 1 at the top.
    m_gradient = QLinearGradient(0, height(), 0, 0);
    m_gradient.setSpread(QGradient::PadSpread);
    const QMap<double, QColor> stops = m_scale.legend_gradient_stops();
    for (auto it = stops.cbegin(); it != stops.cend(); ++it) {
        m_gradient.setColorAt(it.key(), it.value());
    }
    painter.fillRect(bar, m_gradient);
    drawExtrmityBoxes(painter, bar.x(), bar.width(), h, m);

    double s = 0.0;
    for (auto it = m_scale.begin(); it != m_scale.end(); ++it) {
        // s is the height of the zones passed so far: the first handle sits on the bottom edge of
        // the bar, each later one higher by the zone between.
        addHandle(m + h - s, bar.width() - T, T);
        if (std::next(it) != m_scale.end()) {
            s += step_height(*it, *std::next(it), h);
        }
    }
    drawSideScale(painter, bar.x(), h, height(), width(), m);
    drawHandles(painter);
    setLabels(painter);
}

void DrawLegend::plotDiscrete(QPainter& painter)
{
    clear();
    const QRectF bar = interLegendBoundRecf();
    const double T = text_height(painter);
    const double m = m_margin;
    const double h = bar.height();
    const double x = bar.x();
    const double w = bar.width();
    const color_scale::keep_points keep = m_scale.get_keep_points();
    const color_scale::default_color dc = m_scale.get_default_color();

    double s = 0.0;
    for (auto it = m_scale.begin(); it != m_scale.end(); ++it) {
        QBrush brush(it->color);
        if (!it->enabled) {
            brush = outside_brush(!keep.above, dc);
        }
        addHandle(m + h - s, w - 25, T);
        // The last step closes the zone below it and opens none, so it has a handle but no boxes.
        if (std::next(it) != m_scale.end()) {
            const double t = step_height(*it, *std::next(it), h);
            s += t;
            // s already includes this zone, so m + h - s is its top edge. The height is rounded up
            // so that fractions leave no gap; the excess reaches into the zone below, which is
            // painted earlier.
            m_colourBoxes.push_back({ QRectF(x, m + h - s, w, std::ceil(t)), brush });
            const int q = int(T * 0.9);
            const QPointF corner(x + 3, m + h - s + 0.7 * T);
            m_statusBoxes.push_back({ QRectF(corner, QSizeF(q, q)), QRectF(corner, QSizeF(q + 1, q + 1)), it->enabled });
        }
    }
    for (const colour_box& box : m_colourBoxes) {
        painter.fillRect(box.rect, box.brush);
    }
    drawExtrmityBoxes(painter, x, w, h, m);
    for (const status_box& box : m_statusBoxes) {
        painter.fillRect(box.outer, Qt::black);
        // An enabled zone shows a black frame round white, a disabled one a solid black square.
        painter.fillRect(box.inner, box.enabled ? Qt::white : Qt::black);
    }
    drawSideScale(painter, x, h, height(), width(), m);
    drawHandles(painter);
    setLabels(painter);
}

void DrawLegend::drawExtrmityBoxes(QPainter& painter, double x, double w, double h, double m)
{
    const color_scale::keep_points keep = m_scale.get_keep_points();
    // The end strips are hatched only when none of the three keep flags is set.
    const QBrush brush = outside_brush(!keep.below && !keep.inside && !keep.above, m_scale.get_default_color());
    painter.fillRect(QRectF(x, 0, w, m), brush);
    painter.fillRect(QRectF(x, h + m, w, m), brush);
    const int e = int(text_height(painter) * 0.9);
    painter.fillRect(QRectF(x + 3, 6, e + 1, e + 1), Qt::black);
    // 2 * m + h is the full height, so this marker sits near the lower edge: with a height of 300
    // and e 15 it spans y 279 to 295.
    painter.fillRect(QRectF(x + 3, 2 * m + h - (e + 6), e + 1, e + 1), Qt::black);
}

void DrawLegend::drawSideScale(QPainter& painter, double x, double h, double H, double W, double m)
{
    const double L = x - 8;
    const double R = text_height(painter);
    const int align = Qt::AlignRight | Qt::AlignVCenter;
    painter.setPen(QPen(Qt::black, 3));
    painter.drawLine(int(x - 6), int(H / 2), int(x - 2), int(H / 2));
    painter.setPen(QPen(Qt::black, 1));
    const double start = m_scale.get_start_mapped_value();
    const double stop = m_scale.get_stop_mapped_value();
    // H / 2 is also the middle of the bar, as both margins are equal, and gets the midpoint: 2 to
    // 10 is labelled 6.
    painter.drawText(QRectF(0, H / 2 - R / 2, L, R), align, formatValue(start + (stop - start) / 2));
    painter.drawText(QRectF(0, m - R, L, R), align, tr(">%1").arg(formatValue(stop)));
    painter.drawText(QRectF(0, m + h - 2, L, R), align, tr("<%1").arg(formatValue(start)));
    painter.drawText(QRectF(0, 0, L, R), align, tr("+%1").arg(QStringLiteral("∞")));
    painter.drawText(QRectF(0, H - R, L, R), align, tr("-%1").arg(QStringLiteral("∞")));
    painter.setPen(QPen(Qt::lightGray, 1, Qt::DashLine));
    painter.drawLine(QPointF(int(x - 6), H / 2), QPointF(W, H / 2));
}

void DrawLegend::setLabels(QPainter& painter)
{
    painter.setPen(QPen(Qt::black, 1));
    const QFontMetrics metrics(painter.font());
    std::size_t i = 0;
    for (auto it = m_scale.begin(); it != m_scale.end() && i < m_handles.size(); ++it, ++i) {
        const QString text = formatValue(it->value);
        const QRect& box = m_handles[i].box;
        const int right = box.x() + box.width();
        // Step i belongs to handle i because both were walked in the same order. The y passed is
        // the baseline, so the descent is taken off to keep the tails of letters inside the box.
        painter.drawText(QPoint(right - metrics.horizontalAdvance(text), box.y() + box.height() - metrics.descent()), text);
    }
}

void DrawLegend::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->pos();
    if (!mousePosContainedInterRect(pos)) {
        m_dragging = false;
        event->ignore();
        return;
    }
    m_dragging = (event->buttons() & Qt::LeftButton) != 0;
    // Handle 0, the lower end of the scale, is skipped and cannot be picked up.
    for (std::size_t i = 1; i < m_handles.size(); ++i) {
        const handle& h = m_handles[i];
        if (h.outline.contains(pos) || h.box.contains(pos) || h.pointer.containsPoint(pos, Qt::OddEvenFill)) {
            m_draggedIndex = int(i);
            setCursor(Qt::SizeVerCursor);
            return;
        }
    }
    if (!m_scale.is_gradient()) {
        for (std::size_t j = 0; j < m_statusBoxes.size(); ++j) {
            status_box& box = m_statusBoxes[j];
            // The status box lies on its colour zone, so it is tested first; otherwise the click
            // would count as one on the zone.
            if (box.outer.contains(pos) || box.inner.contains(pos)) {
                // The flip lasts until the next paint, which rebuilds the boxes from m_scale.
                box.enabled = !box.enabled;
                m_dragging = false;
                Q_EMIT changeColorStatus(int(j), box.enabled);
                return;
            }
            if (j < m_colourBoxes.size() && m_colourBoxes[j].rect.contains(pos)) {
                m_dragging = false;
                Q_EMIT changeColor(int(j));
                return;
            }
        }
    }
    event->accept();
}

void DrawLegend::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->pos();
    if (!mousePosContainedInterRect(pos)) {
        setCursor(Qt::ArrowCursor);
        event->ignore();
        return;
    }
    if (m_dragging) {
        setCursor(Qt::SizeVerCursor);
        const double h = interLegendBoundRecf().height();
        // Distance from the top of the bar in whole percent. With a margin of 48 and h 200, y 98
        // gives 25; the signal carries SCALE_RANGE less that, so values grow upwards.
        const double p = std::clamp(std::round((pos.y() - m_margin) * 100.0 / h), 0.0, 100.0);
        Q_EMIT valueChanged(int(std::abs(step_position::SCALE_RANGE - p)), m_draggedIndex);
        return;
    }
    bool overHandle = false;
    for (std::size_t i = 1; i + 1 < m_handles.size(); ++i) {
        const handle& h = m_handles[i];
        if (h.outline.contains(pos) || h.box.contains(pos) || h.pointer.containsPoint(pos, Qt::OddEvenFill)) {
            overHandle = true;
            break;
        }
    }
    if (overHandle) {
        setCursor(Qt::SizeVerCursor);
    } else if (!m_scale.is_gradient()
        && std::any_of(m_colourBoxes.begin(), m_colourBoxes.end(),
            [&](const colour_box& box) { return box.rect.contains(pos); })) {
        setCursor(Qt::PointingHandCursor);
    } else {
        setCursor(Qt::ArrowCursor);
    }
    event->accept();
}

void DrawLegend::mouseReleaseEvent(QMouseEvent* event)
{
    if (mousePosContainedInterRect(event->pos())) {
        // Sent for a release over the bar whether or not a handle was being dragged; a release
        // elsewhere ends the drag without it.
        Q_EMIT cursorReleased();
    }
    m_dragging = false;
    event->accept();
}

void DrawLegend::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The handler of QWidget would pass a double click on to mousePressEvent(), and the second
    // click would toggle a zone or ask for a colour again.
    event->ignore();
}

void DrawLegend::drawToImage(QImage& image)
{
    int widest = 0;
    {
        QPainter probe(&image);
        const QFontMetrics metrics(probe.font());
        for (double v : { m_scale.get_start_mapped_value(), m_scale.get_stop_mapped_value(), 0.0 }) {
            widest = std::max(widest, metrics.horizontalAdvance(formatValue(v, 4)));
        }
    }
    // Ten pixels stay free above and below, so an image 400 high gives 380. The labels get the
    // left half, one and a half times the widest number.
    const QSize legendSize(3 * widest, std::max(0, image.height() - 20));
    // The plotting code reads the size of the widget, so it has to match the pixmap. The widget
    // keeps this size afterwards.
    resize(legendSize);
    if (legendSize.isEmpty()) {
        return;
    }
    QPixmap pixmap(legendSize);
    {
        QPainter painter(&pixmap);
        painter.setBackgroundMode(Qt::OpaqueMode);
        if (m_whiteBackground) {
            painter.setBackground(QBrush(Qt::white));
        }
        // A new QPixmap has undefined contents, so it is filled even when the scale is invalid and
        // nothing is plotted.
        painter.fillRect(pixmap.rect(), Qt::white);
        if (m_scale.is_valid()) {
            if (m_scale.is_gradient()) {
                plotGradient(painter);
            } else {
                plotDiscrete(painter);
            }
        }
    }
    // A device takes one painter at a time, which is why the probe above lives in its own scope.
    QPainter target(&image);
    target.drawPixmap(10, 10, pixmap);
}
