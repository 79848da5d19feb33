// One "shell_process_write" of "echo x" into an interactive terminal (Silent,
// wait_ms 0) whose view, the npm socket.io client, reports its screen at
// once, beside that view's own screen round trip (a request out, the report
// back) plus a raw write of the same bytes to the terminal's PTY client.
// Alternating rounds over the tests' terminal fixture: a real PTY running sh.
// usage: bench_shell_tty   (VELMORA_BENCH_ROUNDS, default 7)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell_tty_fixture.hpp"
#include "rounds.hpp"

namespace velmora::test {
namespace {

constexpr int kCalls = 20;

int rounds() { return bench::rounds_from_env(7); }

TEST_F(Tty, WriteBesideTheViewsRoundTripAndARawWrite) {
    auto run = open("r1", ConfirmMode::Silent);
    auto f = start_tty(run, "sh");
    const std::string id = terminal_row();
    ASSERT_FALSE(id.empty());
    attach(id);
    client->command({{"report", {{"session_id", "view-1"}, {"data", {{"text", "$ echo x\nx\n$"}, {"cursorRow", 2}, {"cursorCol", 2}}}}}});
    ASSERT_FALSE(outcome_of(f).error);
    auto record = hub->get(id);
    ASSERT_TRUE(record);

    int n = 0;
    std::size_t seen = 0;
    auto ours = [&] {
        const auto out = write_call(run, {{"process_id", id}, {"chars", "echo x"}, {"wait_ms", 0}}, "w-" + std::to_string(++n));
        if (out.error || model_text(out).find("[终端当前屏幕]\n$ echo x\nx\n$\n") == std::string::npos) {
            ADD_FAILURE() << (out.error ? error_of(out) : model_text(out));
        }
    };
    auto anchor = [&] {
        run_async([](std::shared_ptr<ShellSessionRecord> r, std::size_t& seen) -> boost::asio::awaitable<void> {
            const std::uint64_t stored = r->snapshot_count();
            co_await r->request_snapshot();
            const auto s = co_await r->wait_snapshot_past(stored);
            seen += s.screen_text.size();
            co_await r->client()->write("echo x\r");
        }(record, seen));
    };
    ours();
    anchor();
    std::vector<double> o, a;
    bench::alternate(rounds(), kCalls, ours, anchor, [] { return ::testing::Test::HasFailure(); }, o, a);
    if (HasFailure()) return;
    // Where ours spends beyond the anchor: the gate's Silent pass alone, a
    // refresh (the same call typing nothing: no gate, no write), and the
    // tool's screen capture alone; and the CPU this process spends per call
    // on all its threads, which a loaded machine does not stretch as it does
    // the wall time.
    std::vector<double> g, f5, cap, cpu_o, cpu_a;
    for (int r = 0; r < rounds(); ++r) {
        cpu_o.push_back(bench::cpu_seconds([&] {
                            for (int i = 0; i < kCalls; ++i) ours();
                        }) /
                        kCalls);
        cpu_a.push_back(bench::cpu_seconds([&] {
                            for (int i = 0; i < kCalls; ++i) anchor();
                        }) /
                        kCalls);
        cap.push_back(bench::seconds([&] {
                          for (int i = 0; i < kCalls; ++i) run_async(tty->capture(record, std::chrono::milliseconds(0), {}));
                      }) /
                      kCalls);
        f5.push_back(bench::seconds([&] {
                         for (int i = 0; i < kCalls; ++i) {
                             const auto out = write_call(run, {{"process_id", id}, {"wait_ms", 0}}, "f-" + std::to_string(++n));
                             if (out.error || model_text(out).find("[终端当前屏幕]") == std::string::npos) {
                                 ADD_FAILURE() << (out.error ? error_of(out) : model_text(out));
                             }
                         }
                     }) /
                     kCalls);
        g.push_back(bench::seconds([&] {
                        for (int i = 0; i < kCalls; ++i) {
                            if (pass(run, "g-" + std::to_string(++n), "shell_process_write",
                                     {{"process_id", id}, {"command", "echo x"}}) != "allowed") {
                                ADD_FAILURE() << "the gate did not let it pass";
                            }
                        }
                    }) /
                    kCalls);
    }
    bench::report("shell_process_write of \"echo x\" (Silent, wait_ms 0, a view reporting at once), beside the view's "
                  "screen round trip plus a raw PTY write",
                  "ms", 1000, o, a, 1.5);
    std::printf("  medians: the gate's Silent pass alone %.2f ms, a refresh (no gate, no write) %.2f ms, the capture "
                "alone %.2f ms\n",
                bench::median(g) * 1000, bench::median(f5) * 1000, bench::median(cap) * 1000);
    std::printf("  process CPU per call (medians): ours %.2f ms, anchor %.2f ms\n", bench::median(cpu_o) * 1000,
                bench::median(cpu_a) * 1000);
    std::fflush(stdout);
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace velmora::test
