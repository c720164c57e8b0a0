#pragma once

#include <W5Core/FileFilterName.h>
#include <W5Core/w5core_export.h>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtGui/QImage>

// An image file opened on demand. Copies share the pixels implicitly.
class W5CORE_EXPORT W5Image
{
public:
    W5Image() = default;
    explicit W5Image(const QString& filePath);

    // Reads the file (orientation applied); true at once when already open.
    bool open();
    QImage getImage() const { return m_image; }
    void close();
    bool isLoaded() const { return !m_image.isNull(); }

    void setFilename(const QString& path);
    QString getFilename() const { return m_filePath; }
    // The image scaled to 200 px width, read scaled; null when the file is not an image.
    QImage getThumbnail() const;
    // The picture with neither side above maxSide pixels (the proportions kept): a scaled copy when
    // it is open, otherwise read from the file scaled while it is decoded, so that the whole picture
    // is never held; null when it cannot be read.
    QImage readFitted(int maxSide) const;
    // The size with neither side above maxSide, the proportions kept (sides rounded to nearest, at
    // least 1); the size itself when it fits.
    static QSize fittedSize(const QSize& size, int maxSide);

    static QList<FileFilterName> getImportFilters();
    static QList<FileFilterName> getExportFilters();

    bool setImage(const QImage& image);
    // Saves to path, or to the image's own file when path is empty.
    bool save(const QString& path = {}) const;

private:
    QString m_filePath;
    QImage m_image;
};
