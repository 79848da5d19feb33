// The machine's processor, memory and disk texts and the platform record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/db_fixture.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "base/dao/dao_config.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_system_util.hpp"

namespace velmora::test {
namespace {

using Util = SystemInfoService;

TEST(SystemUtilTexts, cpu_memory_and_disks) {
    EXPECT_EQ(Util::resolve_cpu_info({"Ryzen 9", "x86_64", 8}), "Ryzen 9 x86_64 (8 cores)");
    EXPECT_EQ(Util::resolve_cpu_info({"Ryzen 9", "x86_64", std::nullopt}), "Ryzen 9 x86_64");
    EXPECT_EQ(Util::resolve_cpu_info({std::nullopt, "aarch64", 4}), "aarch64 (4 cores)");
    EXPECT_EQ(Util::resolve_cpu_info({std::nullopt, "aarch64", std::nullopt}), "aarch64");
    EXPECT_EQ(Util::resolve_memory_info({1048575, 3 * (1ull << 20) + 5}), "0 MB / 3 MB");
    EXPECT_EQ(Util::resolve_disk_info({}), "");
    EXPECT_EQ(Util::resolve_disk_info({{"/", 1610612736, 3221225471}, {"/data disk", 0, 1ull << 40}}),
              "/: 1 GB free / 2 GB\n/data disk: 0 GB free / 1024 GB");
}

class ProcFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = fresh_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    std::filesystem::path dir;
};

TEST_F(ProcFiles, readings_come_from_proc_and_statvfs) {
    // Two sockets of two cores with two threads each: four physical cores.
    std::string cpuinfo;
    for (int cpu = 0; cpu < 8; ++cpu) {
        cpuinfo += "processor\t: " + std::to_string(cpu) + "\n";
        cpuinfo += cpu == 0 ? "model name\t: Test CPU @ 3.0GHz\n" : "model name\t: Other\n";
        cpuinfo += "physical id\t: " + std::to_string(cpu / 4) + "\ncore id\t\t: " + std::to_string(cpu % 2) + "\n\n";
    }
    auto cpu = Util::read_cpu(write("cpuinfo", cpuinfo));
    EXPECT_EQ(cpu.brand, "Test CPU @ 3.0GHz");
    EXPECT_EQ(cpu.cores, 4u);
    EXPECT_FALSE(cpu.arch.empty());
    // A processor list without brand or cores (as some ARM kernels write it).
    auto bare = Util::read_cpu(write("bare", "processor\t: 0\nBogoMIPS\t: 50.00\n\n"));
    EXPECT_EQ(bare.brand, std::nullopt);
    EXPECT_EQ(bare.cores, std::nullopt);
    EXPECT_EQ(Util::resolve_cpu_info(bare), bare.arch);

    auto mem = Util::read_memory(write("meminfo", "MemTotal:       16384000 kB\nMemFree:         1000 kB\n"
                                                  "MemAvailable:    4096000 kB\n"));
    EXPECT_EQ(mem.total, 16384000ull * 1024);
    EXPECT_EQ(mem.used, (16384000ull - 4096000) * 1024);

    // Block devices only, each mount point once, escapes undone.
    std::filesystem::create_directories(dir / "with space");
    const std::string mounts = "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
                               "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 " + (dir / "with\\040space").string() +
                               " ext4 rw 0 0\n/dev/sdc1 /no/such/mount ext4 rw 0 0\n";
    auto disks = Util::read_disks(write("mounts", mounts));
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].mount_point, "/");
    EXPECT_EQ(disks[1].mount_point, (dir / "with space").string());
    EXPECT_GT(disks[0].total, 0u);
    EXPECT_LE(disks[0].available, disks[0].total);
}

TEST_F(ProcFiles, the_root_counts_whatever_backs_it) {
    // A container's root is an overlay; other overlays and tmpfs are no disks.
    auto disks = Util::read_disks(write("mounts", "overlay / overlay rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n"
                                                  "overlay " + dir.string() + " overlay rw 0 0\n"));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].mount_point, "/");
}

class NoShells final : public ShellDiscover {
public:
    std::vector<ShellDescr> discover() const override { return {}; }
};

TEST(SystemUtilPlatform, names_linux_and_finds_shells_each_call) {
    auto none = run(Util(nullptr, std::make_shared<NoShells>()).platform_info());
    EXPECT_EQ(none, (RespPlatformInfo{"linux", false, true, true, false}));
    auto here = run(Util(nullptr, native_shell_platform()).platform_info());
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
    for (const auto& d : shells->discover_cached())
        if (!d.description.empty()) known = d;
    struct Case {
        std::optional<std::string> column;
        std::optional<std::string> terminal;
    };
    std::vector<Case> cases{{"no-such-shell", "no-such-shell"}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
    if (known) cases.push_back({known->shell_id, known->description});
    for (const auto& c : cases) {
        run(config->mutate([&](ConfigService::Model& r) { r.local_shell_id = c.column; }));
        auto info = run(Util(config, shells).system_info());
        EXPECT_EQ(info.terminal, c.terminal) << c.column.value_or("<null>");
        EXPECT_FALSE(info.cpu_info.empty());
        EXPECT_TRUE(info.memory_info.ends_with(" MB"));
    }
}

}  // namespace
}  // namespace velmora::test
