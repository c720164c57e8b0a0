/*
 * Checks two progress windows: one whose value is set by hand and which asks before it cancels,
 * and one that follows the signals of a worker object. A small QObject with the needed signals and
 * a stop() method plays the worker. Its signals come first from another thread, where they reach
 * the window through the event loop, and later from the test's own thread, where they take effect
 * at once.
 */
#include "PanoramaCreatorProgressDialog.h"
#include "ProgressDialog.h"

#include "dialog_driver.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Stands in for the cloud colouriser of the algorithms library: the same four signals and stop().
class TestColorizer : public QObject
{
    Q_OBJECT

public:
    int stops = 0;
    void stop() { ++stops; }

Q_SIGNALS:
    void started();
    void progressed(float progress);
    void finished();
    void current_step_changed(const QString& step);
};

} // namespace

TEST(ProgressDialog, ConfirmedCancelEmitsAndCloses)
{
    ProgressDialog dialog("Exporting");
    auto* bar = dialog.findChild<QProgressBar*>("progressBar");
    EXPECT_EQ(dialog.findChild<QLabel*>("label")->text(), QStringLiteral("Exporting"));
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.minimumWidth(), 400);
    dialog.show();
    dialog.setValue(40);

    QSignalSpy canceled(&dialog, &ProgressDialog::canceled);
    auto* cancel = dialog.findChild<QPushButton*>("buttonCancel");
    QString question;
    zkw_test::answer_message_box(QMessageBox::No, &question);
    cancel->click();
    EXPECT_EQ(question, QStringLiteral("Stop current process?"));
    EXPECT_EQ(canceled.count(), 0);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(bar->value(), 40);

    zkw_test::answer_message_box(QMessageBox::Yes);
    cancel->click();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
    // A cancelled dialog also ends as Accepted, so a caller learns of the cancel from the signal
    // and not from the result.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(ProgressDialog, EscapeAsksInsteadOfClosing)
{
    ProgressDialog dialog("Exporting");
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy canceled(&dialog, &ProgressDialog::canceled);
    zkw_test::answer_message_box(QMessageBox::No);
    // A plain QDialog would reject on Escape; here the key has to lead to the same question as the
    // button.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(canceled.count(), 0);
}

TEST(ProgressDialog, HidingResetsTheBar)
{
    ProgressDialog dialog("Exporting");
    dialog.show();
    dialog.setValue(70);
    dialog.hide();
    // The value is 0 before the dialog is shown again, so the reset belongs to hiding.
    EXPECT_EQ(dialog.value(), 0);
    dialog.show();
    EXPECT_EQ(dialog.value(), 0);
}

TEST(PanoramaCreatorProgressDialog, FollowsTheColouriserAcrossThreads)
{
    TestColorizer colorizer;
    PanoramaCreatorProgressDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Panorama Creator"));
    EXPECT_EQ(dialog.findChild<QLabel*>("label")->text(), QStringLiteral("Progess..."));
    dialog.setProcessor(&colorizer);
    auto* bar = dialog.findChild<QProgressBar*>("progressBar");
    auto* label = dialog.findChild<QLabel*>("label");

    std::thread worker([&] {
        Q_EMIT colorizer.started();
        Q_EMIT colorizer.current_step_changed("Projecting images");
        Q_EMIT colorizer.progressed(99.9f);
    });
    worker.join();
    // The joined thread has only queued its signals, so the bar moves once events are processed.
    // 99.9 is cut to 99, not rounded to 100.
    ASSERT_TRUE(zkw_test::wait_until([&] { return bar->value() == 99; }));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("Projecting images"));

    auto* cancel = dialog.findChild<QPushButton*>("buttonCancel");
    cancel->click();
    cancel->click();
    // Each click reaches stop() without a question, and the first does not disable the button.
    EXPECT_EQ(colorizer.stops, 2);
    // Lets a queued close take effect, if there is one, before the window is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog.isVisible()) << "the window waits for the colouriser to finish";

    Q_EMIT colorizer.current_step_changed("Cancelling process...");
    Q_EMIT colorizer.finished();
    EXPECT_FALSE(dialog.isVisible());

    // The next run of the same colouriser shows the window again.
    Q_EMIT colorizer.started();
    EXPECT_TRUE(dialog.isVisible());
}

TEST(PanoramaCreatorProgressDialog, CancelWithoutColouriserDoesNothing)
{
    PanoramaCreatorProgressDialog dialog;
    dialog.findChild<QPushButton*>("buttonCancel")->click();
    EXPECT_EQ(dialog.processor(), nullptr);
}

#include "ProgressDialog_test.moc"
