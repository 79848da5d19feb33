// "ssh_shell_exec_batch" running `true` on 20 device rows of one sshd
// (Silent, the request's pool already holding the login) beside OpenSSH's
// client running `true` 20 times, 8 at once, over a warm ControlMaster
// connection to the same sshd, in alternating rounds.
// usage: bench_ssh_batch   (VELMORA_BENCH_ROUNDS, default 9)
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ai/tools/remote/tool_ssh_shell_batch.hpp"
#include "app/device_tools_fixture.hpp"
#include "rounds.hpp"

namespace velmora::test {
namespace bench_ssh_batch {

using namespace std::chrono_literals;

constexpr int kDevices = 20;
constexpr int kCalls = 5;

int rounds() { return bench::rounds_from_env(9); }

TEST_F(DeviceTools, TrueOnTwentyDevicesBesideEightMultiplexedSshAtOnce) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    auto tool = std::make_shared<ToolSshShellBatch>(
        ToolSshShellBatch::Parts{nullptr, devices, ssh_configs, done, chunks, gate, pool, sessions, factory, 300s});
    std::vector<std::string> ids;
    for (int i = 0; i < kDevices; ++i) ids.push_back(ssh_device(sshd, fmt::format("d{}", i)));
    auto ctx = open("r1", ConfirmMode::Silent);
    int calls = 0;
    auto ours = [&] {
        const std::string id = "b" + std::to_string(++calls);
        const json args{{"device_ids", ids}, {"command", "true"}, {"__internal_call_id", id}};
        auto f = start_call(tool, ctx, args.dump(), id);
        const auto out = finish(f);
        if (!out.error.empty() || !out.items || out.items->size() != ids.size()) {
            ADD_FAILURE() << out.error;
            return;
        }
        for (const auto& item : *out.items) {
            const auto row = json::parse(item.text);
            if (row["ok"] != true || row["exit_code"] != 0) ADD_FAILURE() << row.dump();
        }
    };
    // The same key and server through one multiplexed OpenSSH connection.
    const std::string ssh = fmt::format(
        "ssh -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '{}' -p {} "
        "-o ControlMaster=auto -o ControlPath='{}' -o ControlPersist=yes {}@127.0.0.1",
        (sshd.dir() / "client_ed25519").string(), sshd.port(), (sshd.dir() / "cm").string(), sshd.user());
    const std::string twenty = fmt::format("seq {} | xargs -P 8 -I{{}} {} true", kDevices, ssh);
    auto anchor = [&] { bench::run_seconds(twenty); };
    ours();  // the pool logs in
    bench::run_seconds(ssh + " true");  // the master connection
    anchor();
    std::vector<double> o, a;
    bench::alternate(rounds(), kCalls, ours, anchor, [] { return ::testing::Test::HasFailure(); }, o, a);
    bench::run_seconds(ssh + " -O exit 2>/dev/null");
    if (HasFailure()) return;
    bench::report("ssh_shell_exec_batch of `true` on 20 device rows of one sshd (Silent, pool warm), beside 20 "
                  "OpenSSH `ssh true`, 8 at once, over a warm ControlMaster connection",
                  "ms", 1000, o, a, 1.5);
    for (int i = 1; i <= calls; ++i) EXPECT_TRUE(questions("b" + std::to_string(i)).empty()) << "Silent asks nothing";
    tool->on_stop("r1");
}

}  // namespace bench_ssh_batch
}  // namespace velmora::test
