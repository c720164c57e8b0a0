#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QPointer>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace zk::gui {

// The progress window of a job queue. The job runner drives it: setup once, then per job
// new_job_started, per task setup_task and increment_task_progress, and finished at the end. It shows
// job n of N, task m of M and a bar, and reports a cancel the user confirmed through cancel_clicked.
// It starts, stops and waits for nothing. GUI thread only: other threads reach the slots by queued
// connections.
class ZK_WIDGETS_EXPORT job_dialog : public QDialog
{
    Q_OBJECT

public:
    explicit job_dialog(QWidget* parent = nullptr);
    ~job_dialog() override;

    // Called once, before the first job.
    void setup(const QString& title, int jobs);

    bool is_cancel_requested() const { return m_cancelRequested; }
    bool is_finished() const { return m_finished; }

    QLabel* job_counter_label() const { return m_jobCounterLabel.data(); }
    QLabel* job_description_label() const { return m_jobDescriptionLabel.data(); }
    QLabel* task_counter_label() const { return m_taskCounterLabel.data(); }
    QLabel* task_description_label() const { return m_taskDescriptionLabel.data(); }
    QProgressBar* progress_bar() const { return m_progressBar.data(); }
    QPushButton* cancel_button() const { return m_cancelButton.data(); }

Q_SIGNALS:
    void cancel_clicked();

public Q_SLOTS:
    void new_job_started(const QString& job_description = QString(), int num_tasks = 0);
    void setup_task(const QString& task_description, int final_value);
    void increment_task_progress(int increment = 1);
    void finished();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void on_cancel();
    bool ask_user_cancel();
    void set_progress_running();
    void set_progress_canceling();
    void set_progress_canceled();
    void set_progress_finished();
    void set_progress_full();
    void drop_counter(QPointer<QLabel>& label, QHBoxLayout* row);

    int m_jobs = 0;
    int m_currentJob = 0;
    int m_tasksOfJob = 0;
    int m_currentTask = 0;
    int m_taskFinalValue = 0;
    qint64 m_taskProgress = 0;
    bool m_cancelRequested = false;
    bool m_finished = false;

    QPointer<QHBoxLayout> m_row1;
    QPointer<QLabel> m_jobCounterLabel;
    QPointer<QLabel> m_jobDescriptionLabel;
    QPointer<QHBoxLayout> m_row2;
    QPointer<QLabel> m_taskCounterLabel;
    QPointer<QLabel> m_taskDescriptionLabel;
    QPointer<QProgressBar> m_progressBar;
    QPointer<QPushButton> m_cancelButton;
};

} // namespace zk::gui
