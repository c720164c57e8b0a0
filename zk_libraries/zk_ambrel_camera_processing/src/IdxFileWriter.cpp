/*
 * Writes the index of a data file: the magic, then one 24-byte record of payload start, payload
 * end and time for each frame. m_end follows the last complete record, and close() trims the file
 * to it, also when the destructor makes the call.
 */
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>
#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include "camera_file_format.hpp"

namespace zk::ambrel_camera_processing {

IdxFileWriter::IdxFileWriter(const QString& path)
    : QFile(path)
{ }

IdxFileWriter::~IdxFileWriter()
{
    close();
}

bool IdxFileWriter::open()
{
    m_count = 0;
    m_end = 0;
    if (!format::open_for_writing(*this, format::INDEX_MAGIC, format::INDEX_MAGIC_SIZE))
        return false;
    m_end = format::INDEX_MAGIC_SIZE;
    return true;
}

bool IdxFileWriter::appendRecord(const Frame& frame, double offset)
{
    if (!isOpen())
        return false;
    qint64 end = 0;
    // The record stores an end, not a size; a sum beyond 64 bits is refused before anything is
    // written.
    if (__builtin_add_overflow(frame.offset, frame.size, &end))
        return false;
    const qint64 start = pos();
    if (!format::write_triple(*this, { frame.offset, end, unixTimeToAmbrelTime(frame.time, offset) })) {
        // Lets the next append overwrite the partial record.
        seek(start);
        return false;
    }
    m_end = pos();
    ++m_count;
    return true;
}

void IdxFileWriter::close()
{
    format::trim_and_close(*this, m_end);
}

bool IdxFileWriter::remove()
{
    if (isOpen())
        QFile::close();
    m_count = 0;
    m_end = 0;
    return QFile::remove();
}

} // namespace zk::ambrel_camera_processing
