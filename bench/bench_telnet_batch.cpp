// "telnet_shell_exec_batch" of one line on 8 device rows of the tests'
// telnetd peer (Silent, the request's pool already holding the 8 logins)
// beside `ClientTelnetShell::exec` of the same line on those 8 open shells
// in turn, in alternating rounds.
// usage: bench_telnet_batch   (VELMORA_BENCH_ROUNDS, default 9)
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ai/tools/remote/tool_telnet_shell_batch.hpp"
#include "app/device_tools_fixture.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"
#include "remote/telnet_login_config.hpp"
#include "remote/telnet_peers.hpp"
#include "rounds.hpp"

namespace velmora::test {
namespace bench_telnet_batch {

using namespace std::chrono_literals;

constexpr int kDevices = 8;
constexpr int kCalls = 5;
constexpr const char* kLine = "echo hello";

int rounds() { return bench::rounds_from_env(9); }

TEST_F(DeviceTools, OneLineOnEightDevicesBesideExecOnTheOpenShellsInTurn) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed";
    TelnetdServer telnetd;
    ASSERT_TRUE(telnetd.ready());
    auto tool = std::make_shared<ToolTelnetShellBatch>(
        ToolTelnetShellBatch::Parts{nullptr, devices, done, chunks, gate, pool, sessions, 300s});
    std::vector<std::string> ids;
    for (int i = 0; i < kDevices; ++i) {
        ids.push_back(bare(fmt::format("core-{}", i)));
        run(telnet_configs->insert(telnetd_login_config(ids.back(), telnetd.port(), 10)));
    }
    auto ctx = open("r1", ConfirmMode::Silent);
    int calls = 0;
    auto ours = [&] {
        const std::string id = "t" + std::to_string(++calls);
        const json args{{"device_ids", ids}, {"command", kLine}, {"__internal_call_id", id}};
        auto f = start_call(tool, ctx, args.dump(), id);
        const auto out = finish(f);
        if (!out.error.empty() || !out.items || out.items->size() != ids.size()) {
            ADD_FAILURE() << out.error;
            return;
        }
        for (const auto& item : *out.items) {
            const auto row = json::parse(item.text);
            if (row["ok"] != true || row["output"] != "hello") ADD_FAILURE() << row.dump();
        }
    };
    ours();  // the pool logs in to each device
    // The very shells the tool ran on, borrowed from the request's pool.
    std::vector<std::shared_ptr<ClientTelnetShell>> shells;
    for (const auto& id : ids) shells.push_back(run_async(pool->get_or_open("r1", id, kClientTelnet)).telnet());
    auto anchor = [&] {
        for (const auto& shell : shells) {
            const auto out = run_async(shell->exec(kLine, 300s, nullptr));
            if (out != "hello") ADD_FAILURE() << out;
        }
    };
    anchor();
    std::vector<double> o, a;
    bench::alternate(rounds(), kCalls, ours, anchor, [] { return ::testing::Test::HasFailure(); }, o, a);
    if (HasFailure()) return;
    bench::report("telnet_shell_exec_batch of one line on 8 device rows of the telnetd peer (Silent, pool warm), "
                  "beside ClientTelnetShell::exec of it on the 8 open shells in turn",
                  "ms", 1000, o, a, 1.0);
    for (int i = 1; i <= calls; ++i) EXPECT_TRUE(questions("t" + std::to_string(i)).empty()) << "Silent asks nothing";
    shells.clear();
    tool->on_stop("r1");
}

}  // namespace bench_telnet_batch
}  // namespace velmora::test
