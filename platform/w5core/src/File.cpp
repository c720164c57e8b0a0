#include <W5Core/Application.h>
#include <W5Core/File.h>

#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <zk_utils/small_file.hpp>

#include <unistd.h>

namespace {

// Position of the file name inside a path (after the last separator).
int file_name_start(const QString& path)
{
    return path.lastIndexOf(QLatin1Char('/')) + 1;
}

// Index of the dot of the last suffix, -1 when the file name has none.
int last_suffix_dot(const QString& path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return dot >= file_name_start(path) ? dot : -1;
}

bool is_reserved_file_char(QChar c)
{
    static const QString reserved = QStringLiteral("\\/:*?\"<>|");
    return c.unicode() < 32 || reserved.contains(c);
}

QString strip_dot(const QString& suffix)
{
    return suffix.startsWith(QLatin1Char('.')) ? suffix.mid(1) : suffix;
}

bool copy_dir_recursive(const QDir& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    bool ok = true;
    const QFileInfoList entries
        = from.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink()) {
            // Links are recreated, never followed, so a link to a parent cannot recurse forever.
            if (!QFileInfo(target).exists() && !QFileInfo(target).isSymLink())
                ok = QFile::link(entry.symLinkTarget(), target) && ok;
        } else if (entry.isDir()) {
            ok = copy_dir_recursive(QDir(entry.absoluteFilePath()), target) && ok;
        } else if (!QFileInfo::exists(target)) {
            ok = QFile::copy(entry.absoluteFilePath(), target) && ok;
        }
    }
    return ok;
}

} // namespace

bool W5File::exists(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

QString W5File::getAbsoluteDir(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

QString W5File::getFilename(const QString& path)
{
    return path.mid(file_name_start(path));
}

QString W5File::getBasename(const QString& path)
{
    const QString name = getFilename(path);
    const int dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

QString W5File::getLastSuffix(const QString& path)
{
    const int dot = last_suffix_dot(path);
    return dot < 0 ? QString() : path.mid(dot + 1);
}

QString W5File::removeLastSuffix(const QString& path)
{
    const int dot = last_suffix_dot(path);
    return dot < 0 ? path : path.left(dot);
}

QString W5File::replaceLastSuffix(const QString& path, const QString& suffix)
{
    const QString bare = strip_dot(suffix);
    const QString stem = removeLastSuffix(path);
    return bare.isEmpty() ? stem : stem + QLatin1Char('.') + bare;
}

QString W5File::checkLastSuffix(const QString& path, const QString& suffix)
{
    const QString bare = strip_dot(suffix);
    if (bare.isEmpty() || getLastSuffix(path).compare(bare, Qt::CaseInsensitive) == 0)
        return path;
    return path + QLatin1Char('.') + bare;
}

QString W5File::substituteBasename(const QString& path, const QString& newBasename)
{
    const int start = file_name_start(path);
    const QString name = path.mid(start);
    const int dot = name.indexOf(QLatin1Char('.'));
    return path.left(start) + newBasename + (dot < 0 ? QString() : name.mid(dot));
}

QString W5File::makeAbsoluteLocation(const QString& folder, const QString& name)
{
    if (QDir::isAbsolutePath(name))
        return QDir::cleanPath(name);
    return QDir::cleanPath(QDir(folder).absoluteFilePath(name));
}

QString W5File::makeRelativeFilePath(const QString& path, const QString& baseFolder)
{
    return QDir(baseFolder).relativeFilePath(path);
}

QString W5File::makeAbsoluteUniqueLocation(const QString& folder, const QString& name)
{
    const QString safe = sanitizeFilename(name);
    QDir dir(folder);
    if (!dir.exists() && !QDir().mkpath(folder))
        W5_LOG(w5core_log::warning, "Cannot create folder {}", folder);

    const QStringList entryList
        = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QSet<QString> entries(entryList.begin(), entryList.end());
    const auto isFree = [&](const QString& candidate) {
        if (entries.contains(candidate))
            return false;
        const int dot = candidate.lastIndexOf(QLatin1Char('.'));
        const QString base = dot > 0 ? candidate.left(dot) : candidate;
        if (entries.contains(base + QStringLiteral("_data")))
            return false;
        const QString dotted = base + QLatin1Char('.');
        for (const QString& entry : entryList) {
            if (entry.startsWith(dotted))
                return false;
        }
        return true;
    };

    QString chosen = safe;
    if (!isFree(chosen)) {
        const int dot = safe.lastIndexOf(QLatin1Char('.'));
        const QString base = dot > 0 ? safe.left(dot) : safe;
        const QString suffix = dot > 0 ? safe.mid(dot) : QString();
        for (qint64 n = 0;; ++n) {
            chosen = base + QStringLiteral("_v") + QString::number(n) + suffix;
            if (isFree(chosen))
                break;
        }
    }
    return QDir::cleanPath(dir.absoluteFilePath(chosen));
}

namespace {

QString standard_folder(W5::FolderName kind)
{
    if (zk_application* app = zk_application::instance())
        return app->getFolderPath(kind);
    W5_LOG(w5core_log::error, "No application object: standard folder {} unknown", static_cast<int>(kind));
    return QDir::currentPath();
}

} // namespace

QString W5File::makeStandardFolderPlusFilename(W5::FolderName kind, const QString& name)
{
    return standard_folder(kind) + QLatin1Char('/') + sanitizeFilename(name);
}

QString W5File::makeStandardFolderPlusUniqueFilename(W5::FolderName kind, const QString& name)
{
    return makeAbsoluteUniqueLocation(standard_folder(kind), name);
}

QString W5File::makeStandardFolderPlusBasename(W5::FolderName kind, const QString& basename)
{
    return standard_folder(kind) + QLatin1Char('/') + sanitizeFilename(basename);
}

bool W5File::copyDir(const QString& from, const QString& to)
{
    const QFileInfo source(from);
    if (!source.isDir())
        return false;
    const QString sourcePath = QDir::cleanPath(source.canonicalFilePath());
    // The target may not exist yet: resolve its longest existing ancestor.
    QString targetPath = QDir::cleanPath(QFileInfo(to).absoluteFilePath());
    QString probe = targetPath;
    QString rest;
    while (!probe.isEmpty() && !QFileInfo::exists(probe)) {
        const int slash = probe.lastIndexOf(QLatin1Char('/'));
        rest = probe.mid(slash) + rest;
        probe = slash > 0 ? probe.left(slash) : QString();
    }
    if (!probe.isEmpty())
        targetPath = QDir::cleanPath(QFileInfo(probe).canonicalFilePath() + rest);
    if (targetPath == sourcePath || targetPath.startsWith(sourcePath + QLatin1Char('/'))) {
        W5_LOG(w5core_log::warning, "Cannot copy folder {} into itself ({})", from, to);
        return false;
    }
    return copy_dir_recursive(QDir(sourcePath), targetPath);
}

bool W5File::isRegularWindowsFilename(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (is_reserved_file_char(c))
            return false;
    }
    if (name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('.')))
        return false;
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return !reserved.match(name).hasMatch();
}

QDomDocument W5File::readFileXML(const QString& path)
{
    QByteArray bytes;
    QString reason;
    if (!readSmallFile(path, maxDescriptionBytes, bytes, &reason)) {
        W5_LOG(w5core_log::warning, "Cannot read XML file {}: {}", path, reason);
        return QDomDocument();
    }
    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(bytes, &message, &line, &column)) {
        W5_LOG(w5core_log::warning, "Cannot read XML file {}: {} at line {}, column {}", path, message, line,
            column);
        return QDomDocument();
    }
    return doc;
}

namespace {

std::filesystem::path native_path(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString small_file_reason(const QString& path, const zk::utils::small_file_error& error)
{
    const QString name = QDir::toNativeSeparators(path);
    switch (error.problem) {
    case zk::utils::small_file_problem::missing:
        return QCoreApplication::translate("W5File", "\"%1\" does not exist").arg(name);
    case zk::utils::small_file_problem::not_regular:
        return QCoreApplication::translate(
            "W5File", "\"%1\" is not a regular file (a FIFO, a device, a socket or a folder) and is not read")
            .arg(name);
    case zk::utils::small_file_problem::too_large:
        return QCoreApplication::translate("W5File", "\"%1\" is larger than %2 bytes and is not read")
            .arg(name)
            .arg(error.limit);
    case zk::utils::small_file_problem::unreadable:
        break;
    }
    return QCoreApplication::translate("W5File", "\"%1\" cannot be read: %2")
        .arg(name, QString::fromStdString(error.code.message()));
}

template <typename T>
bool small_file_result(const QString& path, const tl::expected<T, zk::utils::small_file_error>& got,
    QString* reason, bool* missing)
{
    if (missing)
        *missing = !got && got.error().problem == zk::utils::small_file_problem::missing;
    if (got)
        return true;
    if (reason)
        *reason = small_file_reason(path, got.error());
    return false;
}

} // namespace

bool W5File::readSmallFile(const QString& path, qint64 maxBytes, QByteArray& bytes, QString* reason, bool* missing)
{
    const auto got = zk::utils::read_small_file(native_path(path), std::uint64_t(std::max<qint64>(maxBytes, 0)));
    if (!small_file_result(path, got, reason, missing))
        return false;
    bytes = QByteArray(got->data(), int(got->size()));
    return true;
}

bool W5File::openSmallFile(QFile& file, const QString& path, qint64 maxBytes, QIODevice::OpenMode mode,
    QString* reason, bool* missing)
{
    const auto fd = zk::utils::open_regular_file(native_path(path), std::uint64_t(std::max<qint64>(maxBytes, 0)));
    if (!small_file_result(path, fd, reason, missing))
        return false;
    if (!file.open(*fd, (mode & ~QIODevice::WriteOnly) | QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(*fd);
        if (reason)
            *reason = QCoreApplication::translate("W5File", "\"%1\" cannot be read: %2")
                          .arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}

QString W5File::sanitizeFilename(const QString& name)
{
    QString result = name;
    for (QChar& c : result) {
        if (is_reserved_file_char(c))
            c = QLatin1Char('_');
    }
    result.replace(QStringLiteral(".."), QStringLiteral("_"));
    int first = 0;
    while (first < result.size() && result.at(first) == QLatin1Char('.'))
        ++first;
    int last = result.size();
    while (
        last > first && (result.at(last - 1) == QLatin1Char(' ') || result.at(last - 1) == QLatin1Char('.')))
        --last;
    result = result.mid(first, last - first);
    return result.isEmpty() ? QStringLiteral("unnamed") : result;
}
