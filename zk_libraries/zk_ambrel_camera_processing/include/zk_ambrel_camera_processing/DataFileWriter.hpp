#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>

namespace zk::ambrel_camera_processing {

// Writes a camera data file: the magic on open, then one record per appended frame.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT DataFileWriter : public QFile
{
public:
    explicit DataFileWriter(const QString& path);
    ~DataFileWriter() override;

    // Creates or truncates the file and writes the magic; the count starts at 0.
    bool open();
    // Appends a record for a frame at Unix time `time` (offset seconds subtracted). Returns the
    // payload offset, or 0 when nothing was appended: an empty payload (a record of size 0 would end
    // the file for every reader) or a short write, after which the position is back at the record's
    // start and the count unchanged.
    qint64 appendFrame(double time, double offset, const QByteArray& payload);
    int count() const { return m_count; }
    // Closes the file, dropping whatever a failed last append left after the last complete record.
    void close() override;
    bool remove();

private:
    int m_count = 0;
    qint64 m_end = 0;
};

} // namespace zk::ambrel_camera_processing
