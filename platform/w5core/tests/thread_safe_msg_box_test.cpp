/*
 * Message boxes requested from a worker thread or with no GUI, and exceptions turned into one
 * reported sentence, are checked here. The first test runs the GUI thread's event loop by hand
 * while a worker waits for its answer. The later tests that reach a box set a non-interactive
 * answer, which is state shared by the whole process, and read the outcome from captured log
 * messages. The last one checks the sentence-building function alone, with no box or log.
 */
#include <W5Core/ExceptionSafeApp.h>
#include <W5Core/Exceptions.h>
#include <W5Core/ReasonSentence.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include "log_capture.h"
#include "qt_printers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

// Resets the non-interactive answer however a test ends.
struct auto_answer
{
    explicit auto_answer(std::optional<QMessageBox::StandardButton> answer)
    {
        // NoButton makes boxes answer with their default button, while any other button is
        // returned as it is.
        ThreadSafeMsgBox::setAutoAnswer(answer);
    }
    // The earlier answer is not saved, so when two of these overlap, the end of the inner one also
    // clears the outer one's setting.
    ~auto_answer() { ThreadSafeMsgBox::setAutoAnswer(std::nullopt); }
};

bool has_display()
{
    // These two Qt platform plugins run an application without showing windows, so no box could
    // become visible.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

} // namespace

TEST(thread_safe_msg_box, worker_call_shows_the_box_on_the_gui_thread)
{
    if (!has_display() || !ThreadSafeMsgBox::canShowBoxes())
        GTEST_SKIP() << "needs a display (run under xvfb-run)";

    // The GUI thread answers the box as a user would: it finds the modal box and clicks "No".
    QThread* shownOn = nullptr;
    QString shownText;
    // The box appears at a moment this thread cannot predict, so a timer polls for it. The timer
    // belongs to this thread, so its handler runs here too and may touch widgets.
    QTimer clicker;
    clicker.setInterval(10);
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ticks that come before the box is up find no modal widget and do nothing.
        if (!box)
            return;
        shownOn = box->thread();
        shownText = box->text();
        EXPECT_TRUE(box->isVisible());
        // The call below names Yes as its default, so an answer of No can come only from this
        // click.
        box->button(QMessageBox::No)->click();
    });
    clicker.start();

    // launch::async forces a real thread. A deferred task would never become ready, and the loop
    // below would not end. Calling get() at once would block the very thread that has to show the
    // box.
    auto answer = std::async(std::launch::async, [] {
        return ThreadSafeMsgBox::warning(nullptr, QStringLiteral("Title"), QStringLiteral("Delete the scan?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    });
    // Keep the GUI thread's event loop running until the worker has its answer.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    clicker.stop();

    EXPECT_EQ(answer.get(), QMessageBox::No);
    EXPECT_EQ(shownOn, QCoreApplication::instance()->thread());
    EXPECT_EQ(shownText, QStringLiteral("Delete the scan?"));
}

// Each case is asked from a worker and then from this thread, and both must give the same button.
TEST(thread_safe_msg_box, without_a_gui_logs_and_returns_the_default)
{
    struct answer_case
    {
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        QMessageBox::StandardButton expected;
    };
    // The order in which the flags are written does not count: Save stands second in the last case
    // but has the lowest value, 0x800 against 0x400000 for Cancel.
    const answer_case cases[] = {
        { QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::Ok },
        { QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::No },
        // No default: the first button of the set.
        { QMessageBox::Cancel | QMessageBox::Save | QMessageBox::Discard, QMessageBox::NoButton,
            QMessageBox::Save },
    };
    auto_answer nonInteractive(QMessageBox::NoButton);
    for (const answer_case& c : cases) {
        // A fresh capture for each case keeps a message of the case before from satisfying the
        // checks.
        w5test::log_capture log;
        auto fromWorker = std::async(std::launch::async, [&] {
            return ThreadSafeMsgBox::critical(
                nullptr, QStringLiteral("Error"), QStringLiteral("Disk full"), c.buttons, c.defaultButton);
        });
        // No event loop runs here, so the worker has to get its answer without any help from this
        // thread.
        ASSERT_EQ(fromWorker.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(fromWorker.get(), c.expected);
        EXPECT_EQ(ThreadSafeMsgBox::warning(
                      nullptr, QStringLiteral("Note"), QStringLiteral("Slow"), c.buttons, c.defaultButton),
            c.expected);
        // critical logs at level 16 and warning at level 8, both as the title, a colon and the
        // text.
        EXPECT_TRUE(log.contains(16, "Error: Disk full"));
        EXPECT_TRUE(log.contains(8, "Note: Slow"));
    }

    // A forced answer wins over the default.
    auto_answer forced(QMessageBox::Abort);
    EXPECT_EQ(ThreadSafeMsgBox::warning(nullptr, QStringLiteral("t"), QStringLiteral("x"),
                  QMessageBox::Abort | QMessageBox::Retry, QMessageBox::Retry),
        QMessageBox::Abort);
}

TEST(exception_safe_app, reports_each_kind_of_exception_with_its_text)
{
    struct report_case
    {
        std::function<void()> raise;
        // The expected return value, true only for the cancel exception, which is also reported at
        // 8 instead of 16.
        bool canceled;
        int level;
        std::string text;
    };
    const report_case cases[] = {
        { [] { throw W5::ProcessCancelException(); }, true, 8,
            "Event handler: The operation was canceled by the user." },
        { [] { throw std::bad_alloc(); }, false, 16,
            "Event handler: Insufficient RAM memory to complete the operation." },
        { [] { throw std::runtime_error("bad cloud"); }, false, 16, "Event handler: bad cloud." },
        { [] { throw QStringLiteral("broken file"); }, false, 16, "Event handler: broken file." },
        // A text that ends its own sentence gets no second full stop.
        { [] { throw std::runtime_error("wanted to read 16.00 KiB, read 8.43 KiB."); }, false, 16,
            "Event handler: wanted to read 16.00 KiB, read 8.43 KiB." },
        { [] { throw QStringLiteral("is the disk full?"); }, false, 16, "Event handler: is the disk full?" },
        { [] { throw 7; }, false, 16, "Event handler: an unknown error has occurred." },
    };
    // Reporting also raises a message box, and this setting lets it return without a user.
    auto_answer nonInteractive(QMessageBox::NoButton);
    for (const report_case& c : cases) {
        w5test::log_capture log;
        bool canceled = false;
        try {
            c.raise();
        } catch (...) {
            // The call must stay inside the handler, since the exception is current only there.
            canceled = ExceptionSafeApp::reportCurrentException(QStringLiteral("Event handler"));
        }
        EXPECT_EQ(canceled, c.canceled) << c.text;
        // Logged at the plain level, then at the user's level; the box text is logged once more.
        EXPECT_TRUE(log.contains(c.level, c.text)) << c.text;
        // The user's level is sixteen times the plain one: 8 becomes 128 and 16 becomes 256.
        EXPECT_TRUE(log.contains(c.level * 16, c.text)) << c.text;
        // The box adds its own title in front, as in "Error: Event handler: bad cloud."
        const std::string title = c.canceled ? "Warning: " : "Error: ";
        EXPECT_TRUE(log.contains(c.level, title + c.text)) << c.text;
    }
}

// A reason fills its message form with one closing mark, whether or not it ends its own sentence.
TEST(exception_safe_app, reason_sentence_has_one_closing_mark)
{
    const QString plain = QStringLiteral("%1: %2.");
    const QString radius = QStringLiteral("Error while computing point radiuses for cloud %1: %2.");
    struct sentence_case
    {
        QString where;
        QString reason;
        QString form;
        QString expected;
    };
    // Blanks around the reason are trimmed first. If it then ends in a full stop, question mark or
    // exclamation mark, the form's own full stop is dropped, so "stop!" gives "scan 1: stop!".
    const sentence_case cases[] = {
        { "scan 1", "disk full", plain, "scan 1: disk full." },
        { "scan 1", "read 8.43 KiB.", plain, "scan 1: read 8.43 KiB." },
        { "scan 1", "  read 8.43 KiB.\n", plain, "scan 1: read 8.43 KiB." },
        { "scan 1", "is the disk full?", plain, "scan 1: is the disk full?" },
        { "scan 1", "stop!", plain, "scan 1: stop!" },
        { "scan 1", "no points", radius,
            "Error while computing point radiuses for cloud scan 1: no points." },
        { "scan 1", "no points.", radius,
            "Error while computing point radiuses for cloud scan 1: no points." },
        // A form that closes otherwise is kept as it stands.
        { "scan 1", "no points.", "%1 (%2)", "scan 1 (no points.)" },
        // A "%2" in the place's name is not filled again.
        { "scan %2", "bad.", plain, "scan %2: bad." },
    };
    // Place and reason have to be filled in one pass: filling "scan %2" first and the reason
    // afterwards would put the reason in twice.
    for (const sentence_case& c : cases)
        EXPECT_EQ(W5::reasonSentence(c.where, c.reason, c.form), c.expected) << c.reason.toStdString();
    // The form by default is "%1: %2.".
    EXPECT_EQ(W5::reasonSentence(QStringLiteral("Import"), QStringLiteral("read 8.43 KiB.")),
        QStringLiteral("Import: read 8.43 KiB."));
}
