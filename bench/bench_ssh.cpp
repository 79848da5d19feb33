// SSH against a local sshd: time to an authenticated connection beside
// OpenSSH's own client, and terminal output through the socket beside
// OpenSSH's client printing the same file with a PTY.
// usage: bench_ssh [connects] [file_mib]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/ssh/client_ssh.hpp"
#include "remote/ssh/service_ssh.hpp"
#include "remote/ssh/ssh_connection.hpp"
#include "socket_bench.hpp"
#include "ssh_bench.hpp"
#include "terminal_output.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;
using bench::median;
using bench::on_runtime;
using bench::run_seconds;

namespace {

// One terminal per socket, fed to the socket the way the SSH handle does.
class SshListener : public http::SocketListener {
public:
    SshListener(std::shared_ptr<ClientSessionFactory> f, std::shared_ptr<SshContext> ctx, std::shared_ptr<SshService> s)
        : factory_(std::move(f)), ctx_(std::move(ctx)), service_(std::move(s)) {}
    // Opens the terminal as soon as the socket connects, without waiting for a request from the
    // client. The listener has room for one terminal: a further connection would overwrite
    // client_, and main makes just one.
    asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> socket) override {
        auto open = std::make_shared<ReqSocketContext>();
        open->type = 20;
        open->session_id = "b1";
        client_ = std::make_shared<ClientSsh>("b1", factory_);
        auto service = service_;
        // The sink holds its own references to the socket, the request context and the service, so
        // passing on an event doesn't depend on this coroutine's frame still being there.
        SshEventSink sink = [socket, open, service](RespEventSsh ev) -> asio::awaitable<void> {
            co_await service->handler_ssh_event(socket, open, std::move(ev));
        };
        co_await client_->open(ctx_, std::move(sink));
    }
    // Treats every message as typed input, whatever its type field says. It needs client_ from
    // on_connection, which is why main waits for the terminal's opening message before it writes.
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket>, http::SocketMessage msg) override {
        auto req = decode_req_socket_context(msg.data);
        auto text = as_payload<std::string>(req);
        co_await client_->write(std::move(text));
    }

private:
    std::shared_ptr<ClientSessionFactory> factory_;
    std::shared_ptr<SshContext> ctx_;
    std::shared_ptr<SshService> service_;
    std::shared_ptr<ClientSsh> client_;
};

}  // namespace

int main(int argc, char** argv) {
    int connects = argc > 1 ? std::atoi(argv[1]) : 20;
    std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 256;
    test::Sshd sshd;
    if (!sshd.ok()) {
        std::fprintf(stderr, "sshd cannot run: %s\n", sshd.why().c_str());
        return 1;
    }
    bench::SshBench inventory(sshd);
    auto devices = inventory.devices;
    auto factory = inventory.factory;
    auto ctx = inventory.add_device("bench", false, WindowSize{96, 200, 50, 0, 0});

    // Connect time: open request to an authenticated connection (with its
    // channel), closed again; OpenSSH's client with the same key runs `true`.
    const std::string ssh = inventory.openssh();
    std::vector<double> ours, theirs;
    // Our connect and OpenSSH's take turns, so that a drift in load falls on both sets of samples.
    for (int i = 0; i < connects; ++i) {
        auto cb = SshOpenCallback::make<EventSshShellProbe>(
            "bench", [](EventSshShellProbe) -> asio::awaitable<void> { co_return; }, 1);
        auto start = clock_type::now();
        auto s = on_runtime(factory->connect(ctx, cb, 0, SshChannelKind::Session));
        // The sample is taken before the channel is dropped and closed, so our figure holds no
        // teardown. The OpenSSH figure is for a whole command, with process start, login, `true`
        // and exit.
        ours.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
        s.channel.reset();
        on_runtime(factory->close(s.channel_id));
        theirs.push_back(run_seconds(ssh + " true"));
    }
    std::printf("connect to an authenticated session: %d runs\nvelmora_median_ms %.1f\nopenssh_median_ms %.1f\nratio %.2f\n",
                connects, median(ours) * 1000, median(theirs) * 1000, median(ours) / median(theirs));
    std::fflush(stdout);

    // 100 terminals opened at once, through one shared connection and through
    // 100 connections of their own, beside 100 OpenSSH clients started together.
    {
        constexpr int kTerminals = 100;
        auto shared_ctx = inventory.add_device("bench-shared", true, WindowSize{96, 80, 24, 0, 0});
        // Opens kTerminals shells together and returns the seconds until the last open has ended,
        // with the number that succeeded. A failed open still counts towards the time, so the time
        // should be read beside that number.
        auto burst = [&](std::shared_ptr<SshContext> c, std::uint8_t reuse) {
            std::vector<std::future<SshSession>> opens;
            auto start = clock_type::now();
            for (int i = 0; i < kTerminals; ++i) {
                auto cb = SshOpenCallback::make<EventSshShellProbe>(
                    "burst-" + std::to_string(i), [](EventSshShellProbe) -> asio::awaitable<void> { co_return; }, 1);
                // Spawning returns at once, so all the opens are under way before the first future
                // is waited on. Waiting in order doesn't lengthen the total, since the slowest
                // open decides it.
                opens.push_back(asio::co_spawn(runtime::io(), factory->connect(c, cb, reuse, SshChannelKind::PtyShell),
                                               asio::use_future));
            }
            std::vector<SshSession> sessions;
            int failed = 0;
            for (auto& f : opens) {
                try {
                    sessions.push_back(f.get());
                } catch (const std::exception& e) {
                    // Only the first failure is printed, so one common cause doesn't fill the
                    // terminal with a hundred equal lines.
                    if (failed++ == 0) std::fprintf(stderr, "terminal open failed: %s\n", e.what());
                }
            }
            // Read before the sessions are closed one by one below, which keeps the closing out of
            // the result.
            double secs = std::chrono::duration<double>(clock_type::now() - start).count();
            for (auto& sess : sessions) {
                sess.channel.reset();
                on_runtime(factory->close(sess.channel_id));
            }
            return std::pair<double, int>{secs, static_cast<int>(sessions.size())};
        };
        // The first burst lets the opens reuse a connection; the second passes 0, so each terminal
        // makes its own.
        auto [one_s, one_ok] = burst(shared_ctx, 1);
        auto [many_s, many_ok] = burst(ctx, 0);
        // The shell puts each client in the background, and `wait` holds it until the last one
        // exits, so the time covers them all. The doubled -t forces a PTY even where standard
        // input is not a terminal.
        std::string all = "for i in $(seq " + std::to_string(kTerminals) + "); do " + ssh + " -tt true >/dev/null & done; wait";
        double openssh_s = run_seconds(all);
        std::printf("100 terminals opened at once\nshared_connection_ms %.1f (%d ok)\nown_connections_ms %.1f (%d ok)\n"
                    "openssh_100_clients_ms %.1f\nratio_shared %.2f\nratio_own %.2f\n",
                    one_s * 1000, one_ok, many_s * 1000, many_ok, openssh_s * 1000, one_s / openssh_s, many_s / openssh_s);
        std::fflush(stdout);
    }

    // Output throughput of a terminal printing a file.
    auto file = sshd.dir() / "output.txt";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(99, 'x');
        line.push_back('\n');
        // Lines are 100 bytes with their newline, and the division drops any remainder. For 256
        // MiB that makes 268,435,456 / 100 = 2,684,354 lines, or 268,435,400 bytes. The enclosing
        // block closes the stream, so the file is complete before its size is read.
        for (std::size_t i = 0; i < mib * (1 << 20) / line.size(); ++i) out << line;
    }
    auto size = std::filesystem::file_size(file);
    // One extra byte for each 100-byte line: 268,435,400 bytes in the file become 271,119,754 from
    // the terminal.
    auto expected = size + size / 100;  // the PTY writes "\r\n"
    double openssh_s = run_seconds(ssh + " -tt cat '" + file.string() + "' > /dev/null");

    auto ws_manager = std::make_shared<WsManager>();
    auto service = std::make_shared<SshService>(ws_manager, devices, nullptr);
    bench::SocketHost server(std::make_shared<SshListener>(factory, ctx, service));
    bench::SocketClient client(server.port());
    // Reads past other messages until one carries type 20, the type on_connection gave its
    // request. The comma in the pattern keeps a longer number such as 200 from matching.
    for (std::string seen; seen.find("\"type\":20,") == std::string::npos;) seen = client.read();
    // Gives the remote shell time to start before a command is typed into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // In the raw string \r stays as two characters, a JSON escape that the decoder turns into the
    // carriage return of the Enter key.
    client.write(R"(42["msg",{"type":22,"session_id":"b1","payload":{"data":"stty -echo; cat )" + file.string() +
                 R"(\r"}}])");
    std::size_t got = 0;
    auto start = clock_type::now();
    bool started = false;
    // The shell stays open after `cat`, so no end of stream marks the finish; the byte count does.
    // If fewer bytes came, read() would go on waiting.
    while (got < expected) {
        auto n = bench::output_bytes(client.read(), 23);
        // The echo of the command line counts too: a few bytes early at the end.
        if (n && !started) {
            // The clock starts again at the first message with output, which leaves out the wait
            // before it; that message's bytes are still counted.
            start = clock_type::now();
            started = true;
        }
        got += n;
    }
    double ours_s = std::chrono::duration<double>(clock_type::now() - start).count();
    double ours_rate = static_cast<double>(got) / (1 << 20) / ours_s;
    double openssh_rate = static_cast<double>(size) / (1 << 20) / openssh_s;
    std::printf("terminal output of a %zu MiB file\nvelmora_socket_mib_s %.1f\nopenssh_tty_mib_s %.1f\nratio %.2f\n", mib,
                ours_rate, openssh_rate, ours_rate / openssh_rate);
    std::fflush(stdout);

    // Keystroke to echo: a key, then backspace, so the line stays empty.
    client.write(R"(42["msg",{"type":22,"session_id":"b1","payload":{"data":"stty echo\r"}}])");
    // Echo must be on again before the keys are timed, because the loop below waits for output
    // after each one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> micros;
    int keys = 1000;
    // Even passes type "a" and odd ones send 0x7f, the usual erase character. The first 100 passes
    // are warm-up, which leaves 1,000 samples.
    for (int i = 0; i < keys + 100; ++i) {
        auto t0 = clock_type::now();
        client.write(std::string(R"(42["msg",{"type":22,"session_id":"b1","payload":{"data":)") +
                     (i % 2 ? R"("\u007f")" : R"("a")") + "}}]");
        // Messages without terminal output yield 0 bytes and are passed over, so they can't end a
        // sample.
        while (bench::output_bytes(client.read(), 23) == 0) {
        }
        auto us = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
        if (i >= 100) micros.push_back(us);
        // This pause comes after the sample is taken and adds nothing to it.
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // The percentiles below index the sorted samples: of 1,000, entry 500 is the median and entry
    // 900 the 90th percentile.
    std::sort(micros.begin(), micros.end());
    std::printf("keystroke to echo over the socket: %d keys\nmedian_us %.1f\np90_us %.1f\n", keys,
                micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
    std::fflush(stdout);
    // The quick exit skips destructors: the server and its folder (with the
    // large output file) go first.
    sshd.stop();
    std::filesystem::remove_all(sshd.dir());
    // _Exit doesn't flush stdio buffers either, so each report above is flushed as soon as it is
    // printed; otherwise output sent to a pipe or file could be lost.
    std::_Exit(0);
}
