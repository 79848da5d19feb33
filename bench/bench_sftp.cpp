// The file manager's SFTP client against a local sshd with Debian's
// sftp-server: download and upload of one large file beside OpenSSH's
// `sftp -b` get/put of it, and a 10,000-entry listing through the socket
// beside `sftp -b` "ls -l" of the same folder.
// usage: bench_sftp [file_mib] [entries] [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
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
#include "platform/web/ws/ws_manager.hpp"
#include "remote/sftp/client_transfer_sftp.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "socket_bench.hpp"
#include "ssh_bench.hpp"
#include "support/ws_bridge.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

namespace {

using test::ToManager;

using bench::median;
using bench::on_runtime;
using bench::run_seconds;

// Copies one remote file to a local path through the open client, 256 KiB at most per read, with
// one buffer reused for the whole file. The file is written to disk so that the timed work matches
// what `sftp get` does. O_TRUNC empties whatever an earlier run left at the path.
asio::awaitable<void> download(std::shared_ptr<ClientTransferSftp> c, std::string from, std::string to) {
    auto r = co_await c->open_read(from);
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        auto n = co_await r->read(buf);
        // A read of 0 bytes marks the end of the remote file; shorter reads above 0 are normal and
        // are written at their own length.
        if (n == 0) break;
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
    }
    ::close(fd);
}

// Mirror of download: reads the local file in blocks of up to 256 KiB and awaits each remote write
// before reading the next, so the buffer is free to be reused.
asio::awaitable<void> upload(std::shared_ptr<ClientTransferSftp> c, std::string from, std::string to) {
    int fd = ::open(from.c_str(), O_RDONLY);
    auto w = co_await c->open_write(to, std::nullopt, true, std::nullopt, nullptr);
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        auto n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        co_await w->write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    // Awaited inside the coroutine, so the time main measures around upload includes finishing the
    // remote file.
    co_await w->shutdown();
    ::close(fd);
}

// Blocks until a message containing the needle arrives and returns that message whole; messages
// before it are dropped. Callers end the needle with a comma so that `"type":40,` cannot match a
// longer number such as 400.
std::string read_until(bench::SocketClient& client, const std::string& needle) {
    for (;;) {
        auto p = client.read();
        if (p.find(needle) != std::string::npos) return p;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 512;
    int entries = argc > 2 ? std::atoi(argv[2]) : 10000;
    // Needs to be at least 1: the copy check after the transfer loop reads a file that only a
    // round creates.
    int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    test::Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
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
    // The connection factory starts first, then the migrator, then the DAOs, and all of them
    // before the first insert below. Each on_runtime call ends before the next begins, which keeps
    // this order.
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

    // The key pair and the device go in before the SSH configuration, because that row carries the
    // ids of both.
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
    base.username = sshd.user();
    cfg.base = entity::encode_term_base(base);
    cfg.device_id = dev.read()->id;
    cfg.config_key_pair_id = kp_id;
    cfg.share_session = false;
    auto row = on_runtime(configs->insert(cfg));
    // Stores the fixture's host key hash under the same address and port that the device and
    // configuration use, before the client first connects.
    on_runtime(known->upsert_trusted("127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_sha256()));
    auto ctx = std::make_shared<SshContext>(SshContext{row, WindowSize{}, dev});

    auto key = (sshd.dir() / "client_ed25519").string();
    // `-b -` makes sftp take its commands from standard input. The listing text is discarded, so
    // terminal output does not count towards the time.
    std::string sftp = "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
                       key + "' -P " + std::to_string(sshd.port()) + " -b - " + sshd.user() + "@127.0.0.1 >/dev/null";
    // Each call starts a new sftp process with its own connection, so its time holds the start and
    // the login as well as the command. The commands sit inside a single-quoted printf format, so
    // they must hold no single quote, percent sign or backslash.
    auto batch = [&](const std::string& commands) { return run_seconds("printf '" + commands + "\\n' | " + sftp); };

    // Transfers of one file.
    auto source = sshd.dir() / "source.bin";
    bench::write_random_file(source, mib);
    auto client = std::make_shared<ClientTransferSftp>("bench", factory);
    // The client wants an event callback; this one finishes at once and drops the event.
    auto events = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
        [](RespEventSftp) -> asio::awaitable<void> { co_return; });
    // Opened once, outside the timed spans, and used for every transfer round.
    on_runtime(client->open(ctx, events));
    auto down_ours = (sshd.dir() / "down-ours.bin").string();
    auto down_theirs = (sshd.dir() / "down-theirs.bin").string();
    auto up_ours = (sshd.dir() / "up-ours.bin").string();
    auto up_theirs = (sshd.dir() / "up-theirs.bin").string();
    std::vector<double> d_ours, d_theirs, u_ours, u_theirs;
    // Both sides run in every round, so a slow spell of the machine falls on both and not on one
    // alone.
    for (int i = 0; i < runs; ++i) {
        auto t0 = clock_type::now();
        on_runtime(download(client, source.string(), down_ours));
        d_ours.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        d_theirs.push_back(batch("get " + source.string() + " " + down_theirs));
        t0 = clock_type::now();
        on_runtime(upload(client, source.string(), up_ours));
        u_ours.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        u_theirs.push_back(batch("put " + source.string() + " " + up_theirs));
        // These copies go so that the next round creates them anew. Our upload stays, because the
        // check after the loop compares it with the source.
        std::filesystem::remove(down_ours);
        std::filesystem::remove(down_theirs);
        std::filesystem::remove(up_theirs);
    }
    // Checks the upload of the last round only. Sizes are compared first, so the two files are
    // read into memory only when they match.
    bool same = std::filesystem::file_size(up_ours) == std::filesystem::file_size(source) &&
                test::sshd_read_file(up_ours) == test::sshd_read_file(source);
    std::filesystem::remove(up_ours);
    std::filesystem::remove(source);
    double size = static_cast<double>(mib);
    // The ratio is their time over ours, so above 1 means this client is faster. With 512 MiB, 2 s
    // for ours and 4 s for theirs, it prints 256.0, 128.0 and 2.00.
    std::printf("download of %zu MiB, median of %d\nvelmora_mib_s %.1f\nopenssh_sftp_get_mib_s %.1f\nratio %.2f\n", mib,
                runs, size / median(d_ours), size / median(d_theirs), median(d_theirs) / median(d_ours));
    std::printf("upload of %zu MiB, median of %d (copy identical: %s)\nvelmora_mib_s %.1f\nopenssh_sftp_put_mib_s %.1f\nratio %.2f\n",
                mib, runs, same ? "yes" : "NO", size / median(u_ours), size / median(u_theirs),
                median(u_theirs) / median(u_ours));
    std::fflush(stdout);
    on_runtime(client->close());

    // Listing through the socket.
    auto folder = sshd.dir() / "many";
    std::filesystem::create_directories(folder);
    // Each file holds its own number as text, so with 10,000 entries the sizes run from 1 to 4
    // bytes.
    for (int i = 0; i < entries; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << i;
    // Listing this empty folder costs sftp its start and login and almost nothing else, which
    // gives the baseline subtracted below.
    auto empty = sshd.dir() / "empty";
    std::filesystem::create_directories(empty);

    auto ws = std::make_shared<WsManager>();
    auto service = std::make_shared<SftpService>(ws);
    auto handle = std::make_shared<HandleSftp>(ws, service, devices, configs, factory);
    // Finished before the server and the client socket exist, so no request can arrive ahead of
    // it.
    on_runtime(handle->start());
    bench::SocketHost server(std::make_shared<ToManager>(ws));
    bench::SocketClient sock(server.port());
    // `42` is the Socket.IO prefix for an event message. The reply of the same type carries the
    // transfer id that every listing request must name.
    sock.write(R"(42["msg",{"type":40,"session_id":"b1","payload":{"data":{"deviceId":")" + dev.read()->id + R"("}}}])");
    auto opened = read_until(sock, "\"type\":40,");
    // 20 is the length of the searched text, `"clientTransferId":"`, so `at` is the first
    // character of the id and the next quote ends it.
    auto at = opened.find("\"clientTransferId\":\"") + 20;
    auto ct = opened.substr(at, opened.find('"', at) - at);
    std::vector<double> l_ours, l_theirs, l_base;
    for (int i = 0; i < runs + 2; ++i) {
        // The clock covers the request, the listing and the arrival of the whole reply, whose JSON
        // is not parsed. The folder path goes into the request unescaped, so it must hold no quote
        // or backslash.
        auto t0 = clock_type::now();
        sock.write(R"(42["msg",{"type":43,"session_id":"b1","payload":{"data":{"clientTransferId":")" + ct +
                   R"(","path":")" + folder.string() + R"("}}}])");
        read_until(sock, "\"type\":43,");
        l_ours.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        l_theirs.push_back(batch("ls -l " + folder.string()));
        l_base.push_back(batch("ls -l " + empty.string()));
    }
    // With medians of 300 ms for the full listing, 200 ms for the empty one and 50 ms for ours,
    // the net is 100 ms and the ratios are 0.17 and 0.50. Here ours is on top, so below 1 means
    // the socket is faster, the reverse of the transfer ratios.
    double theirs = median(l_theirs), theirs_net = theirs - median(l_base), ours = median(l_ours);
    std::printf("listing of %d entries, median of %d\nvelmora_socket_ms %.1f\nopenssh_sftp_ls_ms %.1f\n"
                "openssh_sftp_ls_minus_connect_ms %.1f\nratio_to_whole %.2f\nratio_to_listing_part %.2f\n",
                entries, runs + 2, ours * 1000, theirs * 1000, theirs_net * 1000, ours / theirs, ours / theirs_net);
    std::fflush(stdout);
    std::filesystem::remove_all(folder);
    sshd.stop();
    std::filesystem::remove_all(sshd.dir());
    // Ends the process without running destructors or flushing stdio, hence the fflush above. The
    // status is 0 even if the upload differed; that shows only in the printed line.
    std::_Exit(0);
}
