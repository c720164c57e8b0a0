/*
 * Gives tests a folder of their own for the life of a temp_dir object, and functions that read and
 * write whole files byte for byte.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace zk_test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class temp_dir
{
public:
    temp_dir()
    {
        std::random_device rd;
        for (;;) {
            m_path = std::filesystem::temp_directory_path()
                / ("zk_utils_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
            // create_directory returns false when the folder already exists, so a taken name leads
            // to a new try instead of two users sharing a folder. Other failures throw and so
            // leave the loop.
            if (std::filesystem::create_directory(m_path))
                break;
        }
    }
    // A copy would delete the folder while the other object still uses it.
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir()
    {
        // With an error_code remove_all reports failures there instead of throwing them out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The folder must exist, as ofstream creates only the file.
inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace zk_test
