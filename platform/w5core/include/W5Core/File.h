#pragma once
#include <W5Core/FolderName.h>
#include <W5Core/w5core_export.h>

#include <QDomDocument>
#include <QFile>
#include <QString>

// Static path helpers. Paths are QStrings with "/" separators; nothing here throws.
class W5CORE_EXPORT W5File
{
public:
    W5File() = delete;

    static bool exists(const QString& path);
    static QString getAbsoluteDir(const QString& path);
    static QString getFilename(const QString& path);
    // File name up to the first dot.
    static QString getBasename(const QString& path);
    // Text after the last dot of the file name, empty when there is none.
    static QString getLastSuffix(const QString& path);
    static QString removeLastSuffix(const QString& path);
    // Replaces the last suffix, or adds it when there is none; suffix given without dot.
    static QString replaceLastSuffix(const QString& path, const QString& suffix);
    // Appends "." + suffix unless the path already ends with that suffix (case-insensitive).
    static QString checkLastSuffix(const QString& path, const QString& suffix);
    // Same folder and suffixes, new base name.
    static QString substituteBasename(const QString& path, const QString& newBasename);

    static QString makeAbsoluteLocation(const QString& folder, const QString& name);
    static QString makeRelativeFilePath(const QString& path, const QString& baseFolder);
    // A free location for a sanitized name inside folder: the name itself, else <base>_v0.<suffix>,
    // <base>_v1.<suffix>, ... A name is taken when an entry has that file name, or starts with its
    // complete base name followed by "." or is that base name followed by "_data". Creates folder.
    static QString makeAbsoluteUniqueLocation(const QString& folder, const QString& name);

    static QString makeStandardFolderPlusFilename(W5::FolderName kind, const QString& name);
    static QString makeStandardFolderPlusUniqueFilename(W5::FolderName kind, const QString& name);
    static QString makeStandardFolderPlusBasename(W5::FolderName kind, const QString& basename);

    // Recursive copy into to (created); existing files are kept. Refuses a target inside the source.
    static bool copyDir(const QString& from, const QString& to);

    static bool isRegularWindowsFilename(const QString& name);
    // The largest item description (and other XML document of a project folder) read; a big
    // project's descriptions reach tens of MiB.
    static constexpr qint64 maxDescriptionBytes = qint64(64) << 20;
    // The largest project file read; a big project's reaches tens of MiB.
    static constexpr qint64 maxProjectFileBytes = qint64(256) << 20;
    // The parsed document, or a null document (warning logged) when unreadable or malformed. The file
    // is read as readSmallFile reads it, up to maxDescriptionBytes.
    static QDomDocument readFileXML(const QString& path);
    // The whole of a small file that travels with a folder users copy and share, when it is a regular
    // file (a link to one is followed) of at most maxBytes. A FIFO, a device, a socket, a folder or a
    // larger file is refused at once, without waiting for a writer or reading it: false, and *reason
    // (when given) says why in the user's language, naming the path; *missing tells whether nothing is
    // at the path. Nothing is logged: the caller reports the reason as it reports its other errors.
    static bool readSmallFile(const QString& path, qint64 maxBytes, QByteArray& bytes, QString* reason = nullptr,
        bool* missing = nullptr);
    // As readSmallFile, but the file is opened in file (with mode, read only) for reading it piece by
    // piece; file.fileName() is then empty.
    static bool openSmallFile(QFile& file, const QString& path, qint64 maxBytes, QIODevice::OpenMode mode,
        QString* reason = nullptr, bool* missing = nullptr);
    // A name that is safe as one path component: no separators, reserved characters or "..".
    static QString sanitizeFilename(const QString& name);
};
