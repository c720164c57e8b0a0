#pragma once
#include <zk_ambrel_camera_processing/Frame.hpp>
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtCore/QFile>

namespace zk::ambrel_camera_processing {

// Writes a camera index file: the magic on open, then one record per appended frame.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT IdxFileWriter : public QFile
{
public:
    explicit IdxFileWriter(const QString& path);
    ~IdxFileWriter() override;

    // Creates or truncates the file and writes the magic; the count starts at 0.
    bool open();
    // Appends {offset, offset + size, device time of frame.time - offset}. On a short write the
    // position goes back to the record's start, so that the next record stays aligned.
    bool appendRecord(const Frame& frame, double offset);
    int count() const { return m_count; }
    // Closes the file, dropping a partial record a failed last append left.
    void close() override;
    bool remove();

private:
    int m_count = 0;
    qint64 m_end = 0;
};

} // namespace zk::ambrel_camera_processing
