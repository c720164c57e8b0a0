/*
 * Shows the progress of a job queue and passes on a cancel once the user has confirmed it. The
 * runner's calls advance the job and task counts, and each new task restarts the bar, which is a
 * percentage or, for a final value of 0, a busy indicator. A confirmed cancel only sets a flag and
 * emits a signal; the window stays open until the runner calls finished. Until then closing by
 * Escape or by the window system is refused.
 */
#include "job_dialog.h"

#include "W5Widgets.h"
#include "zk_widgets_log.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>

namespace zk::gui {

namespace {
// Takes up the free width of a row, which keeps the labels at the left and the button at the
// right. The layout it is added to owns it.
QSpacerItem* expanding_spacer()
{
    return new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Preferred);
}
} // namespace

job_dialog::job_dialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowModality(Qt::ApplicationModal);
    // With the customize hint only the listed decorations are requested, so the title bar is asked
    // for without a close button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    m_row1 = new QHBoxLayout();
    m_jobCounterLabel = new QLabel(this);
    m_jobDescriptionLabel = new QLabel(this);
    m_row1->addWidget(m_jobCounterLabel);
    m_row1->addWidget(m_jobDescriptionLabel);
    m_row1->addItem(expanding_spacer());
    layout->addLayout(m_row1);

    m_row2 = new QHBoxLayout();
    m_taskCounterLabel = new QLabel(this);
    m_taskDescriptionLabel = new QLabel(this);
    m_row2->addWidget(m_taskCounterLabel);
    m_row2->addWidget(m_taskDescriptionLabel);
    m_row2->addItem(expanding_spacer());
    layout->addLayout(m_row2);

    m_progressBar = new QProgressBar(this);
    layout->addWidget(m_progressBar);

    auto* buttonRow = new QHBoxLayout();
    buttonRow->addItem(expanding_spacer());
    m_cancelButton = new QPushButton(tr("Cancel"), this);
    buttonRow->addWidget(m_cancelButton);
    layout->addLayout(buttonRow);

    connect(m_cancelButton, &QPushButton::clicked, this, &job_dialog::on_cancel);
}

job_dialog::~job_dialog() = default;

void job_dialog::setup(const QString& title, int jobs)
{
    setWindowTitle(title);
    m_jobs = jobs;
}

// Takes the pointer by reference and clears it first, so the repeated calls made for later jobs
// and tasks find nothing to do. If the first job has one task and the second has five, the second
// shows no task counter either.
void job_dialog::drop_counter(QPointer<QLabel>& label, QHBoxLayout* row)
{
    // Once dropped, a counter stays away for the rest of the dialog's life.
    QLabel* counter = label.data();
    label = nullptr;
    if (!counter) {
        return;
    }
    if (row) {
        row->removeWidget(counter);
    }
    // Deletion waits for the event loop, so the label is hidden now to disappear at once.
    counter->hide();
    counter->deleteLater();
}

void job_dialog::new_job_started(const QString& job_description, int num_tasks)
{
    ++m_currentJob;
    m_tasksOfJob = num_tasks;
    // Task numbers restart with each job; setup_task raises the count before showing it, so the
    // first task reads as 1.
    m_currentTask = 0;
    ZKW_LOG(debug,
        fmt::format(
            "Processing job {}/{}, which has {} tasks (at start time).", m_currentJob, m_jobs, num_tasks));
    if (m_jobs < 2) {
        drop_counter(m_jobCounterLabel, m_row1);
    } else if (m_jobCounterLabel) {
        m_jobCounterLabel->setText(QStringLiteral("(%1/%2)").arg(m_currentJob).arg(m_jobs));
    }
    if (m_jobDescriptionLabel) {
        m_jobDescriptionLabel->setText(job_description);
    }
}

void job_dialog::setup_task(const QString& task_description, int final_value)
{
    // After a confirmed cancel the runner may still begin a task; ignoring it keeps the canceling
    // display from being replaced by a fresh bar.
    if (m_cancelRequested) {
        return;
    }
    if (m_taskDescriptionLabel) {
        m_taskDescriptionLabel->setText(task_description);
    }
    ++m_currentTask;
    m_taskProgress = 0;
    m_taskFinalValue = final_value;
    set_progress_running();
}

void job_dialog::set_progress_running()
{
    if (m_progressBar) {
        if (m_taskFinalValue != 0) {
            m_progressBar->setRange(0, 100);
            m_progressBar->setValue(0);
        } else {
            // A range of 0 to 0 makes the bar a busy indicator, used when the amount of work is
            // unknown.
            m_progressBar->setRange(0, 0);
        }
    }
    ZKW_LOG(debug,
        fmt::format("Processing job {}/{}, task {}/{} ", m_currentJob, m_jobs, m_currentTask, m_tasksOfJob));
    if (m_tasksOfJob < 2) {
        drop_counter(m_taskCounterLabel, m_row2);
    } else if (m_taskCounterLabel) {
        m_taskCounterLabel->setText(QStringLiteral("(%1/%2)").arg(m_currentTask).arg(m_tasksOfJob));
    }
}

void job_dialog::increment_task_progress(int increment)
{
    if (!m_progressBar) {
        return;
    }
    if (m_taskFinalValue == 0) {
        m_progressBar->setRange(0, 0);
        return;
    }
    // 64-bit: per-point tasks on large clouds count far beyond what 32-bit percentages allow.
    m_taskProgress += increment;
    // 30,000,000 steps times 100 is already 3,000,000,000, beyond a 32-bit int. The division
    // rounds down, so 299 of 300 shows 99, and the clamp holds 7 of 5 at 100.
    const qint64 percent = std::clamp<qint64>(m_taskProgress * 100 / m_taskFinalValue, 0, 100);
    if (m_progressBar->maximum() != 100 || m_progressBar->minimum() != 0) {
        m_progressBar->setRange(0, 100);
    }
    m_progressBar->setValue(static_cast<int>(percent));
}

// Anything but an explicit Yes leaves the operation running.
bool job_dialog::ask_user_cancel()
{
    return W5Widgets::questionDialog(this, windowTitle(),
               tr("Are you sure you want to cancel this operation?"), QMessageBox::Yes | QMessageBox::No,
               QMessageBox::No)
        == QMessageBox::Yes;
}

void job_dialog::on_cancel()
{
    if (!ask_user_cancel()) {
        return;
    }
    // The queue may have ended while the question was open; there is nothing left to cancel then.
    if (m_finished || m_cancelRequested) {
        return;
    }
    ZKW_LOG(info, "Canceling requested...");
    ZKW_LOG(user_info, tr("Canceling requested... "));
    // Set before the signal goes out, so that a receiver asking is_cancel_requested already gets
    // true. It also limits the signal to one emission per dialog.
    m_cancelRequested = true;
    set_progress_canceling();
    Q_EMIT cancel_clicked();
}

void job_dialog::set_progress_canceling()
{
    if (m_cancelButton) {
        m_cancelButton->setEnabled(false);
    }
    if (m_progressBar) {
        m_progressBar->setRange(0, 0);
    }
}

// Shared by both outcomes: the bar ends full after a cancel too, and the button is disabled
// because there is nothing left to stop.
void job_dialog::set_progress_full()
{
    if (m_cancelButton) {
        m_cancelButton->setEnabled(false);
    }
    if (m_progressBar) {
        m_progressBar->setRange(0, 100);
        m_progressBar->setValue(100);
    }
}

void job_dialog::set_progress_canceled()
{
    set_progress_full();
}

void job_dialog::set_progress_finished()
{
    set_progress_full();
}

void job_dialog::finished()
{
    const QString title = windowTitle();
    // The outcome follows from the flag alone: a queue that completes its last work after a
    // confirmed cancel is still reported as canceled.
    if (m_cancelRequested) {
        set_progress_canceled();
        ZKW_LOG(info, fmt::format("{} has been canceled.", title.toStdString()));
        ZKW_LOG(user_info, tr("\"%1\" has been canceled.").arg(title));
    } else {
        set_progress_finished();
        ZKW_LOG(info, fmt::format("{} has been completed.", title.toStdString()));
        ZKW_LOG(user_info, tr("\"%1\" has been completed.").arg(title));
    }
    // Must come before close, since QDialog's close handling calls reject, which does nothing
    // until this flag is set; the window would stay open.
    m_finished = true;
    close();
}

void job_dialog::closeEvent(QCloseEvent* event)
{
    // The window system's close (a shortcut, the task bar) must not hide a running queue.
    if (event->spontaneous()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// QDialog turns Escape into a call of reject, so this check keeps the key from hiding the window
// while jobs run.
void job_dialog::reject()
{
    if (m_finished) {
        QDialog::reject();
    }
}

} // namespace zk::gui
