/*
 * Lets the user choose the cell order of grid clouds while a preview image is mirrored to match. A
 * click on the generate button only emits a signal; the worker then reports through the helper,
 * whose signals move the dialog from the generate page to the progress page and on to the image.
 * Cancelling goes the other way: abort sets an atomic flag that the worker polls, and the
 * resulting signal resets the dialog. The visible page is derived from the state fields, so code
 * that changes them calls apply_page_rule afterwards.
 */
#include "grid_import_preview_dialog.h"

#include "ui_grid_import_preview_dialog.h"

#include "ImageWidget/ImageWidget.h"

#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cmath>

void grid_import_preview_progress_helper::start_progress(int maximum)
{
    m_maximum = maximum;
    m_progress = 0;
    // Clears an abort left from an earlier run, so the same helper can serve several previews.
    m_aborted = false;
    Q_EMIT started();
    Q_EMIT progress_changed(0, m_maximum);
}

void grid_import_preview_progress_helper::step_progress()
{
    if (m_aborted) {
        return;
    }
    // Capped at the maximum, so surplus steps still report a full bar; with a maximum of 0 the
    // value stays 0 and the bar shows a busy state.
    m_progress = std::min(m_progress + 1, m_maximum);
    Q_EMIT progress_changed(m_progress, m_maximum);
}

void grid_import_preview_progress_helper::set_progress(int value)
{
    if (m_aborted || value == m_progress) {
        return;
    }
    m_progress = std::min(value, m_maximum);
    Q_EMIT progress_changed(m_progress, m_maximum);
}

void grid_import_preview_progress_helper::set_result(const QImage& image, bool ok)
{
    if (!m_aborted) {
        // The deep copy gives the receiver pixels of its own, so the worker may reuse or free its
        // buffer while the signal is still queued. After an abort the result is dropped.
        Q_EMIT done(image.copy(), ok);
    }
}

void grid_import_preview_progress_helper::abort()
{
    m_aborted = true;
    Q_EMIT aborted();
}

grid_import_preview_dialog::grid_import_preview_dialog(bool previewSupported, int numberOfFiles, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
    , m_ui(std::make_unique<Ui::grid_import_preview_dialog>())
    , m_helper(std::make_shared<grid_import_preview_progress_helper>())
    , m_previewButtonEnabled(previewSupported)
    , m_previewSupported(previewSupported)
{
    m_ui->setupUi(this);
    m_imageWidget = new ImageWidget(m_ui->preview_page, QString());
    m_imageWidget->setDragMode(QGraphicsView::ScrollHandDrag);
    m_ui->preview_page->layout()->addWidget(m_imageWidget);

    // The stored image is in left-to-right, bottom-to-top order, so that choice needs no
    // mirroring; right-to-left flips horizontally and top-to-bottom flips vertically.
    const struct
    {
        QRadioButton* radio;
        bool horizontal, vertical;
    } layouts[] = { { m_ui->radio_lr_bt, false, false }, { m_ui->radio_lr_tb, false, true },
        { m_ui->radio_rl_bt, true, false }, { m_ui->radio_rl_tb, true, true } };
    for (const auto& l : layouts) {
        // Changing the choice toggles two buttons, one off and one on; reacting to the one
        // switched on redraws once. The flags are captured by value because the table is gone
        // after the constructor.
        connect(l.radio, &QRadioButton::toggled, this, [this, h = l.horizontal, v = l.vertical](bool on) {
            if (on) {
                show_mirrored(h, v);
            }
        });
    }
    connect(m_ui->generate_preview_button, &QPushButton::clicked, this,
        &grid_import_preview_dialog::generate_preview_clicked);
    connect(m_ui->button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_ui->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* progress = m_helper.get();
    connect(progress, &grid_import_preview_progress_helper::done, this,
        &grid_import_preview_dialog::set_preview_results, Qt::QueuedConnection);
    connect(progress, &grid_import_preview_progress_helper::aborted, this, &grid_import_preview_dialog::reset,
        Qt::QueuedConnection);
    // The default connection type runs the slot directly for calls on the dialog's thread and
    // queues it for calls from a worker.
    connect(progress, &grid_import_preview_progress_helper::progress_changed, this,
        &grid_import_preview_dialog::update_progress);
    connect(m_ui->cancel_preview_button, &QPushButton::clicked, progress,
        &grid_import_preview_progress_helper::abort, Qt::QueuedConnection);

    if (numberOfFiles < 2) {
        m_ui->note_label->hide();
    } else {
        m_ui->note_label->setText(
            QStringLiteral("<b>%1</b>")
                .arg(tr("Note: this setting will be applied to all %1 files currently being imported, if they "
                        "contain grid point clouds.")
                         .arg(numberOfFiles)));
    }
    apply_page_rule();
}

grid_import_preview_dialog::~grid_import_preview_dialog()
{
    // A worker still holding the progress object must see the abort.
    m_helper->abort();
}

// Accept, reject and the window's close button all end here. The reset triggered by the abort runs
// later from the event loop and leaves the radio buttons alone, so the chosen order can still be
// read after closing.
void grid_import_preview_dialog::done(int result)
{
    // Closing stops a running preview at once: the worker polls the flag, and a queued abort
    // could arrive after the dialog is gone.
    m_helper->abort();
    QDialog::done(result);
}

bool grid_import_preview_dialog::is_left_to_right() const
{
    return m_ui->radio_lr_bt->isChecked() || m_ui->radio_lr_tb->isChecked();
}

bool grid_import_preview_dialog::is_top_to_bottom() const
{
    return m_ui->radio_lr_tb->isChecked() || m_ui->radio_rl_tb->isChecked();
}

void grid_import_preview_dialog::apply_page_rule()
{
    // The order of the tests is the priority: a running preview hides an older image, and an image
    // hides the generate button. With none of them the blank page remains.
    QWidget* page = m_ui->blank_page;
    if (m_generating) {
        page = m_ui->progress_page;
    } else if (!m_image.isNull()) {
        page = m_ui->preview_page;
    } else if (m_previewButtonEnabled && m_previewSupported) {
        page = m_ui->generate_preview_page;
    }
    m_ui->stacked_widget->setCurrentWidget(page);
}

void grid_import_preview_dialog::show_mirrored(bool horizontal, bool vertical)
{
    // The widget may keep its old picture here, but without an image the page rule does not select
    // the preview page.
    if (m_image.isNull()) {
        return;
    }
    m_imageWidget->setImage(QPixmap::fromImage(m_image.mirrored(horizontal, vertical)), true);
}

void grid_import_preview_dialog::set_image(const QImage& image)
{
    m_image = image;
    show_mirrored(!is_left_to_right(), is_top_to_bottom());
    apply_page_rule();
    // Fitting waits for the next pass of the event loop, so that the page just switched to can be
    // laid out first. With the widget as context, the call is dropped if the widget is destroyed
    // before.
    QTimer::singleShot(0, m_imageWidget, &ImageWidget::fitImageInView);
}

void grid_import_preview_dialog::set_preview_button_enabled(bool enabled)
{
    m_previewButtonEnabled = enabled && m_previewSupported;
    apply_page_rule();
}

void grid_import_preview_dialog::reset_progress_bar()
{
    m_ui->progress_bar->reset();
}

void grid_import_preview_dialog::update_progress(int progress, int max_progress)
{
    // Truncation keeps 100 for the real end: 199 of 200 gives 99.5 and shows 99.
    const int percent = max_progress > 0 ? static_cast<int>(std::trunc(progress * 100.0 / max_progress)) : 0;
    QProgressBar* bar = m_ui->progress_bar;
    // The first report of a run, usually the 0 sent by start_progress, switches to the progress
    // page; later ones only touch the bar.
    if (!m_generating) {
        m_generating = true;
        bar->setMaximum(max_progress > 0 ? 100 : 0);
        bar->setValue(percent);
        m_previewButtonEnabled = false;
        apply_page_rule();
    }
    const int barMaximum = max_progress > 0 ? 100 : 0;
    if (bar->maximum() != barMaximum) {
        bar->setMaximum(barMaximum);
    }
    if (bar->value() != percent) {
        bar->setValue(percent);
    }
}

void grid_import_preview_dialog::set_preview_results(QImage image, bool success)
{
    // Cleared before set_image, because the page rule would otherwise keep the progress page in
    // front.
    m_generating = false;
    reset_progress_bar();
    set_image(success ? image : QImage());
    // After a failure there is neither an image nor a button, so the blank page shows; reset, in
    // contrast, offers the button again.
    m_previewButtonEnabled = false;
    apply_page_rule();
}

void grid_import_preview_dialog::reset()
{
    m_generating = false;
    reset_progress_bar();
    set_image(QImage());
    m_previewButtonEnabled = m_previewSupported;
    apply_page_rule();
}
