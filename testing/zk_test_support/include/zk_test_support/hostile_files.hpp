#pragma once
// Entries that stand where a small file of a shared folder is expected but are no such file: a FIFO
// (alone or behind a link), a loop of links, a sparse file just over what the reader accepts. And a
// watchdog that lets a reader blocked on such a FIFO go, so that a test fails instead of hanging.

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zk::test_support {

enum class hostile_entry
{
    fifo,
    link_to_fifo,
    link_loop,
    sparse_over_limit,
};

inline constexpr hostile_entry hostile_entries[]
    = { hostile_entry::fifo, hostile_entry::link_to_fifo, hostile_entry::link_loop, hostile_entry::sparse_over_limit };

inline const char* name_of(hostile_entry entry)
{
    switch (entry) {
    case hostile_entry::fifo:
        return "a FIFO";
    case hostile_entry::link_to_fifo:
        return "a link to a FIFO";
    case hostile_entry::link_loop:
        return "a link loop";
    case hostile_entry::sparse_over_limit:
        return "a sparse file one byte over the limit";
    }
    return "";
}

// What the log says of the entry (the reason of the refusal).
inline const char* reason_of(hostile_entry entry)
{
    switch (entry) {
    case hostile_entry::fifo:
    case hostile_entry::link_to_fifo:
        return "is not a regular file";
    case hostile_entry::link_loop:
        return "cannot be read";
    case hostile_entry::sparse_over_limit:
        return "bytes and is not read";
    }
    return "";
}

// Replaces whatever is at path (its folder is made) by the entry; limit is the reader's largest size.
inline void make_hostile(const QString& path, hostile_entry entry, qint64 limit)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString target = path + QStringLiteral(".target");
    for (const QString& p : { path, target }) {
        if (QFileInfo(p).isDir() && !QFileInfo(p).isSymLink())
            QDir(p).removeRecursively();
        else
            ::unlink(QFile::encodeName(p).constData());
    }
    const QByteArray native = QFile::encodeName(path);
    switch (entry) {
    case hostile_entry::fifo:
        ASSERT_EQ(::mkfifo(native.constData(), 0644), 0);
        break;
    case hostile_entry::link_to_fifo:
        ASSERT_EQ(::mkfifo(QFile::encodeName(target).constData(), 0644), 0);
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), native.constData()), 0);
        break;
    case hostile_entry::link_loop:
        ASSERT_EQ(::symlink(native.constData(), native.constData()), 0);
        break;
    case hostile_entry::sparse_over_limit: {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(limit + 1));
        break;
    }
    }
}

// Runs read on this thread. When it has not returned after the deadline, a writer comes and leaves
// the FIFO at path again and again until it does (a reader blocked in opening or reading it goes on
// with an empty file). True when read returned within the deadline.
inline bool returns_in_time(
    const QString& path, const std::function<void()>& read, std::chrono::seconds deadline = std::chrono::seconds(10))
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> released { false };
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, deadline, [&] { return done; }))
            return;
        released = true;
        const QByteArray native = QFile::encodeName(path);
        while (!finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
            const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });
    read();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    return !released;
}

} // namespace zk::test_support
