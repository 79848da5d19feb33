// The background tasks' own costs, each beside an anchor in alternating rounds:
// 1. from `TaskEntry::finish` on another thread to a waiting
//    `TaskCoordinator::join` returning, and to a waiting `task_wait` call
//    returning, beside cancelling a `steady_timer` from another thread (posted
//    to its strand) and its waiter resuming on that strand;
// 2. one `settle` pass over 1,000 running members that decides nothing,
//    beside a plain loop reading the 1,000 members' atomic states.
// usage: bench_task_wake   (VELMORA_BENCH_ROUNDS, default 7)
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/task/task_coordinator.hpp"
#include "ai/task/task_registry.hpp"
#include "ai/tools/task/tool_task_wait.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "ai/tool_support.hpp"
#include "base/runtime.hpp"
#include "rounds.hpp"

using namespace velmora;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWakes = 300;
constexpr int kMembers = 1000;
constexpr int kPasses = 2000;

// The waiter's end time, set once it has resumed.
struct Ended {
    std::atomic<bool> done{false};
    Clock::time_point at;
    void mark() {
        at = Clock::now();
        done.store(true, std::memory_order_release);
    }
    double since(Clock::time_point t0) {
        while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
        return std::chrono::duration<double>(at - t0).count();
    }
};

// Median of `kWakes` wakes: `arm` starts a waiter that marks `ended`, `fire` wakes it.
template <class Arm, class Fire>
double wake_seconds(Arm&& arm, Fire&& fire) {
    std::vector<double> each;
    for (int i = 0; i < kWakes; ++i) {
        Ended ended;
        arm(ended);
        // Long enough for the waiter to be parked on its signal.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto t0 = Clock::now();
        fire();
        each.push_back(ended.since(t0));
    }
    return bench::median(each);
}

TaskEntryRef running_entry(const std::string& task_id) {
    return std::make_shared<TaskEntry>(TaskEntryKind::Subagent, "req-1", "chat-1", task_id, "call-" + task_id, "job",
                                       CancellationToken{});
}

}  // namespace

int main() {
    runtime::start();
    const int rounds = bench::rounds_from_env(7);

    // The anchor: a timer's waiter on a strand, cancelled through that strand.
    auto strand = asio::make_strand(runtime::io());
    std::unique_ptr<asio::steady_timer> timer;
    auto timer_wake = [&] {
        return wake_seconds(
            [&](Ended& ended) {
                timer = std::make_unique<asio::steady_timer>(strand, Clock::time_point::max());
                asio::co_spawn(
                    strand,
                    [](asio::steady_timer& t, Ended& e) -> asio::awaitable<void> {
                        boost::system::error_code ec;
                        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                        e.mark();
                    }(*timer, ended),
                    asio::detached);
            },
            [&] { asio::post(strand, [&] { timer->cancel(); }); });
    };

    // One request's batch with one member, as a task call waits on it.
    auto coordinator = std::make_shared<TaskCoordinator>();
    TaskEntryRef entry;
    int n = 0;
    auto join_wake = [&] {
        return wake_seconds(
            [&](Ended& ended) {
                entry = running_entry("j" + std::to_string(++n));
                asio::co_spawn(
                    asio::make_strand(runtime::io()),
                    [](std::shared_ptr<TaskCoordinator> c, TaskEntryRef e, Ended& out) -> asio::awaitable<void> {
                        const auto outcome =
                            co_await c->join(std::move(e), "req-1", CancellationToken{}, CancellationToken{}, 240);
                        if (outcome != JoinOutcome::Finished) std::fprintf(stderr, "join ended %d\n", int(outcome));
                        out.mark();
                    }(coordinator, entry, ended),
                    asio::detached);
            },
            [&] { entry->finish(TaskEntryState::Done, "report"); });
    };

    // task_wait on one background task of the chat, called as the run driver calls it.
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto manager = std::make_shared<ToolManager>();
    auto tasks = std::make_shared<TaskRegistry>();
    {
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = "chat-1";
        entity::ai_provide::Model row;
        row.id = "main";
        sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                      "", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                      std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx,
                                      ToolList{}, CancellationToken{}));
    }
    auto run = test::run_context("req-1", "chat-1");
    auto wait_tool = std::make_shared<kiln_agent::DynamicTool>(ToolTaskWait(manager, tasks, sessions).as_kiln_tool(nullptr));
    auto tool_wake = [&] {
        return wake_seconds(
            [&](Ended& ended) {
                if (entry) tasks->remove("chat-1", entry->task_id);
                entry = running_entry("w" + std::to_string(++n));
                entry->mark_background();
                tasks->insert(entry);
                const std::string args = R"({"timeout_seconds":600,"task_id":")" + entry->task_id + "\"}";
                asio::co_spawn(
                    asio::make_strand(runtime::io()),
                    [](std::shared_ptr<kiln_agent::DynamicTool> tool, std::string args, RunContextRef run,
                       Ended& out) -> asio::awaitable<void> {
                        kiln_agent::ToolContext ctx;
                        ctx.insert(std::move(run));
                        auto outcome = co_await tool->execute(std::move(args), ctx);
                        if (outcome.error) std::fprintf(stderr, "task_wait failed\n");
                        out.mark();
                    }(wait_tool, args, run, ended),
                    asio::detached);
            },
            [&] { entry->finish(TaskEntryState::Done, "report"); });
    };

    std::vector<double> join_o, join_a, wait_o, wait_a;
    timer_wake();
    join_wake();
    entry.reset();
    tool_wake();
    // Ours first in even rounds, the anchor first in odd ones.
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            join_o.push_back(join_wake());
            join_a.push_back(timer_wake());
            wait_o.push_back(tool_wake());
            wait_a.push_back(timer_wake());
        } else {
            join_a.push_back(timer_wake());
            join_o.push_back(join_wake());
            wait_a.push_back(timer_wake());
            wait_o.push_back(tool_wake());
        }
    }
    bench::report("TaskEntry::finish to a waiting join returning (median of 300 wakes per round), beside a "
                  "steady_timer cancelled through its strand and its waiter resuming there",
                  "us", 1e6, join_o, join_a, 3.0);
    bench::report("TaskEntry::finish to a waiting task_wait call returning (median of 300 wakes per round), beside "
                  "the same timer wake",
                  "us", 1e6, wait_o, wait_a, 3.0);

    // 2. A batch of 1,000 running members nobody decides about.
    TaskBatch batch(CancellationToken{}, TaskBatch::Timing{});
    for (int i = 0; i < kMembers; ++i) {
        auto m = std::make_shared<Member>();
        m->entry = running_entry("s" + std::to_string(i));
        m->limit_secs = 1u << 30;
        batch.members.push_back(std::move(m));
    }
    auto settle = [&] {
        batch.settle();
        benchmark::ClobberMemory();
    };
    auto states = [&] {
        int running = 0;
        for (const auto& m : batch.members) running += m->entry->state() == TaskEntryState::Running;
        benchmark::DoNotOptimize(running);
    };
    std::vector<double> so, sa;
    bench::alternate(rounds, kPasses, settle, states, [] { return false; }, so, sa);
    if (batch.members.size() != kMembers) std::fprintf(stderr, "settle decided about a member\n");
    bench::report("TaskBatch::settle over 1,000 running members, beside a loop reading their 1,000 atomic states",
                  "us", 1e6, so, sa, 20.0);
    std::fflush(stdout);
    std::_Exit(0);
}
