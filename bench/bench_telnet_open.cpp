// Telnet opens on one socket: 20 terminals opened at once against telnetd
// (each runs as a task of its own), time to the last opened beside the
// slowest of 20 opens made one at a time. Rounds alternate the two. Beside
// them, the same 20 opens made by bare clients (a thread each: connect, the
// same option offer, the peer's first answer): what the peer itself allows.
// usage: bench_telnet_open [rounds] [opens]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/config/app_config.hpp"
#include "base/dao/dao_session_record.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/telnet/handle_telnet.hpp"
#include "remote/telnet_peers.hpp"
#include "socket_bench.hpp"
#include "support/async.hpp"
#include "support/ws_bridge.hpp"

using namespace velmora;
using clock_type = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The opened (10) and closed (11) session ids of one outbound packet.
std::pair<int, std::string> event_of(const std::string& packet) {
    if (packet.rfind("42", 0) != 0) return {0, {}};
    auto j = Json::parse(packet.substr(2), nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.size() < 2 || !j[1].is_object()) return {0, {}};
    const auto& m = j[1];
    if (!m.contains("type") || !m.contains("session_id")) return {0, {}};
    return {m["type"].get<int>(), m["session_id"].get<std::string>()};
}

std::string packet(const Json& msg) { return "42" + Json::array({"msg", msg}).dump(); }

// Sends the opens of `ids` back to back, then waits for each to open; the
// time from the first send to the last opened.
double open_all(bench::SocketClient& client, const std::vector<std::string>& ids) {
    const auto start = clock_type::now();
    for (const auto& id : ids) {
        client.write(packet(test::term_msg(10, id, Json{{"deviceId", "bench"}, {"size", test::term_size(24, 80)}})));
    }
    std::set<std::string> waiting(ids.begin(), ids.end());
    while (!waiting.empty()) {
        auto [type, id] = event_of(client.read());
        if (type == 10) waiting.erase(id);
    }
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    for (const auto& id : ids) client.write(packet(test::term_msg(11, id)));
    std::set<std::string> closing(ids.begin(), ids.end());
    while (!closing.empty()) {
        auto [type, id] = event_of(client.read());
        if (type == 11) closing.erase(id);
    }
    return secs;
}

// One bare open, as far as a terminal counts as opened: connect, offer the
// same four options, wait for the peer's first answer (an IAC). False when
// the peer hung up first.
bool bare_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // WILL NAWS, WILL TERMINAL-TYPE, DO ECHO, DO SGA
    const unsigned char offer[] = {255, 251, 31, 255, 251, 24, 255, 253, 1, 255, 253, 3};
    ok = ok && ::send(fd, offer, sizeof offer, MSG_NOSIGNAL) == ssize_t(sizeof offer);
    bool answered = false;
    unsigned char buf[4096];
    while (ok && !answered) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answered = std::find(buf, buf + n, 255) != buf + n;
    }
    ::close(fd);
    return answered;
}

// `n` bare opens at once; the time to the last answered.
double bare_all(std::uint16_t port, int n) {
    const auto start = clock_type::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
        clients.emplace_back([port] {
            if (!bare_open(port)) std::printf("a bare open failed\n");
        });
    }
    for (auto& c : clients) c.join();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int opens = argc > 2 ? std::atoi(argv[2]) : 20;
    runtime::start();
    test::TelnetdServer telnetd;
    if (!telnetd.ready()) {
        std::printf("telnetd behind socat could not start\n");
        return 1;
    }

    // A recording service on a fresh data directory, as the handle records
    // every terminal.
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-telnet-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    AppRegistry app;
    auto factory = std::make_shared<DataConnFactory>([dir] { return dir; });
    app.add(factory);
    test::run_async(factory->start());
    test::run_async(app.require<DataMigrator>()->start());
    struct FixedDir : AppDataDirResolver {
        std::filesystem::path dir;
        std::filesystem::path app_data_dir() const override { return dir; }
    };
    auto resolver = std::make_shared<FixedDir>();
    resolver->dir = dir;
    auto config = std::make_shared<AppConfig>(resolver);
    test::run_async(config->start());
    auto dao = app.require<SessionRecordDao>();
    test::run_async(dao->start());
    auto records = std::make_shared<SessionRecordService>(config, dao);

    auto device = entity::device::make_default();
    device.id = "bench";
    device.name = "bench";
    device.host = "127.0.0.1";
    auto telnet_config = entity::config_telnet::make_default();
    entity::ConfigTermBase base;
    base.port = telnetd.port();
    base.username = "tester";
    base.password = "s3cret";
    entity::set_base(telnet_config, base);
    telnet_config.max_sessions = static_cast<std::int16_t>(opens + 1);
    auto ws = std::make_shared<WsManager>();
    auto handle = std::make_shared<HandleTelnet>(
        ws,
        [device](std::string) -> boost::asio::awaitable<std::optional<Shared<entity::device::Model>>> {
            co_return Shared(device);
        },
        [telnet_config](const std::string&) -> std::optional<Shared<entity::config_telnet::Model>> {
            return Shared(telnet_config);
        },
        records, std::make_shared<TelnetService>(ws, nullptr));
    test::run_async(handle->start());
    bench::SocketHost server(std::make_shared<test::ToManager>(ws));
    bench::SocketClient client(server.port());

    std::printf("telnet opens on one socket against telnetd: %d at once beside %d one at a time, %d rounds\n", opens,
                opens, rounds);
    std::printf("load before: %s\n", load().c_str());
    std::vector<double> together, slowest, bare_together, bare_slowest;
    int serial = 0;
    for (int r = 0; r < rounds; ++r) {
        auto batch = [&] {
            std::vector<std::string> ids;
            for (int i = 0; i < opens; ++i) ids.push_back("b" + std::to_string(r) + "-" + std::to_string(i));
            together.push_back(open_all(client, ids));
        };
        auto singles = [&] {
            double worst = 0;
            for (int i = 0; i < opens; ++i) worst = std::max(worst, open_all(client, {"s" + std::to_string(serial++)}));
            slowest.push_back(worst);
        };
        auto bare = [&] {
            bare_together.push_back(bare_all(telnetd.port(), opens));
            double worst = 0;
            for (int i = 0; i < opens; ++i) worst = std::max(worst, bare_all(telnetd.port(), 1));
            bare_slowest.push_back(worst);
        };
        if (r % 2 == 0) {
            batch();
            singles();
            bare();
        } else {
            bare();
            singles();
            batch();
        }
        std::printf("round %d: last_of_%d_opened_s %.3f slowest_single_open_s %.3f ratio %.2f | bare clients: "
                    "last_of_%d_s %.3f slowest_single_s %.3f ratio %.2f\n",
                    r + 1, opens, together.back(), slowest.back(), together.back() / slowest.back(), opens,
                    bare_together.back(), bare_slowest.back(), bare_together.back() / bare_slowest.back());
        std::fflush(stdout);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double t = median(together), s = median(slowest), bt = median(bare_together), bs = median(bare_slowest);
    std::printf("median: last_of_%d_opened_s %.3f slowest_single_open_s %.3f ratio %.2f\n", opens, t, s, t / s);
    std::printf("median bare clients: last_of_%d_s %.3f slowest_single_s %.3f ratio %.2f; ours at once beside bare "
                "clients at once %.2f\n",
                opens, bt, bs, bt / bs, t / bt);
    std::printf("load after: %s\n", load().c_str());
    std::fflush(stdout);
    std::filesystem::remove_all(dir);
    std::_Exit(0);
}
