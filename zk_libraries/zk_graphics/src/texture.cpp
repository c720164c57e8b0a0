/*
 * Holds the textures of the renderer in a pool keyed by GL name, and loads their images. Small
 * images, or those without mipmaps, are uploaded at once. A large one gets a grey placeholder and
 * a job: a worker thread decodes it and builds its levels, then asks for a repaint. Each
 * find_texture on the GUI thread may upload the next part, coarsest level first, until the job is
 * done. The job's cancel flag links both sides, and the pool's mutex guards the map while the
 * queue's mutex guards the jobs waiting.
 */
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/texture.hpp>

#include <zk_utils/release_assert.hpp>

#include <zk_graphics/gl_widget.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <vector>

namespace zk::graphics {

using zk::utils::assertion_kind;

// A large image on its way to a texture. The worker fills the levels; the GUI thread uploads them.
struct texture_upload_job
{
    enum state_t { queued, prepared, failed, cancelled };

    QString file;
    // Used when file is empty. Once the job is queued, the worker is the one that reads and clears
    // it.
    QImage source;
    // The GL texture limit, read before queueing because the worker has no context to ask.
    int max_size = 0;
    bool flip = true;
    // Set by the GUI side and polled by the worker without the mutex, so a cancel never waits for
    // a decoder.
    std::atomic<bool> cancel { false };

    std::mutex mutex;
    // Guarded by the mutex. The worker stores the levels and alpha before it sets prepared, under
    // the same lock, and leaves them alone from then on.
    state_t state = queued;
    // Level 0 (flipped as asked, RGB888 or RGBA8888) and the halved levels down to 1 x 1.
    std::vector<QImage> levels;
    bool alpha = false;

    // Upload progress, GUI thread only.
    bool allocated = false;
    // Counts down from the last, smallest level to 0; row is the next row to upload within it.
    int level = 0;
    int row = 0;
};

// The worker's queue, shared by the pool and the worker thread.
struct texture_worker_queue
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<texture_upload_job>> jobs;
    // Jobs taken but not finished. It rises under the same lock that pops the job, so an empty
    // queue with zero running means that all work is done.
    std::size_t running = 0;
    bool stopping = false;
};

static void prepare_images(texture_worker_queue& queue);

namespace {

// The sum of the bytes of all live textures, kept up to date by set_bytes.
std::atomic<std::uint64_t> g_texture_bytes { 0 };

QString texture_tr(const char* text)
{
    return detail::tr("zk::graphics::texture", text);
}

// Each side clamped to the GL limit on its own, as an upload of the image would be.
QSize clamped_size(const QSize& size, int maximum)
{
    return { std::min(size.width(), maximum), std::min(size.height(), maximum) };
}

int gl_max_texture_size(QOpenGLFunctions_3_3_Core* f)
{
    GLint maxSize = 0;
    f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    return int(maxSize);
}

// A file whose reads fail once the job is cancelled, so that a decoder stops early.
class cancellable_file : public QFile
{
public:
    cancellable_file(const QString& name, const std::atomic<bool>& cancel)
        : QFile(name)
        , m_cancel(cancel)
    { }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_cancel.load())
            return -1;
        return QFile::readData(data, maxSize);
    }

private:
    // Refers to the job's flag, so the job has to outlive the file; the worker holds it while it
    // reads.
    const std::atomic<bool>& m_cancel;
};

// The image converted to the upload format, mirrored when asked, band by band so that a cancel is
// seen within a band. Null when cancelled.
QImage upload_image(const QImage& source, QImage::Format format, bool flip, const std::atomic<bool>& cancel)
{
    QImage out(source.size(), format);
    // A null source or a failed allocation ends here too, so a null result does not always mean a
    // cancel.
    if (out.isNull())
        return {};
    const int h = source.height();
    // Pixel bytes without the padding of a scan line: a row of 5 RGB pixels copies 15 bytes
    // although the line takes 16.
    const std::size_t rowBytes = std::size_t(out.width()) * (format == QImage::Format_RGBA8888 ? 4 : 3);
    constexpr int kBand = 256;
    for (int y0 = 0; y0 < h; y0 += kBand) {
        if (cancel.load())
            return {};
        const int rows = std::min(kBand, h - y0);
        const QImage band = source.copy(0, y0, source.width(), rows).convertToFormat(format);
        for (int y = 0; y < rows; ++y) {
            // With a height of 600 and flip set, the first row of the second band, row 256, goes
            // to row 600 - 1 - 256 = 343.
            const int target = flip ? h - 1 - (y0 + y) : y0 + y;
            std::memcpy(out.scanLine(target), band.constScanLine(y), rowBytes);
        }
    }
    return out;
}

// How much upload work the GUI thread does, and how often: a slice of the budget, then at least
// the pause before the next one, so that input and other windows get their turn between frames.
std::atomic<int> g_upload_budget_ms { 12 };
std::atomic<int> g_upload_pause_ms { 50 };
std::atomic<bool> g_repaint_posted { false };

// Asks the main view for another frame after the pause, from any thread; one request at a time.
void request_repaint()
{
    QCoreApplication* app = QCoreApplication::instance();
    // The exchange lets one caller through until the timer has fired; further requests are covered
    // by the frame already asked for.
    if (!app || g_repaint_posted.exchange(true))
        return;
    // The timer needs a thread with an event loop, which the worker is not, so it is started
    // through the application object.
    QMetaObject::invokeMethod(app, [app] {
        QTimer::singleShot(g_upload_pause_ms.load(), app, [] {
            // Cleared before the update, so that the frame it leads to can ask for the next one.
            g_repaint_posted = false;
            if (gl_widget* w = gl_context_pool::instance().widget())
                w->update();
        });
    }, Qt::QueuedConnection);
}

bool on_gui_thread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

} // namespace

texture_options::texture_options(int preset)
{
    // Any nonzero preset means repeat wrapping, nearest filtering, no flip and no mipmaps; zero
    // keeps the defaults of the members.
    if (preset != 0) {
        clamp = 0;
        filter = 0;
        flip = false;
        mipmaps = false;
    }
}

texture::texture(QOpenGLFunctions_3_3_Core* f)
    : m_f(f)
{
    create();
}

texture::~texture()
{
    detail::reporting_exceptions(
        QCoreApplication::translate("GLBuffer", "Exception caught inside texture's destructor"), [&] { release(); });
}

// Generates no name: the caller fills in the name, size and created flag, as insert_texture does.
texture::texture(QOpenGLFunctions_3_3_Core* f, adopt_t)
    : m_f(f)
{ }

// Overwrites m_id, so a name held before has to be given back by release first.
void texture::create()
{
    ZK_GL_CONTEXT_CHECK();
    GLuint id = 0;
    m_f->glGenTextures(1, &id);
    m_id = id;
    m_created = true;
}

void texture::bind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBindTexture(GL_TEXTURE_2D, m_id);
}

void texture::unbind()
{
    ZK_GL_CONTEXT_CHECK();
    m_f->glBindTexture(GL_TEXTURE_2D, 0);
}

void texture::set_bytes(std::uint64_t bytes)
{
    // Going from 300 to 100 bytes adds 2^64 - 200, which in unsigned arithmetic lowers the total
    // by 200.
    g_texture_bytes += bytes - m_bytes; // wraps like the counter itself
    m_bytes = bytes;
}

// Leaves this texture bound to the active unit; callers rely on that for their parameter and image
// calls.
void texture::bind_if_needed()
{
    GLint bound = 0;
    m_f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    if (GLuint(bound) != m_id)
        m_f->glBindTexture(GL_TEXTURE_2D, m_id);
}

bool texture::load(const QImage& image, const texture_options& options)
{
    ZK_RELEASE_ASSERT(is_created(), assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    // A job still under way would otherwise later overwrite the image loaded here.
    cancel_upload();
    bind_if_needed();
    // An earlier placeholder or background upload narrows the range of levels, so it is opened
    // again before the new image.
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1000);
    GLint maxSize = 0;
    m_f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // The sides are limited separately, so the shape may change: with a limit of 16384, an image
    // of 20000 x 1000 becomes 16384 x 1000.
    const int w = std::min(image.width(), int(maxSize));
    const int h = std::min(image.height(), int(maxSize));
    QImage img = (w != image.width() || h != image.height())
        ? image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        : image;
    if (options.flip)
        img = img.mirrored(false, true);
    m_width = img.width();
    m_height = img.height();
    GLint internalFormat = GL_RGB8;
    GLenum format = GL_RGB;
    std::uint64_t bytes = std::uint64_t(m_width) * std::uint64_t(m_height);
    if (img.hasAlphaChannel()) {
        img = img.convertToFormat(QImage::Format_RGBA8888);
        internalFormat = GL_RGBA8;
        format = GL_RGBA;
        bytes *= 4;
    } else {
        img = img.convertToFormat(QImage::Format_RGB888);
        bytes *= 3;
    }
    const GLint wrap = options.clamp != 0 ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    const GLint filter = options.filter == 1 ? GL_LINEAR : GL_NEAREST;
    // Mipmaps that are generated must also be sampled, or they only cost memory.
    const GLint minFilter = !options.mipmaps ? filter
        : options.filter == 1               ? GL_LINEAR_MIPMAP_LINEAR
                                            : GL_NEAREST_MIPMAP_NEAREST;
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // QImage rows are 4-byte aligned.
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    m_f->glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, m_width, m_height, 0, format, GL_UNSIGNED_BYTE, img.constBits());
    if (options.mipmaps) {
        m_f->glGenerateMipmap(GL_TEXTURE_2D);
        // Each level has a quarter of the texels of the one before, and 1 + 1/4 + 1/16 and so on
        // tends to 4/3.
        bytes = std::uint64_t(double(bytes) * 1.333333);
    }
    set_bytes(bytes);
    return true;
}

// Loads tightly packed float RGB texels, 12 bytes each. Rows are then a multiple of 4 bytes at any
// width, so the alignment of 4 adds no padding. Nearest filtering without mipmaps needs no level
// but this one.
bool texture::load(const float* rgb, int width, int height)
{
    ZK_RELEASE_ASSERT(is_created(), assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    cancel_upload();
    bind_if_needed();
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    m_f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    m_width = width;
    m_height = height;
    set_bytes(std::uint64_t(width) * std::uint64_t(height) * 12);
    return true;
}

// Acts on whichever texture is bound, so the caller binds this one first. With the maximum level
// at 0 the single texel counts as a complete mipmap chain, and mipmap filters can sample it.
void texture::set_placeholder()
{
    // One mid-grey texel until the image arrives.
    const std::uint8_t grey[4] = { 128, 128, 128, 255 };
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    m_f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, 1, 1, 0, GL_RGB, GL_UNSIGNED_BYTE, grey);
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    m_width = 1;
    m_height = 1;
    set_bytes(3);
}

// Does not wait: the worker holds the job too and drops it when it sees the flag. Whatever was
// uploaded so far stays in the texture.
void texture::cancel_upload()
{
    if (m_job) {
        m_job->cancel = true;
        m_job.reset();
    }
}

// Uploads the next part of a background image and returns true when nothing is left to do, which
// includes a failed or cancelled job. A negative budget uploads everything that remains. It has to
// run on the GUI thread with a current context.
bool texture::advance_upload(int budget_ms)
{
    if (!m_job)
        return true;
    texture_upload_job& job = *m_job;
    {
        const std::lock_guard lock(job.mutex);
        if (job.state == texture_upload_job::queued)
            return false;
        if (job.state != texture_upload_job::prepared) {
            // The texture keeps its placeholder after a failure; only a job that came from a file
            // has a name to report.
            if (job.state == texture_upload_job::failed && !job.file.isEmpty()) {
                const QString text = texture_tr("Loading texture: cannot read file %1").arg(job.file);
                ZK_GFX_LOG_USER(log_warning, "{}", text);
            }
            m_job.reset();
            return true;
        }
    }
    ZK_GL_CONTEXT_CHECK();
    // A draw may be in preparation when find_texture calls this, so the binding and the alignment
    // are saved here and put back at the end.
    GLint bound = 0;
    GLint alignment = 4;
    m_f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    m_f->glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    m_f->glBindTexture(GL_TEXTURE_2D, m_id);
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    const GLint internalFormat = job.alpha ? GL_RGBA8 : GL_RGB8;
    const GLenum format = job.alpha ? GL_RGBA : GL_RGB;
    const int last = int(job.levels.size()) - 1;
    // First part: the level range and the memory count are set for the whole chain, and the upload
    // starts at the smallest level. An image of 1000 x 600 has 10 levels, so it starts at level 9.
    if (!job.allocated) {
        m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, last);
        m_width = job.levels.front().width();
        m_height = job.levels.front().height();
        const std::uint64_t bytes = std::uint64_t(m_width) * std::uint64_t(m_height) * (job.alpha ? 4 : 3);
        set_bytes(std::uint64_t(double(bytes) * 1.333333));
        job.allocated = true;
        job.level = last;
        job.row = 0;
    }
    QElapsedTimer clock;
    clock.start();
    bool done = false;
    // The body runs at least once whatever the budget. The first round completes the 1 x 1 level,
    // so sampling moves off the placeholder within the first call.
    do {
        QImage& l = job.levels[std::size_t(job.level)];
        if (job.row == 0) {
            // A level's storage when its turn comes; only the finished levels, from the base level
            // on, are sampled meanwhile.
            m_f->glTexImage2D(GL_TEXTURE_2D, job.level, internalFormat, l.width(), l.height(), 0, format, GL_UNSIGNED_BYTE, nullptr);
        }
        const std::int64_t bandBytes = std::int64_t(4) << 20;
        // Bands of about 4 MiB keep the time between two looks at the clock short: an RGBA level
        // 8192 wide has 32768 bytes a row, so 128 rows go at once. A row larger than the band
        // still goes alone.
        const int rows = std::max(1, int(bandBytes / std::max<qsizetype>(1, l.bytesPerLine())));
        const int n = std::min(rows, l.height() - job.row);
        m_f->glTexSubImage2D(GL_TEXTURE_2D, job.level, 0, job.row, l.width(), n, format, GL_UNSIGNED_BYTE, l.constScanLine(job.row));
        job.row += n;
        if (job.row >= l.height()) {
            // The finished level becomes the base, so the texture sharpens step by step and no
            // half-filled level is sampled.
            m_f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, job.level);
            // Gives the level's pixels back as soon as OpenGL has its copy, rather than at the end
            // of the job.
            l = QImage();
            if (job.level == 0) {
                done = true;
            } else {
                --job.level;
                job.row = 0;
            }
        }
    } while (!done && (budget_ms < 0 || clock.elapsed() < budget_ms));
    m_f->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    m_f->glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    if (done)
        m_job.reset();
    return done;
}

// May be called again without harm, since a texture without a name returns early. A later create
// gives the object a new name.
void texture::release()
{
    cancel_upload();
    if (!m_created)
        return;
    ZK_GL_CONTEXT_CHECK();
    GLint bound = 0;
    m_f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    if (GLuint(bound) == m_id)
        m_f->glBindTexture(GL_TEXTURE_2D, 0);
    const GLuint id = m_id;
    m_f->glDeleteTextures(1, &id);
    m_id = 0;
    m_width = m_height = 0;
    m_created = false;
    set_bytes(0);
}

std::uint64_t texture::tot_bytes_allocated()
{
    return g_texture_bytes;
}

texture_pool& texture_pool::instance()
{
    static texture_pool pool;
    return pool;
}

texture_pool::texture_pool()
    : m_queue(std::make_shared<texture_worker_queue>())
{
    m_textures.max_load_factor(1.0f);
}

texture_pool::~texture_pool()
{
    for (auto& entry : m_textures) {
        if (entry.second->m_job)
            entry.second->m_job->cancel = true;
    }
    {
        // stopping is set under the lock, as the worker could otherwise test it, miss the change
        // and then sleep through the notification.
        const std::lock_guard lock(m_queue->mutex);
        m_queue->stopping = true;
        for (auto& job : m_queue->jobs)
            job->cancel = true;
    }
    m_queue->changed.notify_all();
    if (m_worker.joinable()) {
        // A decoder does not stop in the middle of an image: one still at work when the process
        // ends is left to end with it (the worker holds the queue and its job), rather than holding
        // up the exit until the image is read.
        std::unique_lock lock(m_queue->mutex);
        const bool idle = m_queue->changed.wait_for(
            lock, std::chrono::milliseconds(200), [this] { return m_queue->running == 0; });
        // The worker needs this mutex to leave its loop, so joining while holding it would never
        // end.
        lock.unlock();
        if (idle)
            m_worker.join();
        else
            m_worker.detach();
    }
    // At process exit no context is current: the names are dropped, not deleted.
    for (auto& entry : m_textures) {
        entry.second->m_job.reset();
        // Makes the later release in the texture's destructor return before any GL call.
        entry.second->m_created = false;
        entry.second->set_bytes(0);
    }
}

std::shared_ptr<texture> texture_pool::register_texture(std::shared_ptr<texture> t)
{
    const std::lock_guard lock(m_mutex);
    m_textures[t->id()] = t;
    return t;
}

void texture_pool::enqueue(std::shared_ptr<texture_upload_job> job)
{
    {
        const std::lock_guard lock(m_queue->mutex);
        // The thread starts with the first job, so a program without large images has none. The
        // quit signal is connected in the same branch and hence once.
        if (!m_worker.joinable()) {
            m_worker = std::thread([queue = m_queue] { prepare_images(*queue); });
            // Quitting stops what is in flight rather than waiting for it.
            if (QCoreApplication* app = QCoreApplication::instance())
                QObject::connect(app, &QCoreApplication::aboutToQuit, app, [this] { cancel_pending_uploads(); });
        }
        m_queue->jobs.push_back(std::move(job));
    }
    m_queue->changed.notify_all();
}

// The worker's loop: it touches only its queue and the jobs it takes.
static void prepare_images(texture_worker_queue& queue)
{
    for (;;) {
        std::shared_ptr<texture_upload_job> job;
        {
            std::unique_lock lock(queue.mutex);
            queue.changed.wait(lock, [&queue] { return queue.stopping || !queue.jobs.empty(); });
            // An empty queue after the wait means stopping. Jobs still queued are taken first, and
            // cancelled ones pass through without decoding.
            if (queue.jobs.empty())
                return;
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
            ++queue.running;
        }
        // Filled outside the job's lock, so that the GUI thread asking for the state is not held
        // up by the decoding.
        std::vector<QImage> levels;
        bool alpha = false;
        bool read = true;
        if (!job->cancel.load()) {
            QImage source;
            if (!job->file.isEmpty()) {
                cancellable_file device(job->file, job->cancel);
                // Without a buffer in between, the decoder's reads go on to readData, where the
                // cancel flag is tested.
                if (device.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
                    QImageReader reader(&device);
                    const QSize size = reader.size();
                    const QSize fitted = clamped_size(size, job->max_size);
                    // Set before reading, so that the reader delivers the image at the reduced
                    // size. An invalid size means that the format cannot tell it beforehand.
                    if (size.isValid() && fitted != size)
                        reader.setScaledSize(fitted);
                    source = reader.read();
                }
                read = !source.isNull();
            } else {
                source = std::move(job->source);
                const QSize fitted = clamped_size(source.size(), job->max_size);
                if (fitted != source.size() && !job->cancel.load())
                    source = source.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            }
            job->source = QImage();
            if (read && !job->cancel.load()) {
                alpha = source.hasAlphaChannel();
                const QImage::Format format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
                QImage level = upload_image(source, format, job->flip, job->cancel);
                source = QImage();
                // Halves each side, rounding down but not below 1, as OpenGL expects of a complete
                // chain: 1000 x 600, 500 x 300, and on to 3 x 2 and 1 x 1.
                while (!level.isNull() && !job->cancel.load()) {
                    const int w = level.width(), h = level.height();
                    levels.push_back(level);
                    if (w == 1 && h == 1)
                        break;
                    level = level.scaled(std::max(1, w / 2), std::max(1, h / 2), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(format);
                }
            }
        }
        {
            const std::lock_guard lock(job->mutex);
            // Asked first, because a cancel also makes the read fail and would otherwise be
            // reported as an unreadable file.
            if (job->cancel.load()) {
                job->state = texture_upload_job::cancelled;
            } else if (!read || levels.empty()) {
                job->state = texture_upload_job::failed;
            } else {
                job->levels = std::move(levels);
                job->alpha = alpha;
                job->state = texture_upload_job::prepared;
            }
        }
        {
            const std::lock_guard lock(queue.mutex);
            // Lowered after the state is set, so whoever waits for zero finds every job decided.
            --queue.running;
        }
        queue.changed.notify_all();
        // The upload advances when a frame looks the texture up, so the finished job needs a
        // frame.
        if (!job->cancel.load())
            request_repaint();
    }
}

std::shared_ptr<texture> texture_pool::load_texture(
    const QImage& image, QOpenGLFunctions_3_3_Core* f, const texture_options& options)
{
    auto t = std::make_shared<texture>(f);
    // The product is formed in 64 bits: 50000 x 50000 is 2.5 billion and would overflow an int.
    if (!options.mipmaps || std::int64_t(image.width()) * image.height() <= kBackgroundPixels) {
        t->load(image, options);
        return register_texture(std::move(t));
    }
    auto job = std::make_shared<texture_upload_job>();
    job->source = image;
    return start_background(std::move(t), std::move(job), f, options);
}

// Gives the texture its placeholder and final sampling settings, then registers and queues it. The
// job is attached and the texture registered before the queueing, so that the repaint asked for by
// the worker can already find both.
std::shared_ptr<texture> texture_pool::start_background(std::shared_ptr<texture> t,
    std::shared_ptr<texture_upload_job> job, QOpenGLFunctions_3_3_Core* f, const texture_options& options)
{
    job->max_size = gl_max_texture_size(f);
    job->flip = options.flip;
    // The placeholder and the parameter calls below act on the bound texture.
    t->bind_if_needed();
    t->set_placeholder();
    // The final settings now: the placeholder is one complete level, which they sample.
    const GLint wrap = options.clamp != 0 ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    f->glTexParameteri(
        GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, options.filter == 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, options.filter == 1 ? GL_LINEAR : GL_NEAREST);
    t->m_job = job;
    register_texture(t);
    enqueue(std::move(job));
    return t;
}

// Returns null for an image that cannot be read at once. On the background path a texture is
// always returned, and a decoding failure shows up later as a warning and a lasting placeholder.
std::shared_ptr<texture> texture_pool::load_texture_file(
    const QString& file, QOpenGLFunctions_3_3_Core* f, const texture_options& options)
{
    // Asks for the size without decoding the pixels, which is what decides whether the work goes
    // to the worker.
    const QSize size = QImageReader(file).size();
    if (!options.mipmaps || !size.isValid() || std::int64_t(size.width()) * size.height() <= kBackgroundPixels) {
        const QImage image(file);
        if (image.isNull())
            return nullptr;
        return load_texture(image, f, options);
    }
    auto job = std::make_shared<texture_upload_job>();
    job->file = file;
    return start_background(std::make_shared<texture>(f), std::move(job), f, options);
}

// Blocks until the queue is empty and no job is running; the results are prepared by then but not
// uploaded.
void texture_pool::wait_for_prepared_images()
{
    std::unique_lock lock(m_queue->mutex);
    m_queue->changed.wait(lock, [this] { return m_queue->jobs.empty() && m_queue->running == 0; });
}

void texture_pool::finish_pending_uploads()
{
    // The uploads' progress is kept on the GUI thread.
    if (!on_gui_thread())
        return;
    wait_for_prepared_images();
    // Collected under the lock and uploaded outside it, so the map is not locked during long GL
    // work. The shared pointers keep the textures alive meanwhile.
    std::vector<std::shared_ptr<texture>> pending;
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& entry : m_textures) {
            if (entry.second->upload_pending())
                pending.push_back(entry.second);
        }
    }
    for (const auto& t : pending)
        t->advance_upload(-1);
}

void texture_pool::set_upload_pacing(int budget_ms, int pause_ms)
{
    // Values out of range are raised to the limit: a budget of 0 and a pause of -5 become 1 and 0.
    g_upload_budget_ms = std::max(1, budget_ms);
    g_upload_pause_ms = std::max(0, pause_ms);
}

std::size_t texture_pool::pending_uploads() const
{
    const std::lock_guard lock(m_mutex);
    return std::size_t(std::count_if(
        m_textures.begin(), m_textures.end(), [](const auto& entry) { return entry.second->upload_pending(); }));
}

// Flags the waiting jobs, then drops the job of each texture, which reaches the one being decoded
// too. The two locks are taken one after the other and never together, so they cannot deadlock.
void texture_pool::cancel_pending_uploads()
{
    {
        const std::lock_guard lock(m_queue->mutex);
        for (auto& job : m_queue->jobs)
            job->cancel = true;
    }
    const std::lock_guard lock(m_mutex);
    for (auto& entry : m_textures)
        entry.second->cancel_upload();
}

// Takes over the depth texture of a framebuffer without copying it. Returns null if the
// framebuffer has no depth texture to give.
std::shared_ptr<texture> texture_pool::insert_texture(gl_framebuffer& framebuffer, QOpenGLFunctions_3_3_Core* f)
{
    if (framebuffer.type() != gl_framebuffer::DEPTH_TEXTURE || framebuffer.texture_name() == 0)
        return nullptr;
    // Built around the framebuffer's name: no new GL name is generated.
    std::shared_ptr<texture> t(new texture(f, texture::adopt));
    t->m_id = framebuffer.texture_name();
    t->m_width = framebuffer.width();
    t->m_height = framebuffer.height();
    t->m_created = true;
    t->set_bytes(framebuffer.texture_bytes());
    framebuffer.detach_texture();
    const std::lock_guard lock(m_mutex);
    // Does not replace an existing entry. The assertion holds because two live textures of one
    // context cannot share a name; an entry left behind for a deleted name would break it.
    const auto inserted = m_textures.emplace(t->id(), t);
    ZK_RELEASE_ASSERT(inserted.second, assertion_kind::postcondition);
    return t;
}

// More than a lookup: on the GUI thread with a current context it also moves a pending upload
// forward. Returns null for an unknown id.
std::shared_ptr<texture> texture_pool::find_texture(std::uint32_t id) const
{
    std::shared_ptr<texture> t;
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_textures.find(id);
        if (it == m_textures.end())
            return nullptr;
        t = it->second;
    }
    // The texture about to be drawn takes the next part of its image, a few milliseconds' worth,
    // when the pause since the last part has passed.
    if (t->upload_pending() && on_gui_thread() && QOpenGLContext::currentContext()) {
        // One clock for all textures, so a frame that looks up many pending ones still uploads a
        // single part. It restarts after the part, which makes the pause count from its end: 12 ms
        // of work, then at least 50 ms of rest by default.
        static QElapsedTimer sinceLastSlice;
        if (!sinceLastSlice.isValid() || sinceLastSlice.elapsed() >= g_upload_pause_ms.load()) {
            t->advance_upload(g_upload_budget_ms.load());
            sinceLastSlice.start();
        }
        // Requested even when no part was due, or the upload would stall once nothing else
        // repaints the view.
        if (t->upload_pending())
            request_repaint();
    }
    return t;
}

// Takes the texture out of the pool and returns false for an unknown id. The GL name is deleted
// when the last shared pointer goes, which may be a caller's.
bool texture_pool::remove_texture(std::uint32_t id)
{
    std::shared_ptr<texture> removed; // deleted outside the lock: it makes a GL call
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_textures.find(id);
        if (it == m_textures.end())
            return false;
        ZK_RELEASE_ASSERT(it->first == it->second->id(), assertion_kind::postcondition);
        removed = std::move(it->second);
        m_textures.erase(it);
    }
    return true;
}

std::size_t texture_pool::size() const
{
    const std::lock_guard lock(m_mutex);
    return m_textures.size();
}

void texture_pool::clear()
{
    cancel_pending_uploads();
    // Declared before the lock, hence destroyed after it is released: the textures are deleted
    // outside the lock, and that needs a current context.
    std::unordered_map<std::uint32_t, std::shared_ptr<texture>> removed;
    const std::lock_guard lock(m_mutex);
    removed.swap(m_textures);
}

} // namespace zk::graphics
