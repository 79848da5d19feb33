/*
 * Checks how `SystemApp` sorts its components and starts them, using probes that write to a shared
 * journal. The `Lifecycle` tests look at the sorted and grouped lists alone. The `Startup` tests
 * run `start_core()` or `on_complete()` and read the outcome from the journal, the captured stderr
 * and the warm-up flag. Together they fix the rules of a start: core phases ascend, non-core
 * components follow once the flag is ready, an ordinary error is reported and passed over, and a
 * fatal one ends the start.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/system/app_registry.hpp"
#include "base/system/framework.hpp"
#include "base/system/system_app.hpp"
#include "core/error.hpp"
#include "support/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace velmora {
namespace lifecycle_test {

// A journal of what the probes did, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so callers can walk it without holding the mutex.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Suspends the coroutine and not its thread, so other starts can run meanwhile; the interleaving
// test depends on that.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// `Fail` throws an ordinary `Error`, which start-up survives, and `Fatal` one that ends it.
// `Yield` suspends for 5ms so that siblings get a turn between the two journal lines, and `Hang`
// waits for an hour, far longer than a test should run.
enum class Act { Ok, Fail, Fatal, Yield, Hang };

struct Probe : BaseApp {
    std::string label;
    std::int16_t ph;
    bool core;
    Act on_start, on_leave;
    Journal* journal;
    Probe(std::string l, std::int16_t p, bool c, Journal* j, Act s = Act::Ok, Act e = Act::Ok)
        : label(std::move(l)), ph(p), core(c), on_start(s), on_leave(e), journal(j) {}
    std::int16_t phase() const override { return ph; }
    bool is_core() const override { return core; }
    std::string_view name() const override { return label; }

    // Writes "X start" before acting and "X start done" only if the act returned normally. A
    // missing "done" line therefore means that the probe threw, was dropped or is still waiting.
    asio::awaitable<void> act(Act a, const char* what) {
        journal->add(label + " " + what);
        switch (a) {
            case Act::Ok: break;
            case Act::Yield: co_await sleep_for(5ms); break;
            case Act::Fail: throw Error("boom").context("probe " + label);
            // Needs no `break`: `fatal` leaves by throwing, so control does not reach the `Hang`
            // case.
            case Act::Fatal: fatal("fatal in " + label);
            case Act::Hang: co_await sleep_for(1h); break;
        }
        journal->add(label + " " + what + " done");
    }
    // Hands back the coroutine of `act` without running it; nothing is journaled until the caller
    // awaits it.
    asio::awaitable<void> start() override { return act(on_start, "start"); }
    asio::awaitable<void> on_exit() override { return act(on_leave, "exit"); }
};

std::vector<std::string> names(const SystemApp::AppList& list) {
    std::vector<std::string> out;
    for (auto& app : list) out.emplace_back(app->name());
    return out;
}

// Later tests lean on these defaults: `Waiter`, `Setter` and `Unnamed` override neither phase nor
// `is_core`, so they start as core components of phase 200.
TEST(Lifecycle, DefaultsOfAComponentThatProvidesNothing) {
    struct Bare : BaseApp {};
    Bare bare;
    EXPECT_EQ(bare.phase(), 200);
    EXPECT_TRUE(bare.is_core());
    EXPECT_EQ(bare.name(), "unknown");
    test::run_async(bare.start());
    test::run_async(bare.on_exit());
}

// B leads with order 110. A, D and C share order 120, so phase puts A and D (30) before C (200),
// and registration puts A before D.
TEST(Lifecycle, CollectionsWalkOrderThenPhaseThenRegistration) {
    Journal j;
    SystemApp system;
    struct Row { const char* name; std::int16_t order, phase; bool core; };
    const Row rows[] = {
        {"A", 120, 30, true}, {"B", 110, 200, true}, {"C", 120, 200, true},
        {"D", 120, 30, true}, {"N1", 766, 200, false}, {"N2", 780, 200, false}, {"W", 1100, 300, true},
    };
    for (auto& r : rows) system.register_app(std::make_shared<Probe>(r.name, r.phase, r.core, &j), r.order);

    EXPECT_EQ(names(system.sort_apps()), (std::vector<std::string>{"B", "A", "D", "C", "N1", "N2", "W"}));
    // Grouping by phase keeps the sorted sequence inside a group: B (order 110) comes before C
    // (order 120) under phase 200. The non-core N1 and N2 are left out although their phase is 200
    // too.
    auto core = system.collect_core_by_phase();
    ASSERT_EQ(core.size(), 3u);
    EXPECT_EQ(names(core[30]), (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(names(core[200]), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(names(core[300]), (std::vector<std::string>{"W"}));
    EXPECT_EQ(names(system.collect_non_core()), (std::vector<std::string>{"N1", "N2"}));
}

TEST(Lifecycle, EmptyCollections) {
    Journal j;
    SystemApp only_non_core, only_core;
    only_non_core.register_app(std::make_shared<Probe>("N", 200, false, &j), 1);
    only_core.register_app(std::make_shared<Probe>("C", 200, true, &j), 1);
    EXPECT_TRUE(only_non_core.collect_core_by_phase().empty());
    EXPECT_TRUE(only_core.collect_non_core().empty());
}

// A copy refers to the same list, so a component registered through `b` is visible through `a`.
TEST(Lifecycle, CopiesShareOneRegistry) {
    Journal j;
    SystemApp a;
    SystemApp b = a;
    b.register_app(std::make_shared<Probe>("X", 5, true, &j), 90);
    EXPECT_EQ(names(a.sort_apps()), std::vector<std::string>{"X"});
}

// The registration orders run against the phases (P30 has 900, P200 500, P300 20), so a start that
// followed order instead of phase would fail here. N has phase 30 and still starts last, being
// non-core.
TEST(Startup, PhasesInAscendingOrderNonCoreAfterWarmup) {
    Journal j;
    SystemApp system;
    auto warmup = std::make_shared<WarmupFlag>();
    struct WarmupSpy : Probe {
        std::shared_ptr<WarmupFlag> flag;
        using Probe::Probe;
        // Replaces `act`, so a spy leaves a single line and no "done" line.
        asio::awaitable<void> start() override {
            journal->add(label + (flag->ready ? " sees ready" : " sees warming"));
            co_return;
        }
    };
    auto late_core = std::make_shared<WarmupSpy>("P300", 300, true, &j);
    auto non_core = std::make_shared<WarmupSpy>("N", 30, false, &j);
    late_core->flag = non_core->flag = warmup;
    system.register_app(non_core, 10);  // lowest order, yet starts last
    system.register_app(late_core, 20);
    // Suspends in the middle of its start. P300 appearing after "P200 start done" shows that a
    // phase is waited for in full before the next begins.
    system.register_app(std::make_shared<Probe>("P200", 200, true, &j, Act::Yield), 500);
    system.register_app(std::make_shared<Probe>("P30", 30, true, &j), 900);

    test::run_async(system.on_complete(warmup));
    EXPECT_EQ(j.all(), (std::vector<std::string>{"P30 start", "P30 start done", "P200 start", "P200 start done",
                                                 "P300 sees warming", "N sees ready"}));
    EXPECT_TRUE(warmup->ready);
}

TEST(Startup, StartsOfOnePhaseAreInterleaved) {
    // The first waits for what the second sets up in its own start.
    struct Waiter : BaseApp {
        std::shared_ptr<std::atomic<bool>> flag;
        asio::awaitable<void> start() override {
            // Gives up after 500 rounds of about 1ms. If starts ran strictly one after another,
            // the waiter would throw after roughly half a second instead of blocking the test for
            // good.
            for (int i = 0; i < 500 && !*flag; ++i) co_await sleep_for(1ms);
            if (!*flag) throw Error("never saw the second start");
        }
        std::string_view name() const override { return "waiter"; }
    };
    struct Setter : BaseApp {
        std::shared_ptr<std::atomic<bool>> flag;
        asio::awaitable<void> start() override {
            *flag = true;
            co_return;
        }
    };
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto waiter = std::make_shared<Waiter>();
    auto setter = std::make_shared<Setter>();
    waiter->flag = setter->flag = flag;
    SystemApp system;
    system.register_app(waiter, 1);
    system.register_app(setter, 2);
    // A failed start is reported on stderr and not thrown out of `start_core()`, so empty output
    // is the proof that the waiter saw the flag.
    testing::internal::CaptureStderr();
    test::run_async(system.start_core());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Startup, FirstStepsFollowListOrder) {
    Journal j;
    SystemApp system;
    for (auto* n : {"a", "b", "c"}) system.register_app(std::make_shared<Probe>(n, 200, true, &j, Act::Yield), 5);
    test::run_async(system.start_core());
    auto lines = j.all();
    ASSERT_EQ(lines.size(), 6u);
    // Compares the first three lines only, since the order of the "done" lines depends on when
    // three equal timers fire.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"a start", "b start", "c start"}));
}

TEST(Startup, FailedStartIsReportedOnStderrAndStartupGoesOn) {
    Journal j;
    SystemApp system;
    auto warmup = std::make_shared<WarmupFlag>();
    struct Unnamed : BaseApp {
        asio::awaitable<void> start() override { throw Error("disk gone"); }
    };
    system.register_app(std::make_shared<Probe>("DeviceController", 40, true, &j, Act::Fail), 450);
    // Has no name of its own, so its failure is reported under the default "unknown".
    system.register_app(std::make_shared<Unnamed>(), 120);
    system.register_app(std::make_shared<Probe>("Later", 301, true, &j), 1000);
    testing::internal::CaptureStderr();
    test::run_async(system.on_complete(warmup));
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DeviceController start failed: probe DeviceController: boom\n"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown start failed: disk gone\n"), std::string::npos) << err;
    EXPECT_TRUE(warmup->ready);
    // Phase 301 comes after both failures, in phases 40 and 200, so this line proves that start-up
    // went past them.
    EXPECT_EQ(j.all().back(), "Later start done");
}

TEST(Startup, FatalStartEndsStartupAndKeepsWarmingUp) {
    Journal j;
    SystemApp system;
    auto warmup = std::make_shared<WarmupFlag>();
    system.register_app(std::make_shared<Probe>("Dao", 30, true, &j, Act::Fatal), 120);
    // Shares phase 30 with the fatal `Dao` and would wait for an hour, so `on_complete` can end
    // promptly only by dropping it.
    system.register_app(std::make_shared<Probe>("SlowDao", 30, true, &j, Act::Hang), 121);
    system.register_app(std::make_shared<Probe>("Controller", 40, true, &j), 450);
    system.register_app(std::make_shared<Probe>("NonCore", 200, false, &j), 766);
    testing::internal::CaptureStderr();
    EXPECT_THROW(test::run_async(system.on_complete(warmup)), FatalError);
    auto err = testing::internal::GetCapturedStderr();
    // The flag must stay unset when start-up ends fatally, in contrast to the ordinary failures of
    // the test above.
    EXPECT_FALSE(warmup->ready);
    auto lines = j.all();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Controller start"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "NonCore start"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SlowDao start done"), 0);
    // The dropped sibling is not reported as a failure of its own.
    EXPECT_EQ(err.find("SlowDao start failed"), std::string::npos) << err;
}

// The registry is empty, so the setup finds no `SystemApp` to start and ends with a `FatalError`.
TEST(Startup, MissingSystemAppIsFatal) {
    AppRegistry registry;
    EXPECT_THROW(test::run_async(handle_app_setup(std::make_shared<WarmupFlag>(), registry)), FatalError);
}

}  // namespace
}  // namespace velmora
