// The reports about this machine (beside the desktop service): the platform record the
// web interface reads, and the processor, disk and memory texts with the
// chosen local shell that the assistant's status message carries. Every
// value is read afresh on each call, through the machine reader.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "core/system_info.hpp"
#include "platform/desktop/system_info_linux.hpp"

namespace velmora {

class ConfigService;
class ShellDiscover;

class SystemInfoService : public BaseApp {
public:
    // What the texts are made of.
    using CpuFacts = system_info_linux::CpuFacts;
    using MemoryFacts = system_info_linux::MemoryFacts;
    using DiskFacts = system_info_linux::DiskFacts;

    // Without a reader, this machine's.
    SystemInfoService(std::shared_ptr<ConfigService> config, std::shared_ptr<ShellDiscover> shells,
                      std::shared_ptr<const system_info_linux::MachineReader> machine = nullptr);
    std::string_view name() const override { return "SystemInfoService"; }
    std::int16_t phase() const override { return 301; }

    // What is read off the machine itself, file by file and call by call:
    // memory, disks and whether a local shell is found. No setting is read.
    struct MachineFacts {
        MemoryFacts memory;
        std::vector<DiskFacts> disks;
        bool has_local_shell = false;
    };

    // has_local_shell from a fresh discovery.
    boost::asio::awaitable<RespPlatformInfo> platform_info() const;
    boost::asio::awaitable<SystemInfo> system_info() const;
    MachineFacts read_machine() const;
    // The information from facts read earlier (on another thread, say).
    boost::asio::awaitable<SystemInfo> system_info(MachineFacts facts) const;

    static std::string resolve_cpu_info(const CpuFacts& cpu);
    static std::string resolve_memory_info(const MemoryFacts& memory);
    static std::string resolve_disk_info(const std::vector<DiskFacts>& disks);
    static RespPlatformInfo platform_of(bool has_local_shell);

private:
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<ShellDiscover> shells_;
    std::shared_ptr<const system_info_linux::MachineReader> machine_;
    // Brand, architecture and core count do not change while the program
    // runs; reading /proc/cpuinfo costs the kernel a pass over every processor.
    mutable std::once_flag cpu_once_;
    mutable std::string cpu_text_;
    // Read once, on the first call (the machine readings make it).
    const std::string& cpu_text() const;
};

}  // namespace velmora
