#include <zk_graphics/rendering_thread.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

using zk::graphics::rendering_thread;

namespace {

void pump_events_for(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void stop_and_wait(rendering_thread& thread)
{
    thread.safe_stop();
    ASSERT_TRUE(thread.wait(2000));
}

} // namespace

TEST(RenderingThread, ManyMarksBetweenPollsGiveOneRenderAndRestartWorks)
{
    rendering_thread& thread = rendering_thread::instance();
    EXPECT_EQ(thread.objectName(), QStringLiteral("Rendering thread"));
    // Never started: a stop request must not stay pending for a later start.
    thread.safe_stop();
    EXPECT_FALSE(thread.get_must_stop());

    QSignalSpy renders(&thread, &rendering_thread::render);
    for (int run = 0; run < 2; ++run) { // the second run checks that a stop does not stick
        SCOPED_TRACE(run);
        renders.clear();
        thread.start();
        pump_events_for(120);
        EXPECT_EQ(renders.count(), 0); // nothing marked: nothing asked
        for (int i = 0; i < 100; ++i)
            thread.set_changes_pending(true);
        pump_events_for(120);
        EXPECT_EQ(renders.count(), 1);
        stop_and_wait(thread);
        EXPECT_FALSE(thread.get_must_stop());
        EXPECT_TRUE(thread.isFinished());
    }
}
