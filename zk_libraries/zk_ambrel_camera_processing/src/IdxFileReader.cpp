/*
 * Reads an index file one record at a time, turning each start, end and time into a Frame. open()
 * places the file at the first record, and the magic check in validate() ends at the same place.
 */
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>
#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include "camera_file_format.hpp"

namespace zk::ambrel_camera_processing {

IdxFileReader::IdxFileReader(const QString& path)
    : QFile(path)
{ }

bool IdxFileReader::open()
{
    return format::open_for_reading(*this, format::INDEX_MAGIC_SIZE);
}

bool IdxFileReader::validate()
{
    if (!open())
        return false;
    // Leaves the read position alone, so a repeated call between records loses nothing.
    if (m_validated)
        return true;
    if (!format::check_magic(*this, format::INDEX_MAGIC, format::INDEX_MAGIC_SIZE))
        return false;
    m_validated = true;
    return true;
}

bool IdxFileReader::readRecord(Frame* frame, double offset)
{
    format::triple r;
    if (!format::read_triple(*this, r))
        return false;
    const qint64 start = r.a;
    const qint64 end = r.b;
    // Start 62 and end 162 give size 100 at offset 62; an empty or reversed range is refused.
    if (!(start > 0 && start < end))
        return false;
    *frame = Frame { ambrelTimeToUnixTime(r.c, offset), end - start, start };
    return true;
}

void IdxFileReader::close()
{
    m_validated = false;
    QFile::close();
}

} // namespace zk::ambrel_camera_processing
