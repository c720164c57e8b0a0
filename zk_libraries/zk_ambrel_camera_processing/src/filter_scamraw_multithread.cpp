#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>
#include <zk_ambrel_camera_processing/duplicate_frame_filter.hpp>
#include <zk_ambrel_camera_processing/filter_scamraw_multithread.hpp>
#include <zk_ambrel_camera_processing/image_warper.hpp>
#include <zk_ambrel_camera_processing/solid_frame_filter.hpp>

#include "camera_file_format.hpp"

#include <QtConcurrent/QtConcurrentMap>
#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>

#include <memory>
#include <vector>

namespace zk::ambrel_camera_processing {

namespace {

constexpr int THUMBNAIL_WIDTH = 320;
constexpr int THUMBNAIL_HEIGHT = 180;
constexpr int WARPED_JPEG_QUALITY = 95;

// A slot holds no decoded full-size frame: a frame that is warped is decoded a second time by the
// worker that warps it. A batch of 100 decoded 1080p frames would hold 0.8 GB, several times that once
// the allocator's per-thread heaps fragment, while the second decode costs a few percent of the warp
// and the JPEG encoding.
struct frame_slot
{
    bool keep = false;
    bool encode_failed = false;
    double time = -1.0;
    QImage thumbnail; // what the filter tests look at; kept for the next frame's duplicate test
    QByteArray payload;
};

struct job_switches
{
    bool solid = false;
    bool duplicate = false;
    bool warping = false;
    bool testing() const { return solid || duplicate; }
};

void decode_slot(frame_slot& slot, const job_switches& on)
{
    QImage image = QImage::fromData(slot.payload);
    if (image.isNull()) {
        slot.keep = false;
        return;
    }
    slot.keep = true;
    if (on.testing()) {
        // Nearest-pixel scaling commutes with the conversion to 32 bits, so convert the small image.
        slot.thumbnail
            = image.scaled(THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        if (slot.thumbnail.depth() != 32)
            slot.thumbnail = slot.thumbnail.convertToFormat(QImage::Format_RGB32);
    }
}

void filter_and_warp_slot(
    frame_slot& slot, const QImage& previousThumbnail, const job_switches& on, const image_warper* warper)
{
    if (!slot.keep)
        return;
    if (on.solid && solid_frame_filter::should_skip(slot.thumbnail))
        slot.keep = false;
    else if (on.duplicate && !previousThumbnail.isNull()
        && duplicate_frame_filter::should_skip(slot.thumbnail, previousThumbnail))
        slot.keep = false;

    if (slot.keep && on.warping) {
        const QImage warped = warper->apply_warpmap(QImage::fromData(slot.payload));
        QByteArray encoded;
        QBuffer buffer(&encoded);
        if (warped.isNull() || !buffer.open(QIODevice::WriteOnly)
            || !warped.save(&buffer, "JPG", WARPED_JPEG_QUALITY)) {
            slot.encode_failed = true;
        } else {
            slot.payload = std::move(encoded);
        }
    }
}

bool same_file(const QString& a, const QString& b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

void write_flags_file(const QString& folder, const job_switches& on)
{
    QJsonObject flags;
    flags.insert(QLatin1String("solid"), on.solid);
    flags.insert(QLatin1String("duplicate"), on.duplicate);
    flags.insert(QLatin1String("warping"), on.warping);
    QSaveFile file(QDir(folder).filePath(QStringLiteral("filter_flags_scamraw.json")));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(flags).toJson(QJsonDocument::Indented));
    file.commit();
}

// The record offsets of every frame of the input, from its index (rebuilt beside it when needed).
error_codes list_records(DataFileReader& input, std::vector<qint64>& records)
{
    const std::unique_ptr<IdxFileReader> index(input.getIndexReader(true));
    if (!index)
        return error_codes::input_index_invalid;
    records.reserve(
        size_t(std::max<qint64>(0, index->size() - format::INDEX_MAGIC_SIZE) / format::INDEX_RECORD_SIZE));
    while (!index->atEnd()) {
        Frame frame;
        if (!index->readRecord(&frame, 0.0))
            return error_codes::input_index_invalid;
        records.push_back(DataFileReader::frameOffsetToRecordOffset(frame.offset));
    }
    return error_codes::success;
}

error_codes filter_batches(DataFileReader& input, DataFileWriter& output, const std::vector<qint64>& records,
    const job_switches& on, const image_warper* warper, progress_observer_base* observer, int batchSize)
{
    const qint64 n = qint64(records.size());
    const qint64 batches = (n + batchSize - 1) / batchSize;
    frame_slot carried;
    std::vector<frame_slot> slots;
    for (qint64 b = 0; b < batches; ++b) {
        const qint64 first = b * batchSize;
        slots.assign(size_t(std::min<qint64>(batchSize, n - first)), frame_slot {});

        // The input is read on this thread only.
        for (size_t i = 0; i < slots.size(); ++i) {
            Frame frame;
            if (!input.readRecord(records[size_t(first) + i], 0.0, &frame, nullptr))
                return error_codes::record_read_failed;
            QByteArray payload = input.readFrame(frame);
            if (payload.isNull())
                return error_codes::frame_read_failed;
            slots[i].keep = true;
            slots[i].time = frame.time;
            slots[i].payload = std::move(payload);
        }

        QtConcurrent::blockingMap(slots, [&on](frame_slot& slot) { decode_slot(slot, on); });

        // Each frame's duplicate test looks at the frame before it in the input, written or not;
        // the first frame of a batch at the last frame of the batch before.
        frame_slot* const base = slots.data();
        QtConcurrent::blockingMap(slots, [&, base](frame_slot& slot) {
            const size_t i = size_t(&slot - base);
            const QImage& previous = i > 0 ? base[i - 1].thumbnail : carried.thumbnail;
            filter_and_warp_slot(slot, previous, on, warper);
        });

        for (const frame_slot& slot : slots) {
            if (!slot.keep)
                continue;
            if (slot.encode_failed || output.appendFrame(slot.time, 0.0, slot.payload) == 0)
                return error_codes::frame_write_failed;
        }

        carried = std::move(slots.back());
        if (observer && observer->cancel_requested.load())
            return error_codes::cancelled;
        if (observer)
            observer->progress(int(float(b + 1) / float(batches + 1) * 100.0f));
    }
    return error_codes::success;
}

bool deletes_output(error_codes code)
{
    switch (code) {
    case error_codes::frame_read_failed:
    case error_codes::frame_write_failed:
    case error_codes::input_index_invalid:
    case error_codes::record_read_failed:
    case error_codes::cancelled:
        return true;
    default:
        return false;
    }
}

} // namespace

error_codes filter_scamraw_multithread(const QString& inputPath, const QString& outputPath,
    const QString& outputFolder, bool solid, bool duplicate, bool warping,
    const std::filesystem::path& warpMapPath, progress_observer_base* observer, int batchSize,
    bool writeFlags)
{
    const job_switches on { solid, duplicate, warping };
    if (!QFileInfo(outputFolder).isDir())
        return error_codes::output_folder_invalid;

    DataFileReader input(inputPath);
    if (!input.open())
        return error_codes::input_open_failed;
    if (!input.validate())
        return error_codes::input_invalid;

    std::unique_ptr<image_warper> warper;
    if (warping) {
        warper = std::make_unique<image_warper>(warpMapPath);
        if (!warper->open())
            return error_codes::warpmap_open_failed;
        if (!warper->validate())
            return error_codes::warpmap_invalid;
        if (!warper->read_warpmap())
            return error_codes::warpmap_read_failed;
    }

    // Truncating the output would destroy the input it is read from, and an output whose index has
    // the input's index path would replace the input's index with its own.
    if (same_file(inputPath, outputPath)
        || format::default_index_path(inputPath) == format::default_index_path(outputPath))
        return error_codes::output_open_failed;
    DataFileWriter output(outputPath);
    if (!output.open())
        return error_codes::output_open_failed;

    std::vector<qint64> records;
    error_codes result = list_records(input, records);
    if (result == error_codes::success && !records.empty())
        result = filter_batches(input, output, records, on, warper.get(), observer, std::max(1, batchSize));
    input.close();

    if (output.count() == 0)
        output.remove();
    else
        output.close();
    if (deletes_output(result)) {
        output.remove();
        return result;
    }

    // Whatever index lies beside the output describes an older file.
    const QString outputIndexPath = format::default_index_path(outputPath);
    for (const QString& stale : { outputPath + QLatin1String("Index"), outputIndexPath }) {
        if (QFile::exists(stale))
            QFile::remove(stale);
    }
    {
        DataFileReader written(outputPath);
        const std::unique_ptr<IdxFileReader> index(written.getIndexReader(true));
        if (!index) {
            QFile::remove(outputIndexPath);
            return error_codes::output_index_failed;
        }
    }

    if (writeFlags)
        write_flags_file(outputFolder, on);
    if (observer)
        observer->progress(100);
    return error_codes::success;
}

} // namespace zk::ambrel_camera_processing
