/*
 * Counts each pair's runs of hits and misses, and opens or closes a stored alert episode when a
 * run is long enough. A sample passes from `evaluate_all` to `evaluate`, which first stores a row
 * left from a failed write, then lets `advance` decide under the lock, and then writes through
 * `fire` or `resolve`. The decision comes before the write, so each outcome of the write has to be
 * put back into the shared state: confirmed, undone or kept for a retry. `start` rebuilds that
 * state from the open rows before it spawns the pruning loop. No shard lock is held across a
 * `co_await`.
 */
#include "collect/alert/alert_evaluator.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "collect/alert/alert_rule.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "core/alert_hook.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_job_indicator_alert.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {
// The counters can grow for as long as a run lasts, and overflow of a signed integer is undefined,
// so they stop at the maximum.
std::int32_t saturating_inc(std::int32_t n) { return n == std::numeric_limits<std::int32_t>::max() ? n : n + 1; }
}  // namespace

// The second hash is mixed with shifted copies of the first; a plain xor would give 0 for every
// pair whose two ids are equal.
std::size_t AlertEvaluator::KeyHash::operator()(const AlertKey& k) const noexcept {
    auto h = std::hash<std::string>{}(k.job_device_id);
    return h ^ (std::hash<std::string>{}(k.job_indicator_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

AlertEvaluator::AlertEvaluator(std::shared_ptr<JobIndicatorDao> indicators,
                               std::shared_ptr<JobIndicatorAlertService> alerts,
                               std::shared_ptr<JobIndicatorValueService> values,
                               std::shared_ptr<ConfigService> config)
    : indicators_(std::move(indicators)),
      alerts_(std::move(alerts)),
      values_(std::move(values)),
      states_(std::make_shared<States>()),
      config_(std::move(config)),
      prune_wake_(std::make_shared<Notify>()) {}

// The same hash picks the shard and the bucket within it: hash 35 goes to shard 35 % 16 = 3. Pairs
// of one shard share its mutex, which is not recursive, so a method holding it must not call
// another one that locks the same key.
AlertEvaluator::Shard& AlertEvaluator::shard(const AlertKey& key) const {
    return (*states_)[KeyHash{}(key) % kShards];
}

// Counts one sample and decides, all under one lock, so two concurrent runs of a pair cannot both
// get Fire. With sensitivity 3, two hits hold and the third fires; a miss in between sets the
// count back to 0.
AlertTransition AlertEvaluator::advance(const AlertKey& key, bool hit, std::int32_t sensitivity,
                                        const std::string& candidate) const {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto& state = s.states[key];
    if (hit) {
        state.misses = 0;
        state.hits = saturating_inc(state.hits);
        if (state.hits >= sensitivity && !state.firing) {
            state.hits = 0;
            // Claims the episode before its row exists. The caller must confirm or undo this
            // through `mark_firing`, or the pair would count as firing without a row.
            state.firing = candidate;
            return {AlertTransition::Kind::Fire, {}};
        }
        return {};
    }
    state.hits = 0;
    state.misses = saturating_inc(state.misses);
    // Neither `firing` nor `misses` is cleared here: if the close fails, the next miss gives
    // Resolve again. The caller clears both with `mark_firing` once the row is closed.
    if (state.misses >= sensitivity && state.firing) return {AlertTransition::Kind::Resolve, *state.firing};
    return {};
}

// Settles the pair after a transition: an id means an open episode, none means idle. Both counts
// restart, and a row still waiting to be stored is dropped.
void AlertEvaluator::mark_firing(const AlertKey& key, std::optional<std::string> alert_id) const {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto& state = s.states[key];
    state.hits = 0;
    state.misses = 0;
    state.firing = std::move(alert_id);
    state.unsaved.reset();
}

// Returns the error instead of throwing it, so the caller can first put its state in order. It
// locks the pair's shard itself and must be called without that lock.
AlertWriteError AlertEvaluator::write_failed(const AlertKey& key, std::string_view what, const std::string& alert_id,
                                             const std::exception& e) const {
    bool first = false;
    {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        auto& state = s.states[key];
        // Test and set in one step under the lock: of several failures in a row only the first is
        // logged, until `write_succeeded` clears the flag.
        first = !std::exchange(state.write_failure_logged, true);
    }
    auto text = fmt::format("alert {} of job_device={} job_indicator={} not stored: {}", what, key.job_device_id,
                            key.job_indicator_id, detailed(e));
    if (first) spdlog::warn("[collect] {} (alert={}; retried at the next sample)", text, alert_id);
    return AlertWriteError(text);
}

void AlertEvaluator::write_succeeded(const AlertKey& key) const {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    // Looked up with `find`, as `operator[]` would create an empty state for a pair that `forget`
    // has removed meanwhile.
    if (auto it = s.states.find(key); it != s.states.end()) it->second.write_failure_logged = false;
}

void AlertEvaluator::forget(const std::string& job_device_id, const std::string& job_indicator_id) const {
    AlertKey key{job_device_id, job_indicator_id};
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    s.states.erase(key);
}

// Hands out a copy made under the lock, so it may be out of date as soon as it is returned.
std::optional<AlertState> AlertEvaluator::state(const AlertKey& key) const {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.states.find(key);
    if (it == s.states.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<void> AlertEvaluator::evaluate_all(const CollectContext& ctx,
                                                   const std::vector<JobIndicatorValue>& values) const {
    if (values.empty()) co_return;
    Rule rule;
    bool enabled = false;
    std::int32_t sensitivity = 1;
    {
        // The rule is copied out and the read guard released before the first `co_await`. All
        // samples of this call are judged by the same rule, even if the indicator is edited
        // meanwhile.
        auto g = ctx.job_indicator().read();
        enabled = g->alert_enabled;
        rule.op = g->alert_rule_op;
        rule.threshold = g->alert_threshold;
        sensitivity = g->alert_sensitivity;
    }
    // Without a usable rule the samples are not counted at all; runs and open episodes stay as
    // they were.
    if (rule.op < 1 || rule.op > 5 || !enabled || utf8_util::trim(rule.threshold).empty()) co_return;
    rule.sensitivity = sensitivity >= 2 ? sensitivity : 1;
    for (const auto& value : values) co_await evaluate(ctx, rule, value);
}

asio::awaitable<void> AlertEvaluator::evaluate(const CollectContext& ctx, const Rule& rule,
                                               const JobIndicatorValue& value) const {
    AlertKey key{value.job_device_id, value.job_indicator_id};
    // Must come before `advance`: if this sample closed an episode whose row is still unsaved,
    // `resolve` would find no row and the episode would be lost. If storing fails again, the error
    // leaves this sample uncounted.
    co_await store_unsaved(ctx, key);
    // Made before it is known to be needed, because `advance` records the id in the same locked
    // step that decides to fire.
    auto candidate = id_factory::uuid();
    const bool failed = !value.success || !value.value;
    // A failed sample or one without a value counts as a hit. The order matters too: `failed`
    // keeps the empty optional from being dereferenced.
    const bool hit = failed || alert_rule::is_hit(rule.op, *value.value, rule.threshold);
    auto step = advance(key, hit, rule.sensitivity, candidate);
    if (step.kind == AlertTransition::Kind::Fire) {
        co_await fire(ctx, key, value, rule, failed, std::move(candidate));
    } else if (step.kind == AlertTransition::Kind::Resolve) {
        try {
            co_await resolve(step.alert_id, 1, value.value);
        } catch (const boost::system::system_error&) {
            // Caught ahead of `std::exception`, its base, so that a cancelled operation is passed
            // on as it is and not reported as a failed write. The pair stays firing here too.
            throw;
        } catch (const std::exception& e) {
            // The pair stays firing: its next miss closes it again.
            throw write_failed(key, "close", step.alert_id, e);
        }
        write_succeeded(key);
        // Only after the row is closed; clearing earlier would leave nothing to retry from if the
        // write failed.
        mark_firing(key, std::nullopt);
        spdlog::debug("[collect] resolve job_device={} job_indicator={} alert={}", key.job_device_id,
                      key.job_indicator_id, step.alert_id);
    }
}

// Backs the claim made by `advance` with a row, either one already open or a new one under
// `candidate`. A failed insert keeps the claim and the row for a retry; other errors withdraw the
// claim.
asio::awaitable<void> AlertEvaluator::fire(const CollectContext& ctx, const AlertKey& key,
                                           const JobIndicatorValue& value, const Rule& rule, bool failed,
                                           std::string candidate) const {
    std::string alert_id;
    bool adopted = false;
    try {
        auto open = co_await alerts_->find_firing(value.job_device_id, value.job_indicator_id);
        if (open) {
            // An open row of the pair exists already: adopt it, announce nothing.
            alert_id = open->id;
            adopted = true;
        } else {
            entity::job_indicator_alert::Model row;
            row.id = std::move(candidate);
            row.status = 1;
            row.alert_at = time_util::now_millis();
            row.alert_rule_op = rule.op;
            row.alert_value = value.value.value_or("");
            // 1 marks a failed sample, 2 a rule hit. `store_unsaved` reads this back to decide on
            // a diagnosis, as the sample is gone by then.
            row.fire_type = static_cast<std::int16_t>(failed ? 1 : 2);
            row.job_device_id = value.job_device_id;
            row.alert_threshold = rule.threshold;
            row.job_indicator_id = value.job_indicator_id;
            entity::job_indicator_alert::set_job_indicator_value(row, value);
            try {
                // Queued as soon as the row is stored, so diagnoses follow the
                // firing order; the indicator is read before, not under the
                // table's write lock.
                const bool diagnose = !failed && wants_diagnosis(ctx);
                auto queue = [diagnose](const std::string& id) {
                    if (diagnose) alert_hook::enqueue_alert(id);
                };
                alert_id = co_await alerts_->insert_and_notify(row, queue);
            } catch (const boost::system::system_error&) {
                throw;
            } catch (const std::exception& e) {
                // The episode stays open in memory under its id, and its row
                // is written again at the pair's next sample.
                auto error = write_failed(key, "open", row.id, e);
                // Locked only after `write_failed` has returned, since that call takes the same
                // mutex.
                auto& s = shard(key);
                std::lock_guard lock(s.mutex);
                auto& state = s.states[key];
                state.hits = 0;
                state.misses = 0;
                state.firing = row.id;
                state.unsaved = std::move(row);
                throw error;
            }
            write_succeeded(key);
        }
    } catch (const AlertWriteError&) {
        // Has to skip the handler below, whose `mark_firing` would drop the row just kept for the
        // retry.
        throw;
    } catch (...) {
        // Withdraws the claim, so the pair can fire again. The run starts over: with sensitivity 3
        // it takes three more hits.
        mark_firing(key, std::nullopt);
        throw;
    }
    mark_firing(key, alert_id);
    // No insert ran for an adopted row, and so no `queue` callback; its diagnosis is queued here.
    if (adopted && !failed && wants_diagnosis(ctx)) alert_hook::enqueue_alert(alert_id);
    spdlog::debug("[collect] fire job_device={} job_indicator={} alert={}", key.job_device_id, key.job_indicator_id,
                  alert_id);
}

// Writes the row under its original id and firing time, so a late write does not shift the start
// of the episode.
asio::awaitable<void> AlertEvaluator::store_unsaved(const CollectContext& ctx, const AlertKey& key) const {
    std::optional<entity::job_indicator_alert::Model> row;
    {
        // Taken out, so a concurrent run of the pair does not store it twice.
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        auto it = s.states.find(key);
        if (it == s.states.end() || !it->second.unsaved) co_return;
        row = std::exchange(it->second.unsaved, std::nullopt);
    }
    const bool hit = row->fire_type == 2;
    std::string alert_id;
    try {
        const bool diagnose = hit && wants_diagnosis(ctx);
        auto queue = [diagnose](const std::string& id) {
            if (diagnose) alert_hook::enqueue_alert(id);
        };
        alert_id = co_await alerts_->insert_and_notify(*row, queue);
    } catch (const std::exception& e) {
        // Unlike in `fire`, a `system_error` is handled here as well: the row has been taken out
        // of the state and would be lost if it were not put back.
        auto error = write_failed(key, "open", row->id, e);
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        // After a `forget` this is a blank state whose empty `firing` does not match the row's id,
        // so the row is dropped and a stopped episode does not come back.
        auto& state = s.states[key];
        // Unless the pair was reset meanwhile, it waits for the next sample again.
        if (state.firing == row->id && !state.unsaved) state.unsaved = std::move(row);
        throw error;
    }
    write_succeeded(key);
    spdlog::info("[collect] alert={} of job_device={} job_indicator={} stored after a failed write", alert_id,
                 key.job_device_id, key.job_indicator_id);
}

bool AlertEvaluator::wants_diagnosis(const CollectContext& ctx) {
    const auto ai_on = ctx.job_indicator().read()->alert_ai_on;
    return ai_on == 1 || ai_on == 2;
}

namespace {

// Changes only the caller's copy; storing it is left to the caller. The value is kept for type 1
// alone, and for others an old one is cleared.
void close_episode(entity::job_indicator_alert::Model& row, std::int16_t resolved_type, std::optional<std::string> value) {
    row.resolved_at = time_util::now_millis();
    row.status = 2;
    row.resolved_type = resolved_type;
    row.resolved_value = resolved_type == 1 ? std::move(value) : std::nullopt;
    row.job_indicator.reset();
}

}  // namespace

// Closes the stored row only. The pair's state in memory is left to the caller, which follows with
// `mark_firing` or `forget`. The notifications come after the update, so a failed write announces
// nothing.
asio::awaitable<void> AlertEvaluator::resolve(std::string alert_id, std::int16_t resolved_type,
                                              std::optional<std::string> value) const {
    auto found = co_await alerts_->find_by_id(alert_id);
    if (!found) co_return;
    auto row = found->get();
    close_episode(row, resolved_type, std::move(value));
    co_await alerts_->update_and_emit(row);
    values_->notify_metric(row.job_device_id, row.job_indicator_id);
}

asio::awaitable<void> AlertEvaluator::stop_alert(std::string job_device_id, std::string job_indicator_id,
                                                 std::string alert_id) const {
    // If this throws, the state is kept and the pair still counts as firing.
    co_await resolve(alert_id, 2, std::nullopt);
    forget(job_device_id, job_indicator_id);
    spdlog::debug("[collect] stop job_device={} job_indicator={} alert={}", job_device_id, job_indicator_id, alert_id);
}

asio::awaitable<void> AlertEvaluator::stop_firing(std::optional<std::string> job_device_id,
                                                  std::string job_indicator_id) const {
    struct Open {
        std::string id;
        std::string job_device_id;
    };
    // Ids are collected first, so that no row's read guard is held while `stop_alert` suspends.
    std::vector<Open> open;
    for (const auto& row : alerts_->find_firing_all()) {
        auto g = row.read();
        if (g->status != 1 || g->job_indicator_id != job_indicator_id) continue;
        if (job_device_id && g->job_device_id != *job_device_id) continue;
        open.push_back({g->id, g->job_device_id});
    }
    for (auto& o : open) co_await stop_alert(o.job_device_id, job_indicator_id, o.id);
    // A pair with state but no open row still loses its counts.
    if (job_device_id) forget(*job_device_id, job_indicator_id);
}

asio::awaitable<void> AlertEvaluator::restore_firing() const {
    std::vector<entity::job_indicator_alert::Model> open;
    try {
        for (const auto& row : alerts_->find_firing_all()) {
            auto g = row.read();
            if (g->status == 1) open.push_back(*g);
        }
    } catch (const std::exception& e) {
        spdlog::warn("[collect] restore firing failed: {}", detailed(e));
        co_return;
    }
    int restored = 0;
    std::vector<entity::job_indicator_alert::Model> stop;
    for (auto& row : open) {
        bool on = false;
        try {
            // An indicator that no longer exists counts as switched off, so its episode is closed
            // below.
            auto indicator = co_await indicators_->find_by_id(row.job_indicator_id);
            on = indicator && indicator->read()->alert_enabled;
        } catch (const std::exception&) {
            on = false;  // unreadable counts as switched off
        }
        if (on) {
            AlertKey key{row.job_device_id, row.job_indicator_id};
            auto& s = shard(key);
            std::lock_guard lock(s.mutex);
            // The counts are not stored anywhere, so they restart at 0: with sensitivity 3, a
            // restored episode needs three misses to close.
            s.states[key] = AlertState{row.id, 0, 0};
            ++restored;
            continue;
        }
        close_episode(row, 2, std::nullopt);
        stop.push_back(std::move(row));
    }
    // One transaction for all: a commit each made start-up wait on a disk flush per episode.
    std::size_t stopped = 0;
    try {
        // Events go out only after the whole batch is written. On failure start-up goes on; the
        // rows left open have no state, and `fire` can adopt them later.
        for (const auto& r : co_await alerts_->alert_dao()->update_batch(stop)) {
            auto g = r.read();
            alerts_->emit_changed(g->id);
            values_->notify_metric(g->job_device_id, g->job_indicator_id);
        }
        stopped = stop.size();
    } catch (const std::exception& e) {
        spdlog::warn("[collect] restore stop of {} alerts failed: {}", stop.size(), detailed(e));
    }
    spdlog::info("[collect] restore firing alerts {} stopped {}", restored, stopped);
}

asio::awaitable<std::uint64_t> AlertEvaluator::prune_history(AlertRetention retention) const {
    co_return co_await prune_alert_history(alerts_->alert_dao(), retention);
}

asio::awaitable<std::uint64_t> prune_alert_history(std::shared_ptr<JobIndicatorAlertDao> dao, AlertRetention retention) {
    constexpr std::int64_t kDayMs = 86'400'000;
    // Negative days count as 0, and the upper bound keeps the product below from overflowing. 90
    // days give a cutoff 7,776,000,000 ms before now.
    const auto days = std::clamp<std::int64_t>(retention.days, 0, std::numeric_limits<std::int64_t>::max() / kDayMs);
    const auto before = time_util::now_millis() - days * kDayMs;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::uint64_t total = 0;
    for (;;) {
        auto deleted = co_await dao->prune(before, retention.rows, AlertEvaluator::kPruneBatch);
        total += deleted;
        // A short batch means nothing is left: 4,500 rows go as 2,000, 2,000 and 500. With exactly
        // 4,000 a third call, deleting 0, ends the loop.
        if (deleted < AlertEvaluator::kPruneBatch) break;
        // Writers of the table get their turn between batches.
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (total > 0) spdlog::info("[collect] pruned {} alert episode(s) beyond the retention", total);
    co_return total;
}

// Each limit falls back on its own: 30 days with 0 rows gives 30 days and the default 100,000
// rows. Testing for a positive number also keeps a negative one from turning huge in the unsigned
// cast.
AlertRetention alert_retention_of(const entity::config::Model* row) {
    AlertRetention retention;
    if (row && row->job_alert_retention_days > 0) retention.days = row->job_alert_retention_days;
    if (row && row->job_alert_retention_rows > 0) retention.rows = static_cast<std::uint64_t>(row->job_alert_retention_rows);
    return retention;
}

asio::awaitable<void> AlertEvaluator::start() {
    co_await restore_firing();
    // The pointers are passed as parameters, not captured: parameters are moved into the coroutine
    // frame, while captures would die with the temporary lambda at the end of this statement.
    TaskGroup::global().spawn([](std::shared_ptr<JobIndicatorAlertDao> dao, std::shared_ptr<ConfigService> config,
                                 std::shared_ptr<Notify> wake) -> asio::awaitable<void> {
        for (;;) {
            // Subscribed before the pass, so a save during it is not missed.
            auto waiter = wake->subscribe();
            try {
                AlertRetention retention;
                // Read anew on each pass, so a changed setting takes effect without a restart.
                // Without a config service the defaults apply.
                if (config) {
                    auto row = co_await config->select_config();
                    retention = alert_retention_of(row ? &*row : nullptr);
                }
                co_await prune_alert_history(dao, retention);
            } catch (const boost::system::system_error&) {
                // Ends the loop, as asio reports cancellation this way; other errors are logged
                // and the next pass tries again.
                throw;
            } catch (const std::exception& e) {
                spdlog::warn("[collect] prune alert history failed: {}", detailed(e));
            }
            // Ends after an hour or on the signal from `apply_retention`, whichever is first.
            co_await waiter.wait_for(kPruneEvery);
        }
    }(alerts_->alert_dao(), config_, prune_wake_));
}

VELMORA_COMPONENT(AlertEvaluator, 200, [](AppRegistry& app) {
    return std::make_shared<AlertEvaluator>(app.require<JobIndicatorDao>(), app.require<JobIndicatorAlertService>(),
                                            app.require<JobIndicatorValueService>(), app.get<ConfigService>());
});

}  // namespace velmora
