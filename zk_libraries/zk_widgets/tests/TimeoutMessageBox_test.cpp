/*
 * Runs message boxes in real time to check how they close by themselves. With automatic closing
 * on, the first added button shows the seconds left, and exec() returns 0 with no clicked button,
 * which tells a timeout from a user's choice.
 */
#include "TimeoutMessageBox.h"

#include "dialog_driver.h"

#include <QElapsedTimer>
#include <QPushButton>

#include "qt_printers.h"

#include <gtest/gtest.h>

TEST(TimeoutMessageBox, CountsDownOnTheFirstCustomButtonAndClosesWithZero)
{
    TimeoutMessageBox box;
    box.setText("Saved.");
    QPushButton* close = box.addButton("Close", QMessageBox::AcceptRole);
    box.addButton("Open folder", QMessageBox::ActionRole);
    box.setAutoClose(true);
    box.setTimeout(3);

    QStringList seen;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (seen.isEmpty() || seen.last() != close->text()) {
            seen.append(close->text());
        }
    });
    watcher.start();
    QElapsedTimer clock;
    clock.start();
    const int result = box.exec();
    const qint64 elapsed = clock.elapsed();
    watcher.stop();
    // The last text may be set just before the box closes, between two 20 ms polls, so it is read
    // once more and dropped if already seen.
    seen.append(close->text());
    seen.removeDuplicates();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(box.clickedButton(), nullptr);
    EXPECT_EQ(seen, (QStringList { "Close (3)", "Close (2)", "Close (1)", "Close (0)" }));
    // Three seconds at least; no upper bound in wall time, which a busy machine stretches at will:
    // a box that never closed would not return from exec() at all.
    EXPECT_GE(elapsed, 2800);
}

TEST(TimeoutMessageBox, WithoutAutoCloseItIsAPlainBox)
{
    TimeoutMessageBox box;
    QPushButton* ok = box.addButton("Ok", QMessageBox::AcceptRole);
    box.setTimeout(1);
    // The click comes half a second after the 1 s timeout; a box that had closed itself by then
    // would report no clicked button.
    QTimer::singleShot(1500, ok, [ok] { ok->click(); });
    box.exec();
    EXPECT_EQ(box.clickedButton(), ok);
    EXPECT_EQ(ok->text(), QStringLiteral("Ok"));
}

TEST(TimeoutMessageBox, TimeoutIsAtLeastOneSecond)
{
    TimeoutMessageBox box;
    box.setTimeout(0);
    EXPECT_EQ(box.timeout(), 1);
    box.setTimeout(-4);
    EXPECT_EQ(box.timeout(), 1);
}
