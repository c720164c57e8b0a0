#pragma once
#include <W5Core/w5core_export.h>

#include <QFileDevice>
#include <QString>

#include <memory>

// Writes a file as a whole: the bytes go to a temporary file beside the target, and commit()
// renames it over the target only when every write succeeded, so a failed write leaves the
// previous file as it was. A target that exists but is no regular file (a device, a pipe) is
// written directly: renaming over it would replace the node itself.
class W5CORE_EXPORT ReplacingFile
{
public:
    explicit ReplacingFile(const QString& path);
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    // Without a commit the temporary file is removed and the target is untouched.
    ~ReplacingFile();

    // Opens for writing (text mode adds QIODevice::Text); false with errorString() set.
    bool open(bool text = false);
    // The device to write to; valid after a successful open().
    QFileDevice& device();
    // True when every byte is on the disk under the target's name.
    bool commit();
    QString errorString() const;

private:
    QString m_path;
    std::unique_ptr<QFileDevice> m_device;
};

// Replaces the content of path by bytes in one step: they go to a temporary file beside the target
// named ".<name>.<six letters>.saving", are put on the disk and renamed over the target (through a
// link to the target, whose permissions are kept). Temporary files of that form that a save stopped
// before its rename left beside the target are removed first. False, with the reason in error, when
// any step fails; the target is then as it was.
W5CORE_EXPORT bool replaceFileContents(const QString& path, const QByteArray& bytes, QString* error = nullptr);
