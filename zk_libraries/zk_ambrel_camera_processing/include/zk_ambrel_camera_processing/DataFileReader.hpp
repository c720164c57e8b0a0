#pragma once
#include <zk_ambrel_camera_processing/Frame.hpp>
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>

namespace zk::ambrel_camera_processing {

class IdxFileReader;

// Reads a camera data file (".scamraw"): a magic text followed by records of a 24-byte header
// (sequence, device time, payload size) and a JPEG payload.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT DataFileReader : public QFile
{
public:
    explicit DataFileReader(const QString& path);

    // Opens read-only at the first record; true when already open. Does not look at the magic.
    bool open();
    // Checks the magic once per opening (opens when needed); the position is then the first record.
    bool validate();
    // Reads the record whose header starts at recordOffset (negative: the first record). frame and
    // payload may be null; with both null only the header is checked. offset (seconds) is added to
    // the frame time. A payload that is not all in the file makes the result false.
    bool readRecord(qint64 recordOffset, double offset, Frame* frame, QByteArray* payload);
    // The frame's payload, or a null array when it is not all in the file.
    QByteArray readFrame(const Frame& frame);
    // A new index reader (owned by the caller) at the first index record, or null. The index is at
    // indexPath, or beside the data file when indexPath is empty. An index that fails its magic, ends
    // in a partial record or does not list exactly the data file's records (payload start and end of
    // each, in order) is not used; with create it is rebuilt from the data file.
    IdxFileReader* getIndexReader(bool create, const QString& indexPath = QString());
    void close() override;

    static qint64 frameOffsetToRecordOffset(qint64 frameOffset);
    static qint64 recordOffsetToFrameOffset(qint64 recordOffset);

private:
    bool m_validated = false;

    bool indexCoversData(IdxFileReader& index);
    bool rebuildIndex(const QString& indexPath);
};

} // namespace zk::ambrel_camera_processing
