/*
 * Checks the bridges between Qt and the standard library: path and text conversion, running work
 * on the GUI thread, and passing log records to Qt receivers. The threaded cases rely on the
 * test's own thread being the GUI thread. It has to process events itself, since queued work is
 * not delivered otherwise.
 */
#include <W5Core/QtUtils.h>

#include "log_capture.h"
#include "qt_printers.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <thread>

TEST(qt_utils, paths_round_trip_through_utf8)
{
    const QString path = QStringLiteral("/tmp/Messdaten/Straße 3/点云 é.rup");
    const std::filesystem::path converted = zk::qt_utils::make_path(path);
    EXPECT_TRUE(converted.filename().u8string() == u8"点云 é.rup");
    EXPECT_EQ(zk::qt_utils::to_qstring(converted), path);
    EXPECT_TRUE(zk::qt_utils::make_path(QString()).empty());
}

TEST(qt_utils, qstring_formats_as_utf8_with_format_specs)
{
    EXPECT_EQ(fmt::format("{}: {}", QStringLiteral("Straße"), 3), "Straße: 3");
    EXPECT_EQ(fmt::format("[{:>5}]", QStringLiteral("ab")), "[   ab]");
}

TEST(qt_utils, gui_thread_caller_runs_work_on_the_gui_thread)
{
    auto& caller = zk::qt_utils::gui_thread_caller::instance();
    EXPECT_TRUE(zk::qt_utils::gui_thread_caller::onGuiThread());
    QThread* ranOn = nullptr;
    // ranOn is checked on the next line without any event processing, so a call made on the GUI
    // thread has to run the work before it returns.
    caller.call([&] { ranOn = QThread::currentThread(); });
    EXPECT_EQ(ranOn, QThread::currentThread());

    // From a worker the call blocks until the GUI thread has run it.
    bool workerSawGui = false;
    int value = 0;
    auto worker = std::async(std::launch::async, [&] {
        EXPECT_FALSE(zk::qt_utils::gui_thread_caller::onGuiThread());
        zk::qt_utils::gui_thread_caller::instance().call([&] {
            workerSawGui = zk::qt_utils::gui_thread_caller::onGuiThread();
            value = 42;
        });
        return value;
    });
    // Calling get() straight away would deadlock: the worker waits for the GUI thread to run its
    // call. Processing events lets that happen, and the 50 ms limit makes the loop look at the
    // future again.
    while (worker.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(worker.get(), 42);
    EXPECT_TRUE(workerSawGui);
}

TEST(qt_utils, qt_sink_hands_records_to_gui_receivers)
{
    auto sink = std::make_unique<zk::qt_utils::qt_sink>();
    EXPECT_EQ(sink->get_log_levels().value(), 511u);
    // Ownership moves to the logger on the next line; the raw pointer is kept only to name the
    // sink for removal.
    auto* raw = sink.get();
    zk::utils::logging::logger::instance().sinks.push_back(std::move(sink));

    QObject receiver;
    std::vector<zk::utils::logging::log_message> received;
    QThread* deliveredOn = nullptr;
    QObject::connect(&zk::qt_utils::qt_log_hub::instance(), &zk::qt_utils::qt_log_hub::message_logged,
        &receiver, [&](const zk::utils::logging::log_message& msg) {
            received.push_back(msg);
            deliveredOn = QThread::currentThread();
        });
    std::thread([] {
        zk::utils::logging::logger::instance().log("w5core/src/x", 12,
            zk::utils::logging::log_level::user_error, "Cannot load \"a.rup\": truncated.");
    }).join();
    // The logging thread is joined, so its record is already queued to receiver and is delivered
    // here.
    QCoreApplication::processEvents();
    zk::utils::logging::logger::instance().remove_sink(raw);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, "Cannot load \"a.rup\": truncated.");
    EXPECT_EQ(received[0].line, 12);
    EXPECT_EQ(received[0].level, zk::utils::logging::log_level::user_error);
    EXPECT_EQ(deliveredOn, QCoreApplication::instance()->thread());
}
