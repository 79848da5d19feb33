#include "collect/service/service_job_indicator_value.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/socket_context.hpp"
#include "core/time_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

VELMORA_JSON_IMPL(RespMetricItem);

namespace {

constexpr std::size_t kShards = 32;

struct Ring {
    std::mutex mutex;
    std::deque<JobIndicatorValue> values;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// (job device id, indicator id) as one key; '\0' cannot occur in a row id.
std::string key_of(std::string_view device, std::string_view indicator) {
    std::string k;
    k.reserve(device.size() + indicator.size() + 1);
    k.append(device).push_back('\0');
    k.append(indicator);
    return k;
}
std::string_view device_of(const std::string& key) { return std::string_view(key).substr(0, key.find('\0')); }

}  // namespace

struct JobIndicatorValueService::State {
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<Ring>> rings;
    };
    Shard shards[kShards];
    Shard& shard(const std::string& key) { return shards[std::hash<std::string>{}(key) % kShards]; }

    std::shared_ptr<Ring> find(const std::string& key) {
        auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.rings.find(key);
        return it == s.rings.end() ? nullptr : it->second;
    }
};

JobIndicatorValueService::JobIndicatorValueService(std::shared_ptr<WsManager> ws, std::shared_ptr<ConfigService> config,
                                                   std::shared_ptr<JobIndicatorAlertDao> alerts)
    : state_(std::make_shared<State>()), ws_(std::move(ws)), config_(std::move(config)), alerts_(std::move(alerts)) {}

boost::asio::awaitable<void> JobIndicatorValueService::push_all(std::vector<JobIndicatorValue>& values) const {
    std::size_t capacity = kDefaultCacheSize;
    try {
        // Read in place from the settings row held in memory; no copy of the row.
        if (auto row = co_await config_->get_dao()->find_by_id(std::string(entity::config::kRowId))) {
            auto size = row->read()->job_indicator_value_cache_size;
            if (size > 0) capacity = static_cast<std::size_t>(size);
        }
    } catch (...) {
    }
    for (auto& v : values) {
        if (blank(v.job_device_id)) throw to_error(ResultCode::ValueJobDeviceIdEmpty);
        if (blank(v.job_indicator_id)) throw to_error(ResultCode::ValueIndicatorIdEmpty);
        if (blank(v.id)) v.id = id_factory::uuid();
        v.updated_at = time_util::now_millis();
        auto key = key_of(v.job_device_id, v.job_indicator_id);
        auto& s = state_->shard(key);
        std::unique_lock lock(s.mutex);
        auto& ring = s.rings[key];
        if (!ring) ring = std::make_shared<Ring>();
        std::lock_guard ring_lock(ring->mutex);
        ring->values.push_back(v);
        while (ring->values.size() > capacity) ring->values.pop_front();
    }
}

std::optional<JobIndicatorValue> JobIndicatorValueService::find_by_id(std::string_view id) const {
    for (auto& s : state_->shards) {
        std::shared_lock lock(s.mutex);
        for (auto& [key, ring] : s.rings) {
            std::lock_guard ring_lock(ring->mutex);
            for (const auto& v : ring->values) {
                if (v.id == id) return v;
            }
        }
    }
    return std::nullopt;
}

std::vector<JobIndicatorValue> JobIndicatorValueService::list_by_range(std::string_view job_device_id,
                                                                       std::string_view job_indicator_id,
                                                                       std::int64_t duration_ms) const {
    auto key = key_of(job_device_id, job_indicator_id);
    auto& s = state_->shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.rings.find(key);
    if (it == s.rings.end()) return {};
    std::lock_guard ring_lock(it->second->mutex);
    const auto& ring = it->second->values;
    if (duration_ms <= 0) return {ring.begin(), ring.end()};
    std::int64_t since = 0;
    if (__builtin_sub_overflow(time_util::now_millis(), duration_ms, &since)) {
        since = std::numeric_limits<std::int64_t>::min();
    }
    std::vector<JobIndicatorValue> out;
    for (const auto& v : ring) {
        if (v.updated_at >= since) out.push_back(v);
    }
    return out;
}

bool JobIndicatorValueService::delete_by_indicator(std::string_view job_device_id,
                                                   std::string_view job_indicator_id) const {
    auto key = key_of(job_device_id, job_indicator_id);
    auto& s = state_->shard(key);
    std::unique_lock lock(s.mutex);
    return s.rings.erase(key) > 0;
}

std::size_t JobIndicatorValueService::delete_by_job_device_ids(const std::vector<std::string>& ids) const {
    if (ids.empty()) return 0;
    std::set<std::string_view> wanted(ids.begin(), ids.end());
    std::size_t removed = 0;
    for (auto& s : state_->shards) {
        std::unique_lock lock(s.mutex);
        removed += std::erase_if(s.rings, [&](const auto& kv) { return wanted.contains(device_of(kv.first)); });
    }
    return removed;
}

std::set<std::string, std::less<>> JobIndicatorValueService::referenced_job_device_ids() const {
    std::set<std::string, std::less<>> out;
    for (auto& s : state_->shards) {
        std::shared_lock lock(s.mutex);
        for (const auto& [key, ring] : s.rings) out.emplace(device_of(key));
    }
    return out;
}

RespMetricItem JobIndicatorValueService::build_metric(std::string_view job_device_id,
                                                      std::string_view job_indicator_id) const {
    RespMetricItem item;
    item.job_device_id = std::string(job_device_id);
    item.job_indicator_id = std::string(job_indicator_id);
    // Only the newest few are copied out of the ring.
    if (auto ring = state_->find(key_of(job_device_id, job_indicator_id))) {
        std::lock_guard ring_lock(ring->mutex);
        const auto& values = ring->values;
        auto from = values.size() > kMetricValues ? values.end() - kMetricValues : values.begin();
        item.values.assign(from, values.end());
    }
    // The firing alert of the pair, from the alert rows held in memory.
    if (auto firing = alerts_->find_cached([&](const entity::job_indicator_alert::Model& a) {
            return a.status == 1 && a.job_device_id == job_device_id && a.job_indicator_id == job_indicator_id;
        })) {
        item.alert = firing->get();
    }
    if (!item.values.empty()) {
        const auto& newest = item.values.back();
        item.status = newest.success ? 1 : 2;
        item.updated_at = newest.updated_at;
    }
    return item;
}

void JobIndicatorValueService::notify_metric(std::string_view job_device_id, std::string_view job_indicator_id) const {
    // Every client joins the room of all; with none connected the item would
    // be built for nobody, after every collection.
    if (ws_->room_size(WsManager::kAllRoom) == 0) return;
    auto item = build_metric(job_device_id, job_indicator_id);
    // Written straight to text: a JSON tree of the item cost most of a
    // collection's callback.
    ws_->broadcast_text(WsManager::kAllRoom, 74, item.job_device_id, json::to_text(item));
}

VELMORA_COMPONENT(JobIndicatorValueService, 200, [](AppRegistry& app) {
    return std::make_shared<JobIndicatorValueService>(app.require<WsManager>(), app.require<ConfigService>(),
                                                      app.require<JobIndicatorAlertDao>());
});

}  // namespace velmora
