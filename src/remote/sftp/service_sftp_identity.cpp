/*
 * Builds id-to-name tables for a remote device's users and groups by running one shell command
 * over SSH and parsing its text. load_identity_maps opens a shell session under a fresh id, runs
 * kIdentityCommand, passes the output to parse_identity_output and then discards the session. The
 * parser cuts the text at the separator and sends both halves through the same line parser, which
 * drops lines it can't read. The service keeps no result between calls.
 */
#include "remote/sftp/service_sftp_identity.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ssh/service_ssh_shell.hpp"

namespace asio = boost::asio;

namespace velmora {

// Three levels of quoting meet here. The shell's double quotes turn \$3\":\"\$1 into $3":"$1 for
// awk, so "alice:x:1000:..." is printed as "1000:alice". Without getent, the two files under /etc
// are read instead.
const std::string_view SftpIdentityService::kIdentityCommand =
    "sh -c '\n"
    "if command -v getent >/dev/null 2>&1; then\n"
    "  getent passwd | awk -F: \"{print \\$3\\\":\\\"\\$1}\"\n"
    "  echo \"---\"\n"
    "  getent group  | awk -F: \"{print \\$3\\\":\\\"\\$1}\"\n"
    "else\n"
    "  awk -F: \"{print \\$3\\\":\\\"\\$1}\" /etc/passwd\n"
    "  echo \"---\"\n"
    "  awk -F: \"{print \\$3\\\":\\\"\\$1}\" /etc/group\n"
    "fi\n"
    "'";

namespace {

constexpr auto kExecLimit = std::chrono::seconds(15);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Unreadable and blank lines are skipped; when an id occurs twice, the later name replaces the
// earlier one. The last line needs no line feed.
void parse_part(std::string_view part, std::unordered_map<std::uint32_t, std::string>& into) {
    while (!part.empty()) {
        auto end = part.find('\n');
        auto line = part.substr(0, end);
        if (auto parsed = SftpIdentityService::parse_id_name_line(line)) into[parsed->first] = std::move(parsed->second);
        if (end == std::string_view::npos) break;
        part.remove_prefix(end + 1);
    }
}

}  // namespace

SftpIdentityService::SftpIdentityService(std::shared_ptr<DeviceService> devices,
                                         std::shared_ptr<SshShellService> shells)
    : devices_(std::move(devices)), shells_(std::move(shells)) {}

std::optional<std::pair<std::uint32_t, std::string>> SftpIdentityService::parse_id_name_line(std::string_view line) {
    line = trim(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto id_text = line.substr(0, colon);
    auto name = line.substr(colon + 1);
    // A second sign is left in the text and fails the digit check below.
    if (!id_text.empty() && id_text.front() == '+') id_text.remove_prefix(1);
    if (id_text.empty() || name.empty()) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : id_text) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit sum can't overflow: 4294967295 passes,
        // 4294967296 is refused.
        if (id > 0xFFFFFFFFull) return std::nullopt;
    }
    return std::pair{static_cast<std::uint32_t>(id), std::string(name)};
}

SshIdentityMaps SftpIdentityService::parse_identity_output(std::string_view output) {
    SshIdentityMaps maps;
    auto split = output.find("---");
    // Without the separator the two id spaces can't be told apart, so both maps stay empty.
    if (split == std::string_view::npos) return maps;
    parse_part(output.substr(0, split), maps.uid_to_name);
    parse_part(output.substr(split + 3), maps.gid_to_name);
    return maps;
}

asio::awaitable<SshIdentityMaps> SftpIdentityService::load_identity_maps(std::string device_id) const {
    // An empty id and the local device give empty maps without opening a session.
    if (device_id.empty()) co_return SshIdentityMaps{};
    if (device_id == devices_->select_local_device().read()->id) co_return SshIdentityMaps{};
    const std::string session_id = id_factory::uuid();
    std::optional<std::string> open_failure;
    try {
        co_await shells_->open(session_id, device_id);
    } catch (const std::exception& e) {
        open_failure = loggable(e);
    }
    if (open_failure) {
        spdlog::error("[sftp] 加载身份映射打开会话失败 device_id: {}, error: {}", device_id, *open_failure);
        co_return SshIdentityMaps{};
    }
    SshIdentityMaps maps;
    // The failure is kept instead of leaving the function, so the session opened above still
    // reaches discard below.
    std::optional<std::string> exec_failure;
    try {
        auto result = co_await shells_->exec(session_id, std::string(kIdentityCommand), kExecLimit);
        maps = parse_identity_output(result.output);
    } catch (const std::exception& e) {
        exec_failure = loggable(e);
    }
    if (exec_failure) {
        spdlog::error("[sftp] 加载身份映射执行命令失败 device_id: {}, error: {}", device_id, *exec_failure);
    }
    co_await shells_->discard(session_id);
    spdlog::info("[sftp] 加载身份映射完成 device_id: {}, uid: {}, gid: {}", device_id, maps.uid_to_name.size(),
                 maps.gid_to_name.size());
    co_return maps;
}

VELMORA_INSTALLER(SftpIdentityService, [](AppRegistry& app) {
    return std::make_shared<SftpIdentityService>(app.require<DeviceService>(), app.require<SshShellService>());
});

}  // namespace velmora
