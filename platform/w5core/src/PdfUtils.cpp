/*
 * Lays out text and images from top to bottom on A4 pages and writes them as a PDF.
 * startPrinting() sets up the file, the writer on it and the painter on that, and endPrinting()
 * takes them down in reverse and commits the file. In between, the print methods share m_y, the
 * next free position in pixels below the top margin, and start a new page when something does not
 * fit. A set m_painter means that printing is under way; without it they draw nothing.
 */
#include <W5Core/PdfUtils.h>
#include <W5Core/ReplacingFile.h>

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextLayout>
#include <QTextOption>

namespace {

constexpr int pdf_resolution = 300;

QFont report_font(int pointSize, bool bold)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

} // namespace

PdfUtils::PdfUtils() = default;

PdfUtils::~PdfUtils()
{
    // A report still open is finished and committed here, but its result is lost; call
    // endPrinting() to learn it.
    if (m_painter) {
        endPrinting();
    }
}

bool PdfUtils::startPrinting(const QString& path, int margin)
{
    // Starting again completes the former report first.
    if (m_painter) {
        endPrinting();
    }
    // The pages go to a file beside the target that replaces it only once the report is complete;
    // QPdfWriter reports no error for a file it cannot create, so the file is opened first.
    m_file = std::make_unique<ReplacingFile>(path);
    if (!m_file->open()) {
        m_file.reset();
        return false;
    }
    m_writer = std::make_unique<QPdfWriter>(&m_file->device());
    m_writer->setResolution(pdf_resolution);
    m_writer->setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
        QMarginsF(margin, margin, margin, margin), QPageLayout::Point));
    m_painter = std::make_unique<QPainter>();
    if (!m_painter->begin(m_writer.get())) {
        // Released in this order because the painter uses the writer and the writer uses the file.
        m_painter.reset();
        m_writer.reset();
        m_file.reset();
        return false;
    }
    m_y = 0.0;
    return true;
}

void PdfUtils::addSpace(double points)
{
    // A point is 1/72 inch, so 12 points are 50 pixels at 300 dpi. No page is started here; the
    // next print call checks the room.
    m_y += points * pdf_resolution / 72.0;
}

void PdfUtils::printParagraph(const QString& text, const QFont& font, Qt::Alignment alignment)
{
    if (!m_painter) {
        return;
    }
    const QRect page = m_writer->pageLayout().paintRectPixels(pdf_resolution);
    const double width = page.width();
    const double height = page.height();
    m_painter->setFont(font);
    // Measuring against the writer gives sizes at the PDF's resolution instead of the screen's.
    const QFontMetricsF metrics(font, m_writer.get());
    // An empty paragraph still takes up one line, which is how blank lines in a text are kept.
    if (text.isEmpty()) {
        if (m_y + metrics.lineSpacing() > height) {
            m_writer->newPage();
            m_y = 0.0;
        }
        m_y += metrics.lineSpacing();
        return;
    }
    QTextLayout layout(text, font, m_writer.get());
    QTextOption option(alignment & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<QTextLine> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the next line is created, because it decides where the text
        // breaks.
        line.setLineWidth(width);
        lines.push_back(line);
    }
    layout.endLayout();
    for (QTextLine& line : lines) {
        // The layout places lines one below the other; each is drawn on its own at the page position.
        const double lineHeight = line.height();
        // The test for m_y above zero keeps a line taller than the page from leaving an empty page
        // before it.
        if (m_y + lineHeight > height && m_y > 0.0) {
            m_writer->newPage();
            m_y = 0.0;
        }
        // draw() adds the line's own place in the layout, so that is taken off: a line at y 100
        // meant for 400 is drawn from 300.
        line.draw(m_painter.get(), QPointF(0.0, m_y - line.y()));
        m_y += lineHeight;
    }
}

void PdfUtils::printTitles(const QString& title, const QString& subtitle, const QStringList& lines)
{
    printParagraph(title, report_font(18, true), Qt::AlignLeft);
    if (!subtitle.isEmpty()) {
        addSpace(4);
        printParagraph(subtitle, report_font(12, false), Qt::AlignLeft);
    }
    addSpace(10);
    for (const QString& line : lines) {
        printParagraph(line, report_font(10, false), Qt::AlignLeft);
    }
    addSpace(10);
}

void PdfUtils::printText(const QString& text, bool bold, Qt::Alignment alignment)
{
    // Empty parts are kept, so "a\n\nb" prints a blank line between the two.
    printText(text.split(QLatin1Char('\n')), bold, alignment);
}

void PdfUtils::printText(const QStringList& lines, bool bold, Qt::Alignment alignment)
{
    const QFont font = report_font(10, bold);
    for (const QString& line : lines) {
        printParagraph(line, font, alignment);
    }
}

void PdfUtils::printImage(const QImage& image)
{
    if (!m_painter || image.isNull())
        return;
    const QRect page = m_writer->pageLayout().paintRectPixels(pdf_resolution);
    // The largest size that fits the page, so small images are enlarged: 1000 by 500 on a page of
    // 2000 by 3000 becomes 2000 by 1000.
    const QSizeF size = QSizeF(image.size()).scaled(QSizeF(page.size()), Qt::KeepAspectRatio);
    if (m_y + size.height() > page.height() && m_y > 0.0) {
        m_writer->newPage();
        m_y = 0.0;
    }
    m_painter->drawImage(QRectF(QPointF(0.0, m_y), size), image);
    m_y += size.height();
    addSpace(10);
}

// True only when the finished report has replaced the target; false also when no printing is under
// way.
bool PdfUtils::endPrinting()
{
    if (!m_painter) {
        return false;
    }
    // Ending the painter makes the writer complete the PDF, so it must come before the error check
    // and the commit.
    const bool ended = m_painter->end();
    m_painter.reset();
    m_writer.reset();
    // Evaluated from left to right: after a failed end or a write error, commit() is not called
    // and the target is not replaced.
    const bool written = ended && m_file->device().error() == QFileDevice::NoError && m_file->commit();
    m_file.reset();
    return written;
}
