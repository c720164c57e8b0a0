/*
 * Checks the modal feedback for long work: a wheel dialog, a scope object that opens one, and a
 * progress dialog that asks before it cancels. The wait cursor is application-wide state, so the
 * scope test asserts that none is set at its start and none is left at its end. Answers to modal
 * questions are armed before the click that raises them. The log capture outlives the progress
 * dialog, so it also receives the destructor's message.
 */
#include "QProgressDialogEx.h"
#include "QProgressIndicator.h"
#include "WaitDialog.h"

#include "dialog_driver.h"
#include "log_capture.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {
bool wait_cursor_set()
{
    // Qt returns null when no override cursor is set, so the pointer is tested before shape() is
    // read.
    return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
}
} // namespace

TEST(WaitDialog, FramelessModalBoxWithAWheelThatAlwaysShows)
{
    WaitDialog dialog("Reading scans...");
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog.label()->text(), QStringLiteral("Reading scans..."));
    EXPECT_TRUE(dialog.indicator()->isDisplayedWhenStopped());
    EXPECT_TRUE(dialog.indicator()->isAnimated());
    EXPECT_EQ(dialog.indicator()->size(), QSize(32, 32));
    EXPECT_TRUE(wait_cursor_set());
}

TEST(ShowWait, SpansItsScopeAndNestsCursors)
{
    QWidget parent;
    QFont font = parent.font();
    // An unusual size, so that 17 on the dialog points to the parent's font and not to a default.
    font.setPointSize(17);
    parent.setFont(font);
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    try {
        ShowWait outer("Importing", &parent);
        ASSERT_NE(outer.dialog(), nullptr);
        EXPECT_TRUE(outer.dialog()->isVisible());
        EXPECT_EQ(outer.dialog()->font().pointSize(), 17);
        {
            // Override cursors form a stack in Qt. Leaving this block must undo only the inner
            // wait, and the throw below must then unwind the outer one.
            ShowWait inner("Colouring");
            EXPECT_TRUE(wait_cursor_set());
        }
        EXPECT_TRUE(wait_cursor_set()) << "the outer scope still waits";
        throw std::runtime_error("failed step");
    } catch (const std::runtime_error&) { }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(QProgressDialogEx, CancelIsConfirmedBeforeItIsReported)
{
    zkw_test::log_capture log;
    {
        QProgressDialogEx dialog("Filtering");
        EXPECT_EQ(dialog.minimum(), 0);
        EXPECT_EQ(dialog.maximum(), 100);
        EXPECT_EQ(dialog.labelText(), QStringLiteral("Filtering"));
        EXPECT_EQ(dialog.windowTitle(), QCoreApplication::applicationName());
        EXPECT_EQ(dialog.minimumWidth(), 400);
        EXPECT_FALSE(dialog.autoClose());
        EXPECT_FALSE(dialog.autoReset());
        dialog.show();
        // Refusing the cancel must leave this value at 30, whereas a real QProgressDialog cancel
        // resets the progress.
        dialog.setValue(30);
        QSignalSpy canceled(&dialog, &QProgressDialog::canceled);
        auto* cancel = dialog.findChild<QPushButton*>();
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));

        QString question;
        // The text is copied out while the box exists, because the handler runs inside the nested
        // event loop of cancel->click().
        zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
            question = box->text();
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Ok));
            box->button(QMessageBox::Cancel)->click();
        });
        cancel->click();
        EXPECT_EQ(question, QStringLiteral("Stop current process?"));
        EXPECT_EQ(canceled.count(), 0);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.value(), 30);

        zkw_test::answer_message_box(QMessageBox::Ok);
        cancel->click();
        EXPECT_EQ(canceled.count(), 1);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_TRUE(dialog.wasCanceled());
    }
    EXPECT_TRUE(log.contains(zk::utils::logging::log_level::debug, "QProgressDialogEx()"));
    EXPECT_TRUE(log.contains(zk::utils::logging::log_level::debug, "~QProgressDialogEx()"));
}
