#include "base/config/app_config.hpp"

#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The path in double quotes with quotes and backslashes escaped, as error texts show it.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Bytes that are not UTF-8 shown as U+FFFD, for the log line only.
std::string lossy_utf8(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        auto c = static_cast<unsigned char>(in[i]);
        int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

fs::path default_app_data_dir() {
    if (const char* env = std::getenv("VELMORA_DATA_DIR"); env && *env) return fs::path(env);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "velmora";
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share/velmora";
    throw Error("home directory not found");
}

AppConfig::AppConfig(std::shared_ptr<const AppDataDirResolver> resolver)
    : resolver_(std::move(resolver)), slot_(std::make_shared<Slot>()) {}

boost::asio::awaitable<void> AppConfig::start() {
    fs::path dir;
    try {
        dir = resolver_->app_data_dir();
    } catch (const std::exception& e) {
        throw Error("resolve app_data_dir", e);
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        throw Error("create data dir " + quoted(dir), std::system_error(ec));
    }
    {
        std::lock_guard lock(slot_->mutex);
        slot_->path = dir;
    }
    spdlog::info("[config] App 数据目录[{}].", lossy_utf8(dir.string()));
    co_return;
}

fs::path AppConfig::data_dir() const {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->path) fatal("app config not initialized, call start() first");
    return *slot_->path;
}

VELMORA_COMPONENT(AppConfig, 90, [](AppRegistry& app) {
    return std::make_shared<AppConfig>(app.require<AppDataDirResolver>());
});

}  // namespace velmora
