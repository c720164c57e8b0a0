/*
 * Drives the job dialog the way a runner does: setup() with a title and job count,
 * new_job_started() for a job, setup_task() and increment_task_progress() for its tasks, and
 * finished() at the end. The effects are read from the labels, the bar, the signals and the
 * captured log. Calls made directly take effect at once, while those queued from a thread need the
 * event loop and are waited for. Cancelling opens a modal question, so its answer is armed before
 * the click.
 */
#include "job_dialog.h"

#include "dialog_driver.h"
#include "log_capture.h"

#include <QCloseEvent>
#include <QSignalSpy>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <thread>

using zk::gui::job_dialog;
using zk::utils::logging::log_level;

namespace {

// A null label gives a text that no expectation uses, so the comparison fails readably instead of
// crashing.
QString text_of(QLabel* label)
{
    return label ? label->text() : QStringLiteral("<gone>");
}

// isHidden() reports an explicit hide, so this also works for a dialog that was never shown, where
// isVisible() would be false for every label.
bool shows(QLabel* label)
{
    return label && !label->isHidden();
}

// Steps reported from a job thread reach the dialog through its event queue, as the runner's do.
void report_from_thread(job_dialog& dialog, const QString& task, int steps, int increments)
{
    // The calls are posted in order and their arguments copied, so the thread can end before the
    // dialog handles them. Nothing on the bar changes until the caller processes events.
    std::thread job([&] {
        QMetaObject::invokeMethod(
            &dialog, "setup_task", Qt::QueuedConnection, Q_ARG(QString, task), Q_ARG(int, steps));
        for (int i = 0; i < increments; ++i) {
            QMetaObject::invokeMethod(
                &dialog, "increment_task_progress", Qt::QueuedConnection, Q_ARG(int, 1));
        }
    });
    job.join();
}

} // namespace

TEST(job_dialog, ShowsJobsTasksAndProgressOfAQueue)
{
    zkw_test::log_capture log;
    job_dialog dialog;
    EXPECT_TRUE(dialog.windowFlags() & Qt::CustomizeWindowHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog.cancel_button()->text(), QStringLiteral("Cancel"));
    dialog.setup("Filtering clouds", 3);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Filtering clouds"));
    dialog.show();

    dialog.new_job_started("scan 1", 2);
    EXPECT_EQ(text_of(dialog.job_counter_label()), QStringLiteral("(1/3)"));
    EXPECT_EQ(text_of(dialog.job_description_label()), QStringLiteral("scan 1"));
    report_from_thread(dialog, "Outliers", 10, 4);
    // 4 of 10 steps make 40 percent. The labels are read afterwards, when the queued setup_task()
    // has surely run as well.
    ASSERT_TRUE(zkw_test::wait_until([&] { return dialog.progress_bar()->value() == 40; }));
    EXPECT_EQ(text_of(dialog.task_counter_label()), QStringLiteral("(1/2)"));
    EXPECT_EQ(text_of(dialog.task_description_label()), QStringLiteral("Outliers"));

    report_from_thread(dialog, "Normals", 3, 3);
    ASSERT_TRUE(zkw_test::wait_until([&] { return dialog.progress_bar()->value() == 100; }));
    EXPECT_EQ(text_of(dialog.task_counter_label()), QStringLiteral("(2/2)"));

    // A new job starts its task count again, so the next task is (1/2) although the previous job
    // ended at (2/2).
    dialog.new_job_started("scan 2", 2);
    EXPECT_EQ(text_of(dialog.job_counter_label()), QStringLiteral("(2/3)"));
    dialog.setup_task("Outliers", 4);
    EXPECT_EQ(text_of(dialog.task_counter_label()), QStringLiteral("(1/2)"));
    EXPECT_EQ(dialog.progress_bar()->value(), 0);
    // Without an argument the step is one, and 1 of 4 gives 25.
    dialog.increment_task_progress();
    EXPECT_EQ(dialog.progress_bar()->value(), 25);

    dialog.new_job_started("scan 3", 2);
    dialog.setup_task("Outliers", 1);
    dialog.increment_task_progress(1);
    dialog.finished();

    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.progress_bar()->value(), 100);
    EXPECT_FALSE(dialog.cancel_button()->isEnabled());
    EXPECT_TRUE(log.contains(log_level::debug, "Processing job 2/3, which has 2 tasks (at start time)."));
    EXPECT_TRUE(log.contains(log_level::debug, "Processing job 1/3, task 2/2 "));
    EXPECT_TRUE(log.contains(log_level::info, "Filtering clouds has been completed."));
    EXPECT_TRUE(log.contains(log_level::user_info, "\"Filtering clouds\" has been completed."));
}

TEST(job_dialog, CounterRulesAndBusyBars)
{
    job_dialog dialog;
    dialog.setup("One job", 1);
    dialog.new_job_started("only", 1);
    // With a single job a counter would say nothing, so it stays hidden. The same holds for the
    // task counter of a job with one task.
    EXPECT_FALSE(shows(dialog.job_counter_label()));

    dialog.setup_task("Counting", 0);
    EXPECT_FALSE(shows(dialog.task_counter_label()));
    EXPECT_EQ(dialog.progress_bar()->maximum(), 0) << "a task without a count shows a busy bar";
    // Steps of a task without a count have no percentage to add to, so the bar must stay busy.
    dialog.increment_task_progress(5);
    EXPECT_EQ(dialog.progress_bar()->maximum(), 0);

    // A later job with several tasks does not bring the task counter back.
    dialog.new_job_started("more", 3);
    dialog.setup_task("first", 2);
    EXPECT_FALSE(shows(dialog.task_counter_label()));

    // 7 of 2 would be 350 percent.
    dialog.increment_task_progress(7);
    EXPECT_EQ(dialog.progress_bar()->maximum(), 100);
    EXPECT_EQ(dialog.progress_bar()->value(), 100) << "increments beyond the count stop at 100";

    dialog.setup_task("per point", 100000000);
    // Multiplied by 100 first, 50000000 becomes 5000000000, which is beyond a 32-bit int.
    dialog.increment_task_progress(50000000);
    EXPECT_EQ(dialog.progress_bar()->value(), 50) << "large counts must not overflow the percentage";
}

TEST(job_dialog, CancelNeedsConfirmationAndIsFinal)
{
    zkw_test::log_capture log;
    job_dialog dialog;
    dialog.setup("Meshing", 2);
    dialog.show();
    dialog.new_job_started("scan", 2);
    dialog.setup_task("Poisson", 10);
    dialog.increment_task_progress(3);
    QSignalSpy cancel(&dialog, &job_dialog::cancel_clicked);

    QString question;
    // Written out instead of using answer_message_box(), because the title and the default button
    // are checked too. The callback runs inside the click on Cancel, so question is filled when
    // that click returns.
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
        question = box->text();
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Meshing"));
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        box->button(QMessageBox::No)->click();
    });
    dialog.cancel_button()->click();
    EXPECT_EQ(question, QStringLiteral("Are you sure you want to cancel this operation?"));
    // Answering No leaves everything as it was: no signal, an active button and the bar at 3 of
    // 10.
    EXPECT_EQ(cancel.count(), 0);
    EXPECT_TRUE(dialog.cancel_button()->isEnabled());
    EXPECT_EQ(dialog.progress_bar()->value(), 30);

    zkw_test::answer_message_box(QMessageBox::Yes);
    dialog.cancel_button()->click();
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_FALSE(dialog.cancel_button()->isEnabled());
    // Once confirmed, the bar turns busy, since the job still has to wind down and its progress no
    // longer counts.
    EXPECT_EQ(dialog.progress_bar()->maximum(), 0);
    EXPECT_TRUE(log.contains(log_level::info, "Canceling requested..."));
    EXPECT_TRUE(log.contains(log_level::user_info, "Canceling requested... "));

    // Tasks announced after the cancel are ignored.
    dialog.setup_task("Cleaning", 5);
    EXPECT_EQ(text_of(dialog.task_description_label()), QStringLiteral("Poisson"));
    EXPECT_EQ(text_of(dialog.task_counter_label()), QStringLiteral("(1/2)"));
    EXPECT_EQ(dialog.progress_bar()->maximum(), 0);

    // The runner still reports the end after a cancel. Only this hides the dialog, and the log
    // then says canceled instead of completed.
    dialog.finished();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.progress_bar()->value(), 100);
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_TRUE(log.contains(log_level::info, "Meshing has been canceled."));
    EXPECT_TRUE(log.contains(log_level::user_info, "\"Meshing\" has been canceled."));
}

TEST(job_dialog, EscapeAndWindowCloseWaitForTheEnd)
{
    job_dialog dialog;
    dialog.setup("Export", 1);
    dialog.show();
    // The native window has to exist, because windowHandle() is used below.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.new_job_started("cloud", 1);

    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    QCloseEvent spontaneous;
    // Sent to the window handle and not to the dialog, which is the way a close request from the
    // window system arrives.
    QCoreApplication::sendEvent(dialog.windowHandle(), &spontaneous);
    EXPECT_TRUE(dialog.isVisible());

    dialog.finished();
    EXPECT_FALSE(dialog.isVisible());
    // Shown again to prove that finished() lifts the block: the same key that was ignored above
    // now closes the dialog.
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible()) << "after the end the dialog closes normally";
}
