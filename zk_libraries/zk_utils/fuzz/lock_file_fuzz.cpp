// Lock files beside a project: the input is the lock file's bytes. The query reads it (a number or a
// file-system error for what is damaged), and the lock takes it over when no running program holds it.
#include <zk_fuzz/fuzz_support.hpp>
#include <zk_utils/file_locker.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

void write_lock_file_seeds(const std::filesystem::path& folder)
{
    // A program's path as an installation has it, and a process id that no program may hold.
    const std::string exe = "/opt/lumora/bin/LumViewer";
    const std::string pid = "2147483647";
    zk::fuzz::write_seed(folder, "lumviewer.lock", exe + "\n" + pid + "\n");
    zk::fuzz::write_seed(folder, "no_end.lock", exe + "\n" + pid);
    zk::fuzz::write_seed(folder, "other_path.lock", "/elsewhere/LumViewer\n  +" + pid + " trailing\n");
    zk::fuzz::write_seed(folder, "init.lock", "/sbin/init\n1\n");
    zk::fuzz::write_seed(folder, "damaged_word.lock", exe + "\nabc\n");
    zk::fuzz::write_seed(folder, "damaged_huge.lock", exe + "\n99999999999999999999999\n");
    zk::fuzz::write_seed(folder, "damaged_empty_lines.lock", "\n\n");
    zk::fuzz::write_seed(folder, "damaged_long_line.lock", std::string(600, 'a') + "\n" + pid + "\n");
    zk::fuzz::write_seed(folder, "damaged_nul.lock", std::string("a\0b\n1\0\n", 7));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_lock_file_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path folder = zk::fuzz::unpack({});
    const std::filesystem::path file = folder / "site.lum";
    zk::fuzz::write_file(folder / ".~lock~.#site.lum#", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        (void)zk::utils::file_locker::is_locked(file);
    } catch (const std::filesystem::filesystem_error&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    zk::utils::file_locker locker;
    locker.set_filename(file);
    locker.unlock();
    return 0;
}
