/*
 * Tests the hardware queries on made-up trees of system files and on the real machine. The helpers
 * write files laid out as in Linux sysfs and meminfo into a temporary folder, and the functions in
 * sources take that folder as their root, so the exact counts and sizes are known. On the real
 * machine only relations between the figures can be checked. The disk test builds a second tree
 * with disks, partitions and links, then changes it step by step to reach the fallback and the
 * errors.
 */
#include "sys_info_sources.hpp"
#include "temp_dir.hpp"

#include <zk_utils/sys_info.hpp>
#include <zk_utils/utils_error.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace si = zk::utils::sys_info;
using zk_test::temp_dir;
namespace fs = std::filesystem;

namespace {

// Creates the folders on the way and ends the text with a line end, as the kernel's files do, so
// readers must cope with it.
void put(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    zk_test::write_file(path, text + "\n");
}

// Two packages of two cores with two threads each; one NUMA node per package.
void make_topology(const fs::path& system)
{
    put(system / "cpu" / "online", "0-7");
    for (int cpu = 0; cpu < 8; ++cpu) {
        // Neighbouring cpus share a core and four in a row share a package. Cpu 5 lies on core 2
        // in package 1, so its thread list is 4-5 and its package list 4-7.
        const int core = cpu / 2;
        const int package = cpu / 4;
        const auto dir = system / "cpu" / ("cpu" + std::to_string(cpu));
        const std::string threads = std::to_string(core * 2) + "-" + std::to_string(core * 2 + 1);
        const std::string package_cpus = std::to_string(package * 4) + "-" + std::to_string(package * 4 + 3);
        put(dir / "topology" / "thread_siblings_list", threads);
        put(dir / "topology" / "physical_package_id", std::to_string(package));
        // A shared cache is listed under each cpu that uses it, so a reader must count it once per
        // shared_cpu_list. The 12M cache of a package, for example, appears under four cpus.
        const auto cache
            = [&](int index, const char* level, const char* type, const char* size, const std::string& cpus) {
                  const auto c = dir / "cache" / ("index" + std::to_string(index));
                  put(c / "level", level);
                  put(c / "type", type);
                  put(c / "size", size);
                  put(c / "shared_cpu_list", cpus);
              };
        cache(0, "1", "Data", "48K", threads);
        cache(1, "1", "Instruction", "32K", threads);
        cache(2, "2", "Unified", "1280K", threads);
        cache(3, "3", "Unified", "12M", package_cpus);
    }
    put(system / "node" / "node0" / "cpulist", "0-3");
    put(system / "node" / "node1" / "cpulist", "4-7");
    // The nodes differ in free memory, so the result shows which of them was read.
    put(system / "node" / "node0" / "meminfo", "Node 0 MemTotal: 8000 kB\nNode 0 MemFree:  3000 kB");
    put(system / "node" / "node1" / "meminfo", "Node 1 MemTotal: 8000 kB\nNode 1 MemFree:  5000 kB");
}

} // namespace

TEST(sys_info, topology_of_a_two_package_machine)
{
    temp_dir dir;
    make_topology(dir / "system");
    put(dir / "meminfo", "MemTotal:       16000 kB\nMemFree:         7000 kB\nMemAvailable:    9000 kB");

    // Cpu 5 is in the list 4-7 of node1, so the node figures must be those of that node: four
    // threads, two cores and one package.
    const auto info = si::sources::get_info_from(dir / "system", dir / "meminfo", 5);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->numa_node_count, 2);
    EXPECT_EQ(info->logical_processor_count, 8);
    EXPECT_EQ(info->physical_core_count, 4);
    EXPECT_EQ(info->processor_package_count, 2);
    EXPECT_EQ(info->node_logical_processor_count, 4);
    EXPECT_EQ(info->node_physical_core_count, 2);
    EXPECT_EQ(info->node_processor_package_count, 1);
    EXPECT_EQ(info->l1_cache_count, 8) << "data and instruction caches of four cores";
    EXPECT_EQ(info->l2_cache_count, 4);
    EXPECT_EQ(info->l3_cache_count, 2);
    // Four cores with 48K for data and 32K for instructions each make 4 * 80 * 1024 = 327680
    // bytes.
    EXPECT_EQ(info->l1_cache_size, 4 * (48 + 32) * 1024);
    EXPECT_EQ(info->l2_cache_size, 4 * 1280 * 1024);
    EXPECT_EQ(info->l3_cache_size, 2 * 12 * 1024 * 1024);
    EXPECT_EQ(info->total_physical_memory, 16000u * 1024);
    // The machine's figure comes from MemAvailable, not from the 7000 kB of MemFree. The node
    // files hold only MemFree, which gives the 5000 kB below.
    EXPECT_EQ(info->available_physical_memory, 9000u * 1024);
    EXPECT_EQ(info->node_available_memory, 5000u * 1024);

    // An undetermined node counts everything for "the node".
    const auto unknown = si::sources::get_info_from(dir / "system", dir / "meminfo", -1);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->node_logical_processor_count, 8);
    EXPECT_EQ(unknown->node_physical_core_count, 4);
    EXPECT_EQ(unknown->node_processor_package_count, 2);
    EXPECT_EQ(unknown->node_available_memory, 9000u * 1024);

    // Without the system folder the call returns an error, not a result full of zeros.
    EXPECT_EQ(si::sources::get_info_from(dir / "missing", dir / "meminfo", 0).error(),
        std::make_error_code(std::errc::operation_not_supported));
}

TEST(sys_info, this_machine_is_consistent)
{
    const auto info = si::get_info();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_GE(info->numa_node_count, 1);
    EXPECT_GE(info->physical_core_count, 1);
    EXPECT_GE(info->logical_processor_count, info->physical_core_count);
    // hardware_concurrency may return 0 when the count is not known, so it serves only as a lower
    // bound.
    EXPECT_GE(info->logical_processor_count, static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_GE(info->processor_package_count, 1);
    EXPECT_LE(info->node_logical_processor_count, info->logical_processor_count);
    EXPECT_LE(info->node_physical_core_count, info->physical_core_count);
    EXPECT_LE(info->node_processor_package_count, info->processor_package_count);
    // With a single node, the node and the machine are the same set of cpus, so the upper bounds
    // above become equalities.
    if (info->numa_node_count == 1) {
        EXPECT_EQ(info->node_logical_processor_count, info->logical_processor_count);
        EXPECT_EQ(info->node_physical_core_count, info->physical_core_count);
        EXPECT_EQ(info->node_processor_package_count, info->processor_package_count);
    }
    EXPECT_GT(info->total_physical_memory, 0u);
    EXPECT_LE(info->available_physical_memory, info->total_physical_memory);
}

TEST(sys_info, disk_type_of_the_device_holding_a_folder)
{
    temp_dir dir;
    const auto sys = dir / "sys";
    const auto sda = sys / "devices" / "pci0000:00" / "block" / "sda";
    const auto nvme = sys / "devices" / "pci0000:00" / "nvme" / "block" / "nvme0n1";
    put(sda / "queue" / "rotational", "1");
    // A partition's folder lies inside that of its disk and has no queue of its own, so the reader
    // has to go up one level to find the rotational flag.
    put(sda / "sda1" / "partition", "1");
    put(nvme / "queue" / "rotational", "0");
    put(nvme / "nvme0n1p2" / "partition", "2");
    put(sys / "devices" / "virtual" / "block" / "loop0" / "queue" / "rotational", "1");
    fs::create_directories(sys / "dev" / "block");
    fs::create_directories(sys / "block");
    // Entries in dev/block are named major:minor and link into the device tree. There is none for
    // 0:45, which sends the later lookups of that number to the fallback over the block folder.
    fs::create_directory_symlink(sda, sys / "dev" / "block" / "8:0");
    fs::create_directory_symlink(sda / "sda1", sys / "dev" / "block" / "8:1");
    fs::create_directory_symlink(nvme / "nvme0n1p2", sys / "dev" / "block" / "259:2");
    fs::create_directory_symlink(sda, sys / "block" / "sda");
    fs::create_directory_symlink(nvme, sys / "block" / "nvme0n1");
    fs::create_directory_symlink(sys / "devices" / "virtual" / "block" / "loop0", sys / "block" / "loop0");

    // A rotational flag of 1 means a spinning disk, so the answer is false.
    EXPECT_FALSE(si::sources::disk_is_ssd_for_device(sys, 8, 0).value());
    EXPECT_FALSE(si::sources::disk_is_ssd_for_device(sys, 8, 1).value())
        << "a partition answers for its disk";
    EXPECT_TRUE(si::sources::disk_is_ssd_for_device(sys, 259, 2).value());
    // No block device (an overlay or tmpfs folder): the last physical disk decides, loop devices aside.
    EXPECT_FALSE(si::sources::disk_is_ssd_for_device(sys, 0, 45).value()) << "sda sorts after nvme0n1";
    // With sda gone nvme0n1 is the last disk, and its flag of 0 turns the answer round.
    fs::remove(sys / "block" / "sda");
    EXPECT_TRUE(si::sources::disk_is_ssd_for_device(sys, 0, 45).value());

    // A flag that is no number is reported as an error and not taken as either kind of disk.
    put(nvme / "queue" / "rotational", "maybe");
    EXPECT_EQ(si::sources::disk_is_ssd_for_device(sys, 259, 2).error(),
        zk::make_error_code(zk::utils_error::parse_failed));
    EXPECT_EQ(si::sources::disk_is_ssd_for_folder(sys, dir / "missing").error(),
        zk::make_error_code(zk::utils_error::object_creation_failed));
    EXPECT_EQ(si::sources::disk_is_ssd_for_device(dir / "no_sysfs", 0, 45).error(),
        zk::make_error_code(zk::utils_error::parse_failed));

    // The kind of disk depends on the machine the test runs on, so only the presence of an answer
    // is checked.
    const auto real = si::disk_is_ssd();
    EXPECT_TRUE(real.has_value()) << real.error().message();
}
