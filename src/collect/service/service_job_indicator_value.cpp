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

// A stored sample with its JSON text, written once, the first time a metric
// event takes it (every event repeats the newest few); made and read under
// the ring's lock.
struct KeptValue {
    JobIndicatorValue value;
    mutable std::string text;
    const std::string& json_text() const {
        if (text.empty()) text = json::to_text(value);
        return text;
    }
};
using KeptPtr = std::shared_ptr<const KeptValue>;

struct Ring {
    std::mutex mutex;
    std::deque<KeptPtr> values;
};

// The metric item as event 74 sends it: the same members, the samples taken
// as their kept texts instead of copies.
struct KeptValues {
    std::vector<KeptPtr> items;
};
void json_write(json::Writer& w, const KeptValues& v) {
    w.begin_array();
    for (const auto& k : v.items) {
        if (w.takes_text()) w.text(k->text);
        else json::write(w, k->value);
    }
    w.end_array();
}
struct MetricEventItem {
    std::int16_t status = 0;
    std::string_view job_device_id;
    std::optional<std::int64_t> updated_at;
    std::string_view job_indicator_id;
    KeptValues values;
    std::optional<Shared<entity::job_indicator_alert::Model>> alert;
};
VELMORA_JSON(MetricEventItem, (status, job_device_id, updated_at, job_indicator_id, values, alert))
VELMORA_JSON_OPTIONS(MetricEventItem, o) { o.omit_none({"alert"}); }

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

using AlertRow = Shared<entity::job_indicator_alert::Model>;

// The alert rows held in memory by (job device, indicator): every metric
// item wants its pair's firing alert, and a walk of all rows per item grew
// with the alert history. Made again after any change to the row cache.
class AlertsByPair {
public:
    std::optional<AlertRow> firing(const JobIndicatorAlertDao& dao, std::string_view job_device_id,
                                   std::string_view job_indicator_id) {
        auto index = current(dao);
        if (index->rows.empty()) return std::nullopt;
        auto it = index->rows.find(key_of(job_device_id, job_indicator_id));
        if (it == index->rows.end()) return std::nullopt;
        // Status and ids are read now: the index only narrows the search.
        for (const auto& row : it->second) {
            auto g = row.read();
            if (g->status == 1 && g->job_device_id == job_device_id && g->job_indicator_id == job_indicator_id) {
                return row;
            }
        }
        return std::nullopt;
    }

private:
    struct Index {
        std::uint64_t generation = 0;
        std::unordered_map<std::string, std::vector<AlertRow>> rows;
    };

    std::shared_ptr<const Index> current(const JobIndicatorAlertDao& dao) {
        auto& cache = dao.cache_map();
        const auto generation = cache.generation();
        {
            std::lock_guard lock(mutex_);
            if (index_ && index_->generation == generation) return index_;
        }
        // Read before the walk: a change during it leaves this index stale
        // (made again at the next look-up), never wrong for what it saw.
        auto made = std::make_shared<Index>();
        made->generation = generation;
        cache.for_each([&](const std::string&, const AlertRow& row) {
            auto g = row.read();
            made->rows[key_of(g->job_device_id, g->job_indicator_id)].push_back(row);
        });
        std::lock_guard lock(mutex_);
        index_ = made;
        return made;
    }

    std::mutex mutex_;
    std::shared_ptr<const Index> index_;
};

}  // namespace

struct JobIndicatorValueService::State {
    AlertsByPair alerts;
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
        auto dao = config_->get_dao();
        std::optional<Shared<entity::config::Model>> row;
        if (dao->cache_all()) row = dao->cache_map().get(entity::config::kRowId);
        else row = co_await dao->find_by_id(std::string(entity::config::kRowId));
        if (row) {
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
        auto kept = std::make_shared<KeptValue>(KeptValue{v, {}});
        auto key = key_of(v.job_device_id, v.job_indicator_id);
        auto ring = state_->find(key);
        if (!ring) {
            auto& s = state_->shard(key);
            std::unique_lock lock(s.mutex);
            auto& slot = s.rings[key];
            if (!slot) slot = std::make_shared<Ring>();
            ring = slot;
        }
        std::lock_guard ring_lock(ring->mutex);
        ring->values.push_back(std::move(kept));
        while (ring->values.size() > capacity) ring->values.pop_front();
    }
}

std::optional<JobIndicatorValue> JobIndicatorValueService::find_by_id(std::string_view id) const {
    for (auto& s : state_->shards) {
        std::shared_lock lock(s.mutex);
        for (auto& [key, ring] : s.rings) {
            std::lock_guard ring_lock(ring->mutex);
            for (const auto& k : ring->values) {
                if (k->value.id == id) return k->value;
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
    std::int64_t since = std::numeric_limits<std::int64_t>::min();
    if (duration_ms > 0 && __builtin_sub_overflow(time_util::now_millis(), duration_ms, &since)) {
        since = std::numeric_limits<std::int64_t>::min();
    }
    std::vector<JobIndicatorValue> out;
    out.reserve(ring.size());
    for (const auto& k : ring) {
        if (k->value.updated_at >= since) out.push_back(k->value);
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

namespace {

// The newest few samples of the pair, oldest first, and its firing alert.
template <class Item>
void fill_metric(Item& item, const std::shared_ptr<Ring>& ring, AlertsByPair& alerts, const JobIndicatorAlertDao& dao,
                 std::string_view job_device_id, std::string_view job_indicator_id, auto&& add) {
    const KeptValue* newest = nullptr;
    if (ring) {
        std::lock_guard ring_lock(ring->mutex);
        const auto& values = ring->values;
        auto from = values.size() > JobIndicatorValueService::kMetricValues
                        ? values.end() - JobIndicatorValueService::kMetricValues
                        : values.begin();
        for (auto it = from; it != values.end(); ++it) add(*it);
        if (!values.empty()) newest = values.back().get();
        // The newest is read while the ring still holds it.
        if (newest) {
            item.status = newest->value.success ? 1 : 2;
            item.updated_at = newest->value.updated_at;
        }
    }
    // The firing alert of the pair, from the alert rows held in memory.
    if (auto firing = alerts.firing(dao, job_device_id, job_indicator_id)) {
        if constexpr (std::is_same_v<Item, RespMetricItem>) item.alert = firing->get();
        else item.alert = *firing;
    }
}

}  // namespace

RespMetricItem JobIndicatorValueService::build_metric(std::string_view job_device_id,
                                                      std::string_view job_indicator_id) const {
    RespMetricItem item;
    item.job_device_id = std::string(job_device_id);
    item.job_indicator_id = std::string(job_indicator_id);
    fill_metric(item, state_->find(key_of(job_device_id, job_indicator_id)), state_->alerts, *alerts_, job_device_id,
                job_indicator_id, [&](const KeptPtr& k) { item.values.push_back(k->value); });
    return item;
}

void JobIndicatorValueService::append_metric_text(std::string& out, std::string_view job_device_id,
                                                  std::string_view job_indicator_id) const {
    MetricEventItem item;
    item.job_device_id = job_device_id;
    item.job_indicator_id = job_indicator_id;
    item.values.items.reserve(kMetricValues);
    fill_metric(item, state_->find(key_of(job_device_id, job_indicator_id)), state_->alerts, *alerts_, job_device_id,
                job_indicator_id, [&](const KeptPtr& k) {
                    k->json_text();
                    item.values.items.push_back(k);
                });
    json::append_text(out, item);
}

std::string JobIndicatorValueService::metric_text(std::string_view job_device_id,
                                                  std::string_view job_indicator_id) const {
    std::string out;
    append_metric_text(out, job_device_id, job_indicator_id);
    return out;
}

void JobIndicatorValueService::notify_metric(std::string_view job_device_id, std::string_view job_indicator_id) const {
    // Every client joins the room of all; the item is built only when the
    // room has a member (no separate size check: one room look-up an event).
    // Written straight into the outgoing packet from the samples' kept texts:
    // a JSON tree of the item, copies of its samples or of its text cost most
    // of a collection's callback. One event a collection: the sockets may
    // send several together.
    ws_->broadcast_with(
        WsManager::kAllRoom, 74, job_device_id,
        [&](std::string& out) { append_metric_text(out, job_device_id, job_indicator_id); }, true);
}

VELMORA_COMPONENT(JobIndicatorValueService, 200, [](AppRegistry& app) {
    return std::make_shared<JobIndicatorValueService>(app.require<WsManager>(), app.require<ConfigService>(),
                                                      app.require<JobIndicatorAlertDao>());
});

}  // namespace velmora
