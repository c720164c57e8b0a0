#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

namespace Ui {
class PanoramaCreatorProgressDialog;
}

// The progress window of the cloud colouriser: bound to one colouriser, it shows itself when the
// colouriser starts, follows its current step and progress, hides when it finishes, and its Cancel
// stops the colouriser at once. Reusable for the next run of the same colouriser; never owns it.
class ZK_WIDGETS_EXPORT PanoramaCreatorProgressDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PanoramaCreatorProgressDialog(QWidget* parent = nullptr);
    ~PanoramaCreatorProgressDialog() override;

    // Binds the dialog to a colouriser (zk::vision::cloud_colorizer): a QObject with the signals
    // started(), progressed(float), finished(), current_step_changed(QString) and the operation stop().
    // A template so that this library does not need the algorithms library to be built.
    template<class Colorizer> void setProcessor(Colorizer* colorizer)
    {
        m_colorizer = colorizer;
        QPointer<Colorizer> guarded(colorizer);
        m_stop = [guarded] {
            if (guarded) {
                guarded->stop();
            }
        };
        resetProgress();
        connect(colorizer, &Colorizer::started, this, &QWidget::show);
        connect(colorizer, &Colorizer::progressed, this, &PanoramaCreatorProgressDialog::updateProgress);
        connect(colorizer, &Colorizer::finished, this, &QWidget::hide);
        connect(colorizer, &Colorizer::current_step_changed, this,
            &PanoramaCreatorProgressDialog::setCurrentStep);
    }

    QObject* processor() const { return m_colorizer.data(); }

private Q_SLOTS:
    void on_buttonCancel_clicked();
    void updateProgress(float progress);
    void setCurrentStep(const QString& text);

private:
    void resetProgress();

    std::unique_ptr<Ui::PanoramaCreatorProgressDialog> m_ui;
    QPointer<QObject> m_colorizer;
    std::function<void()> m_stop;
};
