#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QImage>
#include <QObject>

#include <atomic>
#include <memory>

namespace Ui {
class grid_import_preview_dialog;
}
class ImageWidget;

// Progress, cancellation and result of a grid preview, driven by the worker that computes it from
// its own thread; the signals reach the dialog queued.
class ZK_WIDGETS_EXPORT grid_import_preview_progress_helper : public QObject
{
    Q_OBJECT

public:
    grid_import_preview_progress_helper() = default;

    void start_progress(int maximum);
    void step_progress();
    void set_progress(int value);
    void set_result(const QImage& image, bool ok);
    bool is_aborted() const { return m_aborted.load(); }

Q_SIGNALS:
    void progress_changed(int progress, int max_progress);
    void done(QImage image, bool success);
    void started();
    void aborted();

public Q_SLOTS:
    void abort();

private:
    int m_maximum = 100;
    int m_progress = 0;
    std::atomic<bool> m_aborted { false };
};

// Asks which of four cell orders the imported grid clouds use, on a preview image mirrored live.
// The preview is computed by the importing code: the dialog asks for it with a signal and gets
// progress and the image through its progress object.
class ZK_WIDGETS_EXPORT grid_import_preview_dialog : public QDialog
{
    Q_OBJECT

public:
    grid_import_preview_dialog(bool previewSupported, int numberOfFiles, QWidget* parent = nullptr);
    ~grid_import_preview_dialog() override;

    grid_import_preview_progress_helper* helper() const { return m_helper.get(); }
    // For a worker that may outlive the dialog: it keeps the progress object alive, and the object
    // reads as aborted once the dialog has closed.
    std::shared_ptr<grid_import_preview_progress_helper> shared_helper() const { return m_helper; }

    bool is_left_to_right() const;
    bool is_top_to_bottom() const;
    void set_image(const QImage& image);
    void set_preview_button_enabled(bool enabled);

    void done(int result) override;

Q_SIGNALS:
    void generate_preview_clicked();

private Q_SLOTS:
    void set_preview_results(QImage image, bool success);
    void reset();
    void update_progress(int progress, int max_progress);

private:
    void apply_page_rule();
    void show_mirrored(bool horizontal, bool vertical);
    void reset_progress_bar();

    std::unique_ptr<Ui::grid_import_preview_dialog> m_ui;
    ImageWidget* m_imageWidget = nullptr;
    QImage m_image;
    std::shared_ptr<grid_import_preview_progress_helper> m_helper;
    bool m_previewButtonEnabled = false;
    bool m_previewSupported = false;
    bool m_generating = false;
};
