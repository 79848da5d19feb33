#include "platform/service/service_system_util.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/system/app_registry.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace

SystemInfoService::SystemInfoService(std::shared_ptr<ConfigService> config, std::shared_ptr<ShellDiscover> shells,
                                     std::shared_ptr<const system_info_linux::MachineReader> machine)
    : config_(std::move(config)),
      shells_(std::move(shells)),
      machine_(machine ? std::move(machine) : std::make_shared<system_info_linux::LinuxMachine>()) {}

std::string SystemInfoService::resolve_cpu_info(const CpuFacts& cpu) {
    if (cpu.brand && cpu.cores) return fmt::format("{} {} ({} cores)", *cpu.brand, cpu.arch, *cpu.cores);
    if (cpu.brand) return fmt::format("{} {}", *cpu.brand, cpu.arch);
    if (cpu.cores) return fmt::format("{} ({} cores)", cpu.arch, *cpu.cores);
    return cpu.arch;
}

std::string SystemInfoService::resolve_memory_info(const MemoryFacts& memory) {
    return fmt::format("{} MB / {} MB", memory.used / kMiB, memory.total / kMiB);
}

std::string SystemInfoService::resolve_disk_info(const std::vector<DiskFacts>& disks) {
    std::string out;
    for (const auto& d : disks) {
        if (!out.empty()) out += '\n';
        out += fmt::format("{}: {} GB free / {} GB", d.mount_point, d.available / kGiB, d.total / kGiB);
    }
    return out;
}

RespPlatformInfo SystemInfoService::platform_of(bool has_local_shell) {
    RespPlatformInfo out;
    out.os = "linux";
    out.mobile = false;
    out.has_serial = true;
    out.has_web_login = true;
    out.has_local_shell = has_local_shell;
    return out;
}

boost::asio::awaitable<RespPlatformInfo> SystemInfoService::platform_info() const {
    co_return platform_of(shells_ && shells_->any());
}

const std::string& SystemInfoService::cpu_text() const {
    std::call_once(cpu_once_, [this] { cpu_text_ = resolve_cpu_info(system_info_linux::read_cpu(*machine_)); });
    return cpu_text_;
}

SystemInfoService::MachineFacts SystemInfoService::read_machine() const {
    MachineFacts facts;
    facts.has_local_shell = shells_ && shells_->any();
    facts.memory = system_info_linux::read_memory(*machine_);
    facts.disks = system_info_linux::read_disks(*machine_);
    (void)cpu_text();
    return facts;
}

boost::asio::awaitable<SystemInfo> SystemInfoService::system_info() const {
    co_return co_await system_info(read_machine());
}

boost::asio::awaitable<SystemInfo> SystemInfoService::system_info(MachineFacts facts) const {
    SystemInfo out;
    out.platform_info = platform_of(facts.has_local_shell);
    out.disk_info = resolve_disk_info(facts.disks);
    out.cpu_info = cpu_text();
    std::optional<std::string> shell_id;
    if (config_) {
        try {
            if (auto id = co_await config_->select_field([](const auto& row) { return row.local_shell_id; })) {
                shell_id = std::move(*id);
            }
        } catch (const std::exception&) {
            // Unreadable settings: no terminal.
        }
    }
    if (shell_id && !shell_id->empty()) {
        auto found = shells_ ? shells_->find_by_shell_id(*shell_id) : std::nullopt;
        out.terminal = found && !found->description.empty() ? found->description : *shell_id;
    }
    out.memory_info = resolve_memory_info(facts.memory);
    co_return out;
}

VELMORA_COMPONENT(SystemInfoService, 301, [](AppRegistry& app) {
    return std::make_shared<SystemInfoService>(app.require<ConfigService>(), native_shell_platform());
});

}  // namespace velmora
