// The reports about this machine (beside the desktop service): the platform record the
// web interface reads, and the processor, disk and memory texts with the
// chosen local shell that the assistant's status message carries. Every
// value is read afresh on each call, from /proc and statvfs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "core/system_info.hpp"

namespace velmora {

class ConfigService;
class ShellDiscover;

class SystemInfoService : public BaseApp {
public:
    // What the texts are made of.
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

    SystemInfoService(std::shared_ptr<ConfigService> config, std::shared_ptr<ShellDiscover> shells)
        : config_(std::move(config)), shells_(std::move(shells)) {}
    std::string_view name() const override { return "SystemInfoService"; }
    std::int16_t phase() const override { return 301; }

    // has_local_shell from a fresh discovery.
    boost::asio::awaitable<RespPlatformInfo> platform_info() const;
    boost::asio::awaitable<SystemInfo> system_info() const;

    static std::string resolve_cpu_info(const CpuFacts& cpu);
    static std::string resolve_memory_info(const MemoryFacts& memory);
    static std::string resolve_disk_info(const std::vector<DiskFacts>& disks);

    // Readings of this machine; a value that cannot be read is left out.
    static CpuFacts read_cpu(const std::string& cpuinfo_path = "/proc/cpuinfo");
    static MemoryFacts read_memory(const std::string& meminfo_path = "/proc/meminfo");
    static std::vector<DiskFacts> read_disks(const std::string& mounts_path = "/proc/self/mounts");

private:
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<ShellDiscover> shells_;
};

}  // namespace velmora
