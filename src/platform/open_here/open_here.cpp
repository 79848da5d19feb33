#include "platform/open_here/open_here.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/hash_util.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFlag = "--open-here";

std::mutex g_mutex;
std::vector<std::pair<std::string, std::uint64_t>> g_queue;
std::atomic<std::uint64_t> g_seq{0};

// The path of a "file:" URL ("file:///a%20b" -> "/a b"); nothing for another host.
std::optional<std::string> file_url_path(std::string_view text) {
    auto rest = text.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        auto host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest = rest.substr(slash);
    }
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            if (i + 2 >= rest.size() || hash_util::hex_digit_value(rest[i + 1]) < 0 || hash_util::hex_digit_value(rest[i + 2]) < 0) return std::nullopt;
            out += static_cast<char>(hash_util::hex_digit_value(rest[i + 1]) * 16 + hash_util::hex_digit_value(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

using desktop_entry::exec_quoted;
using desktop_entry::home_dir;
using desktop_entry::own_executable;

}  // namespace

std::optional<std::string> OpenHere::resolve_path(const std::string& text) {
    fs::path path;
    if (text.size() > 4 && text.compare(0, 5, "file:") == 0) {
        auto p = file_url_path(text);
        if (!p) return std::nullopt;
        path = *p;
    } else {
        path = text;
    }
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    if (auto exe = own_executable(); exe && *exe == canonical) return std::nullopt;
    fs::path folder;
    if (fs::is_directory(canonical, ec)) {
        folder = canonical;
    } else if (fs::is_regular_file(canonical, ec) && canonical.has_parent_path()) {
        folder = canonical.parent_path();
    } else {
        return std::nullopt;
    }
    auto out = folder.string();
    if (!utf8_util::is_valid(out)) return std::nullopt;
    return out;
}

namespace {

// A link's query and fragment stay out of the log: a sign-in link carries its token there.
std::string_view loggable(std::string_view text) {
    if (text.find("://") == std::string_view::npos) return text;
    return text.substr(0, text.find_first_of("?#"));
}

}  // namespace

void OpenHere::ingest_explicit(const std::string& text) {
    if (auto folder = resolve_path(text)) {
        push(std::move(*folder));
    } else {
        spdlog::warn("[open-here] path is not a directory: {}", loggable(text));
    }
}

void OpenHere::ingest_open_args(const std::vector<std::string>& args) {
    bool expect_path = false;
    for (const auto& arg : args) {
        if (expect_path) {
            expect_path = false;
            ingest_explicit(arg);
            continue;
        }
        if (arg == kFlag) {
            expect_path = true;
            continue;
        }
        if (arg.size() > kFlag.size() + 1 && arg.compare(0, kFlag.size() + 1, "--open-here=") == 0) {
            ingest_explicit(arg.substr(kFlag.size() + 1));
            continue;
        }
        if (arg.rfind("velmora://", 0) == 0 || arg.rfind("-", 0) == 0) continue;
        if (auto folder = resolve_path(arg)) push(std::move(*folder));
    }
    if (expect_path) spdlog::warn("[open-here] --open-here missing path");
}

void OpenHere::push(std::string path) {
    auto seq = ++g_seq;
    spdlog::info("[open-here] queued path={} seq={}", path, seq);
    {
        std::lock_guard lock(g_mutex);
        g_queue.emplace_back(path, seq);
    }
    if (auto ws = WsManager::bus()) {
        ws->broadcast_all(RespEventWindow{RespEventWindow::OpenHere{std::move(path), seq}}.to_resp());
    }
}

std::vector<std::pair<std::string, std::uint64_t>> OpenHere::snapshot() {
    std::lock_guard lock(g_mutex);
    return g_queue;
}

const std::vector<std::string>& OpenHere::labels() {
    static const std::vector<std::string> all = {
        "在 Velmora 中打开", "Open in Velmora",  "Velmora で開く",   "Velmora에서 열기",
        "In Velmora öffnen", "Ouvrir dans Velmora", "Abrir en Velmora", "Apri in Velmora",
        "Abrir no Velmora",  "Openen in Velmora", "在 Velmora 中開啟", "Velmora में खोलें",
    };
    return all;
}

std::string OpenHere::label_for(std::int32_t language) {
    const auto& all = labels();
    if (language < 0 || static_cast<std::size_t>(language) >= all.size()) return all[1];
    return all[static_cast<std::size_t>(language)];
}

fs::path OpenHere::entry_path(const fs::path& home, const std::string& label) {
    return home / ".local" / "share" / "file-manager" / "actions" / (label + ".desktop");
}

void OpenHere::unregister_os() {
    auto home = home_dir();
    if (!home) throw Error("HOME is not set");
    for (const auto& label : labels()) {
        auto path = entry_path(*home, label);
        std::error_code ec;
        auto status = fs::symlink_status(path, ec);
        if (ec || !fs::exists(status)) continue;
        if (fs::is_directory(status)) fs::remove_all(path, ec);
        else fs::remove(path, ec);
        if (ec) throw Error("remove " + path.string() + ": " + ec.message());
    }
}

void OpenHere::register_menu(const std::string& label) {
    auto exe = own_executable();
    if (!exe) throw Error("current exe: " + std::error_code(errno, std::generic_category()).message());
    if (!utf8_util::is_valid(exe->string())) throw Error("exe path is not utf8");
    unregister_os();
    auto home = home_dir();
    if (!home) throw Error("HOME is not set");
    auto path = entry_path(*home, label);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error(ec.message());
    // A file-manager action: the selected folder or file is handed to a new
    // launch, which passes it on to the running instance.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Action\nName=" << label << "\nProfiles=open_here;\n\n"
        << "[X-Action-Profile open_here]\nMimeTypes=inode/directory;all/allfiles;\n"
        << "Exec=" << exec_quoted(exe->string()) << " --open-here %f\n";
    if (!out) throw Error("write " + path.string() + " failed");
}

void OpenHere::sync_menu(bool enabled, std::int32_t language) {
    if (enabled) register_menu(label_for(language));
    else unregister_os();
}

boost::asio::awaitable<void> HandleOpenHere::start() {
    ws_->register_handle(shared_from_this());
    co_return;
}

boost::asio::awaitable<void> HandleOpenHere::handle_open(WsSocketPtr socket) {
    for (auto& [path, seq] : OpenHere::snapshot()) {
        ws_->send_msg(*socket, RespEventWindow{RespEventWindow::OpenHere{path, seq}}.to_resp());
    }
    co_return;
}

boost::asio::awaitable<void> HandleOpenHere::handle_msg(WsSocketPtr, WsMessage) { co_return; }

VELMORA_COMPONENT(HandleOpenHere, 200, [](AppRegistry& app) {
    return std::make_shared<HandleOpenHere>(app.require<WsManager>());
});

}  // namespace velmora
