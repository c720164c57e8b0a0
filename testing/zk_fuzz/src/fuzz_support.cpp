/*
 * Turns one fuzz input into several files on disk and back. read_bundle splits the raw bytes into
 * named entries, and unpack writes them below a folder of this process that scratch_folder empties
 * first, so one input sees nothing of the one before. Seeds go the other way: files_of collects a
 * folder and write_bundle packs it. The argument helpers deal with the command line, either to
 * write seeds and end or to add a length limit.
 */
#include <zk_fuzz/fuzz_support.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace zk::fuzz {

std::vector<bundle_file> read_bundle(const std::uint8_t* data, std::size_t size)
{
    std::vector<bundle_file> files;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t nameLength = data[at++];
        // Name and content are both clamped to the input, so any bytes parse: 01 61 02 00 00 00 68
        // 69 gives the file "a" holding "hi", and a name length of 200 with 3 bytes left gives a
        // 3-byte name with no content.
        const std::size_t nameEnd = std::min(size, at + nameLength);
        std::string name(reinterpret_cast<const char*>(data + at), nameEnd - at);
        at = nameEnd;
        std::uint32_t length = 0;
        for (int i = 0; i < 4 && at < size; ++i)
            length |= std::uint32_t(data[at++]) << (8 * i);
        const std::size_t end = std::min<std::size_t>(size, at + length);
        files.push_back({ std::move(name), std::string(reinterpret_cast<const char*>(data + at), end - at) });
        at = end;
    }
    return files;
}

std::string write_bundle(const std::vector<bundle_file>& files)
{
    std::string out;
    for (const auto& f : files) {
        // The length travels in one byte: 256 would be read back as 0 and shift everything after
        // it.
        if (f.name.size() > 255)
            throw std::invalid_argument("bundle names hold at most 255 bytes");
        out.push_back(char(f.name.size()));
        out += f.name;
        const auto length = std::uint32_t(f.bytes.size());
        for (int i = 0; i < 4; ++i)
            out.push_back(char((length >> (8 * i)) & 0xff));
        out += f.bytes;
    }
    return out;
}

std::vector<bundle_file> files_of(const std::filesystem::path& folder)
{
    std::vector<bundle_file> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(
                { entry.path().lexically_relative(folder).generic_string(), read_file(entry.path()) });
    // Directory iteration has no fixed order; sorting lets the same folder give the same bundle.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

namespace {

std::filesystem::path& scratch_path()
{
    static std::filesystem::path path;
    return path;
}

void remove_scratch_folder()
{
    // An exception leaving an exit handler would call std::terminate, so errors go to ec and are
    // dropped.
    std::error_code ec;
    std::filesystem::remove_all(scratch_path(), ec);
}

} // namespace

std::filesystem::path scratch_folder()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zk_fuzz_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch folder");
        // mkdtemp has replaced the X's in pattern by now. scratch_path() has to run before
        // std::atexit: exit works in reverse order, so its static path is still alive when the
        // handler reads it.
        scratch_path() = pattern;
        std::atexit(remove_scratch_folder);
        return std::filesystem::path(pattern);
    }();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        std::filesystem::remove_all(entry.path());
    return folder;
}

std::filesystem::path unpack(const std::vector<bundle_file>& files)
{
    const auto folder = scratch_folder();
    for (const auto& f : files) {
        // One level below the folder at most ("m_data/points.1.arr"); anything else is flattened.
        std::string name;
        // System calls take the name as a C string, which a NUL would cut short.
        for (const char c : f.name)
            name.push_back(c == '\0' ? '_' : c);
        const std::filesystem::path relative(name);
        std::filesystem::path target;
        // Only "folder/file" passes; "a/b/c", "../x" and "/x" do not and become "a_b_c", ".._x"
        // and "_x" below.
        if (relative.has_parent_path() && relative.parent_path().has_filename()
            && !relative.parent_path().has_parent_path() && relative.parent_path() != ".."
            && relative.parent_path() != "." && relative.has_filename() && relative.filename() != ".."
            && relative.filename() != ".") {
            // An earlier entry may hold that name as a file: the entry is dropped.
            std::error_code ec;
            std::filesystem::create_directories(folder / relative.parent_path(), ec);
            if (ec)
                continue;
            target = folder / relative;
        } else {
            std::string flat;
            for (const char c : name)
                flat.push_back(c == '/' ? '_' : c);
            if (flat.empty() || flat == "." || flat == "..")
                flat = "_" + flat;
            target = folder / flat;
        }
        // When two entries lead to the same target, the later one replaces the earlier.
        write_file(target, f.bytes);
    }
    return folder;
}

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path seeds_folder(int argc, char** argv)
{
    constexpr std::string_view flag = "--write-seeds=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.substr(0, flag.size()) == flag)
            return std::filesystem::path(std::string(arg.substr(flag.size())));
    }
    return {};
}

void write_seeds_if_asked(int argc, char** argv, void (*write)(const std::filesystem::path& folder))
{
    const auto folder = seeds_folder(argc, argv);
    if (folder.empty())
        return;
    write(folder);
    // std::exit runs the exit handlers, so a scratch folder used for making the seeds is removed
    // too.
    std::exit(0);
}

void write_seed(const std::filesystem::path& folder, const std::string& name, std::string_view bytes)
{
    std::filesystem::create_directories(folder);
    write_file(folder / name, bytes);
}

void default_max_len(int* argc, char*** argv, std::size_t bytes)
{
    constexpr std::string_view flag = "-max_len=";
    for (int i = 1; i < *argc; ++i)
        if (std::string_view((*argv)[i]).substr(0, flag.size()) == flag)
            return;
    // The arguments live until the process ends.
    static std::vector<std::string> texts;
    static std::vector<char*> arguments;
    texts.assign(*argv, *argv + *argc);
    texts.push_back(std::string(flag) + std::to_string(bytes));
    arguments.clear();
    // The pointers are taken after the last push_back, because a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (std::string& text : texts)
        arguments.push_back(text.data());
    // By convention argv ends with a null that argc does not count: "prog corpus" becomes 3
    // arguments and 4 pointers.
    arguments.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = arguments.data();
}

} // namespace zk::fuzz
