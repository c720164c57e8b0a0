#pragma once
#include <W5Core/FolderName.h>
#include <W5Core/w5core_export.h>

#include <QDomDocument>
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
    // The parsed document, or a null document (warning logged) when unreadable or malformed.
    static QDomDocument readFileXML(const QString& path);
    // A name that is safe as one path component: no separators, reserved characters or "..".
    static QString sanitizeFilename(const QString& name);
};
