#include "platform/service/service_config.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>

#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/json_form.hpp"
#include "core/entity/sensitive.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/time_util.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/base_api.hpp"

namespace velmora {

namespace config = entity::config;
using Json = nlohmann::json;

namespace {

const std::string kRowId(config::kRowId);

// Copies the shared settings into the account-supplied members.
void fill_from(ConfigService::Model& row, server::SystemConfig cfg) {
    using config::trim_option;
    row.embedding_dim = cfg.embedding_dim;
    row.vision_max_pixels = cfg.vision_max_pixels;
    row.login_url = trim_option(std::move(cfg.login_url));
    row.vision_jpeg_quality = cfg.vision_jpeg_quality;
    row.portal_url = trim_option(std::move(cfg.portal_url));
    row.embedding_batch_size = cfg.embedding_batch_size;
    row.tool_mirror_url = trim_option(std::move(cfg.tool_mirror_url));
    row.assist_ai_provide_id = trim_option(std::move(cfg.assist_ai_provide_id));
    row.vision_ai_provide_id = trim_option(std::move(cfg.vision_ai_provide_id));
    row.suggest_ai_provide_id = trim_option(std::move(cfg.suggest_ai_provide_id));
    row.image_gen_ai_provide_id = trim_option(std::move(cfg.image_gen_ai_provide_id));
    row.embedding_ai_provide_id = trim_option(std::move(cfg.embedding_ai_provide_id));
}

}  // namespace

ConfigService::ConfigService(std::shared_ptr<ConfigDao> dao, std::shared_ptr<ShellDiscover> shells)
    : BaseService(std::move(dao)), shells_(shells ? std::move(shells) : native_shell_platform()) {}

AsyncMutex& ConfigService::write_lock() {
    static AsyncMutex* lock = new AsyncMutex();  // lives as long as the process
    return *lock;
}

Broadcast<ConfigChanged>& ConfigService::config_changed_sender() {
    static Broadcast<ConfigChanged>* channel = new Broadcast<ConfigChanged>(4);
    return *channel;
}

Broadcast<ConfigChanged>::Receiver ConfigService::subscribe_config_changed() {
    return config_changed_sender().subscribe();
}

// Reads -----------------------------------------------------------------------

ConfigService::Task<std::optional<ConfigService::Row>> ConfigService::select_row() const {
    std::optional<Row> row;
    try {
        row = co_await dao()->find_by_id(kRowId);
    } catch (const std::exception& e) {
        spdlog::error("[config] Failed to find default config: {}", e.what());
        co_return std::nullopt;
    }
    if (!row) spdlog::error("[config] default config is not found");
    co_return row;
}

ConfigService::Task<std::optional<ConfigService::Model>> ConfigService::select_config() const {
    auto row = co_await select_row();
    if (!row) co_return std::nullopt;
    co_return row->get();
}

ConfigService::SystemLanguage ConfigService::resolve_os_language() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string_view v = value;
        if (std::string_view(name) == "LANGUAGE") v = v.substr(0, v.find(':'));  // a priority list
        if (v.empty()) continue;
        return config::language_from_locale(v);
    }
    return SystemLanguage::En;
}

ConfigService::Task<ConfigService::SystemLanguage> ConfigService::select_system_language() const {
    // Asked before every model run: the one field is read in place, not from a copy of the row.
    auto row = co_await select_row();
    if (!row) co_return resolve_os_language();
    co_return config::language_from_code(row->read()->system_language);
}

ConfigService::Task<std::vector<std::string>> ConfigService::select_index_dirs() const {
    auto row = co_await select_config();
    if (!row) co_return std::vector<std::string>{};
    co_return config::split_index_dirs(row->index_dirs);
}

// Locked cycles -------------------------------------------------------------------

ConfigService::Task<void> ConfigService::mutate(std::function<void(Model&)> change) const {
    auto guard = co_await write_lock().lock();
    auto row = co_await select_config();
    if (!row) throw to_error(ResultCode::ConfigMissing);
    change(*row);
    co_await dao()->update(std::move(*row));
}

ConfigService::Task<void> ConfigService::save_index_dirs(std::vector<std::string> dirs) const {
    // Joined (or refused) before the lock is taken; a named local, not a
    // temporary inside the co_await, for this compiler.
    std::function<void(Model&)> change = [text = config::join_index_dirs(dirs)](Model& row) { row.index_dirs = text; };
    co_await mutate(std::move(change));
}

ConfigService::Task<void> ConfigService::touch_job_heartbeat() const {
    co_await mutate([now = time_util::now_millis()](Model& row) { row.job_heartbeat_at = now; });
}

ConfigService::Task<std::string> ConfigService::ensure_client_device_id() const {
    auto guard = co_await write_lock().lock();
    auto row = co_await select_config();
    if (!row) throw to_error(ResultCode::ConfigMissing);
    if (row->client_device_id && !config::is_blank(*row->client_device_id)) co_return *row->client_device_id;
    std::string id = id_factory::uuid();
    row->client_device_id = id;
    co_await dao()->update(std::move(*row));
    spdlog::info("[config] 生成本机设备标识: {}", id);
    co_return id;
}

ConfigService::Task<void> ConfigService::ensure_default_config() const {
    auto guard = co_await write_lock().lock();
    bool found;
    try {
        found = (co_await dao()->find_by_id(kRowId)).has_value();
    } catch (const std::exception& e) {
        spdlog::error("[config] Failed to find default config: {}", e.what());
        co_return;
    }
    const auto shells = shells_->discover();
    std::optional<std::string> default_shell;
    if (!shells.empty()) default_shell = shells.front().shell_id;
    if (!found) {
        Model row = config::initial(default_shell);
        row.system_language = static_cast<std::int16_t>(resolve_os_language());
        try {
            co_await dao()->insert(std::move(row));
        } catch (const std::exception& e) {
            spdlog::error("[config] Failed to insert default config: {}", e.what());
            co_return;
        }
        spdlog::info("[config] 创建默认配置[{}].", kRowId);
    }
    auto row = co_await select_config();
    if (!row) co_return;
    bool present = false;
    if (row->local_shell_id) {
        for (const auto& s : shells) {
            if (s.shell_id == *row->local_shell_id) {
                present = true;
                break;
            }
        }
    }
    if (!config::apply_start_defaults(*row, default_shell, present)) co_return;
    try {
        co_await dao()->update(std::move(*row));
    } catch (const std::exception& e) {
        spdlog::error("[config] Failed to update default config: {}", e.what());
    }
}

// Cloud settings --------------------------------------------------------------------

ConfigService::Task<server::SystemConfig> ConfigService::fetch_system_config() const {
    co_return value_or_throw(co_await try_fetch_system_config());
}

ConfigService::Task<Fallible<server::SystemConfig>> ConfigService::try_fetch_system_config() const {
    co_return co_await BaseApiService::try_api_data<server::SystemConfig>(
        BaseApiService::api_get("/api/systemConfigApi/config"));
}

ConfigService::Task<void> ConfigService::refresh_system_config() const {
    if (auto error = co_await try_refresh_system_config()) throw std::move(*error);
}

ConfigService::Task<std::optional<Error>> ConfigService::try_refresh_system_config() const {
    // The network wait comes first: no writer waits on the account service.
    auto fetched = co_await try_fetch_system_config();
    if (auto* error = std::get_if<Error>(&fetched)) co_return std::move(*error);
    auto guard = co_await write_lock().lock();
    auto row = co_await dao()->find_by_id(kRowId);
    if (!row) throw to_error(ResultCode::ConfigMissing);
    auto cached = row->write();
    fill_from(*cached, std::move(std::get<0>(fetched)));
    co_return std::nullopt;
}

ConfigService::Task<std::optional<std::string>> ConfigService::refresh_failure() const {
    std::optional<std::string> failure;
    try {
        if (auto error = co_await try_refresh_system_config()) failure = error->detailed();
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    co_return failure;
}

ConfigService::Task<std::optional<std::string>> ConfigService::refreshed_address(bool login) const {
    if (auto failure = co_await refresh_failure()) {
        if (login) spdlog::warn("[config] 刷新登录地址失败, 回退本地缓存: {}", *failure);
        else spdlog::warn("[config] 刷新账号中心地址失败, 回退本地缓存: {}", *failure);
    }
    auto row = co_await select_config();
    if (!row) co_return std::nullopt;
    co_return login ? row->login_url : row->portal_url;
}

ConfigService::Task<std::optional<std::string>> ConfigService::login_url() const { return refreshed_address(true); }
ConfigService::Task<std::optional<std::string>> ConfigService::portal_url() const { return refreshed_address(false); }

ConfigService::Task<void> ConfigService::on_config_version_changed() const {
    if (auto failure = co_await refresh_failure())
        spdlog::warn("[config] 配置版本变化后刷新系统配置失败: {}", *failure);
    co_await ensure_default_config();
    config_changed_sender().send(ConfigChanged{});
}

boost::asio::awaitable<void> ConfigService::start() {
    co_await ensure_default_config();
    auto self = std::make_shared<ConfigService>(dao(), shells_);
    // The account service may be slow, or behind a proxy that never answers:
    // the start-up does not wait for its settings. The request's own time
    // limit bounds the refresh; the second default-row pass follows it.
    TaskGroup::global().spawn([](std::shared_ptr<ConfigService> self, std::weak_ptr<const bool> alive) -> Task<void> {
        auto failure = co_await self->refresh_failure();
        // Stopped by the exit, or the service is gone: nothing left to complete.
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (alive.expired() || state.cancelled() != boost::asio::cancellation_type::none) co_return;
        if (failure) spdlog::warn("[config] 同步系统配置失败: {}", *failure);
        co_await self->ensure_default_config();
    }(self, alive_));
    // Subscribed here, before start returns, so that no version change made
    // after start is missed by the listener.
    auto events = BaseApiService::subscribe_events();
    boost::asio::co_spawn(
        runtime::io(),
        [self, events = std::move(events), alive = std::weak_ptr<const bool>(alive_)]() mutable
        -> boost::asio::awaitable<void> {
            for (;;) {
                auto got = co_await events.recv();
                if (std::holds_alternative<BroadcastClosed>(got) || alive.expired()) co_return;
                auto* event = std::get_if<ApiEvent>(&got);
                if (!event || !std::holds_alternative<ApiEvent::ConfigVersionChanged>(event->kind)) continue;
                co_await self->on_config_version_changed();
            }
        },
        boost::asio::detached);
}

// Whole-record writes ---------------------------------------------------------------------

ConfigService::Task<void> ConfigService::unmask(std::vector<Model>& rows) const {
    for (auto& row : rows) {
        if (row.redis_password != config::kPasswordMask) continue;
        std::optional<std::string> stored;
        if (auto found = co_await dao()->find_by_id(row.id)) stored = found->read()->redis_password;
        row.redis_password = std::move(stored);
    }
}

ConfigService::Task<ConfigService::Row> ConfigService::insert(Model row) const {
    auto guard = co_await write_lock().lock();
    std::vector<Model> rows{std::move(row)};
    co_await unmask(rows);
    co_return co_await dao()->insert(std::move(rows.front()));
}

ConfigService::Task<std::vector<ConfigService::Row>> ConfigService::insert_batch(std::vector<Model> rows) const {
    auto guard = co_await write_lock().lock();
    co_await unmask(rows);
    co_return co_await dao()->insert_batch(std::move(rows));
}

ConfigService::Task<ConfigService::Row> ConfigService::update(Model row) const {
    auto guard = co_await write_lock().lock();
    co_return co_await update_locked(std::move(row));
}

ConfigService::Task<ConfigService::Row> ConfigService::update_locked(Model row) const {
    std::vector<Model> rows{std::move(row)};
    co_await unmask(rows);
    co_return co_await dao()->update(std::move(rows.front()));
}

ConfigService::Task<std::uint64_t> ConfigService::delete_by_id(std::string id) const {
    // Every reader of the settings depends on this row.
    if (id == kRowId) throw BizError(ResultCode::ConfigRowProtected).to_error();
    co_return co_await dao()->delete_by_id(std::move(id));
}

// The assistant's access ----------------------------------------------------------------------

namespace {

// The generic access over the service's own writes (mask rule, protected row),
// except that an update's merge reads and writes the row under the settings
// write lock, so that it cannot undo a concurrent locked cycle.
class ConfigAiCrud final : public AiCrudOver<ConfigService, 3> {
public:
    using AiCrudOver::AiCrudOver;

    Task<Json> update(Json row) const override {
        auto id = row.is_object() ? row.find("id") : row.end();
        if (!row.is_object() || id == row.end() || !id->is_string()) throw Error("config update requires id");
        const std::string key = id->get<std::string>();
        auto guard = co_await ConfigService::write_lock().lock();
        auto current = co_await service().find_by_id(key);
        if (!current) throw not_found(key);
        auto written = co_await service().update_locked(merged(current->get(), std::move(row)));
        co_return service_ai_crud::to_ai_row(written.get());
    }
};

// The services of one phase start together, and several read the settings
// as they start: the default row is made in a phase of its own before them,
// so that none of them starts on defaults of its own for want of it.
class ConfigDefaults final : public BaseApp {
public:
    explicit ConfigDefaults(std::shared_ptr<ConfigService> config) : config_(std::move(config)) {}
    std::int16_t phase() const override { return 100; }
    std::string_view name() const override { return "ConfigDefaults"; }
    boost::asio::awaitable<void> start() override { co_await config_->ensure_default_config(); }

private:
    std::shared_ptr<ConfigService> config_;
};

}  // namespace

VELMORA_SERVICE_COMPONENT(ConfigService, ConfigDao);
VELMORA_AI_CRUD_ADAPTER(ConfigService, (ConfigAiCrud));
VELMORA_COMPONENT(ConfigDefaults, 200, [](AppRegistry& app) {
    return std::make_shared<ConfigDefaults>(app.require<ConfigService>());
});

}  // namespace velmora
