#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QSize>
#include <QWidget>

#include <memory>

namespace Ui {
class ImageSizeSelector;
}

// Width and height of an image in pixels, optionally locked to the aspect ratio of the initial size.
// Neither may exceed the largest texture edge that the main view's OpenGL context accepts.
class ZK_WIDGETS_EXPORT ImageSizeSelector : public QWidget
{
    Q_OBJECT

public:
    // The limit when no initialised main view can be asked.
    static constexpr int fallback_texture_size = 4096;

    explicit ImageSizeSelector(QWidget* parent = nullptr);
    ~ImageSizeSelector() override;

    // Sets both boxes without coupling them and takes the ratio from this size; a size with an empty
    // side leaves the ratio as it was.
    void setInitialSize(const QSize& size);
    QSize imageSize() const;

private Q_SLOTS:
    void on_buttonKeepAspectRatio_toggled(bool checked);
    void on_spinBoxWidth_valueChanged(int width);
    void on_spinBoxHeight_valueChanged(int height);

private:
    std::unique_ptr<Ui::ImageSizeSelector> m_ui;
    float m_aspect_ratio = 1.0f;
};
