#include "temp_dir.hpp"

#include <zk_utils/small_file.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using zk::utils::read_small_file;
using zk::utils::small_file_problem;
using zk_test::temp_dir;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t limit = 4096;

// Lets a reader blocked in opening or reading the FIFO at path go (a writer that comes and leaves).
void release_fifo(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

// Whatever stands at the path, the reader answers at once: a regular file of at most the limit, also
// through a link, is read whole and exactly; a FIFO, a folder, a link loop, a link to nothing or to a
// FIFO and a (sparse) file over the limit are refused with a reason that names the path.
TEST(small_file, anything_but_a_short_regular_file_is_refused_at_once)
{
    temp_dir dir;
    const fs::path path = dir / "config.json";
    const fs::path target = dir / "target";
    const std::string text = std::string("{\"a\": 1}\r\n\0tail", 15);

    struct row
    {
        const char* what;
        std::function<void()> make;
        std::optional<std::string> content;     // what is read; none: refused
        small_file_problem problem = small_file_problem::unreadable;
    };
    const std::vector<row> rows {
        { "a regular file", [&] { zk_test::write_file(path, text); }, text },
        { "an empty file", [&] { zk_test::write_file(path, ""); }, std::string() },
        { "a file of exactly the limit", [&] { zk_test::write_file(path, std::string(limit, 'x')); },
            std::string(limit, 'x') },
        { "a link to a regular file",
            [&] {
                zk_test::write_file(target, text);
                fs::create_symlink(target, path);
            },
            text },
        { "a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, std::nullopt, small_file_problem::not_regular },
        { "a link to a FIFO",
            [&] {
                ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
                fs::create_symlink(target, path);
            },
            std::nullopt, small_file_problem::not_regular },
        { "a folder", [&] { fs::create_directory(path); }, std::nullopt, small_file_problem::not_regular },
        { "a link loop", [&] { fs::create_symlink(path, path); }, std::nullopt, small_file_problem::unreadable },
        { "a dangling link", [&] { fs::create_symlink(dir / "nothing", path); }, std::nullopt,
            small_file_problem::missing },
        { "nothing", [] { }, std::nullopt, small_file_problem::missing },
        { "one byte over the limit", [&] { zk_test::write_file(path, std::string(limit + 1, 'x')); }, std::nullopt,
            small_file_problem::too_large },
        { "a sparse file of 1 GiB",
            [&] {
                zk_test::write_file(path, "");
                fs::resize_file(path, std::uintmax_t(1) << 30);
            },
            std::nullopt, small_file_problem::too_large },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        fs::remove_all(path, ignored);
        fs::remove(target, ignored);
        r.make();

        // Read beside the test, so that a reader that blocks fails instead of hanging it.
        auto read = std::async(std::launch::async, [&] { return read_small_file(path, limit); });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            release_fifo(path);
            read.wait();
            ADD_FAILURE() << "reading blocked";
            continue;
        }
        const auto got = read.get();
        if (r.content) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *r.content);
            continue;
        }
        ASSERT_FALSE(got.has_value()) << "read " << got->size() << " bytes";
        EXPECT_EQ(got.error().problem, r.problem) << got.error().message;
        EXPECT_NE(got.error().message.find(path.string()), std::string::npos) << got.error().message;
        EXPECT_EQ(got.error().limit, limit);
    }
}

// The descriptor of an accepted file reads blocking (a reader may wait for its data as for any
// file), and it is the file's own.
TEST(small_file, an_opened_regular_file_reads_blocking)
{
    temp_dir dir;
    const fs::path path = dir / "timestamps.log";
    zk_test::write_file(path, "a.jpg,1\n");
    const auto fd = zk::utils::open_regular_file(path, limit);
    ASSERT_TRUE(fd.has_value()) << fd.error().message;
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    char bytes[16] = {};
    EXPECT_EQ(::read(*fd, bytes, sizeof bytes), 8);
    EXPECT_STREQ(bytes, "a.jpg,1\n");
    ::close(*fd);
}
