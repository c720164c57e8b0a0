#pragma once
#include <zk_ambrel_camera_processing/Frame.hpp>
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtCore/QFile>

namespace zk::ambrel_camera_processing {

// Reads a camera index file (".scamrawIndex"): a magic text and one 24-byte record per frame.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT IdxFileReader : public QFile
{
public:
    explicit IdxFileReader(const QString& path);

    // Opens read-only at the first index record; true when already open.
    bool open();
    // Checks the magic once per opening (opens when needed); the position is then the first record.
    bool validate();
    // Reads the record at the current position; false on a short or invalid record (frame untouched).
    // offset (seconds) is added to the frame time.
    bool readRecord(Frame* frame, double offset);
    void close() override;

private:
    bool m_validated = false;
};

} // namespace zk::ambrel_camera_processing
