#pragma once
// Layout of the camera data file and its index, shared by the readers and writers.

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QtEndian>

#include <limits>

namespace zk::ambrel_camera_processing::format {

inline constexpr char DATA_MAGIC[] = "KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n";
inline constexpr char INDEX_MAGIC[] = "KWB-OWQ-DAMIK-STREAMINGCAMERADATAINDEX-1.0\n";
inline constexpr qint64 DATA_MAGIC_SIZE = sizeof(DATA_MAGIC) - 1; // 38
inline constexpr qint64 INDEX_MAGIC_SIZE = sizeof(INDEX_MAGIC) - 1; // 43
inline constexpr qint64 RECORD_HEADER_SIZE = 24;
inline constexpr qint64 INDEX_RECORD_SIZE = 24;
inline constexpr char INDEX_SUFFIX[] = ".scamrawIndex";

static_assert(DATA_MAGIC_SIZE == 38 && INDEX_MAGIC_SIZE == 43);

// Three little-endian int64 values back to back: a data record header (sequence, time, size) or an
// index record (start, end, time).
struct triple
{
    qint64 a = 0;
    qint64 b = 0;
    qint64 c = 0;
};

inline void encode(const triple& t, char* out)
{
    qToLittleEndian<qint64>(t.a, out);
    qToLittleEndian<qint64>(t.b, out + 8);
    qToLittleEndian<qint64>(t.c, out + 16);
}

// Reads 24 bytes at the current position; false on a short read.
inline bool read_triple(QFile& file, triple& t)
{
    char buf[24];
    if (file.read(buf, sizeof buf) != qint64(sizeof buf))
        return false;
    t.a = qFromLittleEndian<qint64>(buf);
    t.b = qFromLittleEndian<qint64>(buf + 8);
    t.c = qFromLittleEndian<qint64>(buf + 16);
    return true;
}

inline bool write_triple(QFile& file, const triple& t)
{
    char buf[24];
    encode(t, buf);
    return file.write(buf, sizeof buf) == qint64(sizeof buf);
}

// Opens read-only and places the file at its first record, as the readers' open() do.
inline bool open_for_reading(QFile& file, qint64 firstRecord)
{
    if (file.isOpen())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.seek(firstRecord);
}

// Compares the first bytes of the file with the magic; leaves the position just after it.
inline bool check_magic(QFile& file, const char* magic, qint64 size)
{
    if (!file.seek(0))
        return false;
    const QByteArray head = file.read(size);
    return head.size() == size && head == QByteArray::fromRawData(magic, int(size));
}

// Unbuffered, so that a failed write shows in the result of the append that made it. A file whose
// magic could not be written is closed: records appended to it would make a file no reader accepts.
inline bool open_for_writing(QFile& file, const char* magic, qint64 size)
{
    if (file.isOpen())
        file.QFile::close();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return false;
    if (file.write(magic, size) != size) {
        file.QFile::close();
        return false;
    }
    return true;
}

// Drops what a failed append left past the last complete record.
inline void trim_and_close(QFile& file, qint64 end)
{
    if (file.isOpen() && end > 0 && file.size() > end)
        file.resize(end);
    file.QFile::close(); // not the writer's own close, which calls this
}

// Reads size bytes at offset; a null array when they are not all there. The size is checked against
// the file first so that a damaged size field cannot ask for a huge allocation.
inline QByteArray read_payload(QFile& file, qint64 offset, qint64 size)
{
    if (offset < 0 || size <= 0 || size > std::numeric_limits<int>::max() - 64)
        return {};
    const qint64 fileSize = file.size();
    if (offset > fileSize || size > fileSize - offset)
        return {};
    if (!file.seek(offset))
        return {};
    QByteArray data(int(size), Qt::Uninitialized);
    if (file.read(data.data(), size) != size)
        return {};
    return data;
}

// The index that belongs to a data file: its complete base name + ".scamrawIndex" in its folder.
inline QString default_index_path(const QString& dataPath)
{
    const QFileInfo info(dataPath);
    return info.absoluteDir().absoluteFilePath(info.completeBaseName() + QLatin1String(INDEX_SUFFIX));
}

} // namespace zk::ambrel_camera_processing::format
