// Lets the task calls of one request wait together: each call waits for its
// own task, and once the batch has a first report in hand for the grace time,
// or a member has run for its limit, the calls still waiting return and leave
// their tasks running in the background.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/task/task_registry.hpp"
#include "base/base_app.hpp"
#include "base/dao/sharded_map.hpp"
#include "ai/task/task_signal.hpp"
#include "base/sync.hpp"

namespace velmora {

enum class JoinOutcome : std::uint8_t { Finished = 0, Detached = 1, Cancelled = 2, Pending = 3 };

// One waiting call.
struct Member {
    TaskEntryRef entry;
    Permit notify;
    CancellationToken cancel;  // the call's own token
    std::mutex outcome_mu;
    JoinOutcome outcome = JoinOutcome::Pending;
    std::uint64_t limit_secs = 0;
    CancellationToken decided;  // fires with the decision

    JoinOutcome read_outcome();
    // Records the decision and wakes the call.
    void decide(JoinOutcome o);
};

// The calls of one request.
struct TaskBatch {
    struct Timing {
        std::chrono::milliseconds grace{30000};  // after the first finished member
        std::chrono::milliseconds tick{2000};    // the loop looks again at least this often
    };

    TaskBatch(CancellationToken cancel, Timing timing) : cancel(std::move(cancel)), timing(timing) {}

    const CancellationToken cancel;  // the run token of the call that made the batch
    const Timing timing;
    Permit notify;
    std::mutex members_mu;
    std::vector<std::shared_ptr<Member>> members;
    std::optional<std::int64_t> first_done_at;  // under members_mu
    std::atomic<bool> running{false};

    // One decision pass over the members.
    void settle();
    // The wait loop, while the batch has members.
    static boost::asio::awaitable<void> run_loop(std::shared_ptr<TaskBatch> batch);
    boost::asio::awaitable<void> wait_change();
};

class TaskCoordinator : public BaseApp {
public:
    TaskCoordinator();
    std::string_view name() const override { return "TaskCoordinator"; }
    // For tests: a short grace and tick for batches made afterwards.
    void set_timing(TaskBatch::Timing timing) { *timing_ = timing; }

    // Waits until the request's batch decides about this call; never Pending.
    boost::asio::awaitable<JoinOutcome> join(TaskEntryRef entry, std::string req_id, CancellationToken run_token,
                                             CancellationToken call_token, std::uint64_t limit_secs) const;
    // Drops the request's batch; waiting calls keep their share of it.
    void remove_batch(const std::string& req_id) const;
    bool has_batch(const std::string& req_id) const { return batches_->get(req_id).has_value(); }

private:
    std::shared_ptr<dao::ShardedMap<std::shared_ptr<TaskBatch>>> batches_;
    std::shared_ptr<TaskBatch::Timing> timing_;
};

}  // namespace velmora
