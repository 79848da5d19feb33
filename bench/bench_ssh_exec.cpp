// SSH command execution against a local sshd: a one-shot exec streaming a
// large file beside OpenSSH's client catting it, and commands in a row on one
// warm exec shell beside OpenSSH running them over a ControlMaster socket.
// usage: bench_ssh_exec [file_mib] [commands]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "remote/ssh/service_ssh_shell.hpp"
#include "remote/ssh/ssh_shell_exec_core.hpp"
#include "ssh_bench.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;
using bench::on_runtime;
using bench::run_seconds;

namespace {

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 1024;
    int commands = argc > 2 ? std::atoi(argv[2]) : 100;
    test::Sshd sshd;
    if (!sshd.ok()) {
        std::fprintf(stderr, "sshd cannot run: %s\n", sshd.why().c_str());
        return 1;
    }
    bench::SshBench inventory(sshd);
    auto devices = inventory.devices;
    auto configs = inventory.configs;
    auto factory = inventory.factory;
    auto device_id = inventory.add_device("bench")->device.read()->id;

    const std::string ssh = inventory.openssh_options();
    const std::string target = inventory.openssh_destination();

    // One-shot exec streaming a file (no PTY), connect included on both sides.
    auto file = sshd.dir() / "stream.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < mib; ++i) out << block;
    }
    double openssh_s = run_seconds(ssh + target + " cat '" + file.string() + "' > /dev/null");
    auto ctx = on_runtime(resolve_ssh_shell_context(device_id, devices, configs));
    auto start = clock_type::now();
    auto result = on_runtime(ssh_shell_open_exec_close("cat '" + file.string() + "'", std::chrono::seconds(3600), ctx, factory));
    double ours_s = seconds_since(start);
    if (result.output.size() != mib << 20) std::fprintf(stderr, "short output: %zu bytes\n", result.output.size());
    result.output.clear();
    result.output.shrink_to_fit();
    std::filesystem::remove(file);
    double ours_rate = static_cast<double>(mib) / ours_s;
    double openssh_rate = static_cast<double>(mib) / openssh_s;
    std::printf("one-shot exec streaming %zu MiB\nvelmora_mib_s %.1f\nopenssh_cat_mib_s %.1f\nratio %.2f\n", mib,
                ours_rate, openssh_rate, ours_rate / openssh_rate);
    std::fflush(stdout);

    // Commands in a row on one warm shell; OpenSSH over a ControlMaster socket.
    SshShellService shells(devices, configs, factory);
    on_runtime(shells.open("bench", device_id));
    on_runtime(shells.exec("bench", "true", std::chrono::seconds(60)));  // warm
    start = clock_type::now();
    for (int i = 0; i < commands; ++i) on_runtime(shells.exec("bench", "echo " + std::to_string(i), std::chrono::seconds(60)));
    double ours_cmds = seconds_since(start);
    on_runtime(shells.close("bench"));

    auto control = (sshd.dir() / "cm.sock").string();
    std::string master = ssh + " -o ControlMaster=yes -o ControlPath='" + control + "' -fN" + target;
    run_seconds(master);
    std::string client = ssh + " -o ControlPath='" + control + "'" + target;
    run_seconds(client + " true > /dev/null");  // warm
    start = clock_type::now();
    for (int i = 0; i < commands; ++i) run_seconds(client + " echo " + std::to_string(i) + " > /dev/null");
    double openssh_cmds = seconds_since(start);
    run_seconds(ssh + " -o ControlPath='" + control + "' -O exit" + target + " 2>/dev/null");
    std::printf("%d commands on one warm shell\nvelmora_total_ms %.1f\nopenssh_controlmaster_total_ms %.1f\nratio %.2f\n",
                commands, ours_cmds * 1000, openssh_cmds * 1000, ours_cmds / openssh_cmds);
    std::fflush(stdout);
    // Skips the teardown of the runtime; the peer and its files go first.
    auto peer_dir = sshd.dir();
    sshd.stop();
    std::filesystem::remove_all(peer_dir);
    std::_Exit(0);
}
