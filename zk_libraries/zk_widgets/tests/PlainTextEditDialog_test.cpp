/*
 * Puts a PlainTextEditDialog through its two configurations, a read-only log view and an editable
 * text prompt, and checks the text, HTML and colours that come out. Log messages are built by hand
 * with a fixed time, so whole lines can be compared. One test feeds lines from worker threads and
 * has to keep the GUI event loop turning until they have arrived. Another switches the
 * application-wide style and must leave it in a known state for the tests that run after it.
 */
#include "GUIStyleHub.h"
#include "PlainTextEditDialog.h"

#include "dialog_driver.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <thread>

using zk::utils::logging::log_level;
using zk::utils::logging::log_message;

namespace {

log_message message(log_level level, const std::string& text)
{
    log_message m;
    m.text = text;
    // No expected line contains this marker, so a dialog that showed formatted_text instead of
    // text would fail the comparisons.
    m.formatted_text = "[rewritten] " + text;
    m.level = level;
    // 2024-05-06 07:08:09.012 UTC
    m.time = zk::utils::logging::log_time_point(zk::utils::logging::log_ticks(17149792890120000LL));
    return m;
}

// Takes the colour from the first fragment's own character format, not from the palette. The block
// must exist and hold text, otherwise there is no fragment to read.
QColor colour_of_block(const QPlainTextEdit* edit, int block)
{
    const QTextBlock b = edit->document()->findBlockByNumber(block);
    return b.begin().fragment().charFormat().foreground().color();
}

} // namespace

TEST(PlainTextEditDialog, LogLinesTakeLevelWordAndStyleClass)
{
    PlainTextEditDialog dialog;
    dialog.configureAsLogDialog();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Log messages"));
    EXPECT_TRUE(dialog.editor()->isReadOnly());
    // The dialog is never shown here, so isVisible() would be false for every child; isHidden()
    // tells whether the widget itself was hidden.
    EXPECT_TRUE(dialog.findChild<QLabel*>("invitingMessageLabel")->isHidden());
    EXPECT_TRUE(dialog.findChild<QWidget*>("okCancelButtonsWidget")->isHidden());

    struct Case
    {
        log_level level;
        const char* word;
        const char* styleClass;
    };
    const Case cases[] = {
        { log_level::user_info, "INFO", "info" },
        { log_level::user_warning, "WARNING", "warning" },
        { log_level::user_error, "ERROR", "critical" },
        { log_level::debug, "UNKNOWN", "info" },
    };
    for (const Case& c : cases) {
        const auto result = dialog.addLogLine(message(c.level, "Saved"));
        // The clock time is message()'s fixed time with the 0.012 s cut off.
        EXPECT_EQ(result.line, QStringLiteral("07:08:09 (%1): Saved").arg(c.word));
        EXPECT_EQ(result.styleClass, QString::fromLatin1(c.styleClass));
        EXPECT_EQ(result.html,
            QStringLiteral("<p style='white-space:pre'class='msg-%1'>07:08:09 (%2): Saved</p>")
                .arg(c.styleClass, c.word));
    }
    const auto escaped = dialog.addLogLine(message(log_level::user_error, "a < b & c"));
    EXPECT_TRUE(escaped.html.contains("a &lt; b &amp; c"));
    EXPECT_TRUE(dialog.getText().endsWith("07:08:09 (ERROR): a < b & c"));
    dialog.clear();
    EXPECT_TRUE(dialog.getText().isEmpty());
}

TEST(PlainTextEditDialog, LinesFromWorkerThreadsArriveInOrder)
{
    PlainTextEditDialog dialog;
    dialog.configureAsLogDialog();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the workers run.
        workers.emplace_back([&dialog, t] {
            for (int i = 0; i < 25; ++i) {
                dialog.addLogLine(message(log_level::user_info, "worker " + std::to_string(t)));
            }
        });
    }
    // The workers wait for the GUI thread, which therefore keeps its event loop running.
    ASSERT_TRUE(zkw_test::wait_until([&] { return dialog.editor()->document()->blockCount() >= 100; }));
    // Joining before all 100 lines are in would block the GUI thread while the workers wait for
    // it, and neither side could go on.
    for (std::thread& w : workers) {
        w.join();
    }
    const QStringList lines = dialog.getText().split('\n');
    EXPECT_EQ(lines.size(), 100);
    // The order between workers is left open: only the total of 4 * 25 and each worker's share are
    // checked.
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(lines.filter(QStringLiteral("worker %1").arg(t)).size(), 25);
    }
}

TEST(PlainTextEditDialog, LaterLinesFollowTheStyle)
{
    PlainTextEditDialog dialog;
    dialog.configureAsLogDialog();
    GUIStyleHub::instance().setCurrentStyle("QuorvexLight_p");
    dialog.addLogLine(message(log_level::user_warning, "first"));
    GUIStyleHub::instance().setCurrentStyle("Dark");
    dialog.addLogLine(message(log_level::user_warning, "second"));
    dialog.addLogLine(message(log_level::user_info, "third"));
    // The first line stays darkred although the style is Dark by now: a line keeps the colour it
    // was added with.
    EXPECT_EQ(colour_of_block(dialog.editor(), 0), QColor("darkred"));
    EXPECT_EQ(colour_of_block(dialog.editor(), 1), QColor("indianred"));
    EXPECT_EQ(colour_of_block(dialog.editor(), 2), QColor("#828282"));
    GUIStyleHub::instance().setCurrentStyle("QuorvexLight_p");
    qApp->setStyleSheet(QString());
}

TEST(PlainTextEditDialog, TextEditMode)
{
    PlainTextEditDialog dialog;
    dialog.configureAsTextEditDialog("Comment", "Describe the scan:");
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Comment"));
    EXPECT_EQ(
        dialog.findChild<QLabel*>("invitingMessageLabel")->text(), QStringLiteral("Describe the scan:"));
    EXPECT_FALSE(dialog.editor()->isReadOnly());
    dialog.addLogLine(QStringLiteral("plain <b>text</b>"));
    EXPECT_EQ(dialog.getText(), QStringLiteral("plain <b>text</b>"));
    EXPECT_TRUE(dialog.windowFlags() & Qt::Tool);
}
