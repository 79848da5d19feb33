// The machine's readings on Linux: the processor from /proc/cpuinfo, sysfs's
// CPU topology and uname, memory from /proc/meminfo, disks from the mount
// table and statvfs. They go through a reader, so that tests can hand over a
// recorded tree and made-up figures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::system_info_linux {

struct CpuFacts {
    std::optional<std::string> brand;  // of the first processor; none when empty
    std::string arch;
    std::optional<std::uint64_t> cores;  // physical
};
struct MemoryFacts {
    std::uint64_t used = 0;
    std::uint64_t total = 0;
};
struct DiskFacts {
    std::string mount_point;
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};
struct DiskSpace {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};

class MachineReader {
public:
    virtual ~MachineReader() = default;
    // The text of a file such as "/proc/cpuinfo"; none when unreadable.
    virtual std::optional<std::string> file(const std::string& path) const = 0;
    // The entry names of a folder such as "/sys/devices/system/cpu"; empty when unreadable.
    virtual std::vector<std::string> names(const std::string& folder) const = 0;
    // Of a mounted file system; none when statvfs fails.
    virtual std::optional<DiskSpace> space(const std::string& mount_point) const = 0;
    // The hardware name uname gives, such as x86_64.
    virtual std::string machine() const = 0;
    // The text of the mount table (/proc/self/mounts); none when unreadable.
    virtual std::optional<std::string> mounts() const { return file("/proc/self/mounts"); }
    // The text of /proc/meminfo; none when unreadable.
    virtual std::optional<std::string> memory() const { return file("/proc/meminfo"); }
};

// This machine; given a root, the paths are read below it instead (a recorded tree).
class LinuxMachine : public MachineReader {
public:
    explicit LinuxMachine(std::filesystem::path root = "/") : root_(std::move(root)) {}
    std::optional<std::string> file(const std::string& path) const override;
    std::vector<std::string> names(const std::string& folder) const override;
    std::optional<DiskSpace> space(const std::string& mount_point) const override;
    std::string machine() const override;
    std::optional<std::string> mounts() const override;
    std::optional<std::string> memory() const override;
    ~LinuxMachine() override;

private:
    std::filesystem::path under_root(const std::string& path) const;
    std::filesystem::path root_;
    // This machine's mount table is read again only once the kernel marks it
    // changed on the open file: reading it costs more than all the other
    // readings of a chat round together.
    mutable std::mutex mounts_mu_;
    mutable int mounts_fd_ = -1;
    mutable std::optional<std::string> mounts_text_;
    // /proc/meminfo stays open too: each read from its start is made afresh.
    mutable std::mutex memory_mu_;
    mutable int memory_fd_ = -1;
};

// The brand of the first processor, the architecture, and the physical cores:
// the distinct (package, core) pairs of sysfs's CPU topology, else of
// /proc/cpuinfo's "physical id" and "core id", else unknown.
CpuFacts read_cpu(const MachineReader& machine);
// Used is MemTotal - MemAvailable.
MemoryFacts read_memory(const MachineReader& machine);
// The mounts backed by a block device, and the root whatever backs it; each
// mount point once, in the mount table's order.
std::vector<DiskFacts> read_disks(const MachineReader& machine);

}  // namespace velmora::system_info_linux
