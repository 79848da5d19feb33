#include "platform/service/service_shell_history.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/system/app_registry.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8_util::is_valid(v)) return std::nullopt;
    return fs::path(v);
}

std::optional<fs::path> history_file(const std::string& kind) {
    if (kind == "zsh") {
        if (auto home = env_dir("HOME")) return *home / ".zsh_history";
    } else if (kind == "bash" || kind == "sh" || kind == "git_bash") {
        if (auto home = env_dir("HOME")) return *home / ".bash_history";
    } else if (kind == "fish") {
        if (auto home = env_dir("HOME")) return *home / ".local" / "share" / "fish" / "fish_history";
    } else if (kind == "pwsh" || kind == "powershell") {
        if (auto app = env_dir("APPDATA")) {
            return *app / "Microsoft" / "Windows" / "PowerShell" / "PSReadLine" / "ConsoleHost_history.txt";
        }
    }
    return std::nullopt;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> ShellHistoryService::get_cmd_history(const std::string& shell_id) const {
    auto dot = shell_id.rfind('.');
    auto kind = dot == std::string::npos ? shell_id : shell_id.substr(dot + 1);
    auto file = history_file(kind);
    if (!file) return {};
    std::ifstream in(*file, std::ios::binary);
    if (!in) return {};
    std::stringstream raw;
    raw << in.rdbuf();
    auto text = utf8_util::to_lossy(raw.str());

    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lines.size() > kLinesRead) lines.erase(lines.begin(), lines.end() - kLinesRead);

    const bool zsh = ends_with(shell_id, ".zsh");
    const bool fish = ends_with(shell_id, ".fish");
    std::vector<std::string> commands;
    for (auto raw_line : lines) {
        auto line = utf8_util::trim(raw_line);
        std::string_view command;
        if (zsh) {
            if (line.substr(0, 2) == ": ") {
                auto semi = line.find(';');
                if (semi == std::string_view::npos) continue;
                command = utf8_util::trim(line.substr(semi + 1));
            } else {
                command = line;
            }
        } else if (fish) {
            if (line.size() <= 6 || line.substr(0, 7) != "- cmd: ") continue;
            command = utf8_util::trim(line.substr(7));
        } else {
            command = line;
        }
        if (command.empty()) continue;
        if (!commands.empty() && commands.back() == command) continue;
        commands.emplace_back(command);
    }
    if (commands.size() > kCommandsKept) commands.erase(commands.begin(), commands.end() - kCommandsKept);
    return commands;
}

VELMORA_INSTALLER(ShellHistoryService, [](AppRegistry&) { return std::make_shared<ShellHistoryService>(); });

}  // namespace velmora
