#include "base/config/app_config.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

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

}  // namespace

AppConfig::AppConfig(std::shared_ptr<const AppDataDirResolver> resolver)
    : resolver_(std::move(resolver)), slot_(std::make_shared<Slot>()) {}

boost::asio::awaitable<void> AppConfig::start() {
    fs::path dir;
    try {
        dir = resolver_->app_data_dir();
    } catch (const std::exception& e) {
        throw Error("resolve app_data_dir", e);
    }
    try {
        data_dir::create_private(dir);
    } catch (const std::exception& e) {
        throw Error("create data dir " + quoted(dir), e);
    }
    {
        std::lock_guard lock(slot_->mutex);
        slot_->path = dir;
    }
    spdlog::info("[config] App 数据目录[{}].", utf8_util::to_lossy(dir.string()));
    co_return;
}

fs::path AppConfig::data_dir() const {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->path) fatal("app config not initialized, call start() first");
    // Through the folder held once it has moved: nothing is made at the old path.
    return data_dir::reach(*slot_->path);
}

VELMORA_COMPONENT(AppConfig, 90, [](AppRegistry& app) {
    return std::make_shared<AppConfig>(app.require<AppDataDirResolver>());
});

}  // namespace velmora
