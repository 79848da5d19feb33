#include "platform/service/service_system_util.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "base/system/app_registry.hpp"
#include "core/utf8_util.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// "key : value" of a /proc line; the key and value trimmed.
std::optional<std::pair<std::string, std::string>> split_field(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(std::string(utf8_util::trim(std::string_view(line).substr(0, colon))),
                          std::string(utf8_util::trim(std::string_view(line).substr(colon + 1))));
}

// Mount fields escape blanks and backslashes as octal ("\040").
std::string unescape_mount(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) != 0) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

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

SystemInfoService::CpuFacts SystemInfoService::read_cpu(const std::string& cpuinfo_path) {
    CpuFacts out;
    struct utsname uts {};
    if (::uname(&uts) == 0) out.arch = uts.machine;
    std::ifstream in(cpuinfo_path);
    std::string line;
    bool first = true;
    std::string physical;
    std::set<std::pair<std::string, std::string>> cores;
    while (std::getline(in, line)) {
        if (line.empty()) {
            first = false;
            physical.clear();
            continue;
        }
        auto field = split_field(line);
        if (!field) continue;
        if (first && field->first == "model name" && !field->second.empty() && !out.brand) out.brand = field->second;
        if (field->first == "physical id") physical = field->second;
        if (field->first == "core id") cores.emplace(physical, field->second);
    }
    if (!cores.empty()) out.cores = cores.size();
    return out;
}

SystemInfoService::MemoryFacts SystemInfoService::read_memory(const std::string& meminfo_path) {
    std::ifstream in(meminfo_path);
    std::string line;
    std::optional<std::uint64_t> total, available;
    while (std::getline(in, line)) {
        auto field = split_field(line);
        if (!field) continue;
        std::uint64_t kib = 0;
        std::istringstream(field->second) >> kib;
        if (field->first == "MemTotal") total = kib * 1024;
        if (field->first == "MemAvailable") available = kib * 1024;
    }
    MemoryFacts out;
    out.total = total.value_or(0);
    out.used = out.total - std::min(out.total, available.value_or(out.total));
    return out;
}

std::vector<SystemInfoService::DiskFacts> SystemInfoService::read_disks(const std::string& mounts_path) {
    std::vector<DiskFacts> out;
    std::set<std::string> seen;
    std::ifstream in(mounts_path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mount;
        if (!(fields >> device >> mount)) continue;
        mount = unescape_mount(mount);
        // Block devices only: proc, sysfs, tmpfs and the like are no disks;
        // the root counts whatever backs it (an overlay in a container).
        if (!device.starts_with("/dev/") && mount != "/") continue;
        if (!seen.insert(mount).second) continue;
        struct statvfs vfs {};
        if (::statvfs(mount.c_str(), &vfs) != 0) continue;
        out.push_back(DiskFacts{mount, static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                                static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize});
    }
    return out;
}

boost::asio::awaitable<RespPlatformInfo> SystemInfoService::platform_info() const {
    RespPlatformInfo out;
    out.os = "linux";
    out.mobile = false;
    out.has_serial = true;
    out.has_web_login = true;
    out.has_local_shell = shells_ && !shells_->discover().empty();
    co_return out;
}

boost::asio::awaitable<SystemInfo> SystemInfoService::system_info() const {
    SystemInfo out;
    out.platform_info = co_await platform_info();
    const MemoryFacts memory = read_memory();
    out.disk_info = resolve_disk_info(read_disks());
    out.cpu_info = resolve_cpu_info(read_cpu());
    std::optional<std::string> shell_id;
    if (config_) {
        try {
            if (auto row = co_await config_->select_config()) shell_id = row->local_shell_id;
        } catch (const std::exception&) {
            // Unreadable settings: no terminal.
        }
    }
    if (shell_id && !shell_id->empty()) {
        auto found = shells_ ? shells_->find_by_shell_id(*shell_id) : std::nullopt;
        out.terminal = found && !found->description.empty() ? found->description : *shell_id;
    }
    out.memory_info = resolve_memory_info(memory);
    co_return out;
}

VELMORA_COMPONENT(SystemInfoService, 301, [](AppRegistry& app) {
    return std::make_shared<SystemInfoService>(app.require<ConfigService>(), native_shell_platform());
});

}  // namespace velmora
