/*
 * Fits a picture to the label by scaling m_source afresh whenever a pixmap is set or the label is
 * resized.
 */
#include "ScaledPixmapLabel.h"

#include <QResizeEvent>

ScaledPixmapLabel::ScaledPixmapLabel(QWidget* parent, Qt::WindowFlags flags)
    : QLabel(parent, flags)
{ }

void ScaledPixmapLabel::setAspectRatioMode(Qt::AspectRatioMode mode)
{
    m_aspectRatioMode = mode;
}

QPixmap ScaledPixmapLabel::scaledPixmap() const
{
    return m_source.scaled(size(), m_aspectRatioMode, Qt::SmoothTransformation);
}

void ScaledPixmapLabel::setPixmap(const QPixmap& pixmap)
{
    m_source = pixmap;
    QLabel::setPixmap(scaledPixmap());
}

void ScaledPixmapLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    if (!m_source.isNull()) {
        // The base setter is named because the class's own would overwrite m_source with the
        // scaled copy.
        QLabel::setPixmap(scaledPixmap());
    }
}
