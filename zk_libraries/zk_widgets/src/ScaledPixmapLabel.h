#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QLabel>
#include <QPixmap>

// A label that keeps its source pixmap and always shows it scaled to the label's size, so repeated
// resizing never degrades the picture.
class ZK_WIDGETS_EXPORT ScaledPixmapLabel : public QLabel
{
    Q_OBJECT
    Q_PROPERTY(Qt::AspectRatioMode aspectRatioMode READ aspectRatioMode WRITE setAspectRatioMode)

public:
    explicit ScaledPixmapLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

    Qt::AspectRatioMode aspectRatioMode() const { return m_aspectRatioMode; }
    // Only stored: the shown pixmap changes at the next resize or setPixmap.
    void setAspectRatioMode(Qt::AspectRatioMode mode);

    QPixmap scaledPixmap() const;
    const QPixmap& sourcePixmap() const { return m_source; }

public Q_SLOTS:
    void setPixmap(const QPixmap& pixmap);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap m_source;
    Qt::AspectRatioMode m_aspectRatioMode = Qt::KeepAspectRatio;
};
