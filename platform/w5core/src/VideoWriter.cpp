#include <W5Core/VideoWriter.h>

#include "W5CoreLog.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <limits>
#include <optional>

#if defined(__unix__)
#include <sys/resource.h>
#endif

namespace zk::utils {

namespace {

// What the writer may still have to write when it closes beyond the frames: its buffers and the index.
constexpr std::uint64_t kCloseBufferBytes = std::uint64_t(64) << 10;
constexpr std::uint64_t kIndexBytesPerFrame = 32;

std::string native_path(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Whether the file may still grow by that much: free space and the process's file-size limit.
bool room_to_grow(const QString& file, std::uint64_t written, std::uint64_t more)
{
    std::error_code ec;
    const std::filesystem::space_info space
        = std::filesystem::space(std::filesystem::path(native_path(file)).parent_path(), ec);
    if (!ec && space.available < more)
        return false;
#if defined(__unix__)
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && std::uint64_t(limit.rlim_cur) < written + more)
        return false;
#else
    (void)written;
#endif
    return true;
}

} // namespace

struct video_writer::impl
{
    QString path;
    unsigned width = 0;
    unsigned height = 0;
    unsigned fps = 0;
    unsigned quality = 0;
    encoder_type encoder = encoder_type::mjpeg;

    QString temporary;
    std::unique_ptr<cv::VideoWriter> writer;
    std::vector<unsigned char> bgr;
    std::uint64_t frames = 0;
    bool broken = false;
    // Set once finished or discarded: whether the movie is under the target's name.
    std::optional<bool> outcome;

    std::uint64_t file_size() const
    {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(native_path(temporary), ec);
        return ec ? 0 : std::uint64_t(size);
    }

    bool discard(const char* reason)
    {
        writer.reset();
        QFile::remove(temporary);
        W5_LOG(w5core_log::error, "The movie {} was not written: {}.", path, reason);
        outcome = false;
        return false;
    }

    bool finish()
    {
        if (outcome)
            return *outcome;
        if (!writer) {
            outcome = false;
            return false;
        }
        if (broken)
            return discard("writing its frames failed");
        const std::uint64_t size = file_size();
        if (!room_to_grow(temporary, size, kCloseBufferBytes + kIndexBytesPerFrame * frames))
            return discard("there is no room left to finish the file");
        try {
            writer->release();
        } catch (const std::exception& e) {
            W5_LOG(w5core_log::error, "Cannot finish the movie {}: {}", path, e.what());
            return discard("its end could not be written");
        }
        writer.reset();
        // What was written must read back whole: the writer reports no failure of its own.
        const cv::VideoCapture check(native_path(temporary), cv::CAP_FFMPEG);
        if (!check.isOpened() || std::uint64_t(check.get(cv::CAP_PROP_FRAME_COUNT)) != frames)
            return discard("its file holds fewer frames than were given");
        std::error_code ec;
        std::filesystem::rename(native_path(temporary), native_path(path), ec);
        if (ec) {
            W5_LOG(w5core_log::error, "Cannot write the movie {}: {}", path, ec.message());
            return discard("its file could not take the movie's name");
        }
        outcome = true;
        return true;
    }
};

video_writer::video_writer(const QString& path, unsigned width, unsigned height, unsigned fps, unsigned parameter,
    encoder_type encoder)
    : m(std::make_unique<impl>())
{
    m->path = path;
    m->width = width;
    m->height = height;
    m->fps = fps;
    m->quality = parameter == 0 ? 90 : parameter;
    m->encoder = encoder;
}

video_writer::~video_writer()
{
    m->finish();
}

bool video_writer::finish()
{
    return m->finish();
}

void video_writer::discard()
{
    if (m->outcome)
        return;
    if (!m->writer) {
        m->outcome = false;
        return;
    }
    m->discard("it was dropped");
}

bool video_writer::open()
{
    if (m->writer || m->broken || m->outcome)
        return false;
    if (m->width == 0 || m->height == 0 || m->width % 2 != 0 || m->height % 2 != 0 || m->fps == 0
        || m->quality > 100 || m->encoder != encoder_type::mjpeg)
        return false;
    if (m->width > unsigned(std::numeric_limits<int>::max() / 4) / m->height)
        return false;
    const QFileInfo target(m->path);
    if (m->path.isEmpty() || target.isDir() || (target.exists() && !target.isWritable()))
        return false;
    // The container follows the file's suffix, which the temporary name carries.
    QTemporaryFile reserve(target.absolutePath() + QStringLiteral("/.") + target.fileName()
        + QStringLiteral(".XXXXXX.avi"));
    reserve.setAutoRemove(false);
    if (!reserve.open())
        return false;
    m->temporary = reserve.fileName();
    reserve.close();

    // OpenCV's FFmpeg back-end: its own Motion-JPEG encoder (4.6) loses the last 32 bits of the
    // frames whose entropy-coded data ends on a word boundary, one frame in 32, which decoders
    // report as corrupt. The FFmpeg encoder has no quality setting in OpenCV 4.6, so the quality is
    // checked but has no effect.
    auto writer = std::make_unique<cv::VideoWriter>();
    bool opened = false;
    try {
        opened = writer->open(native_path(m->temporary), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
            double(m->fps), cv::Size(int(m->width), int(m->height)), true);
    } catch (const cv::Exception& e) {
        W5_LOG(w5core_log::error, "Cannot open the movie {}: {}", m->path, e.what());
        opened = false;
    }
    if (!opened) {
        writer.reset();
        QFile::remove(m->temporary);
        return false;
    }
    m->writer = std::move(writer);
    m->bgr.resize(std::size_t(m->width) * m->height * 3);
    return true;
}

bool video_writer::append(const std::vector<zk::color_rgba<unsigned char>>& frame)
{
    if (!m->writer || m->broken)
        return false;
    const std::size_t w = m->width;
    const std::size_t h = m->height;
    if (frame.size() != w * h)
        return false;
    // Bottom row first and blue, green, red, alpha in: top row first and blue, green, red out.
    for (std::size_t row = 0; row < h; ++row) {
        const zk::color_rgba<unsigned char>* in = frame.data() + (h - 1 - row) * w;
        unsigned char* out = m->bgr.data() + row * w * 3;
        for (std::size_t x = 0; x < w; ++x) {
            out[3 * x] = in[x].r;
            out[3 * x + 1] = in[x].g;
            out[3 * x + 2] = in[x].b;
        }
    }
    // OpenCV does not tell when its writes fail: a frame that a full disk or the process's file-size
    // limit has no room for is refused instead of being lost.
    if (!room_to_grow(m->temporary, m->file_size(), kCloseBufferBytes + m->bgr.size())) {
        W5_LOG(w5core_log::warning, "No room for frame {} of the movie {}.", m->frames + 1, m->path);
        return false;
    }
    try {
        m->writer->write(cv::Mat(int(h), int(w), CV_8UC3, m->bgr.data()));
    } catch (const cv::Exception& e) {
        W5_LOG(w5core_log::error, "Cannot write frame {} of the movie {}: {}", m->frames + 1, m->path, e.what());
        m->broken = true;
        return false;
    }
    ++m->frames;
    return true;
}

} // namespace zk::utils
