#pragma once
#include <W5Core/w5core_export.h>

#include <QString>
#include <QStringList>
#include <Qt>

#include <memory>

class QFont;
class QImage;
class QPainter;
class QPdfWriter;
class ReplacingFile;

// Writes a simple A4 portrait report (300 dpi): titles, then flowing text that breaks onto new
// pages. One object writes one file.
class W5CORE_EXPORT PdfUtils
{
public:
    PdfUtils();
    PdfUtils(const PdfUtils&) = delete;
    PdfUtils& operator=(const PdfUtils&) = delete;
    ~PdfUtils();

    // margin in points on every side; false when the file cannot be created.
    bool startPrinting(const QString& path, int margin);
    // Title 18 pt bold, subtitle 12 pt (left out when empty), then one 10 pt line per entry.
    void printTitles(const QString& title, const QString& subtitle, const QStringList& lines);
    // 10 pt text wrapped to the page width; every "\n" starts a new paragraph.
    void printText(const QString& text, bool bold, Qt::Alignment alignment);
    void printText(const QStringList& lines, bool bold, Qt::Alignment alignment);
    // The image scaled to the page width, keeping its aspect ratio, and at most to the page height;
    // on a new page when it does not fit below what is printed. A null image prints nothing.
    void printImage(const QImage& image);
    // True when the writer finished and the whole file replaced the target; until then a file
    // that was there is left as it was.
    bool endPrinting();

private:
    void printParagraph(const QString& text, const QFont& font, Qt::Alignment alignment);
    void addSpace(double points);

    std::unique_ptr<QPdfWriter> m_writer;
    std::unique_ptr<QPainter> m_painter;
    std::unique_ptr<ReplacingFile> m_file;
    double m_y = 0.0;
};
