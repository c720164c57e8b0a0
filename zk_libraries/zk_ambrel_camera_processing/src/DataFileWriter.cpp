/*
 * Writes a camera data file: open() truncates it and writes the magic, and each appendFrame() adds
 * a 24-byte header and the payload. m_end marks the end of the last complete record. close(),
 * which the destructor also calls, cuts the file back to that mark.
 */
#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include "camera_file_format.hpp"

namespace zk::ambrel_camera_processing {

DataFileWriter::DataFileWriter(const QString& path)
    : QFile(path)
{ }

DataFileWriter::~DataFileWriter()
{
    close();
}

bool DataFileWriter::open()
{
    m_count = 0;
    m_end = 0;
    if (!format::open_for_writing(*this, format::DATA_MAGIC, format::DATA_MAGIC_SIZE))
        return false;
    m_end = format::DATA_MAGIC_SIZE;
    return true;
}

qint64 DataFileWriter::appendFrame(double time, double offset, const QByteArray& payload)
{
    if (!isOpen() || payload.isEmpty())
        return 0;
    const qint64 start = pos();
    const qint64 size = payload.size();
    const bool written
        = format::write_triple(*this, { qint64(m_count), unixTimeToAmbrelTime(time, offset), size })
        && write(payload.constData(), size) == size;
    if (!written) {
        // The next append then overwrites the partial record; m_end has not moved, so close()
        // trims what is left.
        seek(start);
        return 0;
    }
    m_end = pos();
    ++m_count;
    // The payload's offset, not the header's: the first frame gives 38 + 24 = 62, so 0 can only
    // mean failure.
    return start + format::RECORD_HEADER_SIZE;
}

void DataFileWriter::close()
{
    format::trim_and_close(*this, m_end);
}

bool DataFileWriter::remove()
{
    if (isOpen())
        QFile::close();
    m_count = 0;
    m_end = 0;
    return QFile::remove();
}

} // namespace zk::ambrel_camera_processing
