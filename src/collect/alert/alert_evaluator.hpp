// Turns samples into alert episodes. Per (job device, indicator) it keeps the
// runs of rule hits and misses and the open episode, in memory only; at
// start-up the open episodes are re-armed or, when their indicator no longer
// alerts, closed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base_app.hpp"
#include "base/sync.hpp"
#include "collect/dto/collect_context.hpp"
#include "core/error.hpp"

namespace velmora {

class ConfigService;
class JobIndicatorAlertService;
class JobIndicatorDao;
class JobIndicatorValueService;

struct AlertKey {
    std::string job_device_id;
    std::string job_indicator_id;
    bool operator==(const AlertKey&) const = default;
};

struct AlertState {
    std::optional<std::string> firing;
    std::int32_t hits = 0;
    std::int32_t misses = 0;
    // An opened episode whose row could not be written: stored again at the
    // pair's next sample, before that sample is evaluated.
    std::optional<entity::job_indicator_alert::Model> unsaved{};
    // A failed write of the current episode has been logged.
    bool write_failure_logged = false;
};

// An episode row that could not be written (opened or closed); logged once
// per episode by the evaluator, carried to the caller of a one-shot run.
class AlertWriteError : public Error {
public:
    using Error::Error;
};

struct AlertTransition {
    enum class Kind { Hold, Fire, Resolve };
    Kind kind = Kind::Hold;
    std::string alert_id;  // Resolve: the episode to close
};

// How much closed alert history is kept: episodes that fired within `days`,
// and of those at most the newest `rows`. Open episodes always stay.
struct AlertRetention {
    std::int64_t days = 90;
    std::uint64_t rows = 100'000;
};
namespace entity::config {
struct Model;
}
// The retention the settings name; the defaults where the row has none.
AlertRetention alert_retention_of(const entity::config::Model* row);

class JobIndicatorAlertDao;
boost::asio::awaitable<std::uint64_t> prune_alert_history(std::shared_ptr<JobIndicatorAlertDao> dao,
                                                          AlertRetention retention);

class AlertEvaluator : public BaseApp {
public:
    static constexpr std::chrono::hours kPruneEvery{1};
    static constexpr std::uint64_t kPruneBatch = 2000;

    AlertEvaluator(std::shared_ptr<JobIndicatorDao> indicators, std::shared_ptr<JobIndicatorAlertService> alerts,
                   std::shared_ptr<JobIndicatorValueService> values, std::shared_ptr<ConfigService> config);
    std::string_view name() const override { return "AlertEvaluator"; }
    // Re-arms or closes the open episodes, then keeps pruning the history in
    // the background; never fails.
    boost::asio::awaitable<void> start() override;
    // Deletes the history beyond the retention in batches, each under the
    // table's write lock on its own; the number deleted.
    boost::asio::awaitable<std::uint64_t> prune_history(AlertRetention retention) const;
    // A saved retention is applied by the background pruning at once, not at
    // its next hourly pass.
    void apply_retention() const { prune_wake_->notify_all(); }

    // The rule over the samples in order; the first error ends it.
    boost::asio::awaitable<void> evaluate_all(const CollectContext& ctx, const std::vector<JobIndicatorValue>& values) const;
    AlertTransition advance(const AlertKey& key, bool hit, std::int32_t sensitivity, const std::string& candidate) const;
    void mark_firing(const AlertKey& key, std::optional<std::string> alert_id) const;
    void forget(const std::string& job_device_id, const std::string& job_indicator_id) const;
    std::optional<AlertState> state(const AlertKey& key) const;
    // Closes the episode (2 = `resolved_type` "stopped", no value kept) and
    // pushes events 96 and 74; an unknown id is no error.
    boost::asio::awaitable<void> resolve(std::string alert_id, std::int16_t resolved_type,
                                         std::optional<std::string> value) const;
    // Closes one episode as stopped and drops the pair's state.
    boost::asio::awaitable<void> stop_alert(std::string job_device_id, std::string job_indicator_id,
                                            std::string alert_id) const;
    // Stops every open episode of the indicator (on every job device when
    // `job_device_id` is none).
    boost::asio::awaitable<void> stop_firing(std::optional<std::string> job_device_id,
                                             std::string job_indicator_id) const;
    // Whether the indicator has its alerts diagnosed.
    static bool wants_diagnosis(const CollectContext& ctx);

    boost::asio::awaitable<void> restore_firing() const;

private:
    struct Rule {
        std::int16_t op = 0;
        std::string threshold;
        std::int32_t sensitivity = 1;
    };
    boost::asio::awaitable<void> evaluate(const CollectContext& ctx, const Rule& rule,
                                          const JobIndicatorValue& value) const;
    boost::asio::awaitable<void> fire(const CollectContext& ctx, const AlertKey& key, const JobIndicatorValue& value,
                                      const Rule& rule, bool failed, std::string candidate) const;
    // Stores the pair's unsaved episode, if any; AlertWriteError when it fails again.
    boost::asio::awaitable<void> store_unsaved(const CollectContext& ctx, const AlertKey& key) const;
    // Logs the failed write at its first failure in the episode; the error to throw.
    AlertWriteError write_failed(const AlertKey& key, std::string_view what, const std::string& alert_id,
                                 const std::exception& e) const;
    void write_succeeded(const AlertKey& key) const;

    struct KeyHash {
        std::size_t operator()(const AlertKey& k) const noexcept;
    };
    static constexpr std::size_t kShards = 16;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<AlertKey, AlertState, KeyHash> states;
    };
    using States = std::array<Shard, kShards>;
    Shard& shard(const AlertKey& key) const;

    std::shared_ptr<JobIndicatorDao> indicators_;
    std::shared_ptr<JobIndicatorAlertService> alerts_;
    std::shared_ptr<JobIndicatorValueService> values_;
    std::shared_ptr<States> states_;
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<Notify> prune_wake_;
};

}  // namespace velmora
