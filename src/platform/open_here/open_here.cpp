#include "platform/open_here/open_here.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::deque<fs::path> g_pending;

constexpr std::string_view kFlag = "--open-here";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "file:///a%20b" -> "/a b"; other texts are paths already.
std::string to_path_text(std::string_view text) {
    if (text.substr(0, 5) != "file:") return std::string(text);
    auto rest = text.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

const fs::path& own_executable() {
    static const fs::path exe = [] {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }();
    return exe;
}

// The folder a text stands for, when it names an existing folder or file.
std::optional<fs::path> folder_of(std::string_view text) {
    fs::path path = to_path_text(text);
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(status)) return path;
    if (!fs::exists(status)) return std::nullopt;
    auto exe = own_executable();
    if (!exe.empty() && fs::equivalent(path, exe, ec)) return std::nullopt;
    auto parent = fs::absolute(path, ec).parent_path();
    if (ec || parent.empty()) return std::nullopt;
    return parent;
}

void queue(fs::path folder) {
    std::lock_guard lock(g_mutex);
    g_pending.push_back(std::move(folder));
}

}  // namespace

void OpenHere::ingest_open_args(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == kFlag) {
            if (i + 1 >= args.size()) {
                spdlog::warn("[open-here] --open-here missing path");
                break;
            }
            queue(to_path_text(args[++i]));
        } else if (arg.size() > kFlag.size() && arg.substr(0, kFlag.size() + 1) == "--open-here=") {
            queue(to_path_text(arg.substr(kFlag.size() + 1)));
        } else if (!arg.empty() && arg.front() != '-' && arg.substr(0, 10) != "velmora://") {
            if (auto folder = folder_of(arg)) queue(std::move(*folder));
        }
    }
}

std::vector<fs::path> OpenHere::take_pending() {
    std::lock_guard lock(g_mutex);
    std::vector<fs::path> out(g_pending.begin(), g_pending.end());
    g_pending.clear();
    return out;
}

}  // namespace velmora
