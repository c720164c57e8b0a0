/*
 * Answers two questions about a Linux machine from sysfs and procfs text: whether a disk is
 * solid-state, and what processors, caches, NUMA nodes and memory there are. The public calls at
 * the end only supply the real roots, the executable's folder and the current processor to the
 * functions in sources. The disk query goes from folder to device number to sysfs directory to a
 * single flag. The processor query first gathers sets of CPU numbers and counts them afterwards,
 * so a core or cache seen from several CPUs counts once.
 */
#include "sys_info_sources.hpp"

#include <zk_utils/process.hpp>
#include <zk_utils/utils_error.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <vector>

#include <sched.h>

namespace zk::utils::sys_info {

namespace fs = std::filesystem;

namespace {

using cpu_set = std::set<int>;

tl::unexpected<std::error_code> fail(utils_error e)
{
    return tl::make_unexpected(zk::make_error_code(e));
}

tl::unexpected<std::error_code> fail(std::errc e)
{
    return tl::make_unexpected(std::make_error_code(e));
}

// Returns false when the file cannot be opened; an empty file gives true and an empty text, so
// callers that need content must check for it.
bool read_text(const fs::path& path, std::string& text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    // With NUL as the delimiter the whole text is read, line breaks included. The trailing newline
    // of sysfs files is then stripped, so values can be compared directly with "0" or "1".
    std::getline(in, text, '\0');
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return true;
}

// "0-3,8,10-11"
bool parse_cpu_list(const std::string& text, cpu_set& cpus)
{
    // The example above becomes {0,1,2,3,8,10,11}. Empty text succeeds with no CPUs, and a
    // malformed part returns false but leaves the ranges before it in cpus, so callers test for
    // empty or clear the set.
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.empty())
            continue;
        try {
            const auto dash = part.find('-');
            const int first = std::stoi(part.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
            // The upper bound of 1048576 keeps a corrupt range from filling the set with a huge
            // number of entries.
            if (first < 0 || last < first || last > (1 << 20))
                return false;
            for (int c = first; c <= last; ++c)
                cpus.insert(c);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

bool read_cpu_list(const fs::path& path, cpu_set& cpus)
{
    std::string text;
    return read_text(path, text) && parse_cpu_list(text, cpus);
}

// "32K", "8M", "1024"
std::int64_t parse_size(const std::string& text)
{
    try {
        std::size_t used = 0;
        std::int64_t value = std::stoll(text, &used);
        // stoll reports where the number ended, so the next character is the unit: "32K" gives
        // used = 2 and 32 * 1024 = 32768. Another suffix or none leaves the value as it is, and
        // text without a leading number yields 0.
        const char unit = used < text.size()
            ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[used])))
            : 0;
        if (unit == 'K')
            value *= 1024;
        else if (unit == 'M')
            value *= 1024 * 1024;
        else if (unit == 'G')
            value *= 1024LL * 1024 * 1024;
        return value;
    } catch (const std::exception&) {
        return 0;
    }
}

// Size of the intersection: tells both whether a core or package touches the node and how many of
// a core's threads lie on it.
std::size_t shared(const cpu_set& a, const cpu_set& b)
{
    std::size_t n = 0;
    for (const int c : a)
        n += b.count(c);
    return n;
}

// A "Name: value kB" line of a meminfo file, in bytes.
bool meminfo_value(const fs::path& path, const std::string& key, std::uint64_t& bytes)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The key may stand anywhere in the line, because per-node files put "Node 0 " before it.
        // The first match decides, and bytes stays untouched on failure.
        const auto at = line.find(key + ":");
        if (at == std::string::npos)
            continue;
        try {
            // stoull skips the padding and stops before " kB": a value of 16384 becomes 16777216
            // bytes.
            bytes = std::stoull(line.substr(at + key.size() + 1)) * 1024;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

bool numbered_entry(const std::string& name, const std::string& prefix, int& number)
{
    // A name equal to the prefix must be refused here: all_of is true for an empty digit string,
    // and stoi would then throw. "cpu12" gives 12, while "cpufreq" fails the digit test.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const auto digits = name.substr(prefix.size());
    if (!std::all_of(
            digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    number = std::stoi(digits);
    return true;
}

// Expects the sysfs directory of a whole disk. The kernel writes 0 for non-rotating media; a
// missing file or another value is an error, not a "no".
tl::expected<bool, std::error_code> rotational_is_ssd(const fs::path& disk)
{
    std::string value;
    if (!read_text(disk / "queue" / "rotational", value) || (value != "0" && value != "1"))
        return fail(utils_error::parse_failed);
    return value == "0";
}

// Like a query over every physical disk: the last one listed (at most 12) decides.
tl::expected<bool, std::error_code> last_physical_disk_is_ssd(const fs::path& sys_root)
{
    std::error_code ec;
    std::vector<fs::path> disks;
    for (fs::directory_iterator it(sys_root / "block", ec), end; !ec && it != end; it.increment(ec)) {
        // Entries under block are symlinks, and only the resolved path shows whether a device is
        // virtual, as loop devices are. A link that cannot be resolved ends the loop and fails the
        // whole query below.
        const auto target = fs::canonical(it->path(), ec);
        if (ec)
            break;
        if (target.string().find("/devices/virtual/") == std::string::npos)
            disks.push_back(target);
    }
    if (ec)
        return fail(utils_error::parse_failed);
    // Directory order is unspecified, so sorting by name makes "the last one" repeatable. It must
    // come before the cut to 12, which drops the names at the end.
    std::sort(disks.begin(), disks.end(),
        [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    if (disks.size() > 12)
        disks.resize(12);
    // Without a physical disk the answer is false, while a single unreadable disk turns the whole
    // answer into an error.
    bool ssd = false;
    for (const auto& disk : disks) {
        const auto result = rotational_is_ssd(disk);
        if (!result)
            return result;
        ssd = *result;
    }
    return ssd;
}

} // namespace

namespace sources {

tl::expected<bool, std::error_code> disk_is_ssd_for_device(
    const fs::path& sys_root, unsigned major, unsigned minor)
{
    const auto link = sys_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::error_code ec;
    // File systems without a block device of their own, such as tmpfs, report a device number that
    // has no entry here, so all physical disks are consulted instead.
    if (!fs::exists(link, ec))
        return last_physical_disk_is_ssd(sys_root);
    // Resolving the link first is what makes parent_path() below meaningful: it turns
    // .../block/sda/sda1 into .../block/sda, where the queue directory lies.
    auto device = fs::canonical(link, ec);
    if (ec)
        return fail(utils_error::parse_failed);
    // A partition answers for the disk it lies on.
    if (fs::exists(device / "partition", ec))
        device = device.parent_path();
    return rotational_is_ssd(device);
}

tl::expected<bool, std::error_code> disk_is_ssd_for_folder(const fs::path& sys_root, const fs::path& folder)
{
    struct stat st
    {
    };
    // st_dev names the device holding the folder. An empty path and a failing stat share one error
    // code.
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0)
        return fail(utils_error::object_creation_failed);
    return disk_is_ssd_for_device(sys_root, ::major(st.st_dev), ::minor(st.st_dev));
}

tl::expected<system_info, std::error_code> get_info_from(
    const fs::path& system_root, const fs::path& meminfo, int current_cpu)
{
    const auto cpu_root = system_root / "cpu";
    std::error_code ec;
    if (!fs::is_directory(cpu_root, ec))
        return fail(std::errc::operation_not_supported);

    cpu_set online;
    if (!read_cpu_list(cpu_root / "online", online) || online.empty()) {
        // A failed parse may have left some CPUs behind, so the set is emptied before the cpuN
        // directories are counted instead.
        online.clear();
        for (fs::directory_iterator it(cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
            int n = 0;
            if (numbered_entry(it->path().filename().string(), "cpu", n))
                online.insert(n);
        }
    }
    if (online.empty())
        return fail(std::errc::operation_not_supported);

    // Nodes and the node of the current processor; 255 stands for undetermined.
    std::map<int, cpu_set> nodes;
    const auto node_root = system_root / "node";
    for (fs::directory_iterator it(node_root, ec), end; !ec && it != end; it.increment(ec)) {
        int n = 0;
        if (numbered_entry(it->path().filename().string(), "node", n)) {
            cpu_set cpus;
            // The result is ignored on purpose of counting: a node whose list is empty or
            // unreadable still gets an entry and adds to numa_node_count.
            read_cpu_list(it->path() / "cpulist", cpus);
            nodes[n] = std::move(cpus);
        }
    }
    int current_node = 255;
    for (const auto& [n, cpus] : nodes)
        if (current_cpu >= 0 && cpus.count(current_cpu))
            current_node = n;
    const bool node_known = current_node != 255;
    // With an undetermined node all online CPUs stand in, and the node counts below then equal the
    // machine-wide ones.
    const cpu_set node_cpus = node_known ? nodes[current_node] : online;

    // Sets of CPU sets remove duplicates. If CPUs 0 and 2 share a core, both report the siblings
    // {0,2}, and the second insert changes nothing.
    std::set<cpu_set> cores;
    std::map<std::string, cpu_set> packages;
    std::set<std::tuple<int, std::string, cpu_set>> caches;
    std::map<std::tuple<int, std::string, cpu_set>, std::int64_t> cache_sizes;
    for (const int cpu : online) {
        const auto dir = cpu_root / ("cpu" + std::to_string(cpu));
        cpu_set siblings;
        // Without topology data each CPU counts as a core of its own, and below all CPUs fall into
        // package "0".
        if (!read_cpu_list(dir / "topology" / "thread_siblings_list", siblings) || siblings.empty())
            siblings = { cpu };
        cores.insert(siblings);
        std::string package;
        if (!read_text(dir / "topology" / "physical_package_id", package))
            package = "0";
        packages[package].insert(cpu);

        for (fs::directory_iterator it(dir / "cache", ec), end; !ec && it != end; it.increment(ec)) {
            int index = 0;
            if (!numbered_entry(it->path().filename().string(), "index", index))
                continue;
            std::string level_text, type, size_text;
            cpu_set sharing;
            if (!read_text(it->path() / "level", level_text) || !read_text(it->path() / "size", size_text))
                continue;
            read_text(it->path() / "type", type);
            if (!read_cpu_list(it->path() / "shared_cpu_list", sharing) || sharing.empty())
                sharing = { cpu };
            const int level = static_cast<int>(parse_size(level_text));
            // The type is part of the key, so the data and instruction caches of one level count
            // separately: four cores with 32K of each give 8 L1 caches and 262144 bytes.
            const auto key = std::make_tuple(level, type, sharing);
            caches.insert(key);
            cache_sizes[key] = parse_size(size_text);
        }
        ec.clear();
    }

    system_info info;
    info.numa_node_count = nodes.empty() ? 1 : static_cast<std::int32_t>(nodes.size());
    for (const auto& core : cores) {
        ++info.physical_core_count;
        info.logical_processor_count += static_cast<std::int32_t>(core.size());
        // A core counts for the node as soon as one of its threads lies there, but only the
        // threads on the node are added to the logical count.
        const auto in_node = shared(core, node_cpus);
        if (!node_known || in_node > 0) {
            ++info.node_physical_core_count;
            info.node_logical_processor_count
                += static_cast<std::int32_t>(node_known ? in_node : core.size());
        }
    }
    for (const auto& [id, cpus] : packages) {
        ++info.processor_package_count;
        if (!node_known || shared(cpus, node_cpus) > 0)
            ++info.node_processor_package_count;
    }
    for (const auto& key : caches) {
        const auto size = static_cast<std::int32_t>(cache_sizes[key]);
        switch (std::get<0>(key)) {
        case 1:
            ++info.l1_cache_count, info.l1_cache_size += size;
            break;
        case 2:
            ++info.l2_cache_count, info.l2_cache_size += size;
            break;
        case 3:
            ++info.l3_cache_count, info.l3_cache_size += size;
            break;
        // A level that could not be parsed is 0 and lands here, so that cache is left out of the
        // totals.
        default:
            break;
        }
    }

    // MemFree stands in for a missing MemAvailable. If the total or both of these are missing,
    // sysinfo replaces both figures, so they come from the same source.
    if (!meminfo_value(meminfo, "MemTotal", info.total_physical_memory)
        || !(meminfo_value(meminfo, "MemAvailable", info.available_physical_memory)
            || meminfo_value(meminfo, "MemFree", info.available_physical_memory))) {
        struct sysinfo si
        {
        };
        if (::sysinfo(&si) == 0) {
            // sysinfo counts in units of mem_unit bytes; widening before the multiplication avoids
            // overflow where unsigned long has 32 bits.
            info.total_physical_memory = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
            info.available_physical_memory = static_cast<std::uint64_t>(si.freeram) * si.mem_unit;
        } else {
            info.total_physical_memory = 0;
            info.available_physical_memory = 0;
        }
    }
    if (node_known) {
        const auto node_meminfo = node_root / ("node" + std::to_string(current_node)) / "meminfo";
        if (!meminfo_value(node_meminfo, "MemFree", info.node_available_memory))
            info.node_available_memory = 0;
    } else {
        info.node_available_memory = info.available_physical_memory;
    }
    return info;
}

} // namespace sources

tl::expected<bool, std::error_code> disk_is_ssd()
{
    return sources::disk_is_ssd_for_folder("/sys", get_current_exe_path().parent_path());
}

tl::expected<system_info, std::error_code> get_info()
{
    // sched_getcpu returns -1 on failure, which leaves the node undetermined. The node figures are
    // a snapshot, since the thread may move to another CPU at any time.
    return sources::get_info_from("/sys/devices/system", "/proc/meminfo", ::sched_getcpu());
}

} // namespace zk::utils::sys_info
