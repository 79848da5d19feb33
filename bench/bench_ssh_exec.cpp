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

#include "../tests/remote/sshd_fixture.hpp"
#include "base/dao/dao_config_key_pair.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_known_host.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/runtime.hpp"
#include "core/crypto_util.hpp"
#include "core/entity/term_base.hpp"
#include "core/key_store.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_known_host.hpp"
#include "remote/ssh/service_ssh_shell.hpp"
#include "remote/ssh/ssh_shell_exec_core.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

namespace {

template <class T>
T on_runtime(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(runtime::io(), std::move(task), asio::use_future).get();
    } else {
        auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*asio::co_spawn(runtime::io(), wrap(std::move(task)), asio::use_future).get());
    }
}

double run_seconds(const std::string& cmd) {
    auto start = clock_type::now();
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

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
    runtime::start();
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    auto dir = sshd.dir() / "data";
    std::filesystem::create_directories(dir);
    AppRegistry app;
    auto conn_factory = std::make_shared<DataConnFactory>([dir] { return dir; });
    app.add(conn_factory);
    on_runtime(conn_factory->start());
    on_runtime(app.require<DataMigrator>()->start());
    on_runtime(app.require<DeviceDao>()->start());
    on_runtime(app.require<ConfigSshDao>()->start());
    on_runtime(app.require<KnownHostDao>()->start());
    on_runtime(app.require<ConfigKeyPairDao>()->start());
    auto devices = app.require<DeviceService>();
    auto configs = app.require<ConfigSshService>();
    auto known = app.require<KnownHostService>();
    auto pairs = app.require<ConfigKeyPairService>();
    auto factory = std::make_shared<ClientSessionFactory>(devices, configs, known, pairs);

    entity::config_key_pair::Model kp;
    kp.name = "bench";
    kp.private_key = sshd.client_private_key();
    auto kp_id = on_runtime(pairs->insert(kp)).read()->id;
    entity::device::Model d;
    d.name = "bench";
    d.host = "127.0.0.1";
    d.type = 1;
    auto dev = on_runtime(devices->insert(d));
    auto cfg = entity::config_ssh::make_default();
    entity::ConfigTermBase base;
    base.port = sshd.port();
    base.term = "xterm";
    base.username = sshd.user();
    cfg.base = entity::encode_term_base(base);
    cfg.device_id = dev.read()->id;
    cfg.config_key_pair_id = kp_id;
    cfg.share_session = false;
    on_runtime(configs->insert(cfg));
    on_runtime(known->upsert_trusted("127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_sha256()));
    auto device_id = dev.read()->id;

    auto key = (sshd.dir() / "client_ed25519").string();
    std::string ssh = "ssh -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
                      key + "' -p " + std::to_string(sshd.port());
    std::string target = " " + sshd.user() + "@127.0.0.1";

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
