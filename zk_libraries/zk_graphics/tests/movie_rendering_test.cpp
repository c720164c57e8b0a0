/*
 * Flies a camera towards coloured walls, has an offscreen surface turn the flight into a movie
 * file, and reads that file back to check it. movie_scene holds the walls, the surface, the flight
 * and a temporary folder, and each rendering test builds its own. Pictures are compared after
 * encoding on both sides: as_movie_frame makes a screenshot into a one-frame movie and
 * changed_pixels counts the differences. Some failure tests hook the thread's progress signal,
 * which fires inside make_movie, to cancel or to block the file at a known frame, then check the
 * return value, the log and the files left.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/movie_rendering.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Flythrough.h>
#include <W5Core/Thread.h>
#include <W5Core/Trajectory.h>

#include <fmt/format.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <zk_test_support/video_probe.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <csignal>
#include <functional>
#include <cmath>
#include <limits>
#include <optional>

#include <sys/resource.h>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// The fixed pixel positions and pixel counts in the tests below hold for this size; change them
// together.
constexpr unsigned kMovieWidth = 160;
constexpr unsigned kMovieHeight = 120;
// Motion JPEG codes each picture by itself, so a frame from a long movie can be compared with a
// one-frame movie of the same view.
constexpr auto kMjpeg = zk::utils::video_writer::encoder_type::mjpeg;

// The global reference of the flight; its path is local to it, so a camera that kept the surface's
// own reference would see nothing of the scene.
const Eigen::Vector3d kFlightReference(100.0, 0.0, 0.0);

// A straight flight of length 12 from the origin along +x, looking ahead with +z up.
std::unique_ptr<Flythrough> straight_flight()
{
    auto flight = std::make_unique<Flythrough>();
    // The poses are stored relative to the reference: the start (0, 0, 0) becomes (-100, 0, 0) and
    // the end (12, 0, 0) becomes (-88, 0, 0). The reference set below brings them back to world x
    // = 0 and x = 12.
    flight->setTrajectory(Trajectory::computeTrajectory({
        { Eigen::Vector3d(0, 0, 0) - kFlightReference, Eigen::Quaterniond::Identity(), 0.0 },
        { Eigen::Vector3d(12, 0, 0) - kFlightReference, Eigen::Quaterniond::Identity(), 10.0 },
    }));
    flight->setGlobalReference(OffsetReference(kFlightReference));
    return flight;
}

// Ahead of the flight at x = 14: red stripes above blue ones, and a green post to the left (+y).
struct movie_scene
{
    explicit movie_scene(QOpenGLFunctions_3_3_Core* f)
        : main(f, true)
    {
        // Without lighting the walls keep their plain colours, which the thresholds in count_bgr
        // rely on.
        main.camera->get_draw_options().light().enabled = false;
        surface = std::make_unique<offscreen_rendering_surface>(main.camera.get());
        surface->renderer()->init_from_shared_resources(main.renderer->shared_resources());
        surface->renderer()->render_models_set_policy_on();
        // Lifts the limit on loaded points, so that no wall is thinned out and pictures of the
        // same view stay comparable.
        surface->renderer()->set_max_points_to_load_in_gpu(std::numeric_limits<std::uint32_t>::max());
        const Eigen::Vector3d y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
        for (int k = 0; k < 6; ++k) {
            // The stripes are centred one unit apart, from -2.75 (k = 0) to 2.25 (k = 5). The one
            // at 0.25 (k = 3) lies just left of the flight's line, where the last frame is probed;
            // the green post at 3.5 stands clear of them all.
            const double across = -2.75 + k;
            add(make_wall_item({ 14, across, 1.0 }, y, z, 0.25, 0.95, 0.02, QColor(220, 30, 30)));
            add(make_wall_item({ 14, across, -1.0 }, y, z, 0.25, 0.95, 0.02, QColor(30, 30, 220)));
        }
        add(make_wall_item({ 14, 3.5, 0 }, y, z, 0.25, 2.0, 0.02, QColor(30, 200, 30)));
    }
    // The surface goes first, while the items its renderer points to and the shared resources of
    // main still exist. Slot 0 is then made current again, because the members destroyed after
    // this body need the fixture's context and not the surface's.
    ~movie_scene()
    {
        surface.reset();
        make_slot_current(0);
    }
    // The renderer gets a plain pointer and items keeps the ownership, so an item must live as
    // long as the surface does.
    void add(std::unique_ptr<UnstructuredPointCloudItem> item)
    {
        surface->renderer()->add_item(item.get());
        items.push_back(std::move(item));
    }
    // What the surface shows from the flight's camera at that arc length.
    QImage screenshot_at(const Flythrough& flight, double arc, unsigned width, unsigned height)
    {
        Camera* camera = surface->get_camera_manager()->get_camera();
        // The flight's view matrices are local to its own reference, so the camera needs both to
        // stand at the right place in the world.
        camera->setGlobalReference(flight.getGlobalReference());
        camera->setCameraViewMatrix(flight.cameraInterpolateLength(arc));
        return surface->take_screenshot(int(width), int(height), false);
    }

    // Declared before the surface that uses its camera and shared resources, so it is built
    // earlier and destroyed later.
    render_view main;
    std::unique_ptr<offscreen_rendering_surface> surface;
    std::vector<std::unique_ptr<UnstructuredPointCloudItem>> items;
    const std::unique_ptr<Flythrough> flight = straight_flight();
    QTemporaryDir dir;
    // Initialised from dir, so it has to stay declared after it.
    const QString path = dir.filePath(QStringLiteral("flight.avi"));
};

// A file that cannot be opened gives an empty list and leaves fps untouched.
std::vector<cv::Mat> read_movie(const QString& path, double* fps = nullptr)
{
    cv::VideoCapture capture(path.toStdString());
    std::vector<cv::Mat> frames;
    if (!capture.isOpened())
        return frames;
    if (fps)
        *fps = capture.get(cv::CAP_PROP_FPS);
    // Copying a cv::Mat shares its pixels, and read may reuse this buffer. Without the clone, the
    // stored frames could all show the last picture.
    cv::Mat frame;
    while (capture.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

// The screenshot (RGBA, top row first) written as a one-frame movie by the same writer and decoded:
// what a movie frame of that picture is.
cv::Mat as_movie_frame(const QImage& shot, const QString& folder)
{
    // This format fixes the byte order in memory as R, G, B, A, which the indexing of p below
    // depends on.
    const QImage rgba = shot.convertToFormat(QImage::Format_RGBA8888);
    const int w = rgba.width(), h = rgba.height();
    std::vector<zk::color_rgba<unsigned char>> frame(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        // QImage starts at the top row and the writer's buffer at the bottom one, so the rows are
        // flipped: with h = 120, y = 0 reads row 119. Red and blue also change places on the way,
        // p[2] coming first.
        const uchar* p = rgba.constScanLine(h - 1 - y);
        for (int x = 0; x < w; ++x)
            frame[std::size_t(y) * std::size_t(w) + std::size_t(x)] = { p[4 * x + 2], p[4 * x + 1], p[4 * x], p[4 * x + 3] };
    }
    const QString path = QDir(folder).filePath(QStringLiteral("shot.avi"));
    {
        // The writer lives in a scope of its own so that it is destroyed, and the file complete,
        // before read_movie opens it.
        zk::utils::video_writer writer(path, unsigned(w), unsigned(h), 25, 90, kMjpeg);
        if (!writer.open() || !writer.append(frame))
            return {};
    }
    const std::vector<cv::Mat> frames = read_movie(path);
    // Anything but exactly one decoded frame gives an empty picture, which changed_pixels treats
    // as a mismatch with a real frame.
    return frames.size() == 1 ? frames.front() : cv::Mat();
}

// Pixels where some channel differs by more than 40.
int changed_pixels(const cv::Mat& a, const cv::Mat& b)
{
    // Pictures that cannot be compared count as the largest possible difference, so a check for
    // few changed pixels fails instead of reading out of range.
    if (a.size() != b.size() || a.type() != b.type())
        return std::numeric_limits<int>::max();
    int changed = 0;
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) {
            const cv::Vec3b p = a.at<cv::Vec3b>(y, x), q = b.at<cv::Vec3b>(y, x);
            // The byte channels are promoted to int before the subtraction, so 10 - 250 is -240
            // and counts as 240 instead of wrapping round. The comparison then adds 0 or 1 for the
            // pixel.
            changed += std::max({ std::abs(p[0] - q[0]), std::abs(p[1] - q[1]), std::abs(p[2] - q[2]) }) > 40;
        }
    return changed;
}

// Counts pixels where the given channel dominates: above 150, with both others below 90. OpenCV
// decodes to blue, green, red, so 0 is blue, 1 green and 2 red. A red stripe (220, 30, 30) is
// stored as (30, 30, 220) and counts for channel 2.
int count_bgr(const cv::Mat& frame, int channel)
{
    int n = 0;
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) {
            const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
            n += p[channel] > 150 && p[(channel + 1) % 3] < 90 && p[(channel + 2) % 3] < 90;
        }
    return n;
}

// Records at the user error level that contain the fragment.
std::size_t user_errors(const zk::test_support::log_capture& logs, const std::string& fragment)
{
    std::size_t n = 0;
    for (const auto& r : logs.containing(fragment))
        n += r.level == 256;
    return n;
}

// The writer's temporary file beside the movie, when it is the only one.
std::optional<QString> hidden_movie_file(const QString& folder)
{
    // Names that start with a dot are hidden on Unix, so the listing needs the Hidden flag to find
    // them.
    const QStringList names = QDir(folder).entryList({ QStringLiteral(".*") }, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    if (names.size() != 1)
        return std::nullopt;
    return QDir(folder).filePath(names.front());
}

} // namespace

TEST(MovieFrames, CountTruncatesAndFramesStepEvenlyAlongThePath)
{
    struct good
    {
        double length, speed;
        unsigned fps, count;
    };
    // The count is length / speed * fps, cut to a whole number: 12 / 2 * 25 = 150, while 1 / 3 *
    // 25 = 8.33 gives 8. The last two cases give exactly one frame.
    for (const good& c : { good { 12, 2, 25, 150 }, good { 12, 2.5, 25, 120 }, good { 1, 3, 25, 8 },
             good { 0.04, 1, 25, 1 }, good { 12, 12, 1, 1 } }) {
        SCOPED_TRACE(testing::Message() << c.length << " / " << c.speed << " at " << c.fps);
        const std::optional<movie_frames> f = movie_frames_of(c.length, c.speed, c.fps);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->count, c.count);
        EXPECT_EQ(f->arc_length(0), 0.0);
        // The path is divided by the count, and the last frame lies one step before the end: 12 *
        // 149 / 150 = 11.92. For the 8 frames over length 1 the step is 0.125, so the last is at
        // 0.875.
        EXPECT_NEAR(f->arc_length(f->count - 1), c.length * (c.count - 1) / c.count, 1e-12);
    }
    const std::optional<movie_frames> flight = movie_frames_of(12, 2, 25);
    EXPECT_DOUBLE_EQ(flight->arc_length(75), 6.0);
    EXPECT_DOUBLE_EQ(flight->arc_length(149), 11.92);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct none
    {
        double length, speed;
        unsigned fps;
    };
    // Besides values that are not finite, zero or negative, 0.03 / 1 * 25 = 0.75 truncates to no
    // frame, and 1e12 / 1e-3 * 25 = 2.5e16 does not fit an unsigned count.
    for (const none& c : { none { 12, 0, 25 }, none { 12, -2, 25 }, none { 12, nan, 25 }, none { 12, inf, 25 },
             none { nan, 2, 25 }, none { inf, 2, 25 }, none { -12, 2, 25 }, none { 0, 2, 25 }, none { 0.03, 1, 25 },
             none { 12, 2, 0 }, none { 1e12, 1e-3, 25 } }) {
        SCOPED_TRACE(testing::Message() << c.length << " / " << c.speed << " at " << c.fps);
        EXPECT_FALSE(movie_frames_of(c.length, c.speed, c.fps));
    }
}

class MovieRendering : public gl_fixture
{ };

TEST_F(MovieRendering, AFlyThroughBecomesOneFramePerTimeStepThatOtherToolsRead)
{
    movie_scene scene(f());
    // std::tie makes a tuple of references, so these names are the scene's own members and not
    // copies.
    const auto& [flight, dir, path] = std::tie(scene.flight, scene.dir, scene.path);
    W5Thread thread;
    ASSERT_TRUE(scene.surface->make_movie(path, kMovieWidth, kMovieHeight, 25, 95, kMjpeg, flight.get(), 2.0, &thread));
    EXPECT_EQ(thread.progressFinalValue(), 150u);
    EXPECT_EQ(thread.progressValue(), 150u);
    EXPECT_EQ(thread.progressText(), QStringLiteral("Creating Movie"));
    EXPECT_EQ(scene.surface->get_camera_manager()->get_camera()->getGlobalReference(), OffsetReference(kFlightReference));

    double fps = 0.0;
    const std::vector<cv::Mat> frames = read_movie(path, &fps);
    ASSERT_EQ(frames.size(), 150u);
    // LUMORA_SHOTS=<folder>: the frames looked at, and the screenshot of the middle one, for a person.
    if (const QString shots = qEnvironmentVariable("LUMORA_SHOTS"); !shots.isEmpty()) {
        for (const std::size_t k : { 0, 75, 149 })
            cv::imwrite(QDir(shots).filePath(QStringLiteral("movie_frame_%1.png").arg(k)).toStdString(), frames[k]);
        scene.screenshot_at(*flight, 6.0, kMovieWidth, kMovieHeight).save(QDir(shots).filePath(QStringLiteral("movie_shot_75.png")));
        // QFile::copy does not overwrite, so the movie of an earlier run has to go first.
        QFile::remove(QDir(shots).filePath(QStringLiteral("flight.avi")));
        QFile::copy(path, QDir(shots).filePath(QStringLiteral("flight.avi")));
    }
    EXPECT_NEAR(fps, 25.0, 1e-6);
    EXPECT_EQ(frames[0].cols, int(kMovieWidth));
    EXPECT_EQ(frames[0].rows, int(kMovieHeight));

    // The wall grows as the flight nears it, by the square of the distance (14 m, 8 m, 2.08 m); red
    // stays above blue and green on the left.
    const int red0 = count_bgr(frames[0], 2), red75 = count_bgr(frames[75], 2), red149 = count_bgr(frames[149], 2);
    // The ideal growth is (14 / 8)² = 3.1 to the middle frame and (8 / 2.08)² = 14.8 from there to
    // the last; the factors 2 and 8 leave a margin.
    EXPECT_GT(red0, 20);
    EXPECT_GT(red75, 2 * red0);
    EXPECT_GT(red149, 8 * red75);
    const cv::Mat& last = frames[149];
    // at takes the row first. Rows 40 and 80 lie on either side of the middle row 60, and column
    // 75 is just left of the middle, on the stripe centred at y = 0.25.
    EXPECT_GT(last.at<cv::Vec3b>(40, 75)[2], 150) << "red above the middle";
    EXPECT_GT(last.at<cv::Vec3b>(80, 75)[0], 150) << "blue below it";
    EXPECT_GT(count_bgr(last.colRange(0, kMovieWidth / 2), 1), 200) << "green on the left";
    EXPECT_EQ(count_bgr(last.colRange(kMovieWidth / 2, kMovieWidth), 1), 0);

    // Each frame is what a screenshot from the flight's camera at its arc length shows, through the
    // same encoder; frames a metre off differ at every stripe edge.
    QTemporaryDir shots;
    // Moves the surface's camera, so it may only be used once the movie is made.
    const auto frame_of_shot = [&](double arc) {
        return as_movie_frame(scene.screenshot_at(*flight, arc, kMovieWidth, kMovieHeight), shots.path());
    };
    struct check
    {
        std::size_t frame;
        double arc;
    };
    for (const check& c : { check { 0, 0.0 }, check { 75, 6.0 }, check { 149, 11.92 } }) {
        SCOPED_TRACE(c.frame);
        EXPECT_LT(changed_pixels(frames[c.frame], frame_of_shot(c.arc)), 10);
    }
    // Frames are 0.08 apart, so one metre is 12.5 frames. These two checks show that the
    // comparison above can tell a wrong position from the right one.
    EXPECT_GT(changed_pixels(frames[75], frame_of_shot(5.0)), 100);
    EXPECT_GT(changed_pixels(frames[75], frame_of_shot(7.0)), 100);
    EXPECT_GT(changed_pixels(frames[75], frames[74]), 0) << "the flight moves on every frame";

    const zk::test::video_probe probe = zk::test::probe_video(path);
    // Stops here when the tool did not run, as the values below would then mean nothing.
    ASSERT_TRUE(probe.ran) << "ffprobe (Debian package ffmpeg) must be installed";
    EXPECT_EQ(probe.width, int(kMovieWidth));
    EXPECT_EQ(probe.height, int(kMovieHeight));
    EXPECT_EQ(probe.rate, QStringLiteral("25/1"));
    EXPECT_EQ(probe.frames, 150);
    EXPECT_TRUE(probe.errors.isEmpty()) << probe.errors.toStdString();
}

TEST_F(MovieRendering, AFileThatCannotBeWrittenEndsTheMovieBeforeAnyDrawing)
{
    movie_scene scene(f());
    const auto& [flight, dir] = std::tie(scene.flight, scene.dir);
    W5Thread thread;
    zk::test_support::log_capture logs;
    for (const QString& path : { dir.filePath(QStringLiteral("missing/flight.avi")), dir.path(), QString() }) {
        SCOPED_TRACE(path.toStdString());
        // The surface makes its context current before it draws anything.
        make_slot_current(0);
        EXPECT_FALSE(scene.surface->make_movie(path, kMovieWidth, kMovieHeight, 25, 90, kMjpeg, flight.get(), 2.0, &thread));
        // Had any drawing begun, the surface's context would be current here instead of the
        // fixture's.
        EXPECT_EQ(QOpenGLContext::currentContext(), gl().context.get());
    }
    // The total is still zero, so the failure came before the frame count was handed to the
    // thread.
    EXPECT_EQ(thread.progressFinalValue(), 0u);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(logs.containing("Error while making a movie").empty());
}

TEST_F(MovieRendering, AFlyThroughThatGivesNoFrameIsAnErrorAndWritesNothing)
{
    movie_scene scene(f());
    const std::unique_ptr<Flythrough> flight = straight_flight();
    Flythrough pathless;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("flight.avi"));
    struct bad
    {
        const char* what;
        Flythrough* flight;
        double speed;
        const char* message;
    };
    const bad cases[] = {
        { "too fast for one frame", flight.get(), 1000.0, "A fly-through of length 12 at speed 1000 and 25 frames per second gives no frame." },
        { "standing still", flight.get(), 0.0, "A fly-through of length 12 at speed 0 and 25 frames per second gives no frame." },
        { "backwards", flight.get(), -2.0, "A fly-through of length 12 at speed -2 and 25 frames per second gives no frame." },
        { "not a number", flight.get(), std::numeric_limits<double>::quiet_NaN(), "A fly-through of length 12 at speed nan and 25 frames per second gives no frame." },
        { "no trajectory", &pathless, 2.0, "The fly-through has no trajectory." },
        { "no fly-through", nullptr, 2.0, "The fly-through has no trajectory." },
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so that the single expected message belongs to this case
        // and not to an earlier one.
        zk::test_support::log_capture logs;
        W5Thread thread;
        EXPECT_FALSE(scene.surface->make_movie(path, kMovieWidth, kMovieHeight, 25, 90, kMjpeg, c.flight, c.speed, &thread));
        EXPECT_EQ(user_errors(logs, std::string("Error while making a movie: ") + c.message), 1u);
        EXPECT_FALSE(QFileInfo::exists(path));
    }
}

TEST_F(MovieRendering, ACancelThroughTheThreadEndsTheMovieWithFalse)
{
    movie_scene scene(f());
    const auto& [flight, dir, path] = std::tie(scene.flight, scene.dir, scene.path);
    W5Thread thread;
    int reports = 0;
    // The direct connection runs the handler inside make_movie, at the moment of the report. A
    // queued one would wait for an event loop and come too late to stop the movie at a known
    // frame.
    QObject::connect(&thread, &W5Thread::updateProgress, &thread, [&](int) {
        ++reports;
        thread.cancelProcess();
    }, Qt::DirectConnection);
    zk::test_support::log_capture logs;
    EXPECT_FALSE(scene.surface->make_movie(path, kMovieWidth, kMovieHeight, 25, 90, kMjpeg, flight.get(), 2.0, &thread));
    EXPECT_GE(reports, 1);
    // A cancel is logged at level 128, not at the 256 that user_errors counts.
    EXPECT_EQ(logs.count(128, "Error while making a movie: The operation was canceled by the user."), 1u);
    // The first report comes at 10 % of the 150 frames; the frames before the cancel are kept.
    EXPECT_EQ(read_movie(path).size(), 15u);
}

TEST_F(MovieRendering, FramesTheWriterRefusesAreCountedAndTheMovieFails)
{
    movie_scene scene(f());
    const auto& [flight, dir, path] = std::tie(scene.flight, scene.dir, scene.path);
    // 150 frames; after the fifteenth the file may not grow any more, as on a full disk.
    W5Thread thread;
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write fails with an error that the writer can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    int progressSteps = 0;
    QObject::connect(&thread, &W5Thread::updateProgress, &thread, [&](int) {
        progressSteps = int(thread.progressValue());
        const std::optional<QString> file = hidden_movie_file(dir.path());
        // Acts at frame 15 alone; the other reports only record the progress.
        if (thread.progressValue() != 15 || !file)
            return;
        rlimit limit = saved;
        // With the limit at the file's present size, any write that would extend it fails. Only
        // the soft limit changes, so the process may raise it again afterwards.
        limit.rlim_cur = rlim_t(QFileInfo(*file).size());
        setrlimit(RLIMIT_FSIZE, &limit);
    }, Qt::DirectConnection);
    zk::test_support::log_capture logs;
    const bool made = scene.surface->make_movie(path, kMovieWidth, kMovieHeight, 25, 90, kMjpeg, flight.get(), 2.0, &thread);
    // The limit holds for the whole process, so it is lifted before any check and before the
    // signal gets its old handling back.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(made);
    EXPECT_EQ(progressSteps, 150) << "the movie goes on after a refused frame";
    // Every frame after the fifteenth is refused, each with its own warning.
    EXPECT_EQ(logs.containing("Error while rendering frame ").size(), 135u);
    // The messages count frames from 1: 16 is the first one refused and 150 the last, which makes
    // 150 - 15 = 135.
    for (const int k : { 16, 17, 100, 150 })
        EXPECT_EQ(logs.containing(fmt::format("Error while rendering frame {} of 150.", k)).size(), 1u) << k;
    EXPECT_TRUE(logs.containing("Error while rendering frame 15 of 150.").empty());
    EXPECT_EQ(user_errors(logs, "135 of 150 frames could not be written to the movie"), 1u);
    // The movie that has no room to be finished is not left behind under its name.
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(hidden_movie_file(dir.path()));
}

TEST_F(MovieRendering, AMovieThatCannotBeFinishedOrNamedFailsAndLeavesNoHalfFile)
{
    movie_scene scene(f());
    const auto& [flight, dir, path] = std::tie(scene.flight, scene.dir, scene.path);
    const QByteArray previous = "the movie made before";
    struct failure
    {
        const char* what;
        // Run once every frame has been written, before the movie is finished.
        std::function<void()> after_last_frame;
        // Whether an older movie lies at the path beforehand; it also selects the checks made at
        // the end of the case.
        bool previous_movie;
    };
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    const failure failures[] = {
        { "no room for the file's end, over an older movie",
            [&] {
                const std::optional<QString> file = hidden_movie_file(dir.path());
                // A failed ASSERT leaves only this lambda; the test itself goes on.
                ASSERT_TRUE(file);
                rlimit limit = saved;
                limit.rlim_cur = rlim_t(QFileInfo(*file).size());
                setrlimit(RLIMIT_FSIZE, &limit);
            },
            true },
        { "a folder took the movie's name",
            [&] {
                // A folder with something in it holds the movie's name, so the finished file
                // cannot take it.
                ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("flight.avi/inside")));
            },
            false },
    };
    for (const failure& c : failures) {
        SCOPED_TRACE(c.what);
        if (c.previous_movie) {
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write(previous);
        }
        W5Thread thread;
        QObject::connect(&thread, &W5Thread::updateProgress, &thread, [&](int) {
            // Waits for the report of the last frame, so that the drawing succeeds and only the
            // finishing of the file can fail.
            if (thread.progressValue() == thread.progressFinalValue())
                c.after_last_frame();
        }, Qt::DirectConnection);
        zk::test_support::log_capture logs;
        const bool made = scene.surface->make_movie(path, kMovieWidth, kMovieHeight, 25, 90, kMjpeg, flight.get(), 2.0, &thread);
        // Lifted before the checks and before the next case writes its files; for the case that
        // never lowered the limit this changes nothing.
        setrlimit(RLIMIT_FSIZE, &saved);

        EXPECT_FALSE(made);
        EXPECT_EQ(thread.progressValue(), 150u) << "every frame was drawn";
        EXPECT_EQ(user_errors(logs, "could not be finished"), 1u);
        EXPECT_FALSE(hidden_movie_file(dir.path())) << "no temporary file is left";
        if (c.previous_movie) {
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::ReadOnly));
            EXPECT_EQ(old.readAll(), previous) << "the older movie is as it was";
            // The name must be free again, or the next case could not create its folder there.
            old.remove();
        } else {
            EXPECT_TRUE(QFileInfo(path).isDir());
            EXPECT_TRUE(QDir(path).removeRecursively());
        }
    }
    // Restored after the loop, when the size limit is back to its saved value.
    std::signal(SIGXFSZ, previousSignal);
}
