/*
 * Checks the progress helper alone, with its signals recorded directly, and then the dialog that
 * changes pages as the helper reports. Worker calls come from another thread, so the dialog
 * follows them only when the test processes events, which is why page and bar checks go through
 * wait_until(). Cancelling runs the other way: it marks the helper as aborted, and the worker
 * polls that mark. The helper is shared between dialog and worker, so it can outlive the dialog.
 */
#include "grid_import_preview_dialog.h"

#include "ImageWidget/ImageWidget.h"

#include <QDialogButtonBox>
#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>

#include "dialog_driver.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Pages are told apart by object name, so their order in the stack does not matter to the tests.
QString page_of(grid_import_preview_dialog& d)
{
    return d.findChild<QStackedWidget*>(QStringLiteral("stacked_widget"))->currentWidget()->objectName();
}

QProgressBar* bar_of(grid_import_preview_dialog& d)
{
    return d.findChild<QProgressBar*>(QStringLiteral("progress_bar"));
}

// A 3 x 2 image whose pixels are all different, so that every mirroring is told apart.
QImage corner_image()
{
    // Red encodes the column (0, 40, 80) and green the row (0, 100). The pixel at (2, 1) is (80,
    // 100, 7), and a horizontal mirroring moves it to (0, 1).
    QImage image(3, 2, QImage::Format_RGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            image.setPixel(x, y, qRgb(40 * x, 100 * y, 7));
    return image;
}

QImage shown_image(grid_import_preview_dialog& d)
{
    // QImage comparison also compares the format, and a pixmap may convert to another one than the
    // RGB32 of corner_image().
    return d.findChild<ImageWidget*>()->pixmapItem()->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
}

// Runs a worker on its own thread over the dialog's progress object and waits for it.
void on_worker(grid_import_preview_progress_helper* helper, const std::function<void(grid_import_preview_progress_helper*)>& work)
{
    // The join keeps the captured reference to work valid. It also means that all calls have been
    // made on return, while slots queued to the dialog's thread still wait for event processing.
    std::thread worker([helper, work] { work(helper); });
    worker.join();
}

// Turns the recorded signals into (value, maximum) pairs, so that a whole sequence is compared at
// once, including its order and repeats.
std::vector<std::pair<int, int>> reports(const QSignalSpy& spy)
{
    std::vector<std::pair<int, int>> out;
    for (const auto& args : spy)
        out.emplace_back(args.at(0).toInt(), args.at(1).toInt());
    return out;
}

} // namespace

TEST(grid_import_preview_progress_helper, ReportsClampedProgressUntilAborted)
{
    grid_import_preview_progress_helper helper;
    QSignalSpy progress(&helper, &grid_import_preview_progress_helper::progress_changed);
    QSignalSpy started(&helper, &grid_import_preview_progress_helper::started);
    QSignalSpy done(&helper, &grid_import_preview_progress_helper::done);
    QSignalSpy aborted(&helper, &grid_import_preview_progress_helper::aborted);

    helper.start_progress(100);
    helper.step_progress();
    helper.set_progress(150);
    helper.set_progress(150);
    helper.set_progress(100);
    helper.step_progress();
    EXPECT_EQ(started.count(), 1);
    // Six calls give five reports: the start gives 0, the step 1, each 150 is cut to 100 and
    // reported, the plain 100 equals the stored value and is silent, and the last step reports 100
    // again.
    EXPECT_EQ(reports(progress), (std::vector<std::pair<int, int>> { { 0, 100 }, { 1, 100 }, { 100, 100 }, { 100, 100 }, { 100, 100 } }))
        << "150 reports 100 twice (compared with the stored 100), 100 reports nothing, a step stays at 100";

    helper.set_result(corner_image(), true);
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(done.at(0).at(0).value<QImage>(), corner_image());
    EXPECT_TRUE(done.at(0).at(1).toBool());

    helper.abort();
    EXPECT_TRUE(helper.is_aborted());
    EXPECT_EQ(aborted.count(), 1);
    // Only the progress spy is emptied. The done spy keeps its earlier entry, so a count of 1
    // below means that nothing was added.
    progress.clear();
    helper.step_progress();
    helper.set_progress(3);
    helper.set_result(QImage(), false);
    EXPECT_EQ(progress.count(), 0);
    EXPECT_EQ(done.count(), 1);

    // A new start clears the abort, so one helper serves several previews in turn. A total of 0 is
    // passed on as it is.
    helper.start_progress(0);
    EXPECT_FALSE(helper.is_aborted());
    EXPECT_EQ(reports(progress), (std::vector<std::pair<int, int>> { { 0, 0 } }));
}

TEST(grid_import_preview_dialog, PagesNoteAndLayouts)
{
    // With false as first argument the dialog offers no preview, and enabling the button must not
    // leave the blank page. The second argument is the number of files, and the note stays hidden
    // for a single one.
    grid_import_preview_dialog unsupported(false, 1);
    EXPECT_EQ(page_of(unsupported), QStringLiteral("blank_page"));
    unsupported.set_preview_button_enabled(true);
    EXPECT_EQ(page_of(unsupported), QStringLiteral("blank_page"));
    // The dialog is never shown here, so isVisible() would be false in any case. isVisibleTo()
    // tells whether the label would appear along with the dialog.
    EXPECT_FALSE(unsupported.findChild<QLabel*>(QStringLiteral("note_label"))->isVisibleTo(&unsupported));

    grid_import_preview_dialog dialog(true, 3);
    auto* note = dialog.findChild<QLabel*>(QStringLiteral("note_label"));
    EXPECT_TRUE(note->isVisibleTo(&dialog));
    EXPECT_EQ(note->text(), QStringLiteral("<b>Note: this setting will be applied to all 3 files currently being "
                                           "imported, if they contain grid point clouds.</b>"));
    EXPECT_EQ(page_of(dialog), QStringLiteral("generate_preview_page"));
    dialog.set_preview_button_enabled(false);
    EXPECT_EQ(page_of(dialog), QStringLiteral("blank_page"));

    QSignalSpy asked(&dialog, &grid_import_preview_dialog::generate_preview_clicked);
    dialog.set_preview_button_enabled(true);
    dialog.findChild<QPushButton*>(QStringLiteral("generate_preview_button"))->click();
    EXPECT_EQ(asked.count(), 1);

    const QImage image = corner_image();
    dialog.set_image(image);
    EXPECT_EQ(page_of(dialog), QStringLiteral("preview_page"));
    struct Layout
    {
        const char* radio;
        bool leftToRight, topToBottom;
    };
    for (const Layout& l : { Layout { "radio_rl_bt", false, false }, Layout { "radio_rl_tb", false, true },
             Layout { "radio_lr_tb", true, true }, Layout { "radio_lr_bt", true, false } }) {
        dialog.findChild<QRadioButton*>(QString::fromLatin1(l.radio))->click();
        EXPECT_EQ(dialog.is_left_to_right(), l.leftToRight) << l.radio;
        EXPECT_EQ(dialog.is_top_to_bottom(), l.topToBottom) << l.radio;
        // The expected image is always mirrored from the original, so a dialog that mirrored its
        // last result again would fail. Left to right with bottom to top is the layout that shows
        // the image unchanged.
        EXPECT_EQ(shown_image(dialog), image.mirrored(!l.leftToRight, l.topToBottom)) << l.radio;
    }
    // An image set while a mirrored layout is chosen is shown mirrored.
    dialog.findChild<QRadioButton*>(QStringLiteral("radio_rl_tb"))->click();
    // The new size, 6 x 4 instead of 3 x 2, tells this image from the previous one.
    dialog.set_image(image.scaled(6, 4));
    EXPECT_EQ(shown_image(dialog), image.scaled(6, 4).mirrored(true, true));
}

TEST(grid_import_preview_dialog, WorkerProgressResultAndCancel)
{
    grid_import_preview_dialog dialog(true, 1);
    dialog.show();
    grid_import_preview_progress_helper* helper = dialog.helper();

    on_worker(helper, [](grid_import_preview_progress_helper* h) {
        // A total of 0 means that the amount of work is unknown. The bar then gets a maximum of 0,
        // which Qt draws as a busy indicator.
        h->start_progress(0);
        h->step_progress();
    });
    ASSERT_TRUE(zkw_test::wait_until([&] { return page_of(dialog) == QStringLiteral("progress_page"); }));
    EXPECT_EQ(bar_of(dialog)->maximum(), 0) << "a busy bar";
    // The page may have changed on the first report while the one from the step was still queued.
    // This delivers the rest, which must leave the bar busy.
    QCoreApplication::processEvents();
    EXPECT_EQ(bar_of(dialog)->maximum(), 0);

    on_worker(helper, [](grid_import_preview_progress_helper* h) {
        h->start_progress(200);
        for (int i = 0; i < 50; ++i)
            h->step_progress();
    });
    // 50 steps of 200 are 25 percent. The bar counts in percent, so its maximum is 100 and not
    // 200.
    ASSERT_TRUE(zkw_test::wait_until([&] { return bar_of(dialog)->value() == 25; }));
    EXPECT_EQ(bar_of(dialog)->maximum(), 100);

    // Cancel: later progress and results of the worker emit nothing; the button page comes back.
    dialog.findChild<QPushButton*>(QStringLiteral("cancel_preview_button"))->click();
    ASSERT_TRUE(zkw_test::wait_until([&] { return page_of(dialog) == QStringLiteral("generate_preview_page"); }));
    // Created after the cancel, so that they record only what the worker still emits. The worker
    // is joined before the counts are read.
    QSignalSpy progress(helper, &grid_import_preview_progress_helper::progress_changed);
    QSignalSpy done(helper, &grid_import_preview_progress_helper::done);
    on_worker(helper, [](grid_import_preview_progress_helper* h) {
        h->step_progress();
        h->set_result(corner_image(), true);
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(progress.count() + done.count(), 0);
    EXPECT_EQ(page_of(dialog), QStringLiteral("generate_preview_page"));

    // A result arrives: the preview page, and no new preview can be asked for.
    on_worker(helper, [](grid_import_preview_progress_helper* h) {
        // Starting again lifts the abort left by the cancel; without it the result would be
        // dropped as above.
        h->start_progress(2);
        h->set_progress(2);
        h->set_result(corner_image(), true);
    });
    ASSERT_TRUE(zkw_test::wait_until([&] { return page_of(dialog) == QStringLiteral("preview_page"); }));
    EXPECT_EQ(shown_image(dialog), corner_image());

    // A failed one: the blank page.
    grid_import_preview_dialog failing(true, 1);
    on_worker(failing.helper(), [](grid_import_preview_progress_helper* h) {
        h->start_progress(1);
        h->set_result(QImage(), false);
    });
    ASSERT_TRUE(zkw_test::wait_until([&] { return page_of(failing) == QStringLiteral("blank_page"); }));
}

TEST(grid_import_preview_dialog, ClosingStopsTheWorkerAtOnceAndItMayOutliveTheDialog)
{
    // Both flags are captured by reference in the worker, so they are declared outside the block
    // and the thread is joined before they go away.
    std::atomic<bool> sawAbort { false };
    std::atomic<bool> go { false };
    std::thread worker;
    {
        auto dialog = std::make_unique<grid_import_preview_dialog>(true, 1);
        // The worker captures a copy of this pointer, which keeps the helper alive after the
        // dialog has been destroyed.
        std::shared_ptr<grid_import_preview_progress_helper> helper = dialog->shared_helper();
        EXPECT_EQ(helper.get(), dialog->helper());
        helper->start_progress(1000000);
        worker = std::thread([helper, &sawAbort, &go] {
            // Holds the worker back until the dialog is on screen, so that it cannot run through
            // its steps before Cancel is pressed.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 1000000 && !helper->is_aborted(); ++i)
                helper->step_progress();
            sawAbort = helper->is_aborted();
            // Still safe to call after the dialog is gone: it reads as aborted and emits nothing.
            helper->step_progress();
            helper->set_result(QImage(), true);
        });
        zkw_test::when_modal_shows<grid_import_preview_dialog>([&go](grid_import_preview_dialog* shown) {
            go = true;
            shown->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
            EXPECT_TRUE(shown->helper()->is_aborted()) << "set before the dialog returns, not queued";
        });
        EXPECT_EQ(dialog->exec(), QDialog::Rejected);
        // The worker may still be running at this point, so the join comes only after the dialog
        // is gone.
        dialog.reset();
    }
    worker.join();
    EXPECT_TRUE(sawAbort);
}
