#include "platform/service/service_cloud_sync.hpp"

#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/dao/dao_cloud_sync_state.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/cloud_sync_crypto.hpp"
#include "platform/service/cloud_sync_merge.hpp"
#include "platform/service/service_account_token.hpp"

namespace velmora {

namespace {

constexpr std::size_t kPasswordMin = 6;
constexpr std::size_t kPasswordMax = 20;

void require_op(std::int8_t op) {
    if (op != 1 && op != 2) throw to_error(ResultCode::SyncOpInvalid);
}

bool unchanged_since_last_sync(const std::optional<std::string>& base, const std::optional<std::string>& cloud) {
    return base && cloud && *base == *cloud;
}

std::uint8_t kind_of(std::int8_t code) { return static_cast<std::uint8_t>(code); }

}  // namespace

// Held for the whole of one apply; released however the run ends, a dropped
// request included.
class CloudSyncService::Permit {
public:
    static std::optional<Permit> try_take(const std::shared_ptr<Gate>& gate) {
        bool expected = false;
        if (!gate->held.compare_exchange_strong(expected, true)) return std::nullopt;
        return Permit(gate);
    }
    Permit(Permit&& other) noexcept : gate_(std::move(other.gate_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (gate_) gate_->held.store(false);
    }

private:
    explicit Permit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Gate> gate_;
};

CloudSyncService::CloudSyncService(std::shared_ptr<AccountTokenService> tokens,
                                   std::shared_ptr<CloudSyncStateDao> state, ParticipantSource participants)
    : tokens_(std::move(tokens)),
      state_(std::move(state)),
      gate_(std::make_shared<Gate>()),
      participants_(std::move(participants)) {}

const CloudSyncService::Participants& CloudSyncService::participants() const {
    return participants_ ? participants_() : service_base_sync::all();
}

void CloudSyncService::require_password(std::string_view password) {
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < password.size(); ++chars) pos += utf8_util::decode_at(password, pos).len;
    if (chars < kPasswordMin) throw to_error(ResultCode::SyncPasswordTooShort);
    if (chars > kPasswordMax) throw to_error(ResultCode::SyncPasswordTooLong);
}

CloudSyncService::Task<void> CloudSyncService::require_token() const {
    // Named locals, not temporaries inside the co_await, for this compiler.
    auto token = co_await tokens_->get_token();
    if (!token) throw to_error(ResultCode::Unauthorized);
}

CloudSyncService::Task<CloudSyncService::CloudMap> CloudSyncService::download_all() {
    auto request = BaseApiService::api_post("/api/userCloudSyncApi/downloadAll");
    auto items = co_await BaseApiService::api_data<std::vector<RespUserCloudSync>>(std::move(request));
    CloudMap map;
    for (auto& item : items) map.insert_or_assign(item.type, std::move(item.payload));
    co_return map;
}

CloudSyncService::Task<void> CloudSyncService::upload_all(std::vector<ReqUserCloudSyncItem> items) {
    auto request = BaseApiService::api_post("/api/userCloudSyncApi/uploadAll");
    request.json_body(json::to_text(items));
    co_await BaseApiService::api_result<json::Value>(std::move(request));
}

CloudSyncService::Task<std::optional<std::string>> CloudSyncService::load_base_version() const {
    std::string id(kStateId);
    auto row = co_await state_->find_by_id(std::move(id));
    if (!row) co_return std::nullopt;
    std::string version = row->read()->version;
    if (version.empty()) co_return std::nullopt;
    co_return version;
}

CloudSyncService::Task<void> CloudSyncService::save_base_version(std::string version) const {
    entity::cloud_sync_state::Model row;
    row.id = std::string(kStateId);
    row.version = std::move(version);
    std::string id(kStateId);
    auto stored = co_await state_->find_by_id(std::move(id));
    if (stored) {
        co_await state_->update(std::move(row));
    } else {
        co_await state_->insert(std::move(row));
    }
}

CloudSyncService::Task<RespCloudSyncStatus> CloudSyncService::status() const {
    co_await require_token();
    auto request = BaseApiService::api_post("/api/userCloudSyncApi/status");
    co_return co_await BaseApiService::api_data<RespCloudSyncStatus>(std::move(request));
}

CloudSyncService::Task<RespCloudSyncPrepare> CloudSyncService::prepare(std::int8_t op, std::string password) const {
    require_password(password);
    require_op(op);
    spdlog::info("[sync] cloud sync prepare op={}", op);
    co_await require_token();
    auto cloud = co_await download_all();

    RespCloudSyncPrepare out;
    auto verify = cloud.find(0);
    if (verify == cloud.end()) {
        if (op == 2) throw to_error(ResultCode::SyncNoVerification);
        co_return out;
    }
    auto cloud_version = co_await cloud_sync::decode_verify(password, verify->second);
    auto base = co_await load_base_version();
    if (unchanged_since_last_sync(base, cloud_version)) {
        spdlog::info("[sync] cloud sync prepare op={} cloud unchanged since last sync", op);
        co_return out;
    }

    cloud_sync::SyncKeyCache cache;
    for (const auto& participant : participants()) {
        const std::int8_t code = participant->sync_type();
        auto slot = cloud.find(code);
        if (slot == cloud.end()) continue;
        auto cloud_rows = co_await cloud_sync::decode_list(password, kind_of(code), slot->second, cache);
        auto exported = co_await participant->export_current();
        auto local_rows = cloud_sync::expect_objects(std::move(exported));
        std::unordered_map<std::string, const nlohmann::json*> local_by_id;
        for (const auto& row : local_rows) local_by_id.insert_or_assign(cloud_sync::object_id(row), &row);
        const auto skip = participant->skip_id();
        for (auto& row : cloud_rows) {
            std::string id = cloud_sync::object_id(row);
            if (skip && id == *skip) continue;
            auto local = local_by_id.find(id);
            if (local == local_by_id.end() || cloud_sync::json_equal(*local->second, row)) continue;
            out.conflicts.push_back(
                RespCloudSyncConflict{code, std::move(id), json::Value(*local->second), json::Value(std::move(row))});
        }
    }
    spdlog::info("[sync] cloud sync prepare op={} conflicts={}", op, out.conflicts.size());
    co_return out;
}

CloudSyncService::Task<void> CloudSyncService::apply(std::int8_t op, std::string password,
                                                     std::vector<CloudSyncChoice> choices) const {
    auto permit = Permit::try_take(gate_);
    if (!permit) {
        spdlog::warn("[sync] cloud sync apply rejected: busy");
        throw to_error(ResultCode::SyncBusy);
    }
    require_password(password);
    require_op(op);
    spdlog::info("[sync] cloud sync apply op={}", op);
    co_await require_token();
    auto cloud = co_await download_all();

    std::optional<std::string> cloud_version;
    if (auto verify = cloud.find(0); verify != cloud.end()) {
        cloud_version = co_await cloud_sync::decode_verify(password, verify->second);
    } else if (op == 2) {
        throw to_error(ResultCode::SyncNoVerification);
    } else {
        spdlog::info("[sync] cloud sync apply first time verify");
    }

    // The upload's key, only once the password is known to fit the cloud copy.
    const bool upload = op == 1;
    cloud_sync::Salt salt{};
    cloud_sync::SyncKey key;
    std::string version;
    if (upload) {
        salt = cloud_sync::new_salt();
        key = co_await cloud_sync::derive_key_pooled(password, salt);
        version = id_factory::uuid();
    }

    const auto chosen = cloud_sync::choice_map(choices);
    auto base = co_await load_base_version();
    const bool unchanged = unchanged_since_last_sync(base, cloud_version);

    cloud_sync::SyncKeyCache cache;
    std::vector<ReqUserCloudSyncItem> items;
    std::vector<std::pair<std::shared_ptr<BaseSync>, nlohmann::json>> merged;
    for (const auto& participant : participants()) {
        const std::int8_t code = participant->sync_type();
        cloud_sync::Rows cloud_rows;
        if (auto slot = cloud.find(code); slot != cloud.end())
            cloud_rows = co_await cloud_sync::decode_list(password, kind_of(code), slot->second, cache);
        auto exported = co_await participant->export_current();
        auto local_rows = cloud_sync::expect_objects(std::move(exported));
        auto rows = cloud_sync::build_merged(code, participant->skip_id(), cloud_rows, local_rows, chosen, unchanged);
        rows = participant->merged(std::move(rows), cloud_rows, local_rows, op);
        nlohmann::json array(std::move(rows));
        if (upload) items.push_back({code, cloud_sync::encrypt(key.cipher(), salt, kind_of(code), array.dump())});
        merged.emplace_back(participant, std::move(array));
    }

    if (upload) {
        items.push_back({0, cloud_sync::encode_verify(key, salt, version)});
        co_await upload_all(std::move(items));
    }
    for (auto& [participant, rows] : merged) {
        co_await participant->import_cloud(std::move(rows));
        spdlog::info("[sync] cloud sync apply op={} type={} ok", op, participant->sync_type());
    }
    if (upload) {
        co_await save_base_version(std::move(version));
    } else if (cloud_version) {
        co_await save_base_version(std::move(*cloud_version));
    }
    spdlog::info("[sync] cloud sync apply op={} done", op);
}

VELMORA_COMPONENT(CloudSyncService, 200, [](AppRegistry& app) {
    return std::make_shared<CloudSyncService>(app.require<AccountTokenService>(), app.require<CloudSyncStateDao>());
});

}  // namespace velmora
