#pragma once

// Array files of models and layers: validated reads, atomic writes, and a fault hook for tests.

#include <W5Core/w5core_export.h>

#include <tl/expected.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <functional>

namespace w5core_io {
// Called with the target path before every model or layer file is written; returning true makes
// that write fail as a full disk would. Tests use it to interrupt saves at each step.
W5CORE_EXPORT void set_write_fault_hook(std::function<bool(const QString& path)> hook);
bool write_fault(const QString& path);

// Largest uncompressed size accepted for an array file of the given size: snappy cannot expand
// data by more than this, so a forged count never makes us allocate more than the file can hold.
std::uint64_t max_plausible_bytes(std::uint64_t fileSize);

// Checks that path is an array file that can hold expectedBytes; the reason on failure.
tl::expected<void, QString> check_array(const QString& path, std::uint64_t expectedBytes);

// Reads count elements of components x componentSize bytes into buffer, after check_array.
W5CORE_EXPORT tl::expected<void, QString> read_array(const QString& path, void* buffer, std::uint64_t count,
    std::uint64_t components, std::uint64_t componentSize);

// Flushes a file's data, or a folder's entries, to the disk (fsync): a renamed file survives a power
// cut only once both the file and its folder are synced.
tl::expected<void, QString> sync_to_disk(const QString& path);

// Writes through a temporary file, synced and then renamed over path, so readers see the old or the
// new file.
tl::expected<void, QString> write_array(const QString& path, const void* data, std::uint64_t count,
    std::uint64_t components, std::uint64_t componentSize);

// Copies a file (for a model saved under a new path) through a temporary file.
tl::expected<void, QString> copy_file(const QString& from, const QString& to);

// Writes bytes through a temporary file "<path>.tmp", synced and then renamed over path.
tl::expected<void, QString> write_file(const QString& path, const QByteArray& bytes);

// Renames from over to (replacing it) and syncs the folder of to.
tl::expected<void, QString> replace_file(const QString& from, const QString& to);

// A file staged beside the file it replaces, named by the digest (32 hex digits) of its content,
// which a project file names: "<path>.<digest>.staged".
QString staged_beside(const QString& path, const QString& digest);
// Puts the staged file of that digest in place when it is there; false when it is not.
bool complete_staged_beside(const QString& path, const QString& digest);
// Removes the staged files of every digest beside path, and their temporaries.
void remove_staged_beside(const QString& path);
} // namespace w5core_io
