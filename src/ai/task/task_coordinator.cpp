#include "ai/task/task_coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"

namespace velmora {

namespace asio = boost::asio;

JoinOutcome Member::read_outcome() {
    std::lock_guard lk(outcome_mu);
    return outcome;
}

void Member::decide(JoinOutcome o) {
    {
        std::lock_guard lk(outcome_mu);
        outcome = o;
    }
    decided.cancel();
    notify.notify();
}

namespace {

// Wakes the batch's loop when the member's task ends or its call is
// cancelled; ends with the member's decision.
asio::awaitable<void> watch_member(std::shared_ptr<Member> member, std::shared_ptr<TaskBatch> batch) {
    // One wait for the three signals: no race whose losing waits must be cancelled and awaited.
    const auto& entry = *member->entry;
    const std::vector<CancellationToken> stop{member->cancel, member->decided};
    co_await wait_until(entry.finish_signal(), [&] { return entry.finished(); }, stop,
                        std::chrono::steady_clock::time_point::max());
    if (!member->decided.is_cancelled()) batch->notify.notify();
}

}  // namespace

void TaskBatch::settle() {
    const auto now = task_clock::now();
    // Decided under the lock, told after it: a woken call may resume on this thread.
    std::vector<std::pair<std::shared_ptr<Member>, JoinOutcome>> decided;
    {
        std::lock_guard lk(members_mu);
        if (members.empty()) return;
        const bool cancelled = cancel.is_cancelled();
        for (const auto& m : members) {
            if (m->entry->finished() && !first_done_at) first_done_at = now;
        }
        const bool grace_over = first_done_at && now - *first_done_at > timing.grace.count() - 1;
        bool over_limit = false;
        for (const auto& m : members) {
            const auto ran = now > m->entry->started_at ? (now - m->entry->started_at) / 1000 : 0;
            if (static_cast<std::uint64_t>(ran) >= m->limit_secs) over_limit = true;
        }
        const bool detach = grace_over || over_limit;
        std::erase_if(members, [&](const std::shared_ptr<Member>& m) {
            if (cancelled || m->cancel.is_cancelled()) {
                decided.emplace_back(m, JoinOutcome::Cancelled);
                return true;
            }
            if (m->entry->finished()) {
                decided.emplace_back(m, JoinOutcome::Finished);
                return true;
            }
            if (!detach) return false;
            m->entry->mark_background();
            const auto at = task_clock::now();
            spdlog::info("[ai] {}转后台 task_id={} elapsed={}s reason={}", display_name(m->entry->kind),
                         m->entry->task_id, at > m->entry->started_at ? (at - m->entry->started_at) / 1000 : 0,
                         grace_over ? "同批已有结果到手" : "阻塞到上限");
            decided.emplace_back(m, JoinOutcome::Detached);
            return true;
        });
        if (members.empty()) first_done_at.reset();
    }
    for (auto& [m, outcome] : decided) m->decide(outcome);
}

asio::awaitable<void> TaskBatch::wait_change() {
    const std::vector<CancellationToken> stop(1, cancel);
    co_await notify.wait_until(stop, std::chrono::steady_clock::now() + timing.tick);
}

asio::awaitable<void> TaskBatch::run_loop(std::shared_ptr<TaskBatch> batch) {
    for (;;) {
        batch->settle();
        {
            std::lock_guard lk(batch->members_mu);
            if (batch->members.empty()) {
                batch->running.store(false);
                co_return;
            }
        }
        co_await batch->wait_change();
    }
}

TaskCoordinator::TaskCoordinator()
    : batches_(std::make_shared<dao::ShardedMap<std::shared_ptr<TaskBatch>>>()),
      timing_(std::make_shared<TaskBatch::Timing>()) {}

asio::awaitable<JoinOutcome> TaskCoordinator::join(TaskEntryRef entry, std::string req_id, CancellationToken run_token,
                                                   CancellationToken call_token, std::uint64_t limit_secs) const {
    const auto timing = *timing_;
    auto batch = batches_->get_or_insert(req_id, [&] { return std::make_shared<TaskBatch>(run_token, timing); });
    auto member = std::make_shared<Member>();
    member->entry = std::move(entry);
    member->cancel = std::move(call_token);
    member->limit_secs = limit_secs;
    bool start_loop = false;
    {
        // The loop checks for members under this lock before it ends: a
        // joining member either finds it running or starts a new one.
        std::lock_guard lk(batch->members_mu);
        batch->members.push_back(member);
        start_loop = !batch->running.exchange(true);
    }
    // Outside the lock: a spawn may start the loop on this very thread. Each on a
    // strand: their waits end on other threads.
    if (start_loop) asio::co_spawn(asio::make_strand(runtime::io()), TaskBatch::run_loop(batch), asio::detached);
    asio::co_spawn(asio::make_strand(runtime::io()), watch_member(member, batch), asio::detached);
    batch->notify.notify();
    for (;;) {
        const auto outcome = member->read_outcome();
        if (outcome != JoinOutcome::Pending) co_return outcome;
        co_await member->notify.wait();
    }
}

void TaskCoordinator::remove_batch(const std::string& req_id) const { batches_->remove(req_id); }

VELMORA_COMPONENT(TaskCoordinator, 200, [](AppRegistry&) { return std::make_shared<TaskCoordinator>(); });

}  // namespace velmora
