// The settings service: owner of the one settings row ("000000"). Readers take
// a private copy of the cached row; every read-modify-write of the row, whole-
// record writes included, holds the one settings write lock; the account
// service's shared settings are fetched and filled into the cached row.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/broadcast.hpp"
#include "base/dao/dao_config.hpp"
#include "base/service/service_base.hpp"
#include "base/sync.hpp"
#include "core/api/req_config.hpp"
#include "core/api/server/system_config.hpp"
#include "core/error.hpp"
#include "core/entity/config_ops.hpp"

namespace velmora {

class ShellDiscover;

// The change notice sent after each pass caused by a new settings version.
struct ConfigChanged {};

class ConfigService : public BaseService<ConfigDao> {
public:
    using Model = entity::config::Model;
    using SystemLanguage = entity::config::SystemLanguage;

    explicit ConfigService(std::shared_ptr<ConfigDao> dao, std::shared_ptr<ShellDiscover> shells = nullptr);

    std::string_view name() const override { return "ConfigService"; }
    // Default row and the version listener; the cloud refresh and the
    // default row again run after it, apart from the start-up. Never fails:
    // failures are logged with "[config]".
    boost::asio::awaitable<void> start() override;

    // The process-wide settings write lock (not re-entrant).
    static AsyncMutex& write_lock();

    // A private copy of the row, or none (logged) when there is none.
    Task<std::optional<Model>> select_config() const;
    // What `read` takes from the row, read in place without copying the row
    // (asked on every chat round); none (logged) when there is no row.
    template <class F>
    Task<std::optional<std::invoke_result_t<F&, const Model&>>> select_field(F read) const {
        auto row = co_await select_row();
        if (!row) co_return std::nullopt;
        co_return read(*row->read());
    }
    // The locked read-modify-write cycle; no row: result code 40024.
    Task<void> mutate(std::function<void(Model&)> change) const;
    // A settings route's partial save (role checked before the lock).
    template <class Req>
    Task<void> save(Req req) const {
        if constexpr (std::is_same_v<Req, ReqSaveRoleModel>) check_role(req);
        co_await mutate(saver(req));
    }
    // The code-index folders, in order, one per line; an empty list clears
    // them. The caller has screened the folders; no row: result code 40024.
    Task<void> save_index_dirs(std::vector<std::string> dirs) const;
    // The monitoring scheduler's heartbeat: job_heartbeat_at = now.
    Task<void> touch_job_heartbeat() const;
    // This installation's id, made once when the row has none.
    Task<std::string> ensure_client_device_id() const;

    static Broadcast<ConfigChanged>::Receiver subscribe_config_changed();
    static Broadcast<ConfigChanged>& config_changed_sender();

    // Creates the row when missing, then applies the start defaults.
    Task<void> ensure_default_config() const;
    // The account service's shared settings; writes nothing.
    Task<server::SystemConfig> fetch_system_config() const;
    // Fetches them and fills the account-supplied members of the cached row.
    Task<void> refresh_system_config() const;
    // The same two with the account service's failure as a value (the
    // service out of reach is expected: offline, not signed in).
    Task<Fallible<server::SystemConfig>> try_fetch_system_config() const;
    Task<std::optional<Error>> try_refresh_system_config() const;
    // Refreshes, then reads the address; on failure the cached value (logged).
    Task<std::optional<std::string>> login_url() const;
    Task<std::optional<std::string>> portal_url() const;
    // One pass of the version listener: refresh, default row, change notice.
    Task<void> on_config_version_changed() const;

    static std::optional<std::string> trim_option(std::optional<std::string> value) {
        return entity::config::trim_option(std::move(value));
    }
    // The user's language from LANGUAGE, LC_ALL, LC_MESSAGES, LANG; En without one.
    static SystemLanguage resolve_os_language();
    Task<SystemLanguage> select_system_language() const;
    Task<std::vector<std::string>> select_index_dirs() const;

    // Whole-record writes: under the write lock; a password equal to the
    // mask keeps the stored one. The settings row cannot be deleted.
    Task<Row> insert(Model row) const override;
    Task<std::vector<Row>> insert_batch(std::vector<Model> rows) const override;
    Task<Row> update(Model row) const override;
    Task<std::uint64_t> delete_by_id(std::string id) const override;

    // The whole-record update for a caller that already holds the write lock.
    Task<Row> update_locked(Model row) const;

private:
    // Made outside the coroutine: g++ 12 mishandles a lambda capture that
    // moves a coroutine parameter.
    template <class Req>
    static std::function<void(Model&)> saver(const Req& req) {
        return [req](Model& row) { apply_save(req, row); };
    }
    // Puts the stored password in place of the mask. Call under the lock.
    Task<void> unmask(std::vector<Model>& rows) const;
    Task<std::optional<std::string>> refreshed_address(bool login) const;
    // The refresh's failure of whatever kind, as its log text; none on success.
    Task<std::optional<std::string>> refresh_failure() const;
    // The cached row itself, or none (logged).
    Task<std::optional<Row>> select_row() const;

    std::shared_ptr<ShellDiscover> shells_;
    // The version listener ends once the service it was started by is gone.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace velmora
