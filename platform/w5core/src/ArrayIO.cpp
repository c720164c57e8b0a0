/*
 * Reads and writes data files so that a write that fails partway leaves the old target in place.
 * The three writers share one path: they ask write_fault, fill a temporary beside the target, then
 * let sync_and_rename flush it and move it over the target, and they remove the temporary on
 * failure. Reading goes through check_array, which bounds the claimed size before anything is
 * decoded. The staged functions name a file beside its target by digest, rename it into place, or
 * clear such files away. The fault hook is state shared between calls and guarded by a mutex.
 */
#include "ArrayIO.h"

#include <W5Core/QtUtils.h>

#include <zk_utils/array_coder.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace w5core_io {
namespace {
std::mutex& hook_mutex()
{
    static std::mutex m;
    return m;
}
// Reached only with hook_mutex held. As a function-local static it is built on first use, so it
// does not depend on the order in which other statics are initialised.
std::function<bool(const QString&)>& hook()
{
    static std::function<bool(const QString&)> h;
    return h;
}

QString reason(const std::error_code& ec)
{
    return QString::fromStdString(ec.message());
}
} // namespace

void set_write_fault_hook(std::function<bool(const QString& path)> h)
{
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}

tl::expected<void, QString> sync_to_disk(const QString& path)
{
    // A read-only descriptor is enough for fsync and also opens a folder, which replace_file
    // relies on when it passes the parent directory here.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tl::make_unexpected(QStringLiteral("cannot open %1 to sync it: %2")
                                       .arg(path, reason(std::error_code(errno, std::generic_category()))));
    const int result = ::fsync(fd);
    // errno is saved before close, which may overwrite it and would then give the wrong reason in
    // the message.
    const int error = errno;
    ::close(fd);
    if (result != 0)
        return tl::make_unexpected(QStringLiteral("cannot sync %1: %2")
                                       .arg(path, reason(std::error_code(error, std::generic_category()))));
    return {};
}

namespace {
// The temporary file's data on the disk, then the rename that makes it the target's content.
tl::expected<void, QString> sync_and_rename(const QString& temporary, const QString& path)
{
    // The sync has to come before the rename: otherwise a power cut could leave the target's name
    // pointing at data that never reached the disk.
    if (auto synced = sync_to_disk(temporary); !synced)
        return synced;
    std::error_code ec;
    std::filesystem::rename(zk::qt_utils::make_path(temporary), zk::qt_utils::make_path(path), ec);
    if (ec)
        return tl::make_unexpected(reason(ec));
    return {};
}
} // namespace

bool write_fault(const QString& path)
{
    std::function<bool(const QString&)> h;
    {
        std::lock_guard lock(hook_mutex());
        // The hook is copied under the lock and called after it is released, so a hook that itself
        // calls set_write_fault_hook does not deadlock on the non-recursive mutex.
        h = hook();
    }
    return h && h(path);
}

std::uint64_t max_plausible_bytes(std::uint64_t fileSize)
{
    // The added 1 MiB keeps very small files from being refused: a 1000-byte file is allowed 32000
    // + 1048576 = 1080576 bytes.
    return 32 * fileSize + (1u << 20);
}

tl::expected<void, QString> check_array(const QString& path, std::uint64_t expectedBytes)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return tl::make_unexpected(QStringLiteral("the data file %1 is missing").arg(info.fileName()));
    const auto encoding = zk::utils::array_coder::fileEncoding(zk::qt_utils::make_path(path).string());
    if (encoding != zk::utils::array_coder::FileEncoding::array_file)
        return tl::make_unexpected(QStringLiteral("%1 is not an array file").arg(info.fileName()));
    // Only an upper bound is tested here; whether the file really holds the expected elements is
    // left to decode.
    if (expectedBytes > max_plausible_bytes(static_cast<std::uint64_t>(info.size())))
        return tl::make_unexpected(
            QStringLiteral("%1 is too small for %2 bytes of data").arg(info.fileName()).arg(expectedBytes));
    return {};
}

tl::expected<void, QString> read_array(const QString& path, void* buffer, std::uint64_t count,
    std::uint64_t components, std::uint64_t componentSize)
{
    // The buffer must have room for the same product that is checked here: 1000 elements of 3
    // components of 4 bytes need 12000 bytes. A failed check returns before the buffer is touched.
    if (auto checked = check_array(path, count * components * componentSize); !checked)
        return checked;
    auto decoded = zk::utils::array_coder::decode(
        buffer, zk::qt_utils::make_path(path), count, components, componentSize);
    if (!decoded)
        return tl::make_unexpected(
            QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), reason(decoded.error())));
    return {};
}

tl::expected<void, QString> write_array(const QString& path, const void* data, std::uint64_t count,
    std::uint64_t components, std::uint64_t componentSize)
{
    const QString temporary = path + QStringLiteral(".tmp");
    // Every failure leaves through here so that no temporary stays behind. Removing one that was
    // never created does no harm.
    const auto fail = [&](const QString& why) -> tl::expected<void, QString> {
        QFile::remove(temporary);
        return tl::make_unexpected(why);
    };
    if (write_fault(path))
        return fail(QStringLiteral("cannot write %1").arg(QFileInfo(path).fileName()));
    if (count == 0) {
        // The array format cannot hold zero elements: an empty file stands for an empty array.
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(file.errorString());
        // Closed before sync_and_rename, which opens the temporary again by name.
        file.close();
    } else if (auto encoded = zk::utils::array_coder::encode(
                   data, zk::qt_utils::make_path(temporary), count, components, componentSize);
               !encoded)
        return fail(reason(encoded.error()));
    if (auto done = sync_and_rename(temporary, path); !done)
        return fail(done.error());
    return {};
}

tl::expected<void, QString> copy_file(const QString& from, const QString& to)
{
    const QString temporary = to + QStringLiteral(".tmp");
    // QFile::copy refuses to overwrite an existing file, so a temporary left by an interrupted
    // copy would make every later copy fail.
    QFile::remove(temporary);
    if (write_fault(to) || !QFile::copy(from, temporary)) {
        QFile::remove(temporary);
        return tl::make_unexpected(QStringLiteral("cannot copy %1").arg(QFileInfo(from).fileName()));
    }
    if (auto done = sync_and_rename(temporary, to); !done) {
        QFile::remove(temporary);
        return done;
    }
    return {};
}

tl::expected<void, QString> write_file(const QString& path, const QByteArray& bytes)
{
    const QString temporary = path + QStringLiteral(".tmp");
    const auto fail = [&](const QString& why) -> tl::expected<void, QString> {
        QFile::remove(temporary);
        return tl::make_unexpected(why);
    };
    if (write_fault(path))
        return fail(QStringLiteral("cannot write %1").arg(QFileInfo(path).fileName()));
    {
        // The enclosing block ends the file's life, and so closes it, before the temporary is
        // synced and renamed.
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(file.errorString());
        // A short write counts as a failure. The flush hands Qt's buffer to the system, because
        // the later fsync covers only what the system has already received.
        if (file.write(bytes) != bytes.size() || !file.flush())
            return fail(file.errorString());
    }
    if (auto done = sync_and_rename(temporary, path); !done)
        return fail(done.error());
    return {};
}

tl::expected<void, QString> replace_file(const QString& from, const QString& to)
{
    std::error_code ec;
    std::filesystem::rename(zk::qt_utils::make_path(from), zk::qt_utils::make_path(to), ec);
    if (ec)
        return tl::make_unexpected(
            QStringLiteral("cannot rename %1 to %2: %3").arg(QFileInfo(from).fileName(), to, reason(ec)));
    // The rename is a change to the folder's entries, so the folder is what gets synced. An error
    // from this step comes after the rename, when the target already has its new content.
    return sync_to_disk(QFileInfo(to).absolutePath());
}

QString staged_beside(const QString& path, const QString& digest)
{
    return path + QLatin1Char('.') + digest + QStringLiteral(".staged");
}

bool complete_staged_beside(const QString& path, const QString& digest)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    const QString staged = staged_beside(path, digest);
    // The digest must be 32 lower-case hex digits before it is used to look for a file, so a
    // digest containing a path separator never gets that far. False also covers a rename or sync
    // that failed.
    return hex.match(digest).hasMatch() && QFileInfo::exists(staged) && replace_file(staged, path);
}

void remove_staged_beside(const QString& path)
{
    const QFileInfo info(path);
    const QDir folder = info.absoluteDir();
    // The second pattern catches what write_file or copy_file leave when interrupted while writing
    // a staged file, since they append ".tmp" to its full name.
    const QStringList patterns { info.fileName() + QStringLiteral(".*.staged"),
        info.fileName() + QStringLiteral(".*.staged.tmp") };
    for (const QString& name : folder.entryList(patterns, QDir::Files))
        QFile::remove(folder.absoluteFilePath(name));
}
} // namespace w5core_io
