/*
 * Keeps the registered components sorted by order and phase, starts them and later shuts them
 * down. Start-up runs the core components one phase after another, sets the warm-up flag, then
 * starts the rest together; a fatal error ends it. Exit aborts the global task group, calls
 * on_exit one component at a time against shared deadlines, then joins the group's OS threads with
 * the time left. Copies of the registry share one state, so the global copy sees later
 * registrations too.
 */
#include "base/system/system_app.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/channel_put.hpp"
#include "core/race.hpp"
#include "base/system/bootstrap.hpp"
#include "base/system/framework.hpp"
#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "core/when_all.hpp"
#include "core/error.hpp"

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace velmora {

struct SystemApp::State {
    std::atomic<bool> exited{false};
    mutable std::shared_mutex mutex;
    std::map<std::int16_t, std::map<std::int16_t, AppList>> apps;  // order -> phase -> list
};

namespace {

// One line on standard error in a single write, so concurrent reports do not mix.
void report_stderr(std::string_view name, std::string_view what, const std::string& detail) {
    auto line = fmt::format("{} {} failed: {}\n", name, what, detail);
    auto rc = ::write(STDERR_FILENO, line.data(), line.size());
    (void)rc;
}

std::atomic<SystemApp*> g_global{nullptr};

constexpr std::chrono::milliseconds kExitGrace{20};

template <class Keep>
SystemApp::AppList walk(const SystemApp::AppList& all, Keep keep) {
    SystemApp::AppList out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), keep);
    return out;
}

}  // namespace

SystemApp::SystemApp() : state_(std::make_shared<State>()) {}

void SystemApp::register_app(AppPtr app, std::int16_t order) const {
    auto phase = app->phase();
    std::unique_lock lock(state_->mutex);
    state_->apps[order][phase].push_back(std::move(app));
}

// Returns a copy, so callers can await the components without holding the lock; one registered
// afterwards is not in it. Order wins over phase here: (order 0, phase 5) comes before (order 9,
// phase 1).
SystemApp::AppList SystemApp::sort_apps() const {
    std::shared_lock lock(state_->mutex);
    AppList out;
    for (auto& [order, phases] : state_->apps)
        for (auto& [phase, list] : phases) out.insert(out.end(), list.begin(), list.end());
    return out;
}

// Phase wins over order here: (order 9, phase 1) lands in group 1 and starts before (order 0,
// phase 5). Inside a phase the sequence of `sort_apps` is kept.
std::map<std::int16_t, SystemApp::AppList> SystemApp::collect_core_by_phase() const {
    std::map<std::int16_t, AppList> out;
    for (auto& app : sort_apps())
        if (app->is_core()) out[app->phase()].push_back(app);
    return out;
}

SystemApp::AppList SystemApp::collect_non_core() const {
    return walk(sort_apps(), [](const AppPtr& app) { return !app->is_core(); });
}

bool SystemApp::exited() const { return state_->exited.load(); }

asio::awaitable<void> SystemApp::start_one(AppPtr app) {
    std::exception_ptr failure;
    try {
        co_await app->start();
        co_return;
    } catch (const FatalError&) {
        throw;
    } catch (...) {
        // Kept for later, since a coroutine cannot co_await inside a catch block and the
        // cancellation state is needed next.
        failure = std::current_exception();
    }
    // A start dropped because a sibling hit a fatal error is not a failure of its own.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    // Thrown again so that `detailed_current` runs with the failure as the current exception. The
    // coroutine then ends normally, so an ordinary failure does not stop the siblings.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        report_stderr(app->name(), "start", detailed_current());
    }
}

namespace {

// Starts every component of `apps` on the caller's executor, interleaved, and
// waits for all; the first fatal error cancels the others and is rethrown.
asio::awaitable<void> start_together(const SystemApp::AppList& apps) {
    if (apps.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::vector<WhenAllTask> tasks;
    tasks.reserve(apps.size());
    for (auto& app : apps) tasks.push_back({ex, SystemApp::start_one(app)});
    auto errors = co_await when_all(std::move(tasks), true);
    if (!errors.empty()) std::rethrow_exception(errors.front());
}

}  // namespace

asio::awaitable<void> SystemApp::start_core() const {
    for (auto& [phase, apps] : collect_core_by_phase()) co_await start_together(apps);
}

asio::awaitable<void> SystemApp::start_non_core() const { co_await start_together(collect_non_core()); }

asio::awaitable<void> SystemApp::on_complete(std::shared_ptr<WarmupFlag> warmup) const {
    co_await start_core();
    warmup->ready.store(true);
    co_await start_non_core();
}

namespace {

// Shared by the waiting caller and the running on_exit, since either may outlast the other.
// `error` is written before `done` is set and read only after `done` is seen true.
struct ExitRun {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    asio::cancellation_signal cancel;
    std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> finished;
};

// Runs one on_exit on a strand of its own until `deadline`. Past it, the
// on_exit is told to stop and left behind, so one stuck component (even one
// that blocks its thread) cannot hold the exit. Returns false on time-out.
asio::awaitable<bool> exit_bounded(SystemApp::AppPtr app, std::chrono::steady_clock::time_point deadline,
                                   std::exception_ptr& error) {
    auto ex = asio::make_strand(runtime::io());
    auto run = std::make_shared<ExitRun>();
    run->finished = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    auto body = [](std::shared_ptr<ExitRun> run, SystemApp::AppPtr app) -> asio::awaitable<void> {
        try {
            co_await app->on_exit();
        } catch (...) {
            run->error = std::current_exception();
        }
        run->done.store(true);
        channel_wake(*run->finished);
    };
    // Posted, never run inline: a blocking on_exit must not block this coroutine.
    asio::post(ex, [ex, run, app, body] {
        // The completion handler holds `run`, so the cancellation signal outlives the slot bound
        // to it even after the caller has given up.
        asio::co_spawn(ex, body(run, app), asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {}));
    });
    // With the deadline already past, nothing is awaited: the on_exit was still posted, and counts
    // as finished only if it is done by now.
    if (!run->done.load() && std::chrono::steady_clock::now() < deadline) {
        asio::steady_timer timer(ex, deadline);
        try {
            co_await (run->finished->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        } catch (const boost::system::system_error&) {
        }
    }
    // `done` decides, not which side of the race won, so an on_exit that ends right at the
    // deadline still counts.
    if (run->done.load()) {
        error = run->error;
        co_return true;
    }
    // Emitted on the strand because a cancellation signal is not thread-safe. An on_exit that
    // blocks its thread holds the strand, so the stop reaches it only once it yields.
    asio::post(ex, [run] { run->cancel.emit(asio::cancellation_type::terminal); });
    co_return false;
}

}  // namespace

asio::awaitable<void> SystemApp::on_exit(std::chrono::milliseconds components_budget,
                                         std::chrono::milliseconds total_budget) const {
    // A second caller returns at once, without waiting for the first clean-up to end.
    if (state_->exited.exchange(true)) co_return;
    auto begin = std::chrono::steady_clock::now();
    spdlog::info("[system] 开始退出收尾, 按启动相反顺序调用 on_exit.");
    TaskGroup::global().abort();

    auto apps = sort_apps();
    std::reverse(apps.begin(), apps.end());
    // Once the components' share is spent, each later one still gets a short
    // grace, within the whole bound, so quick clean-ups are not cut off.
    auto shared_until = begin + components_budget;
    auto all_until = begin + total_budget;
    for (auto& app : apps) {
        // With budgets of 1500 and 1900 ms: a component reached at 300 ms has until 1500, one
        // reached at 1600 has until 1620, and one reached at 1890 is cut to 1900.
        auto until = std::min(std::max(shared_until, std::chrono::steady_clock::now() + kExitGrace), all_until);
        std::exception_ptr error;
        if (!co_await exit_bounded(app, until, error)) {
            report_stderr(app->name(), "on_exit", "on_exit did not finish within the exit bound");
        } else if (error) {
            try {
                std::rethrow_exception(error);
            } catch (...) {
                report_stderr(app->name(), "on_exit", detailed_current());
            }
        }
    }

    // Clean-up that took 300 of 1900 ms leaves 1600 for the join. An overrun gives zero, not a
    // negative wait; the OS threads are then handed off with no time to wait for them.
    auto left = all_until - std::chrono::steady_clock::now();
    left = std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
                                                            std::chrono::seconds(2));
    co_await join_os_handles(TaskGroup::global(), left);
    spdlog::info("[system] 退出收尾完成.");
}

void set_global(const SystemApp& app) {
    // The stored copy is never freed, so `try_global` can read it without a lock at any time. A
    // later call deletes its own copy and changes nothing.
    auto* copy = new SystemApp(app);
    SystemApp* expected = nullptr;
    if (!g_global.compare_exchange_strong(expected, copy)) delete copy;
}

std::optional<SystemApp> try_global() {
    if (auto* app = g_global.load()) return *app;
    return std::nullopt;
}

asio::awaitable<std::string> handle_app_setup(std::shared_ptr<WarmupFlag> warmup, AppRegistry& app) {
    auto system = app.get<SystemApp>();
    if (!system) fatal("velmora::SystemApp component not exists in registry");
    wire_all(app, *system);
    // Made global before the components start, so a start may already use `try_global`.
    set_global(*system);
    co_await system->on_complete(std::move(warmup));
    co_return "system ready";
}

// The lifecycle registry exists before any installer runs.
VELMORA_PLUGIN("__CreateSystemAppPlugin", [](Framework& framework) {
    framework.registry().add(std::make_shared<SystemApp>(), "velmora::SystemApp");
});

}  // namespace velmora
