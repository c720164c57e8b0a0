/*
 * Loads, scales and saves one picture named by a path. A full-size image is held once opened or
 * set, until it is closed or the path changes. Thumbnails are read from the file each time, while
 * fitted reads prefer the held image and otherwise ask the decoder for a smaller size. The import
 * and export filters both come from the MIME types Qt supports.
 */
#include <W5Core/Image.h>

#include "W5CoreLog.h"

#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>

#include <algorithm>
#include <cmath>

namespace {
QList<FileFilterName> filters_for(const QList<QByteArray>& mimeTypes)
{
    QList<FileFilterName> filters;
    QStringList seen;
    for (const QByteArray& type : mimeTypes) {
        // The suffix is the first format name Qt gives for the type, or else the part after the
        // slash, so image/png falls back to png. Types that lead to a suffix already seen are
        // dropped.
        const QList<QByteArray> formats = QImageReader::imageFormatsForMimeType(type);
        QString suffix = formats.isEmpty() ? QString() : QString::fromLatin1(formats.front()).toLower();
        if (suffix.isEmpty())
            suffix = QString::fromLatin1(type.mid(type.indexOf('/') + 1)).toLower();
        if (seen.contains(suffix))
            continue;
        seen << suffix;
        const Core::MimeType mime(QString::fromLatin1(type), { suffix }, suffix);
        filters << FileFilterName(W5::Images, W5::Images, mime);
    }
    return filters;
}
} // namespace

W5Image::W5Image(const QString& filePath)
    : m_filePath(filePath)
{ }

bool W5Image::open()
{
    // A held image counts as open, even one given through setImage, so the file is not read again.
    if (!m_image.isNull())
        return true;
    QImageReader reader(m_filePath);
    // Applies the orientation stored in the picture's metadata.
    reader.setAutoTransform(true);
    QImage image;
    if (!reader.read(&image)) {
        W5_LOG(w5core_log::warning, "Cannot read image {}: {}", m_filePath, reader.errorString());
        return false;
    }
    m_image = image;
    return true;
}

void W5Image::close()
{
    m_image = QImage();
}

void W5Image::setFilename(const QString& path)
{
    // The held image belongs to the old path; setting the same path again keeps it.
    if (path != m_filePath)
        m_image = QImage();
    m_filePath = path;
}

QImage W5Image::getThumbnail() const
{
    QImageReader reader(m_filePath);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!reader.canRead())
        return QImage();
    // The height is kept at 1 or more: a 4000 x 10 picture would otherwise give 10 * 200 / 4000 =
    // 0.
    if (size.isValid() && size.width() > 0)
        reader.setScaledSize(QSize(200, std::max(1, size.height() * 200 / size.width())));
    QImage image = reader.read();
    // Scaling happens before the turn, so a 4000 x 3000 picture turned by 90 degrees arrives 150
    // wide and needs a second scaling.
    if (!image.isNull() && image.width() != 200)
        image = image.scaledToWidth(200, Qt::SmoothTransformation);
    return image;
}

QSize W5Image::fittedSize(const QSize& size, int maxSide)
{
    const int longest = std::max(size.width(), size.height());
    // Pictures are never enlarged.
    if (longest <= maxSide)
        return size;
    const double f = double(maxSide) / longest;
    // 4000 x 3000 with a limit of 1000 gives 1000 x 750. The clamp keeps a very thin side at 1:
    // 5000 x 1 would round to 0.
    return { std::clamp(int(std::lround(size.width() * f)), 1, maxSide),
        std::clamp(int(std::lround(size.height() * f)), 1, maxSide) };
}

QImage W5Image::readFitted(int maxSide) const
{
    if (maxSide < 1)
        return QImage();
    if (!m_image.isNull()) {
        const QSize fit = fittedSize(m_image.size(), maxSide);
        return fit == m_image.size() ? m_image : m_image.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QImageReader reader(m_filePath);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid())
        return QImage();
    // The size and the scaled size are those of the stored picture, before any turn it is given.
    const QSize fit = fittedSize(size, maxSide);
    if (fit != size)
        reader.setScaledSize(fit);
    QImage image = reader.read();
    if (image.isNull()) {
        W5_LOG(w5core_log::warning, "Cannot read image {}: {}", m_filePath, reader.errorString());
        return image;
    }
    // Fits the decoded picture again in case the reader did not deliver the requested size; one
    // already within the limit passes unchanged.
    const QSize got = fittedSize(image.size(), maxSide);
    return got == image.size() ? image : image.scaled(got, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QList<FileFilterName> W5Image::getImportFilters()
{
    return filters_for(QImageReader::supportedMimeTypes());
}

QList<FileFilterName> W5Image::getExportFilters()
{
    return filters_for(QImageWriter::supportedMimeTypes());
}

bool W5Image::setImage(const QImage& image)
{
    m_image = image;
    // A null image is stored as well, which drops the held one, and is reported as false.
    return !image.isNull();
}

bool W5Image::save(const QString& path) const
{
    // Without a path the image goes back to its own file, replacing what is there.
    const QString target = path.isEmpty() ? m_filePath : path;
    if (m_image.isNull() || target.isEmpty())
        return false;
    return m_image.save(target);
}
