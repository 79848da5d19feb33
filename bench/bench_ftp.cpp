// The file manager's FTP client against vsftpd: a download and an upload of
// one large file through the socket (type 49) beside curl's of the same file
// from the same server, plain and with explicit FTPS, and a listing of a
// 20,000-entry folder through the socket (type 43) beside curl's LIST of it.
// usage: bench_ftp [file_mib] [entries] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/remote/ftp_peers.hpp"
#include "base/dao/dao_config_ftp.hpp"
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
#include "platform/service/service_config_ftp.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_known_host.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/ftp/client_transfer_ftp.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "ftp_socket.hpp"
#include "socket_bench.hpp"
#include "ssh_bench.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::on_runtime;
using bench::run_seconds;
using bench::field;
using bench::read_until;
using bench::transfer;

class ToManager : public http::SocketListener {
public:
    explicit ToManager(std::shared_ptr<WsManager> ws) : ws_(std::move(ws)) {}
    asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> s) override { co_await ws_->handle_connection(s); }
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> s, http::SocketMessage m) override {
        co_await ws_->handle_msg(s, m.data);
    }
    asio::awaitable<void> on_disconnect(std::shared_ptr<WsSocket> s) override { co_await ws_->handle_disconnect(s); }

private:
    std::shared_ptr<WsManager> ws_;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 512;
    int entries = argc > 2 ? std::atoi(argv[2]) : 20000;
    int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (!test::Vsftpd::available() || !test::TestCerts::get().ok()) {
        std::fprintf(stderr, "vsftpd or openssl is missing\n");
        return 1;
    }
    test::TrustTestCa trust;
    runtime::start();
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    auto work_dir = test::make_temp_dir("velmora-bench-ftp");
    auto data = work_dir / "data";
    fs::create_directories(data);
    AppRegistry app;
    auto conn_factory = std::make_shared<DataConnFactory>([data] { return data; });
    app.add(conn_factory);
    on_runtime(conn_factory->start());
    on_runtime(app.require<DataMigrator>()->start());
    on_runtime(app.require<DeviceDao>()->start());
    on_runtime(app.require<ConfigSshDao>()->start());
    on_runtime(app.require<ConfigFtpDao>()->start());
    on_runtime(app.require<KnownHostDao>()->start());
    on_runtime(app.require<ConfigKeyPairDao>()->start());
    auto devices = app.require<DeviceService>();
    auto configs = app.require<ConfigSshService>();
    auto ftp_configs = app.require<ConfigFtpService>();
    auto factory = std::make_shared<ClientSessionFactory>(devices, configs, app.require<KnownHostService>(),
                                                          app.require<ConfigKeyPairService>());

    auto ws = std::make_shared<WsManager>();
    auto service = std::make_shared<SftpService>(ws);
    auto handle = std::make_shared<HandleSftp>(ws, service, devices, configs, factory, ftp_configs);
    on_runtime(handle->start());
    bench::SocketHost server(std::make_shared<ToManager>(ws));
    bench::SocketClient sock(server.port());
    const std::string local_id = handle->local_client_transfer_id();
    auto local = work_dir / "local";
    fs::create_directories(local);

    auto open = [&](std::uint16_t port, std::int16_t security, const std::string& session) {
        entity::device::Model d;
        d.name = "bench";
        d.host = "127.0.0.1";
        d.type = 1;
        auto dev = on_runtime(devices->insert(d));
        auto cfg = bench::anonymous_ftp(port, security);
        cfg.device_id = dev.read()->id;
        on_runtime(ftp_configs->insert(cfg));
        sock.write(R"(42["msg",{"type":40,"session_id":")" + session + R"(","payload":{"data":{"deviceId":")" +
                   dev.read()->id + R"(","protocol":7}}}])");
        return field(read_until(sock, "\"type\":40,"), "clientTransferId");
    };

    int side_no = 0;
    for (int security : {0, 1}) {
        test::Vsftpd vsftpd(security);
        if (!vsftpd.ready()) {
            std::fprintf(stderr, "vsftpd did not start\n");
            return 1;
        }
        const std::string ct = open(vsftpd.port(), static_cast<std::int16_t>(security), "s" + std::to_string(security));
        auto pub = vsftpd.root() / "pub";
        auto source = pub / "source.bin";
        bench::write_random_file(source, mib);
        const std::string url = "ftp://anonymous:@127.0.0.1:" + std::to_string(vsftpd.port()) + "/pub/";
        const std::string curl = "curl -s -S " +
                                 (security == 1 ? "--ssl-reqd --cacert " + test::TestCerts::get().ca() + " " : std::string()) +
                                 "-o ";
        const std::string curl_up = "curl -s -S " +
                                    (security == 1 ? "--ssl-reqd --cacert " + test::TestCerts::get().ca() + " "
                                                   : std::string()) +
                                    "-T ";
        std::vector<double> d_ours, d_theirs, u_ours, u_theirs;
        bool same = true;
        for (int i = 0; i < runs; ++i) {
            fs::remove_all(local / "down");
            std::string side = "x" + std::to_string(side_no++);
            auto t0 = clock_type::now();
            sock.write(transfer(side, {"source.bin"}, "/pub", (local / "down").string(), ct, local_id));
            read_until(sock, "\"type\":49,", "\"" + side + "\"");
            d_ours.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
            d_theirs.push_back(run_seconds(curl + (local / "theirs.bin").string() + " " + url + "source.bin"));
            if (i == 0) same = same && fs::file_size(local / "down/source.bin") == fs::file_size(source);
            fs::remove(local / "theirs.bin");

            fs::remove_all(pub / "up");
            side = "x" + std::to_string(side_no++);
            t0 = clock_type::now();
            sock.write(transfer(side, {"source.bin"}, (local / "down").string(), "/pub/up", local_id, ct));
            read_until(sock, "\"type\":49,", "\"" + side + "\"");
            u_ours.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
            u_theirs.push_back(run_seconds(curl_up + (local / "down/source.bin").string() + " " + url + "up-theirs.bin"));
            if (i == 0) {
                same = same && test::Vsftpd::available() &&
                       std::system(("cmp -s " + source.string() + " " + (pub / "up/source.bin").string() + " && cmp -s " +
                                    source.string() + " " + (local / "down/source.bin").string())
                                       .c_str()) == 0;
            }
            fs::remove(pub / "up-theirs.bin");
        }
        // The client's own share of a download: straight into a file, no engine or socket.
        std::vector<double> d_client;
        {
            auto client = std::make_shared<ClientTransferFtp>();
            entity::device::Model d;
            d.host = "127.0.0.1";
            auto cfg = bench::anonymous_ftp(vsftpd.port(), static_cast<std::int16_t>(security));
            auto ctx = std::make_shared<FtpContext>(FtpContext{Shared(cfg), WindowSize{}, Shared(d)});
            auto events = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
                [](RespEventSftp) -> asio::awaitable<void> { co_return; });
            on_runtime(client->open_ftp(ctx, events));
            for (int i = 0; i < runs; ++i) {
                auto t0 = clock_type::now();
                on_runtime([](std::shared_ptr<ClientTransferFtp> c, std::string to) -> asio::awaitable<void> {
                    auto r = co_await c->open_read("/pub/source.bin");
                    std::FILE* f = std::fopen(to.c_str(), "wb");
                    std::vector<std::uint8_t> buf(64 * 1024);
                    for (;;) {
                        auto n = co_await r->read(buf);
                        if (n == 0) break;
                        std::fwrite(buf.data(), 1, n, f);
                    }
                    std::fclose(f);
                }(client, (local / "client.bin").string()));
                d_client.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
                fs::remove(local / "client.bin");
            }
            on_runtime(client->close());
        }
        fs::remove_all(local / "down");
        fs::remove_all(pub / "up");
        fs::remove(source);
        const double size = static_cast<double>(mib);
        const char* mode = security == 0 ? "plain FTP" : "explicit FTPS";
        std::printf("%s download of %zu MiB, median of %d (copies identical: %s)\nvelmora_mib_s %.1f\ncurl_mib_s %.1f\n"
                    "ratio %.2f\n",
                    mode, mib, runs, same ? "yes" : "NO", size / median(d_ours), size / median(d_theirs),
                    median(d_theirs) / median(d_ours));
        std::printf("velmora_client_only_mib_s %.1f\n", size / median(d_client));
        std::printf("%s upload of %zu MiB, median of %d\nvelmora_mib_s %.1f\ncurl_mib_s %.1f\nratio %.2f\n", mode, mib,
                    runs, size / median(u_ours), size / median(u_theirs), median(u_theirs) / median(u_ours));
        std::fflush(stdout);

        if (security == 0) {
            auto many = pub / "many";
            fs::create_directories(many);
            for (int i = 0; i < entries; ++i) std::ofstream(many / ("file-" + std::to_string(i) + ".txt")) << i;
            std::vector<double> l_ours, l_theirs;
            for (int i = 0; i < runs + 2; ++i) {
                auto t0 = clock_type::now();
                sock.write(R"(42["msg",{"type":43,"session_id":"s0","payload":{"data":{"clientTransferId":")" + ct +
                           R"(","path":"/pub/many"}}}])");
                read_until(sock, "\"type\":43,");
                l_ours.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
                l_theirs.push_back(run_seconds("curl -s -S -o /dev/null " + url + "many/"));
            }
            // The client's own share: LIST and parsing, without the socket's encoding.
            auto client = std::make_shared<ClientTransferFtp>();
            entity::device::Model d;
            d.host = "127.0.0.1";
            auto cfg = bench::anonymous_ftp(vsftpd.port(), 0);
            auto ctx = std::make_shared<FtpContext>(FtpContext{Shared(cfg), WindowSize{}, Shared(d)});
            auto events = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
                [](RespEventSftp) -> asio::awaitable<void> { co_return; });
            on_runtime(client->open_ftp(ctx, events));
            std::vector<double> l_client;
            for (int i = 0; i < runs + 2; ++i) {
                auto t0 = clock_type::now();
                on_runtime(client->list_dir("/pub/many"));
                l_client.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
            }
            on_runtime(client->close());
            std::printf("plain FTP listing of %d entries, median of %d\nvelmora_socket_ms %.1f\ncurl_list_ms %.1f\n"
                        "ratio %.2f\nvelmora_client_list_dir_ms %.1f\n",
                        entries, runs + 2, median(l_ours) * 1000, median(l_theirs) * 1000,
                        median(l_ours) / median(l_theirs), median(l_client) * 1000);
            std::fflush(stdout);
            fs::remove_all(many);
        }
    }
    fs::remove_all(work_dir);
    test::TestCerts::discard();
    std::_Exit(0);
}
