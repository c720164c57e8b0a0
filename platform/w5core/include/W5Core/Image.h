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

    static QList<FileFilterName> getImportFilters();
    static QList<FileFilterName> getExportFilters();

    bool setImage(const QImage& image);
    // Saves to path, or to the image's own file when path is empty.
    bool save(const QString& path = {}) const;

private:
    QString m_filePath;
    QImage m_image;
};
