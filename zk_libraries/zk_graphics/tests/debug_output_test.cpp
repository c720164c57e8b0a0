/*
 * Checks how OpenGL debug messages reach the log from a viewport, whose context is borrowed from a
 * pool, and from a widget with a context of its own. Real errors are raised on a current context,
 * while the mapping of severities is checked by passing made-up messages straight to the handlers.
 * A log capture is opened ahead of the calls it observes, and its records are then counted. Tests
 * that switch contexts finish by making pool slot 0 current again.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_viewport.hpp>
#include <zk_graphics/gl_widget.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLDebugLogger>
#include <QOpenGLFunctions>

#include <string>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;
using zk::utils::logging::log_level;

namespace {

// Logged at both info and user_info level when a logger is requested without a context. The tests
// also check that it is absent, which shows that initialization succeeded.
const std::string kUnavailable = "GL extension to initialize debug logging is not available!";

// Republishes inherited members so that the tests can start the logger, feed it messages and
// switch contexts directly, without going through a frame.
class debug_viewport : public gl_viewport
{
public:
    using gl_viewport::gl_viewport;
    using gl_viewport::done_current;
    using gl_viewport::handle_logged_message;
    using gl_viewport::init_debug_logger;
    using gl_viewport::make_current;
};

// A view whose context does nothing but start debug output: the tests' own context stays the first
// of the pool.
class debug_widget : public gl_widget
{
public:
    debug_widget()
        : gl_widget(nullptr)
    { }
    using gl_widget::handle_logged_message;
    using gl_widget::init_debug_logger;
    // Set only after init_debug_logger() has returned, so a test that polls it knows that the
    // first logger has already been attempted.
    bool initialized = false;

protected:
    void initializeGL() override
    {
        init_debug_logger();
        initialized = true;
    }
    void paintGL() override { }
    void resizeGL(int, int) override { }
};

// A call that GL refuses: an error raised inside it, reported at high severity.
void raise_gl_error(QOpenGLContext* context)
{
    context->functions()->glEnable(GLenum(0xDEAD));
    // Reading the error flags until none is left keeps this deliberate error from showing up in a
    // later glGetError(). The context must be current on the calling thread.
    while (context->functions()->glGetError() != GL_NO_ERROR) { }
}

// Returns a count instead of a yes or no, because the tests must tell one logger reporting an
// error from two. Records that contain the fragment at another level are not counted.
std::size_t errors_naming(const log_capture& logs, std::string_view fragment)
{
    std::size_t n = 0;
    for (const log_capture::record& r : logs.containing(fragment))
        n += r.level == int(log_level::error) ? 1 : 0;
    return n;
}

} // namespace

class DebugOutput : public gl_fixture
{ };

TEST_F(DebugOutput, AViewportLogsWhatItsContextReportsUntilItGivesTheContextBack)
{
    render_view main(f(), true);
    debug_viewport viewport(main.camera.get(), gl_viewport::default_renderer);
    viewport.set_shared_resources(main.renderer->shared_resources());
    viewport.resize(kViewWidth, kViewHeight);
    viewport.show();
    ASSERT_TRUE(wait_exposed(viewport));

    // Before its first frame the viewport has no context: nothing to log from.
    {
        log_capture logs;
        viewport.init_debug_logger();
        EXPECT_TRUE(logs.contains(log_level::info, kUnavailable));
        EXPECT_TRUE(logs.contains(log_level::user_info, kUnavailable));
    }

    viewport.render_now();
    ASSERT_TRUE(viewport.is_initialized());
    // Remembered now because releasing the resources hands the context back; the slot number is
    // how the test finds the same context again afterwards.
    const int slot = viewport.context_id();
    ASSERT_TRUE(viewport.make_current());
    QOpenGLContext* context = QOpenGLContext::currentContext();
    // Without this extension the logger could not start, and the checks below would fail for a
    // reason unrelated to the viewport.
    ASSERT_TRUE(context->hasExtension(QByteArrayLiteral("GL_KHR_debug")));
    {
        log_capture logs;
        viewport.init_debug_logger();
        // Called again: the first logger is replaced, a message is logged once.
        viewport.init_debug_logger();
        EXPECT_TRUE(logs.containing(kUnavailable).empty());
        // The logger is the viewport's own, not a child object.
        EXPECT_TRUE(viewport.findChildren<QOpenGLDebugLogger*>().empty());
        // Synchronous: each message is reported inside the call that caused it.
        EXPECT_TRUE(context->functions()->glIsEnabled(GL_DEBUG_OUTPUT));
        EXPECT_TRUE(context->functions()->glIsEnabled(GL_DEBUG_OUTPUT_SYNCHRONOUS));
        raise_gl_error(context);
        // Exactly one, although init_debug_logger() ran twice: a surviving first logger would make
        // it two, as happens for the widget in the last test.
        EXPECT_EQ(errors_naming(logs, "glEnable"), 1u);
    }
    viewport.done_current();

    // The context goes back to the pool without debug output: what its next user does is not logged.
    viewport.release_rendering_resources();
    // Makes the returned context current without the viewport, standing in for the next user of
    // the pool. The same bad call that was logged above must now leave no record at any level.
    make_slot_current(slot);
    {
        log_capture logs;
        QOpenGLContext* pooled = QOpenGLContext::currentContext();
        EXPECT_FALSE(pooled->functions()->glIsEnabled(GL_DEBUG_OUTPUT));
        raise_gl_error(pooled);
        EXPECT_TRUE(logs.containing("glEnable").empty());
    }
    make_slot_current(0);
}

TEST_F(DebugOutput, MessagesAreLoggedAtTheLevelOfTheirSeverity)
{
    // Neither this widget nor the viewport below is ever shown: the handlers take a finished
    // message, so no GL driver has to produce one.
    debug_widget widget;
    struct severity_case
    {
        QOpenGLDebugMessage::Severity severity;
        int level; // 0: not logged
    };
    const std::vector<severity_case> cases {
        { QOpenGLDebugMessage::HighSeverity, int(log_level::error) },
        { QOpenGLDebugMessage::MediumSeverity, int(log_level::warning) },
        { QOpenGLDebugMessage::LowSeverity, int(log_level::info) },
        { QOpenGLDebugMessage::NotificationSeverity, 0 },
    };
    render_view main(f(), true);
    debug_viewport viewport(main.camera.get(), gl_viewport::default_renderer);
    for (const severity_case& c : cases) {
        SCOPED_TRACE(int(c.severity));
        const std::string text = "severity " + std::to_string(int(c.severity));
        const QOpenGLDebugMessage message
            = QOpenGLDebugMessage::createApplicationMessage(QString::fromStdString(text), 7, c.severity);
        // Both classes have their own handler and must agree. Each pass opens a fresh capture, so
        // the count of one cannot include the record of the other.
        for (const bool fromWidget : { false, true }) {
            log_capture logs;
            if (fromWidget)
                widget.handle_logged_message(message);
            else
                viewport.handle_logged_message(message);
            const auto records = logs.containing(text);
            if (c.level == 0) {
                EXPECT_TRUE(records.empty());
                continue;
            }
            // Stops the test before records[0] is read from an empty list.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, c.level);
            EXPECT_EQ(records[0].text, text);
        }
    }
}

TEST_F(DebugOutput, TheMainViewGivesEachLoggerToItselfAndLogsItsContextsErrors)
{
    {
        // Without a context yet.
        debug_widget early;
        log_capture logs;
        early.init_debug_logger();
        EXPECT_TRUE(logs.contains(log_level::info, kUnavailable));
        EXPECT_TRUE(logs.contains(log_level::user_info, kUnavailable));
        EXPECT_TRUE(early.findChildren<QOpenGLDebugLogger*>().empty());
    }
    // Opened before the widget exists, so that it also catches what initializeGL() logs while
    // events are processed.
    log_capture logs;
    debug_widget widget;
    widget.resize(64, 48);
    widget.show();
    QElapsedTimer clock;
    clock.start();
    // initializeGL() runs from the event loop once the widget is shown, so events are pumped until
    // the flag is set, for at most ten seconds.
    while (!widget.initialized && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(widget.initialized);
    EXPECT_TRUE(logs.containing(kUnavailable).empty());
    // Outside initializeGL() the widget's context is not current by itself, and both the second
    // logger and the raised error need it.
    widget.makeCurrent();
    widget.init_debug_logger();
    const QList<QOpenGLDebugLogger*> loggers = widget.findChildren<QOpenGLDebugLogger*>();
    // One logger comes from initializeGL() and one from the call above. Unlike the viewport, the
    // widget keeps both as child objects, which is why later counts are two.
    ASSERT_EQ(loggers.size(), 2);
    for (QOpenGLDebugLogger* logger : loggers) {
        EXPECT_TRUE(logger->isLogging());
        EXPECT_EQ(logger->loggingMode(), QOpenGLDebugLogger::SynchronousLogging);
    }
    raise_gl_error(widget.context());
    // Both loggers are live: each reports it.
    EXPECT_EQ(errors_naming(logs, "glEnable"), 2u);
    // A message put into the context's stream comes back through it at its own severity.
    loggers.front()->logMessage(QOpenGLDebugMessage::createApplicationMessage(
        QStringLiteral("inserted"), 1, QOpenGLDebugMessage::MediumSeverity));
    std::size_t warnings = 0;
    for (const log_capture::record& r : logs.containing("inserted"))
        warnings += r.level == int(log_level::warning) ? 1 : 0;
    // One insertion is logged twice, once per logger, and medium severity arrives as a warning,
    // matching the table in the previous test.
    EXPECT_EQ(warnings, 2u);
    widget.doneCurrent();
    make_slot_current(0);
}
