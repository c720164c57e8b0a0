/*
 * Lets the user pick an image size in two spin boxes, limited by the largest texture the renderer
 * supports. While the aspect ratio button is checked, a change in one box recalculates the other
 * through set_coupled, using the ratio stored by setInitialSize.
 */
#include "ImageSizeSelector.h"

#include "ui_ImageSizeSelector.h"
#include "zk_widgets_log.h"

#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>

#include <QIcon>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>

namespace {

// The context is made current around the query and released afterwards. A missing view or renderer
// leaves the size at 0 and leads to the same fallback as an unknown limit.
int max_texture_size()
{
    zk::graphics::gl_widget* view = zk::graphics::gl_context_pool::instance().widget();
    int size = 0;
    if (view && view->renderer()) {
        view->makeCurrent();
        size = view->renderer()->max_texture_size();
        view->doneCurrent();
    }
    // The renderer knows the limit only once it was initialised in a context.
    if (size <= 0) {
        ZKW_LOG(warning, QStringLiteral("No initialised 3D view to ask for the largest texture size: images are "
                                        "limited to %1 pixels.")
                             .arg(ImageSizeSelector::fallback_texture_size));
        size = ImageSizeSelector::fallback_texture_size;
    }
    return size;
}

// Truncated toward zero; clamped first, as the float may be far beyond any int.
void set_coupled(QSpinBox* box, float value)
{
    // Without the blocker the other box would answer with its own valueChanged and overwrite the
    // number being typed. At a ratio of 1.5 a width of 100 gives a height of 66, which would turn
    // the width into 99.
    const QSignalBlocker blocker(box);
    const float limited = std::clamp(value, 0.0f, static_cast<float>(box->maximum()));
    box->setValue(static_cast<int>(limited));
}

} // namespace

ImageSizeSelector::ImageSizeSelector(QWidget* parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::ImageSizeSelector>())
{
    m_ui->setupUi(this);
    const int limit = max_texture_size();
    m_ui->spinBoxWidth->setMaximum(limit);
    m_ui->spinBoxHeight->setMaximum(limit);
}

ImageSizeSelector::~ImageSizeSelector() = default;

void ImageSizeSelector::setInitialSize(const QSize& size)
{
    {
        const QSignalBlocker width(m_ui->spinBoxWidth);
        const QSignalBlocker height(m_ui->spinBoxHeight);
        m_ui->spinBoxWidth->setValue(size.width());
        m_ui->spinBoxHeight->setValue(size.height());
    }
    // A zero side would make the ratio infinite or zero, and the coupled box's value undefined.
    if (size.width() > 0 && size.height() > 0)
        m_aspect_ratio = static_cast<float>(size.width()) / static_cast<float>(size.height());
}

QSize ImageSizeSelector::imageSize() const
{
    return { m_ui->spinBoxWidth->value(), m_ui->spinBoxHeight->value() };
}

void ImageSizeSelector::on_buttonKeepAspectRatio_toggled(bool checked)
{
    if (checked) {
        // The width leads and the height follows, using the ratio of the initial size and not that
        // of the numbers now in the boxes.
        set_coupled(m_ui->spinBoxHeight, static_cast<float>(m_ui->spinBoxWidth->value()) / m_aspect_ratio);
        m_ui->buttonKeepAspectRatio->setIcon(QIcon(QStringLiteral(":/images/connect_icon.png")));
    } else {
        m_ui->buttonKeepAspectRatio->setIcon(QIcon(QStringLiteral(":/images/disconnect_icon.png")));
    }
}

void ImageSizeSelector::on_spinBoxWidth_valueChanged(int width)
{
    if (m_ui->buttonKeepAspectRatio->isChecked())
        set_coupled(m_ui->spinBoxHeight, static_cast<float>(width) / m_aspect_ratio);
}

void ImageSizeSelector::on_spinBoxHeight_valueChanged(int height)
{
    if (m_ui->buttonKeepAspectRatio->isChecked())
        set_coupled(m_ui->spinBoxWidth, static_cast<float>(height) * m_aspect_ratio);
}
