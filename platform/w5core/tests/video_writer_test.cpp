/*
 * Checks that video_writer produces a readable Motion JPEG movie and that a failure never costs
 * the user an existing file. The writer collects the movie in a temporary file beside the target,
 * which takes the target's name only when the movie ends well, either through finish() or when the
 * writer is destroyed. Tests therefore look at the folder and at the old file's text while a
 * writer lives and after it has gone. A full disk is imitated by lowering the process's file-size
 * limit to the temporary file's present size.
 */
#include <W5Core/VideoWriter.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <zk_test_support/video_probe.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <random>

#include <sys/resource.h>

using zk::utils::video_writer;
using pixels = std::vector<zk::color_rgba<unsigned char>>;

namespace {

// Both sizes must be even, as the writer refuses odd ones.
constexpr unsigned kWidth = 64;
constexpr unsigned kHeight = 48;

// A frame as the renderer reads it (blue, green, red, alpha; bottom row first): red in the upper
// half of the picture, blue in the lower half, and the left quarter grey at the level.
pixels two_halves(unsigned char level)
{
    pixels frame(std::size_t(kWidth) * kHeight);
    for (unsigned row = 0; row < kHeight; ++row) {
        // Row 0 is the lowest line of the picture, so rows 24 to 47 form the upper half.
        const bool upper = row >= kHeight / 2; // rows count from the bottom
        for (unsigned x = 0; x < kWidth; ++x) {
            auto& p = frame[std::size_t(row) * kWidth + x];
            // Columns 0 to 15 are grey. The level differs from frame to frame and so tells the
            // frames apart when they are read back.
            if (x < kWidth / 4)
                p = { level, level, level, 255 };
            else
                p = upper ? zk::color_rgba<unsigned char>(0, 0, 255, 255) : zk::color_rgba<unsigned char>(255, 0, 0, 255);
        }
    }
    return frame;
}

// Random pixels compress badly, which makes each frame large and fills a limited file quickly. The
// seed makes the content repeatable.
pixels noise(unsigned width, unsigned height, unsigned seed)
{
    std::mt19937 random(seed);
    pixels frame(std::size_t(width) * height);
    for (auto& p : frame)
        p = { static_cast<unsigned char>(random()), static_cast<unsigned char>(random()),
            static_cast<unsigned char>(random()), 255 };
    return frame;
}

QStringList entries(const QString& folder)
{
    // Hidden files are included because the writer's temporary file begins with a dot; without the
    // flag a leftover would go unseen. Folders are not listed.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A file that cannot be opened reads as an empty text, so comparing with the expected text also
// fails when the file is gone.
QString read_text(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void write_text(const QString& path, const QByteArray& text)
{
    QFile file(path);
    // The ASSERT leaves only this function; the calling test records the failure and goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// The process's file-size limit for the scope; writes past it fail instead of raising SIGXFSZ.
struct file_size_limit
{
    file_size_limit()
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~file_size_limit()
    {
        // The limit is lifted before the signal gets its old handling back, so no write in between
        // can raise a signal that ends the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    void set(qint64 bytes)
    {
        // Only the soft limit is lowered. The hard one stays, which is what allows an ordinary
        // process to raise the limit again.
        rlimit limit = saved;
        limit.rlim_cur = rlim_t(bytes);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }

    rlimit saved {};
    void (*previous)(int) = SIG_DFL;
};

} // namespace

TEST(VideoWriter, RefusesWhatItCannotWrite)
{
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("movie.avi"));
    const QString readOnly = dir.filePath(QStringLiteral("locked.avi"));
    write_text(readOnly, "keep");
    QFile::setPermissions(readOnly, QFileDevice::ReadOwner);
    // Root may write in spite of the permissions, and the check of the locked file is then left
    // out.
    const bool root = QFileInfo(readOnly).isWritable(); // root writes anyway
    QDir(dir.path()).mkdir(QStringLiteral("folder.avi"));
    struct bad
    {
        const char* what;
        QString path;
        unsigned width, height, fps, quality;
        int encoder;
    };
    // Each row departs from a valid set of arguments in one point, so the refusal can be traced to
    // it.
    const bad cases[] = {
        { "no width", good, 0, kHeight, 25, 90, 0 },
        { "no height", good, kWidth, 0, 25, 90, 0 },
        { "odd width", good, 63, kHeight, 25, 90, 0 },
        { "odd height", good, kWidth, 47, 25, 90, 0 },
        { "no rate", good, kWidth, kHeight, 0, 90, 0 },
        { "quality above 100", good, kWidth, kHeight, 25, 101, 0 },
        { "unknown encoder", good, kWidth, kHeight, 25, 90, 1 },
        { "missing folder", dir.filePath(QStringLiteral("missing/movie.avi")), kWidth, kHeight, 25, 90, 0 },
        { "a folder", dir.filePath(QStringLiteral("folder.avi")), kWidth, kHeight, 25, 90, 0 },
        { "empty path", QString(), kWidth, kHeight, 25, 90, 0 },
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.what);
        // The cast lets a row carry a number that is no known encoder.
        video_writer writer(c.path, c.width, c.height, c.fps, c.quality, static_cast<video_writer::encoder_type>(c.encoder));
        EXPECT_FALSE(writer.open());
        // A writer whose open() failed must refuse frames as well, not just report the failure
        // once.
        EXPECT_FALSE(writer.append(two_halves(0)));
    }
    if (!root) {
        video_writer writer(readOnly, kWidth, kHeight, 25, 90, video_writer::encoder_type::mjpeg);
        EXPECT_FALSE(writer.open());
    }
    {
        video_writer unopened(good, kWidth, kHeight, 25, 90, video_writer::encoder_type::mjpeg);
        EXPECT_FALSE(unopened.append(two_halves(0)));
    }
    // Nothing was created, not even a temporary file.
    EXPECT_EQ(entries(dir.path()), QStringList { QStringLiteral("locked.avi") });
    EXPECT_EQ(read_text(readOnly), QStringLiteral("keep"));
}

TEST(VideoWriter, FramesReadBackInOrderTopRowFirstInTheirColours)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("halves.avi"));
    write_text(path, "an older file of that name");
    {
        // The inner block ends the writer's life, and with it the movie is completed and replaces
        // the older file. Reading has to wait until after the block.
        video_writer writer(path, kWidth, kHeight, 25, 0, video_writer::encoder_type::mjpeg);
        ASSERT_TRUE(writer.open());
        for (unsigned k = 0; k < 5; ++k)
            ASSERT_TRUE(writer.append(two_halves(static_cast<unsigned char>(40 * k))));
        // 64 * 48 - 1 = 3071 pixels where 3072 are due. The refused frame must leave no trace, so
        // the count below remains 5.
        EXPECT_FALSE(writer.append(pixels(std::size_t(kWidth) * kHeight - 1))) << "a frame of another size";
        // The old file stays until the movie is complete.
        EXPECT_EQ(read_text(path), QStringLiteral("an older file of that name"));
    }
    EXPECT_EQ(entries(dir.path()), QStringList { QStringLiteral("halves.avi") });

    cv::VideoCapture capture(path.toStdString());
    ASSERT_TRUE(capture.isOpened());
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), kWidth);
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_HEIGHT), kHeight);
    EXPECT_NEAR(capture.get(cv::CAP_PROP_FPS), 25.0, 1e-6);
    cv::Mat frame;
    int count = 0;
    while (capture.read(frame)) {
        SCOPED_TRACE(count);
        ASSERT_EQ(frame.type(), CV_8UC3);
        // Away from the block edges, where JPEG blurs the colours.
        const cv::Vec3b top = frame.at<cv::Vec3b>(6, 40);
        // OpenCV counts rows from the top and stores blue, green, red. Row 6 lies in the upper
        // half and row 42 in the lower one, both at column 40, right of the grey quarter; column 4
        // lies inside it.
        const cv::Vec3b bottom = frame.at<cv::Vec3b>(42, 40);
        const cv::Vec3b grey = frame.at<cv::Vec3b>(20, 4);
        EXPECT_GT(top[2], 220);
        EXPECT_LT(top[0], 35);
        EXPECT_GT(bottom[0], 220);
        EXPECT_LT(bottom[2], 35);
        // The levels run 0, 40, 80, 120, 160, so a frame out of order would be off by at least 40,
        // well beyond the 8 allowed for JPEG losses.
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(grey[c], 40 * count, 8);
        ++count;
    }
    EXPECT_EQ(count, 5);

    // A second reader, independent of OpenCV, confirms codec, rate and frame count and reports
    // damage that OpenCV might pass over.
    const zk::test::video_probe probe = zk::test::probe_video(path);
    ASSERT_TRUE(probe.ran) << "ffprobe (Debian package ffmpeg) must be installed";
    EXPECT_EQ(probe.codec, QStringLiteral("mjpeg"));
    EXPECT_EQ(probe.width, 64);
    EXPECT_EQ(probe.height, 48);
    EXPECT_EQ(probe.rate, QStringLiteral("25/1"));
    EXPECT_EQ(probe.frames, 5);
    EXPECT_TRUE(probe.errors.isEmpty()) << probe.errors.toStdString();
}

TEST(VideoWriter, AMovieThatCannotBeWrittenIsDiscardedAndTheOldFileKept)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("movie.avi"));
    write_text(path, "previous movie");
    // Finds the writer's temporary file as the one entry that is not the movie, or gives an empty
    // string when there is none.
    const auto temporary = [&] {
        for (const QString& name : entries(dir.path()))
            if (name != QStringLiteral("movie.avi"))
                return dir.filePath(name);
        return QString();
    };
    {
        // The file stops growing in the middle: the frame that finds it full and every later one
        // are refused.
        file_size_limit limit;
        // Declared after the limit and so destroyed before it: the writer must close its file
        // while the limit still holds.
        video_writer writer(path, 256, 192, 25, 100, video_writer::encoder_type::mjpeg);
        ASSERT_TRUE(writer.open());
        ASSERT_TRUE(writer.append(noise(256, 192, 1)));
        ASSERT_FALSE(temporary().isEmpty());
        // From here on the file cannot grow past its present size.
        limit.set(QFileInfo(temporary()).size());
        int accepted = 0;
        // Which frame meets the limit is left open; it only has to happen within 1000 frames, and
        // the bound keeps the loop from running on if it never does.
        while (accepted < 1000 && writer.append(noise(256, 192, 2)))
            ++accepted;
        EXPECT_LT(accepted, 1000);
        EXPECT_FALSE(writer.append(two_halves(0)));
        EXPECT_FALSE(writer.append(noise(256, 192, 3)));
    }
    EXPECT_EQ(read_text(path), QStringLiteral("previous movie"));
    EXPECT_EQ(entries(dir.path()), QStringList { QStringLiteral("movie.avi") });
    {
        // Every frame taken, but no room for the rest of the file when it closes.
        file_size_limit limit;
        video_writer writer(path, kWidth, kHeight, 25, 90, video_writer::encoder_type::mjpeg);
        ASSERT_TRUE(writer.open());
        ASSERT_TRUE(writer.append(two_halves(0)));
        // Set after the last frame, so only what the writer adds on closing can fail. The
        // destructor returns nothing, and the kept old file is the sign that the failure was
        // noticed.
        limit.set(QFileInfo(temporary()).size());
    }
    EXPECT_EQ(read_text(path), QStringLiteral("previous movie"));
    EXPECT_EQ(entries(dir.path()), QStringList { QStringLiteral("movie.avi") });
}

TEST(VideoWriter, FinishTellsWhetherTheMovieTookItsName)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("movie.avi"));
    struct ending
    {
        const char* what;
        // Ends the movie in the way under test and gives the result of finish(). The limit is
        // handed in so that one of the ways can shrink it at the last moment.
        std::function<bool(video_writer&, file_size_limit&)> end;
        bool written;
    };
    const ending endings[] = {
        { "finished", [](video_writer& w, file_size_limit&) { return w.finish(); }, true },
        { "no room for the end",
            [&](video_writer& w, file_size_limit& limit) {
                for (const QString& name : entries(dir.path()))
                    if (name.startsWith(QLatin1Char('.')))
                        limit.set(QFileInfo(dir.filePath(name)).size());
                return w.finish();
            },
            false },
        { "dropped", [](video_writer& w, file_size_limit&) { w.discard(); return w.finish(); }, false },
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.what);
        // Written anew in each round, because a finished movie has replaced the old file.
        write_text(path, "previous movie");
        file_size_limit limit;
        video_writer writer(path, kWidth, kHeight, 25, 90, video_writer::encoder_type::mjpeg);
        ASSERT_TRUE(writer.open());
        ASSERT_TRUE(writer.append(two_halves(0)));
        ASSERT_TRUE(writer.append(two_halves(255)));
        EXPECT_EQ(e.end(writer, limit), e.written);
        // There is room again from here, yet finish() must repeat its first answer and not try a
        // second time.
        setrlimit(RLIMIT_FSIZE, &limit.saved);
        EXPECT_EQ(writer.finish(), e.written) << "asked again, the same answer";
        EXPECT_FALSE(writer.append(two_halves(0))) << "nothing is added once it ended";
        EXPECT_EQ(entries(dir.path()), QStringList { QStringLiteral("movie.avi") });
        if (e.written) {
            cv::VideoCapture movie(path.toStdString());
            EXPECT_EQ(movie.get(cv::CAP_PROP_FRAME_COUNT), 2.0);
        } else {
            EXPECT_EQ(read_text(path), QStringLiteral("previous movie"));
        }
    }
    // A writer that was never opened has no movie to complete, so finish() reports false.
    video_writer unopened(path, kWidth, kHeight, 25, 90, video_writer::encoder_type::mjpeg);
    EXPECT_FALSE(unopened.finish());
}
