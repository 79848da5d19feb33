#include "collect/service/service_job_indicator_value.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/dao/kept_index.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/format.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/socket_context.hpp"
#include "core/time_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

namespace asio = boost::asio;

VELMORA_JSON_IMPL(RespMetricItem);

namespace {

constexpr std::size_t kShards = 32;

// Text of up to 22 bytes kept in place (a sample's id, a number's text),
// longer text on the heap: a stored sample holds no allocation of its own.
class SmallText {
public:
    SmallText() { small_[kSmall] = 0; }
    explicit SmallText(std::string_view s) {
        if (s.size() <= kSmall) {
            std::memcpy(small_, s.data(), s.size());
            small_[kSmall] = static_cast<char>(s.size());
            return;
        }
        auto* data = new char[s.size()];
        std::memcpy(data, s.data(), s.size());
        std::memcpy(small_, &data, sizeof data);
        const auto size = static_cast<std::uint32_t>(s.size());
        std::memcpy(small_ + sizeof data, &size, sizeof size);
        small_[kSmall] = kHeap;
    }
    SmallText(SmallText&& o) noexcept {
        std::memcpy(small_, o.small_, sizeof small_);
        o.small_[kSmall] = 0;
    }
    SmallText& operator=(SmallText&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(small_, o.small_, sizeof small_);
            o.small_[kSmall] = 0;
        }
        return *this;
    }
    ~SmallText() { release(); }

    std::string_view view() const {
        if (small_[kSmall] != kHeap) return {small_, static_cast<std::size_t>(small_[kSmall])};
        char* data;
        std::uint32_t size;
        std::memcpy(&data, small_, sizeof data);
        std::memcpy(&size, small_ + sizeof data, sizeof size);
        return {data, size};
    }

private:
    static constexpr std::size_t kSmall = 22;
    static constexpr char kHeap = 127;
    void release() {
        if (small_[kSmall] != kHeap) return;
        char* data;
        std::memcpy(&data, small_, sizeof data);
        delete[] data;
    }
    char small_[kSmall + 1];
};

// A stored sample without its pair's ids, which are the ring's key.
struct Stored {
    std::int64_t updated_at = 0;
    // Failures repeat their text: the samples of a ring share it.
    std::shared_ptr<const std::string> error;
    SmallText id;
    SmallText value;
    bool success = false;
    bool has_value = false;
};

// (job device id, indicator id) as one key; '\0' cannot occur in a row id.
std::string key_of(std::string_view device, std::string_view indicator) {
    std::string k;
    k.reserve(device.size() + indicator.size() + 1);
    k.append(device).push_back('\0');
    k.append(indicator);
    return k;
}
std::string_view device_of(std::string_view key) { return key.substr(0, key.find('\0')); }
std::string_view indicator_of(std::string_view key) { return key.substr(key.find('\0') + 1); }

// The samples of one pair, oldest first, in one block of the ring's size.
struct Ring {
    explicit Ring(std::string k) : key(std::move(k)) {}
    const std::string key;
    std::mutex mutex;
    std::vector<Stored> slots;  // circular once full
    std::size_t first = 0;      // the oldest, once full

    std::size_t size() const { return slots.size(); }
    const Stored& at(std::size_t i) const { return slots[(first + i) % slots.size()]; }
    const Stored* newest() const { return slots.empty() ? nullptr : &at(slots.size() - 1); }

    void push(Stored s, std::size_t capacity) {
        if (slots.size() != capacity) {
            // The ring's size changed: oldest first again, then cut to size.
            std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(first), slots.end());
            first = 0;
            if (slots.size() > capacity) {
                slots.erase(slots.begin(), slots.end() - static_cast<std::ptrdiff_t>(capacity));
                slots.shrink_to_fit();
            }
        }
        if (slots.size() < capacity) {
            if (slots.capacity() < capacity) slots.reserve(capacity);
            slots.push_back(std::move(s));
            return;
        }
        slots[first] = std::move(s);
        first = (first + 1) % slots.size();
    }

    JobIndicatorValue value_at(std::size_t i) const {
        const auto& s = at(i);
        JobIndicatorValue v;
        v.id = std::string(s.id.view());
        v.success = s.success;
        v.updated_at = s.updated_at;
        if (s.has_value) v.value = std::string(s.value.view());
        if (s.error) v.error = *s.error;
        v.job_device_id = std::string(device_of(key));
        v.job_indicator_id = std::string(indicator_of(key));
        return v;
    }
};

// One sample as the JSON writer of JobIndicatorValue writes it; the pair's
// ids come quoted already (the same for every sample of an item).
void append_sample(std::string& out, const Stored& s, std::string_view device_quoted,
                   std::string_view indicator_quoted) {
    out += "{\"id\":";
    json::format::append_quoted(out, s.id.view());
    out += s.success ? ",\"success\":true,\"updated_at\":" : ",\"success\":false,\"updated_at\":";
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, s.updated_at).ptr;
    out.append(digits, end);
    out += ",\"value\":";
    if (s.has_value) json::format::append_quoted(out, s.value.view());
    else out += "null";
    out += ",\"error\":";
    if (s.error) json::format::append_quoted(out, *s.error);
    else out += "null";
    out += ",\"job_device_id\":";
    out += device_quoted;
    out += ",\"job_indicator_id\":";
    out += indicator_quoted;
    out += '}';
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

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
        std::unordered_map<std::string, std::vector<AlertRow>> rows;
    };

    std::shared_ptr<const Index> current(const JobIndicatorAlertDao& dao) {
        auto& cache = dao.cache_map();
        return index_.get(cache, [&] {
            Index made;
            cache.for_each([&](const std::string&, const AlertRow& row) {
                auto g = row.read();
                made.rows[key_of(g->job_device_id, g->job_indicator_id)].push_back(row);
            });
            return made;
        });
    }

    dao::KeptIndex<Index> index_;
};

}  // namespace

// A socket that could not take a metric event: until it has caught up, its
// events wait here, one per pair, and each goes out with the pair's newest
// samples as room frees. Guarded by the state's `behind_mutex`.
// Once nothing waits, it stays so for kBehindRest before it counts as caught
// up: a client that keeps up only just would otherwise fall behind and catch
// up again at every drain of its queue, with a log line each time.
struct BehindSocket {
    explicit BehindSocket(WsSocketPtr s) : socket(std::move(s)) {}
    WsSocketPtr socket;
    std::deque<std::string> order;  // pair keys, in the order they missed
    std::unordered_set<std::string> waiting;
    std::uint64_t folded = 0;  // events of this episode that a newer one replaced
    bool sending = false;      // a run of send_waiting is under way or waits for room
    std::uint64_t rest = 0;    // which rest the latest timer ends
};
constexpr auto kBehindRest = std::chrono::seconds(1);

struct JobIndicatorValueService::State {
    AlertsByPair alerts;
    struct Shard {
        mutable std::shared_mutex mutex;
        // Keyed by a view of the ring's own key.
        std::unordered_map<std::string_view, std::shared_ptr<Ring>> rings;
    };
    Shard shards[kShards];
    Shard& shard(std::string_view key) { return shards[std::hash<std::string_view>{}(key) % kShards]; }

    std::shared_ptr<Ring> find(std::string_view key) {
        auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.rings.find(key);
        return it == s.rings.end() ? nullptr : it->second;
    }

    std::mutex behind_mutex;
    std::unordered_map<std::string, std::shared_ptr<BehindSocket>> behind;  // by socket id
    std::atomic<std::size_t> behind_count{0};
    std::atomic<std::uint64_t> folded{0};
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
        Stored stored;
        stored.updated_at = v.updated_at;
        stored.id = SmallText(v.id);
        stored.success = v.success;
        if (v.value) {
            stored.has_value = true;
            stored.value = SmallText(*v.value);
        }
        auto key = key_of(v.job_device_id, v.job_indicator_id);
        auto ring = state_->find(key);
        if (!ring) {
            auto& s = state_->shard(key);
            std::unique_lock lock(s.mutex);
            auto it = s.rings.find(key);
            if (it == s.rings.end()) {
                auto made = std::make_shared<Ring>(std::move(key));
                it = s.rings.emplace(std::string_view(made->key), made).first;
            }
            ring = it->second;
        }
        std::lock_guard ring_lock(ring->mutex);
        if (v.error) {
            const auto* last = ring->newest();
            if (last && last->error && *last->error == *v.error) stored.error = last->error;
            else stored.error = std::make_shared<const std::string>(*v.error);
        }
        ring->push(std::move(stored), capacity);
    }
}

std::optional<JobIndicatorValue> JobIndicatorValueService::find_by_id(std::string_view id) const {
    for (auto& s : state_->shards) {
        std::shared_lock lock(s.mutex);
        for (auto& [key, ring] : s.rings) {
            std::lock_guard ring_lock(ring->mutex);
            for (std::size_t i = 0; i < ring->size(); ++i) {
                if (ring->at(i).id.view() == id) return ring->value_at(i);
            }
        }
    }
    return std::nullopt;
}

std::vector<JobIndicatorValue> JobIndicatorValueService::list_by_range(std::string_view job_device_id,
                                                                       std::string_view job_indicator_id,
                                                                       std::int64_t duration_ms) const {
    auto ring = state_->find(key_of(job_device_id, job_indicator_id));
    if (!ring) return {};
    std::int64_t since = std::numeric_limits<std::int64_t>::min();
    if (duration_ms > 0 && __builtin_sub_overflow(time_util::now_millis(), duration_ms, &since)) {
        since = std::numeric_limits<std::int64_t>::min();
    }
    std::lock_guard ring_lock(ring->mutex);
    std::vector<JobIndicatorValue> out;
    out.reserve(ring->size());
    for (std::size_t i = 0; i < ring->size(); ++i) {
        if (ring->at(i).updated_at >= since) out.push_back(ring->value_at(i));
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
    // The newest few samples of the pair, oldest first.
    if (auto ring = state_->find(key_of(job_device_id, job_indicator_id))) {
        std::lock_guard ring_lock(ring->mutex);
        const auto n = ring->size();
        for (auto i = n > kMetricValues ? n - kMetricValues : 0; i < n; ++i) item.values.push_back(ring->value_at(i));
        if (const auto* newest = ring->newest()) {
            item.status = newest->success ? 1 : 2;
            item.updated_at = newest->updated_at;
        }
    }
    // The firing alert of the pair, from the alert rows held in memory.
    if (auto firing = state_->alerts.firing(*alerts_, job_device_id, job_indicator_id)) item.alert = firing->get();
    return item;
}

namespace {

void append_metric(std::string& out, JobIndicatorValueService::State& state, const JobIndicatorAlertDao& alerts,
                   std::string_view job_device_id, std::string_view job_indicator_id);

}  // namespace

void JobIndicatorValueService::append_metric_text(std::string& out, std::string_view job_device_id,
                                                  std::string_view job_indicator_id) const {
    append_metric(out, *state_, *alerts_, job_device_id, job_indicator_id);
}

namespace {

void append_metric(std::string& out, JobIndicatorValueService::State& state, const JobIndicatorAlertDao& alerts,
                   std::string_view job_device_id, std::string_view job_indicator_id) {
    // Written by hand as the item's JSON writer would: the newest samples are
    // written again for every event, and the generic writer costs most of a
    // collection's callback.
    thread_local std::string device_quoted, indicator_quoted;
    device_quoted.clear();
    indicator_quoted.clear();
    json::format::append_quoted(device_quoted, job_device_id);
    json::format::append_quoted(indicator_quoted, job_indicator_id);
    auto ring = state.find(key_of(job_device_id, job_indicator_id));
    std::unique_lock<std::mutex> ring_lock;
    const Stored* newest = nullptr;
    if (ring) {
        ring_lock = std::unique_lock(ring->mutex);
        newest = ring->newest();
    }
    out += newest ? (newest->success ? "{\"status\":1" : "{\"status\":2") : "{\"status\":0";
    out += ",\"job_device_id\":";
    out += device_quoted;
    out += ",\"updated_at\":";
    if (newest) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, newest->updated_at).ptr);
    } else {
        out += "null";
    }
    out += ",\"job_indicator_id\":";
    out += indicator_quoted;
    out += ",\"values\":[";
    if (ring) {
        const auto n = ring->size();
        for (auto i = n > JobIndicatorValueService::kMetricValues ? n - JobIndicatorValueService::kMetricValues : 0; i < n; ++i) {
            if (out.back() != '[') out += ',';
            append_sample(out, ring->at(i), device_quoted, indicator_quoted);
        }
        ring_lock.unlock();
    }
    out += ']';
    if (auto firing = state.alerts.firing(alerts, job_device_id, job_indicator_id)) {
        out += ",\"alert\":";
        json::append_text(out, *firing);
    }
    out += '}';
}

}  // namespace

std::string JobIndicatorValueService::metric_text(std::string_view job_device_id,
                                                  std::string_view job_indicator_id) const {
    std::string out;
    append_metric_text(out, job_device_id, job_indicator_id);
    return out;
}

std::uint64_t JobIndicatorValueService::folded_events() const { return state_->folded.load(); }

namespace {

// Sends the waiting events of a socket that fell behind, each with its pair's
// newest samples, until its queue is full again (the socket calls back when
// room frees) or nothing waits (the socket has caught up).
void send_waiting(std::shared_ptr<JobIndicatorValueService::State> state, std::shared_ptr<BehindSocket> behind,
                  std::shared_ptr<JobIndicatorAlertDao> alerts);

}  // namespace

void JobIndicatorValueService::notify_metric(std::string_view job_device_id, std::string_view job_indicator_id) const {
    // Every client joins the room of all; the item is built only when the
    // room has a member (no separate size check: one room look-up an event).
    // Written straight into the outgoing packet. One event a collection: the
    // sockets may send several together.
    const auto append = [&](std::string& out) { append_metric_text(out, job_device_id, job_indicator_id); };
    // A socket that is behind gets only the newest sample of each pair: its
    // events wait, one per pair, and go out as its queue drains.
    const auto hold = [&](const WsSocketPtr& socket, bool refused) {
        auto key = key_of(job_device_id, job_indicator_id);
        std::shared_ptr<BehindSocket> wake;
        bool started = false;
        {
            std::lock_guard lock(state_->behind_mutex);
            auto it = state_->behind.find(socket->id());
            if (it == state_->behind.end()) {
                if (!refused) return false;
                it = state_->behind.emplace(socket->id(), std::make_shared<BehindSocket>(socket)).first;
                ++state_->behind_count;
                started = true;
            }
            auto& b = *it->second;
            if (b.waiting.insert(key).second) {
                b.order.push_back(std::move(key));
            } else {
                ++b.folded;
                ++state_->folded;
            }
            // Resting: this event starts the sending again.
            if (!b.sending) {
                b.sending = true;
                wake = it->second;
            }
        }
        if (started) {
            spdlog::warn("[collect] socket {} is behind: its metric events now carry the newest samples of each job",
                         socket->id());
        }
        if (wake) send_waiting(state_, wake, alerts_);
        return true;
    };
    if (state_->behind_count.load(std::memory_order_relaxed) == 0) {
        ws_->broadcast_latest(
            WsManager::kAllRoom, 74, job_device_id, append, [](const WsSocketPtr&) { return false; },
            [&](const WsSocketPtr& socket) { hold(socket, true); });
        return;
    }
    ws_->broadcast_latest(
        WsManager::kAllRoom, 74, job_device_id, append, [&](const WsSocketPtr& socket) { return hold(socket, false); },
        [&](const WsSocketPtr& socket) { hold(socket, true); });
}

namespace {

void send_waiting(std::shared_ptr<JobIndicatorValueService::State> state, std::shared_ptr<BehindSocket> behind,
                  std::shared_ptr<JobIndicatorAlertDao> alerts) {
    const auto& socket = *behind->socket;
    for (;;) {
        std::string key;
        {
            std::lock_guard lock(state->behind_mutex);
            if (behind->order.empty()) {
                behind->sending = false;
                const auto rest = ++behind->rest;
                auto timer = std::make_shared<asio::steady_timer>(runtime::io(), kBehindRest);
                timer->async_wait([timer, state, behind, rest](const boost::system::error_code&) {
                    std::lock_guard lock(state->behind_mutex);
                    if (behind->sending || behind->rest != rest) return;
                    auto it = state->behind.find(behind->socket->id());
                    if (it == state->behind.end() || it->second != behind) return;
                    // Caught up: its events go out as they come again.
                    state->behind.erase(it);
                    --state->behind_count;
                    spdlog::info("[collect] socket {} caught up; {} metric events were folded into newer ones",
                                 behind->socket->id(), behind->folded);
                });
                return;
            }
            key = std::move(behind->order.front());
            behind->order.pop_front();
            behind->waiting.erase(key);
        }
        const auto device = device_of(key), indicator = indicator_of(key);
        // Called back by the socket, maybe under its own lock: the next try
        // runs on the runtime.
        std::function<void()> on_room = [state, behind, alerts] {
            asio::post(runtime::io(), [state, behind, alerts] { send_waiting(state, behind, alerts); });
        };
        bool sent = false;
        try {
            sent = WsManager::send_with(
                socket, 74, device, [&](std::string& out) { append_metric(out, *state, *alerts, device, indicator); },
                on_room);
        } catch (const std::exception& e) {
            // Closed: nothing waits for it any more.
            std::lock_guard lock(state->behind_mutex);
            if (auto it = state->behind.find(socket.id()); it != state->behind.end() && it->second == behind) {
                state->behind.erase(it);
                --state->behind_count;
            }
            spdlog::debug("[collect] socket {} left behind: {}", socket.id(), e.what());
            return;
        }
        if (sent) continue;
        {
            // Still full: the event waits at the front again, unless a newer
            // one of the pair came meanwhile.
            std::lock_guard lock(state->behind_mutex);
            if (behind->waiting.insert(key).second) behind->order.push_front(std::move(key));
        }
        if (on_room) {
            // The socket cannot call back: try again shortly.
            auto timer = std::make_shared<asio::steady_timer>(runtime::io(), std::chrono::milliseconds(5));
            timer->async_wait([timer, on_room](const boost::system::error_code&) { on_room(); });
        }
        return;
    }
}

}  // namespace

VELMORA_COMPONENT(JobIndicatorValueService, 200, [](AppRegistry& app) {
    return std::make_shared<JobIndicatorValueService>(app.require<WsManager>(), app.require<ConfigService>(),
                                                      app.require<JobIndicatorAlertDao>());
});

}  // namespace velmora
