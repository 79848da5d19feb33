// Telnet: the codec decoding a stream with interleaved negotiations beside a
// plain memcpy of the same bytes, and a Telnet terminal's output throughput
// through the socket beside the same file read through a plain PTY.
// usage: bench_telnet [codec_mib] [file_mib]
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "core/entity/term_base.hpp"
#include "protocol/telnet/telnet_codec.hpp"
#include "remote/telnet/client_telnet.hpp"
#include "remote/telnet/service_telnet.hpp"
#include "socket_bench.hpp"
#include "terminal_output.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

namespace {

using bench::output_bytes;
using bench::plain_pty_mib_s;

// ---- codec ----------------------------------------------------------------

void bench_codec(std::size_t mib) {
    // 4 KiB of text, then a negotiation, a subnegotiation and a doubled IAC.
    std::string block(4096, 'x');
    // Newlines land at 99, 199 and so on up to 3999, so the block holds forty 100-byte lines and a
    // 96-byte tail.
    for (std::size_t i = 99; i < block.size(); i += 100) block[i] = '\n';
    // IAC WILL ECHO, then IAC SB TERMINAL-TYPE SEND IAC SE, then the doubled 0xff that stands for
    // one data byte, then a plain IAC NOP: 13 bytes. With the text a block is 4,109 bytes, so the
    // edges of the 8,192-byte chunks drift through it instead of always cutting at the same spot.
    const std::string negotiation = "\xff\xfb\x01\xff\xfa\x18\x01\xff\xf0\xff\xff\xff\xf1";
    std::string stream;
    while (stream.size() < mib * (1u << 20)) stream += block + negotiation;
    // Zero-filled here, so its pages are already touched before the copy is timed.
    std::vector<char> copy(stream.size());
    const std::size_t chunk = 8192;

    double best_codec = 1e9, best_copy = 1e9;
    std::size_t data_bytes = 0;
    for (int round = 0; round < 5; ++round) {
        // A fresh codec each round keeps decoder state from leaking between rounds, while within a
        // round the one codec sees every chunk in order.
        telnet::TelnetCodec codec;
        telnet::TelnetEvents events;
        // Clearing keeps the capacity, so chunks with up to 64 events cause no reallocation inside
        // the timed loop.
        events.reserve(64);
        std::size_t got = 0;
        auto start = clock_type::now();
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            events.clear();
            // `substr` shortens the last chunk by itself; the copy loop below needs `std::min` for
            // the same end.
            codec.receive_into(std::string_view(stream).substr(at, chunk), events);
            for (auto& e : events) {
                if (auto* d = std::get_if<telnet::ev::Data>(&e)) got += d->bytes.size();
            }
        }
        best_codec = std::min(best_codec, std::chrono::duration<double>(clock_type::now() - start).count());
        data_bytes = got;

        start = clock_type::now();
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            std::memcpy(copy.data() + at, stream.data() + at, std::min(chunk, stream.size() - at));
        }
        best_copy = std::min(best_copy, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    const double gb = static_cast<double>(stream.size()) / 1e9;
    std::printf("codec: %zu MiB in 8 KiB chunks, a negotiation every 4 KiB (best of 5)\n", mib);
    // The ratio of times, copy over codec, equals codec speed over memcpy speed: 0.5 means the
    // codec runs at half the speed of the copy. Printing a copied byte also makes the copy's
    // result used.
    std::printf("codec_gb_s %.2f\nmemcpy_gb_s %.2f\nratio %.3f\n(data bytes out %zu, copy check %d)\n",
                gb / best_codec, gb / best_copy, best_copy / best_codec, data_bytes, copy[5] == 'x');
    std::fflush(stdout);
}

// ---- terminal output ------------------------------------------------------

// A Telnet server for one connection: it answers the probe, then sends the
// file when it reads "go".
class FilePeer {
public:
    explicit FilePeer(std::filesystem::path file) : file_(std::move(file)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one at bind and `getsockname` reads it
        // back for `port()`.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 1);
        // Started only after `listen`, so a client may connect before the thread reaches `accept`;
        // its connection waits in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before closing, because `serve` still uses the listening socket. The join returns only
    // once a client has connected and closed its side.
    ~FilePeer() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string seen;
        // Searches everything received so far and never trims it, so a needle split over two reads
        // is still found. False means the connection ended or failed first.
        auto read_until = [&](const std::string& needle) {
            while (seen.find(needle) == std::string::npos) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return false;
                seen.append(buf, static_cast<std::size_t>(n));
            }
            return true;
        };
        // The probe waited for is IAC DO SUPPRESS-GO-AHEAD.
        read_until("\xff\xfd\x03");
        // WILL ECHO and WILL SUPPRESS-GO-AHEAD, then four bytes of prompt, which `bench_terminal`
        // waits for as the sign that the terminal is open.
        const std::string answer = "\xff\xfb\x01\xff\xfb\x03R1> ";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (read_until("go")) {
            int f = ::open(file_.c_str(), O_RDONLY);
            std::vector<char> data(1 << 16);
            // The bytes go out without doubling 0xff, which holds because the file contains only
            // 'x' and newlines.
            for (;;) {
                auto n = ::read(f, data.data(), data.size());
                if (n <= 0) break;
                // A send may accept only part of the buffer, so the rest is offered again from
                // `off`.
                for (ssize_t off = 0; off < n;) {
                    auto w = ::send(c, data.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += w;
                }
            }
            ::close(f);
        }
        // Stays until the client has read everything and closes.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }

    std::filesystem::path file_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One Telnet terminal per socket: type 12 types into it, its events go back.
class TelnetListener : public http::SocketListener {
public:
    TelnetListener(std::shared_ptr<TelnetService> service, std::uint16_t port) : service_(std::move(service)), port_(port) {}
    asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> socket) override {
        auto device = entity::device::make_default();
        device.id = "bench";
        device.host = "127.0.0.1";
        auto config = entity::config_telnet::make_default();
        entity::ConfigTermBase base;
        base.port = port_;
        entity::set_base(config, base);
        auto ctx = std::make_shared<TelnetContext>(
            TelnetContext{Shared<entity::config_telnet::Model>(config), {0, 200, 50, 0, 0}, Shared(device)});
        client_ = ClientTelnet::create();
        // The event handler captures this copy along with the socket and context, so it owns what
        // it uses and does not depend on the listener.
        auto service = service_;
        co_await client_->open(ctx, [socket, service, ctx](RespEventTelnet ev) -> asio::awaitable<void> {
            co_await service->handler_telnet_event(socket, "b1", ctx, std::move(ev));
        });
    }
    // The message is not examined: whatever arrives, "go" is typed, and that starts the peer's
    // file. It needs the client made in `on_connection`.
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket>, http::SocketMessage) override {
        co_await client_->write("go");
    }

private:
    std::shared_ptr<TelnetService> service_;
    std::uint16_t port_;
    std::shared_ptr<ClientTelnet> client_;
};


void bench_terminal(std::size_t mib) {
    auto file = std::filesystem::temp_directory_path() / "velmora-bench-telnet.txt";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(99, 'x');
        line.push_back('\n');
        // Whole lines only: 64 MiB gives 671,088 lines, or 67,108,800 bytes, slightly under the
        // request. The PTY's expected count below adds `size / 100` and so relies on one newline
        // per 100 bytes.
        for (std::size_t i = 0; i < mib * (1 << 20) / line.size(); ++i) out << line;
    }
    // Taken from the file rather than from `mib`, since the read loop must stop at exactly what
    // the peer sends.
    const auto size = std::filesystem::file_size(file);
    FilePeer peer(file);

    auto ws_manager = std::make_shared<WsManager>();
    auto service = std::make_shared<TelnetService>(ws_manager, nullptr);
    bench::SocketHost server(std::make_shared<TelnetListener>(service, peer.port()));

    bench::SocketClient client(server.port());
    // The prompt arrives once the terminal is open.
    for (std::size_t seen = 0; seen == 0;) seen = output_bytes(client.read(), 13);
    client.write(R"(42["msg",{"type":12,"session_id":"b1","payload":{"data":"go"}}])");
    std::size_t got = 0;
    auto start = clock_type::now();
    bool started = false;
    while (got < size) {
        auto n = output_bytes(client.read(), 13);
        // The clock restarts at the first frame carrying output, leaving out the time "go" takes
        // to reach the peer; that frame's bytes still count.
        if (n && !started) {
            start = clock_type::now();
            started = true;
        }
        got += n;
    }
    auto secs = std::chrono::duration<double>(clock_type::now() - start).count();
    double socket_rate = static_cast<double>(got) / (1 << 20) / secs;
    // The PTY turns each "\n" into "\r\n".
    double pty_rate = plain_pty_mib_s(file, size + size / 100);
    std::printf("telnet terminal output of a %zu MiB file\ntelnet_socket_mib_s %.1f\nplain_pty_mib_s %.1f\nratio %.2f\n",
                mib, socket_rate, pty_rate, socket_rate / pty_rate);
    std::filesystem::remove(file);
    // `_Exit` does not flush stdio, so without this the figures could be lost when output goes to
    // a pipe or file.
    std::fflush(stdout);
    // The server's threads are never joined: the process ends here.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t codec_mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 64;
    std::size_t file_mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
    runtime::start();
    bench_codec(codec_mib);
    // Must come last, as it ends the process itself and does not return.
    bench_terminal(file_mib);
    std::_Exit(0);
}
