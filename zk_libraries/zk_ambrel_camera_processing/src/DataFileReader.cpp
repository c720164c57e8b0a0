#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>
#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include "camera_file_format.hpp"

#include <limits>
#include <memory>

namespace zk::ambrel_camera_processing {

DataFileReader::DataFileReader(const QString& path)
    : QFile(path)
{ }

bool DataFileReader::open()
{
    return format::open_for_reading(*this, format::DATA_MAGIC_SIZE);
}

bool DataFileReader::validate()
{
    if (!open())
        return false;
    if (m_validated)
        return true;
    if (!format::check_magic(*this, format::DATA_MAGIC, format::DATA_MAGIC_SIZE))
        return false;
    m_validated = true;
    return true;
}

bool DataFileReader::readRecord(qint64 recordOffset, double offset, Frame* frame, QByteArray* payload)
{
    if (recordOffset < 0)
        recordOffset = format::DATA_MAGIC_SIZE;
    if (recordOffset < format::DATA_MAGIC_SIZE)
        return false;
    if (!seek(recordOffset))
        return false;
    format::triple header;
    if (!format::read_triple(*this, header))
        return false;
    const qint64 size = header.c;
    const qint64 payloadOffset = pos();
    // A size running past the largest offset is damage: the next record offset would wrap around.
    if (size <= 0 || size > std::numeric_limits<qint64>::max() - payloadOffset)
        return false;
    if (!frame && !payload)
        return true;
    if (frame)
        *frame = Frame { ambrelTimeToUnixTime(header.b, offset), size, payloadOffset };
    if (!payload)
        return true;
    *payload = format::read_payload(*this, payloadOffset, size);
    return !payload->isNull();
}

QByteArray DataFileReader::readFrame(const Frame& frame)
{
    return format::read_payload(*this, frame.offset, frame.size);
}

// The index must list exactly the records of the data file's record walk, in order: each record's
// payload start and end as its header gives them, and nothing after the last. Anything else (a
// missing, repeated, zeroed or foreign record) would lose frames or hand out wrong ones. The times
// are not compared: an index may carry times shifted from the device's.
bool DataFileReader::indexCoversData(IdxFileReader& index)
{
    const qint64 recordBytes = index.size() - format::INDEX_MAGIC_SIZE;
    if (recordBytes < 0 || recordBytes % format::INDEX_RECORD_SIZE != 0)
        return false; // cut inside a record: written by a run that did not finish

    // Without the data file nothing can be compared; the index is all there is.
    const bool wasOpen = isOpen();
    const qint64 savedPos = wasOpen ? pos() : 0;
    if (!open())
        return true;

    bool covers = index.seek(format::INDEX_MAGIC_SIZE);
    qint64 nextRecord = format::DATA_MAGIC_SIZE;
    Frame frame;
    for (qint64 i = 0; covers && i < recordBytes / format::INDEX_RECORD_SIZE; ++i) {
        format::triple listed;
        if (!format::read_triple(index, listed) || !readRecord(nextRecord, 0.0, &frame, nullptr)
            || listed.a != frame.offset || listed.b != frame.offset + frame.size)
            covers = false;
        else
            nextRecord = listed.b;
    }
    // An index that stops before the data file's last record would silently lose frames.
    if (covers && readRecord(nextRecord, 0.0, nullptr, nullptr))
        covers = false;
    index.seek(format::INDEX_MAGIC_SIZE);

    if (wasOpen)
        seek(savedPos);
    else
        close();
    return covers;
}

bool DataFileReader::rebuildIndex(const QString& indexPath)
{
    IdxFileWriter writer(indexPath);
    if (!writer.open())
        return false;
    qint64 recordOffset = format::DATA_MAGIC_SIZE;
    Frame frame;
    while (readRecord(recordOffset, 0.0, &frame, nullptr)) {
        if (!writer.appendRecord(frame, 0.0))
            return false;
        recordOffset = frame.offset + frame.size;
    }
    writer.close();
    return writer.error() == QFileDevice::NoError;
}

IdxFileReader* DataFileReader::getIndexReader(bool create, const QString& indexPath)
{
    const QString path = indexPath.isEmpty() ? format::default_index_path(fileName()) : indexPath;
    {
        auto index = std::make_unique<IdxFileReader>(path);
        if (index->validate() && indexCoversData(*index))
            return index.release();
    }
    if (!create)
        return nullptr;
    if (!validate())
        return nullptr;
    if (!rebuildIndex(path))
        return nullptr;
    return getIndexReader(false, path);
}

void DataFileReader::close()
{
    m_validated = false;
    QFile::close();
}

qint64 DataFileReader::frameOffsetToRecordOffset(qint64 frameOffset)
{
    return frameOffset - format::RECORD_HEADER_SIZE;
}

qint64 DataFileReader::recordOffsetToFrameOffset(qint64 recordOffset)
{
    return recordOffset + format::RECORD_HEADER_SIZE;
}

} // namespace zk::ambrel_camera_processing
