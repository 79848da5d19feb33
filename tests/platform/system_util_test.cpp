// The machine's processor, memory and disk texts, read from recorded /proc and
// sysfs trees, and the platform record.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/db_fixture.hpp"
#include "core/file_io.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "base/dao/dao_config.hpp"
#include "platform/service/service_config.hpp"
#include "platform/desktop/system_info_linux.hpp"
#include "platform/service/service_system_util.hpp"

namespace velmora::test {
namespace system_util_test {

using Util = SystemInfoService;

// Pins the exact wording the later tests compare against: a missing brand or core count drops out
// together with its spacing or brackets, and the architecture stays.
TEST(SystemUtilTexts, cpu_memory_and_disks) {
    EXPECT_EQ(Util::resolve_cpu_info({"Ryzen 9", "x86_64", 8}), "Ryzen 9 x86_64 (8 cores)");
    EXPECT_EQ(Util::resolve_cpu_info({"Ryzen 9", "x86_64", std::nullopt}), "Ryzen 9 x86_64");
    EXPECT_EQ(Util::resolve_cpu_info({std::nullopt, "aarch64", 4}), "aarch64 (4 cores)");
    EXPECT_EQ(Util::resolve_cpu_info({std::nullopt, "aarch64", std::nullopt}), "aarch64");
    // Bytes are cut down to whole megabytes, not rounded: 1048575 is one byte short of a megabyte
    // and gives 0, and the 5 bytes above three megabytes are lost. Used comes first, total second.
    EXPECT_EQ(Util::resolve_memory_info({1048575, 3 * (1ull << 20) + 5}), "0 MB / 3 MB");
    EXPECT_EQ(Util::resolve_disk_info({}), "");
    // Gigabytes are cut the same way: 1610612736 bytes is 1.5 GB and prints 1, and 3221225471 is
    // one byte short of 3 GB and prints 2. Disks are joined by a newline with none at the end.
    EXPECT_EQ(Util::resolve_disk_info({{"/", 1610612736, 3221225471}, {"/data disk", 0, 1ull << 40}}),
              "/: 1 GB free / 2 GB\n/data disk: 0 GB free / 1024 GB");
}

// Stands in for the shell search, so the results do not depend on which shells the test machine
// has installed.
class NoShells final : public ShellDiscover {
public:
    std::vector<ShellDescr> discover() const override { return {}; }
};

// A recorded machine: /proc and sysfs files under a folder of the test's,
// uname's answer and, when given, statvfs figures made up by the test.
class Recorded final : public system_info_linux::LinuxMachine {
public:
    explicit Recorded(const std::filesystem::path& root, std::string arch = "x86_64") : LinuxMachine(root), arch_(std::move(arch)) {}
    std::string machine() const override { return arch_; }
    std::optional<system_info_linux::DiskSpace> space(const std::string& mount_point) const override {
        // Without figures the base class asks statvfs about the real folders; a single entry in
        // figures switches that off for all mount points.
        if (figures.empty()) return LinuxMachine::space(mount_point);
        auto it = figures.find(mount_point);
        // A mount point left out of the figures answers like one that cannot be read, which is how
        // a test makes a listed disk disappear.
        if (it == figures.end()) return std::nullopt;
        return it->second;
    }
    // Filled by the test after construction and before the first reading, keyed by the mount point
    // as it reads once its escapes are undone.
    std::map<std::string, system_info_linux::DiskSpace> figures;

private:
    std::string arch_;
};

// Builds a small copy of the /proc and /sys files in a temporary folder. Absent files are part of
// the setup: a test leaves out whatever the imagined machine does not offer.
class MachineTree : public ::testing::Test {
protected:
    void SetUp() override { dir = fresh_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // A fresh tree for each case.
    std::filesystem::path tree(const std::string& name) {
        auto root = dir / name;
        std::filesystem::create_directories(root);
        return root;
    }
    static void put(const std::filesystem::path& root, const std::string& path, const std::string& text) {
        // Joining a path that starts with a slash would discard root and write to the real /proc
        // or /sys, so the leading slash is taken off first.
        const auto file = root / std::filesystem::path(path).relative_path();
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before a reader opens the file.
        std::ofstream(file) << text;
    }
    // A logical processor in sysfs; a negative package leaves its topology out (offline).
    static void cpu(const std::filesystem::path& root, int n, int package, int core) {
        const std::string at = "/sys/devices/system/cpu/cpu" + std::to_string(n);
        if (package < 0) {
            // The processor's folder exists but has no topology below it. The leading slash is cut
            // for the same reason as in put.
            std::filesystem::create_directories(root / at.substr(1));
            return;
        }
        put(root, at + "/topology/physical_package_id", std::to_string(package) + "\n");
        put(root, at + "/topology/core_id", std::to_string(core) + "\n");
        // Lists the processor as its own sole sibling, even where two share a core. Counting
        // distinct sibling lists would therefore give 8 for the hyperthreaded case, where 4 is
        // expected from the package and core ids.
        put(root, at + "/topology/thread_siblings_list", std::to_string(n) + "\n");
    }
    // `count` processors of /proc/cpuinfo, the first named `brand`; with ids as x86 kernels write them.
    static std::string cpuinfo(int count, const std::string& brand, bool ids, int per_package = 4, int per_core = 2) {
        std::string out;
        for (int n = 0; n < count; ++n) {
            out += "processor\t: " + std::to_string(n) + "\n";
            // The later processors carry another name, so a reader that took the last brand in
            // place of the first would show up in the text.
            if (!brand.empty()) out += "model name\t: " + (n == 0 ? brand : std::string("Other")) + "\n";
            // With the defaults, processor 5 gets package 5 / 4 = 1 and core 5 % 4 / 2 = 0. Eight
            // processors give the pairs (0,0), (0,1), (1,0) and (1,1), which is four cores.
            if (ids) out += "physical id\t: " + std::to_string(n / per_package) + "\ncore id\t\t: " + std::to_string(n % per_package / per_core) + "\n";
            out += "BogoMIPS\t: 50.00\n\n";
        }
        return out;
    }
    std::filesystem::path dir;
};

TEST_F(MachineTree, physical_cores_come_from_the_cpu_topology_else_from_cpuinfo) {
    struct Case {
        std::string name;
        std::string arch;
        std::function<void(const std::filesystem::path&)> make;
        std::string text;
    };
    const std::vector<Case> cases = {
        // Two packages of two cores with two threads each; the folder's other entries are no processors.
        {"hyperthreaded", "x86_64",
         [](const auto& root) {
             put(root, "/proc/cpuinfo", cpuinfo(8, "Test CPU @ 3.0GHz", false));
             // Core ids start again at 0 in the second package, so the package must be part of the
             // key: the core ids alone would give 2 cores, not 4.
             for (int n = 0; n < 8; ++n) cpu(root, n, n / 4, n % 4 / 2);
             put(root, "/sys/devices/system/cpu/online", "0-7\n");
             // The cpufreq and cpuidle folders begin with "cpu" like the processors do, so
             // matching on that prefix without a number after it would take them in.
             put(root, "/sys/devices/system/cpu/cpufreq/policy0/scaling_governor", "performance\n");
             std::filesystem::create_directories(root / "sys/devices/system/cpu/cpuidle");
         },
         "Test CPU @ 3.0GHz x86_64 (4 cores)"},
        {"single core", "x86_64",
         [](const auto& root) {
             put(root, "/proc/cpuinfo", cpuinfo(1, "Tiny", true));
             cpu(root, 0, 0, 0);
         },
         "Tiny x86_64 (1 cores)"},
        // arm64 lists neither brand nor core ids in /proc/cpuinfo; an offline processor has no topology.
        {"arm64 with one offline", "aarch64",
         [](const auto& root) {
             put(root, "/proc/cpuinfo", cpuinfo(4, "", false));
             for (int n = 0; n < 4; ++n) cpu(root, n, 0, n);
             // Processor 4 is the offline one. It has a folder but no ids, and the count stays at
             // 4 without falling back to cpuinfo.
             cpu(root, 4, -1, 0);
         },
         "aarch64 (4 cores)"},
        // The topology beats cpuinfo's ids where both tell.
        {"topology over cpuinfo", "x86_64",
         [](const auto& root) {
             // One processor per core makes cpuinfo claim eight cores, while the topology below
             // pairs them as n / 2 and gives four. The two sources disagree on purpose, so the
             // expected 4 shows which one was used.
             put(root, "/proc/cpuinfo", cpuinfo(8, "Test CPU @ 3.0GHz", true, 8, 1));
             for (int n = 0; n < 8; ++n) cpu(root, n, 0, n / 2);
         },
         "Test CPU @ 3.0GHz x86_64 (4 cores)"},
        // No sysfs, or processors without readable topology: cpuinfo's (physical id, core id) pairs.
        {"no sysfs", "x86_64", [](const auto& root) { put(root, "/proc/cpuinfo", cpuinfo(8, "Test CPU @ 3.0GHz", true)); },
         "Test CPU @ 3.0GHz x86_64 (4 cores)"},
        {"empty topology files", "x86_64",
         [](const auto& root) {
             // Two processors per package and one per core give four different pairs, so the
             // expected 4 can be reached from cpuinfo alone.
             put(root, "/proc/cpuinfo", cpuinfo(4, "Test CPU @ 3.0GHz", true, 2, 1));
             for (int n = 0; n < 4; ++n) {
                 // One file is empty and the other holds just a newline; neither may be read as id
                 // 0, which would merge the four processors into one core.
                 put(root, "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/core_id", "");
                 put(root, "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/physical_package_id", "\n");
             }
         },
         "Test CPU @ 3.0GHz x86_64 (4 cores)"},
        // Nothing tells the cores: left out, never an error.
        {"no ids anywhere", "aarch64", [](const auto& root) { put(root, "/proc/cpuinfo", cpuinfo(2, "", false)); }, "aarch64"},
        {"nothing readable", "riscv64", [](const auto&) {}, "riscv64"},
        {"brand only", "x86_64", [](const auto& root) { put(root, "/proc/cpuinfo", cpuinfo(2, "Test CPU", false)); }, "Test CPU x86_64"},
    };
    for (const auto& c : cases) {
        // The case name is also the folder name, so two cases with the same name would share files
        // and disturb each other.
        const auto root = tree(c.name);
        c.make(root);
        const auto facts = system_info_linux::read_cpu(Recorded(root, c.arch));
        EXPECT_EQ(Util::resolve_cpu_info(facts), c.text) << c.name;
        EXPECT_EQ(facts.arch, c.arch) << c.name;
    }
}

TEST_F(MachineTree, memory_and_disks_come_from_proc_and_statvfs) {
    const auto root = tree("machine");
    // MemFree is there to be ignored: used memory is the total less MemAvailable, here 16384000 -
    // 4096000 = 12288000 kB. The table counts in kB and the result in bytes.
    put(root, "/proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    4096000 kB\n");
    const Recorded machine(root);
    auto mem = system_info_linux::read_memory(machine);
    EXPECT_EQ(mem.total, 16384000ull * 1024);
    EXPECT_EQ(mem.used, (16384000ull - 4096000) * 1024);
    // A machine without a meminfo file reads as zeros and does not throw.
    auto none = system_info_linux::read_memory(Recorded(tree("empty")));
    EXPECT_EQ(Util::resolve_memory_info(none), "0 MB / 0 MB");

    // Block devices only, each mount point once, escapes undone; statvfs of the tree's folders.
    std::filesystem::create_directories(root / "with space");
    // The root is listed twice, \040 is the table's octal escape for a space, and /no/such/mount
    // has no folder in the tree, so statvfs fails and the entry is dropped. Two disks remain of
    // the six lines.
    put(root, "/proc/self/mounts",
        "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sdb1 /with\\040space ext4 rw 0 0\n/dev/sdc1 /no/such/mount ext4 rw 0 0\n");
    auto disks = system_info_linux::read_disks(machine);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].mount_point, "/");
    EXPECT_EQ(disks[1].mount_point, "/with space");
    // These figures come from the disk that holds the temporary folder, so just their bounds can
    // be checked.
    EXPECT_GT(disks[0].total, 0u);
    EXPECT_LE(disks[0].available, disks[0].total);

    EXPECT_TRUE(system_info_linux::read_disks(Recorded(tree("no mounts"))).empty());
}

TEST_F(MachineTree, the_root_counts_whatever_backs_it) {
    // A container's root is an overlay; other overlays and tmpfs are no disks.
    const auto root = tree("container");
    // The folder exists, so statvfs would succeed on it and the overlay type is what keeps /other
    // out of the list.
    std::filesystem::create_directories(root / "other");
    put(root, "/proc/self/mounts", "overlay / overlay rw 0 0\ntmpfs /tmp tmpfs rw 0 0\noverlay /other overlay rw 0 0\n");
    auto disks = system_info_linux::read_disks(Recorded(root));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].mount_point, "/");
}

TEST_F(MachineTree, the_system_information_reads_through_the_machine_reader) {
    const auto root = tree("machine");
    put(root, "/proc/cpuinfo", cpuinfo(4, "Test CPU @ 3.0GHz", false));
    for (int n = 0; n < 4; ++n) cpu(root, n, 0, n / 2);
    // Used is 3145728 - 1048577 = 2097151 kB, one kB short of 2048 MB, so the expected text says
    // 2047.
    put(root, "/proc/meminfo", "MemTotal:       3145728 kB\nMemAvailable:   1048577 kB\n");
    put(root, "/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n/dev/sdc1 /gone ext4 rw 0 0\n");
    auto machine = std::make_shared<Recorded>(root, "aarch64");
    // /gone is in the mount table but has no figures here, so it must be missing from the disk
    // text.
    machine->figures = {{"/", {1610612736, 3221225471}}, {"/data", {0, 1ull << 40}}};
    auto info = run(Util(nullptr, std::make_shared<NoShells>(), machine).system_info());
    EXPECT_EQ(info.cpu_info, "Test CPU @ 3.0GHz aarch64 (2 cores)");
    EXPECT_EQ(info.memory_info, "2047 MB / 3072 MB");
    EXPECT_EQ(info.disk_info, "/: 1 GB free / 2 GB\n/data: 0 GB free / 1024 GB");
}

// This machine's mount table, kept between readings: a mount made or undone
// after a reading shows in the next one. The child makes them in a mount
// namespace of its own; it exits 77 where none can be made.
TEST(LinuxMachineMounts, a_change_to_the_table_shows_in_the_next_reading) {
    const auto dir = fresh_dir();
    const pid_t child = ::fork();
    if (child == 0) {
        // The private remount covers the whole tree; without it, mounts made here could spread
        // back to the machine through shared propagation. The child leaves by _exit so that it
        // does not run the test program's own exit handlers.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        // Created after the namespace change, and used for all the readings below, since what it
        // keeps from one reading to the next is what is being tested.
        const system_info_linux::LinuxMachine machine;
        auto table = [] { return read_whole_file("/proc/self/mounts"); };
        const auto before = machine.mounts();
        // The first reading must match a direct read of the table, and a second one with nothing
        // changed must give the same text. The exit code tells the parent which step failed.
        if (!before || *before != table() || machine.mounts() != before) ::_exit(1);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
        const auto mounted = machine.mounts();
        if (!mounted || *mounted != table() || mounted->find(" " + dir.string() + " tmpfs ") == std::string::npos) ::_exit(2);
        if (machine.mounts() != mounted) ::_exit(3);
        // With the mount undone the table must read as it did at the start, so neither the old nor
        // the new text may stick.
        if (::umount(dir.c_str()) != 0 || machine.mounts() != before) ::_exit(4);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child has ended and its mount namespace with it, so the folder is a plain one again by
    // the time it is removed.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

// This machine's memory table, kept open between readings: each reading is
// the whole table made afresh, not what is left after the last one.
TEST(LinuxMachineMemory, each_reading_is_the_whole_table) {
    const system_info_linux::LinuxMachine machine;
    auto field = [](const std::string& text, const std::string& key) {
        // The newline in front ties the key to the start of a line. It also means the first line
        // cannot be found this way, which is why MemTotal is checked with starts_with.
        const auto at = text.find("\n" + key + ":");
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    // One reading would not do: a file kept open stands at its end after the first, so a missing
    // rewind would show from the second on.
    for (int i = 0; i < 3; ++i) {
        const auto kept = machine.memory();
        const auto fresh = read_whole_file("/proc/meminfo");
        ASSERT_TRUE(kept) << "reading " << i;
        EXPECT_TRUE(kept->starts_with("MemTotal:")) << "reading " << i;
        // The total stays put between two reads, but the other values move, so those are compared
        // by their presence and by the number of lines.
        EXPECT_EQ(kept->substr(0, kept->find('\n')), fresh.substr(0, fresh.find('\n')));
        EXPECT_FALSE(field(*kept, "MemAvailable").empty()) << "reading " << i;
        EXPECT_EQ(std::count(kept->begin(), kept->end(), '\n'), std::count(fresh.begin(), fresh.end(), '\n'));
    }
}

TEST(SystemUtilPlatform, names_linux_and_finds_shells_each_call) {
    auto none = run(Util(nullptr, std::make_shared<NoShells>()).platform_info());
    EXPECT_EQ(none, (RespPlatformInfo{"linux", false, true, true, false}));
    auto here = run(Util(nullptr, native_shell_platform()).platform_info());
    // Compared with a search made here, so the test holds on a machine with shells and on one
    // without.
    EXPECT_EQ(here.has_local_shell, !native_shell_platform()->discover().empty());
    auto info = run(Util(nullptr, std::make_shared<NoShells>()).system_info());
    EXPECT_EQ(info.terminal, std::nullopt);
    EXPECT_EQ(info.platform_info, none);
}

class SystemInfoTerminal : public DbTest {};

TEST_F(SystemInfoTerminal, names_the_chosen_shell_by_its_description_or_id) {
    start_database();
    app.add(started_app_config());
    started<ConfigDao>();
    auto config = app.require<ConfigService>();
    run(config->ensure_default_config());
    const auto shells = native_shell_platform();
    std::optional<ShellDescr> known;
    // The last shell with a description wins; which one does not matter. On a machine where none
    // has one, the case that expects a description is left out.
    for (const auto& d : shells->discover_cached())
        if (!d.description.empty()) known = d;
    struct Case {
        std::optional<std::string> column;
        std::optional<std::string> terminal;
    };
    // An id that matches no shell is shown as it stands, while an empty or null column gives no
    // terminal.
    std::vector<Case> cases{{"no-such-shell", "no-such-shell"}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
    if (known) cases.push_back({known->shell_id, known->description});
    for (const auto& c : cases) {
        // The choice is written through the config service before each reading, so the default
        // config row has to exist by now.
        run(config->mutate([&](ConfigService::Model& r) { r.local_shell_id = c.column; }));
        auto info = run(Util(config, shells).system_info());
        EXPECT_EQ(info.terminal, c.terminal) << c.column.value_or("<null>");
        // These come from the real machine, so the test can ask for their shape but not for exact
        // values.
        EXPECT_FALSE(info.cpu_info.empty());
        EXPECT_TRUE(info.memory_info.ends_with(" MB"));
    }
}

}  // namespace
}  // namespace velmora::test
