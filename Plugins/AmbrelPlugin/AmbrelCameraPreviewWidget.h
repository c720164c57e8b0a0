#pragma once
// One camera image of a backpack survey: the streaming-camera frame of a trajectory at a time, with
// buttons to step to the previous or next camera and a toggle to detach the preview into a window of
// its own. Its owner decides which frame to show, enables the step buttons and moves the widget when
// the toggle changes; the widget only shows, forwards its buttons and refuses to close while detached.

#include <W5Core/Image.h>

#include <QtWidgets/QWidget>

#include <memory>

class AmbrelTrajectory;

namespace Ui {
class AmbrelCameraPreviewWidget;
}

class AmbrelCameraPreviewWidget : public QWidget
{
    Q_OBJECT

public:
    explicit AmbrelCameraPreviewWidget(QWidget* parent = nullptr);
    ~AmbrelCameraPreviewWidget() override;

    // Shows the trajectory's streaming frame nearest to time (Unix seconds). Without a trajectory, a
    // streaming camera or a readable frame the preview is cleared and false returned.
    bool showStreamingFrame(AmbrelTrajectory* trajectory, double time);
    // No picture, and the text "(No preview available)".
    void clearPreview();

    // Checks or unchecks the detach button without emitting attachDetachToggled, and stores the flag.
    void setDetached(bool detached);
    bool isDetached() const { return m_detached; }

    void setPrevEnabled(bool enabled);
    void setNextEnabled(bool enabled);

    // A 480 x 270 picture above the button row, with the layout's margins and spacing.
    QSize sizeHint() const override;

Q_SIGNALS:
    void prevClicked();
    void nextClicked();
    // The user toggled the detach button, or closed the detached window (false).
    void attachDetachToggled(bool checked);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui::AmbrelCameraPreviewWidget> m_form;
    bool m_detached = false;
    // Kept open while its picture is shown.
    W5Image m_shownImage;
};
