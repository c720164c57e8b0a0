/*
 * Shows one streaming-camera frame in the form's label and passes the button clicks on as signals.
 * showStreamingFrame either displays the fetched image and keeps it in m_shownImage, or ends in
 * clearPreview, so picture and held image change together. A click on the detach button only emits
 * attachDetachToggled; closeEvent follows the flag that setDetached stores, so the owner has to
 * call setDetached after moving the widget.
 */
#include "AmbrelCameraPreviewWidget.h"

#include "ui_AmbrelCameraPreviewWidget.h"

#include <W5Core/AmbrelTrajectory.h>

#include <zk_utils/log_source.hpp>

#include <QtGui/QCloseEvent>
#include <QtGui/QPixmap>

#include <algorithm>

#define AMBREL_PREVIEW_LOG(level, ...)                                                                       \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

using zk::utils::logging::log_level;

AmbrelCameraPreviewWidget::AmbrelCameraPreviewWidget(QWidget* parent)
    : QWidget(parent)
    , m_form(std::make_unique<Ui::AmbrelCameraPreviewWidget>())
{
    m_form->setupUi(this);
    connect(m_form->prevCameraButton, &QPushButton::clicked, this, &AmbrelCameraPreviewWidget::prevClicked);
    connect(m_form->nextCameraButton, &QPushButton::clicked, this, &AmbrelCameraPreviewWidget::nextClicked);
    connect(m_form->detachCameraButton, &QToolButton::toggled, this,
        &AmbrelCameraPreviewWidget::attachDetachToggled);
}

AmbrelCameraPreviewWidget::~AmbrelCameraPreviewWidget() = default;

bool AmbrelCameraPreviewWidget::showStreamingFrame(AmbrelTrajectory* trajectory, double time)
{
    if (!trajectory || !trajectory->hasStreamingCamera()) {
        AMBREL_PREVIEW_LOG(log_level::warning, "No camera preview at {} s: {}", time,
            trajectory ? "the trajectory has no streaming camera" : "no trajectory");
        clearPreview();
        return false;
    }
    // The call gets a copy, so the warning below still names the requested time even if the call
    // changes its argument.
    double frameTime = time;
    W5Image image = trajectory->getStreamingCameraImage(frameTime);
    // A null image has no file to open.
    if (!image.isLoaded() || !image.open()) {
        AMBREL_PREVIEW_LOG(log_level::warning, "No camera frame of \"{}\" could be read at {} s",
            trajectory->streamingCameraDataPath().toStdString(), time);
        clearPreview();
        return false;
    }
    m_shownImage = image;
    m_form->cameraPreview->setPixmap(QPixmap::fromImage(m_shownImage.getImage()));
    return true;
}

void AmbrelCameraPreviewWidget::clearPreview()
{
    m_form->cameraPreview->setPixmap(QPixmap());
    // The text has to come last: a QLabel holds either a pixmap or text, and setting a pixmap
    // afterwards would wipe the message.
    m_form->cameraPreview->setText(tr("(No preview available)"));
    m_shownImage = W5Image();
}

void AmbrelCameraPreviewWidget::setDetached(bool detached)
{
    // The button's toggled signal is wired to attachDetachToggled, so without the block the owner
    // would be called back by its own call. The earlier block state is put back rather than plain
    // false, which keeps a block set by a caller in force.
    const bool wasBlocked = m_form->detachCameraButton->blockSignals(true);
    m_form->detachCameraButton->setChecked(detached);
    m_form->detachCameraButton->blockSignals(wasBlocked);
    m_detached = detached;
}

void AmbrelCameraPreviewWidget::setPrevEnabled(bool enabled)
{
    m_form->prevCameraButton->setEnabled(enabled);
}

void AmbrelCameraPreviewWidget::setNextEnabled(bool enabled)
{
    m_form->nextCameraButton->setEnabled(enabled);
}

QSize AmbrelCameraPreviewWidget::sizeHint() const
{
    // With margins of 9 on each side, a spacing of 6 and a button 24 high, the hint is 498 x 318.
    // A negative spacing counts as 0.
    const QMargins margins = m_form->gridLayout->contentsMargins();
    // The gap between the picture row and the button row.
    const int spacing = std::max(0, m_form->gridLayout->verticalSpacing());
    return { 480 + margins.left() + margins.right(),
        270 + margins.top() + margins.bottom() + spacing + m_form->detachCameraButton->sizeHint().height() };
}

void AmbrelCameraPreviewWidget::closeEvent(QCloseEvent* event)
{
    if (m_detached) {
        // The owner puts the widget back into its panel.
        event->ignore();
        // m_detached stays true here; until the owner calls setDetached(false), each further close
        // is refused and signalled again.
        Q_EMIT attachDetachToggled(false);
        return;
    }
    event->accept();
}
