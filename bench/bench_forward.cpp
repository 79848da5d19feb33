// Port forwards through a local sshd beside OpenSSH's client doing the same:
// 1 GiB through a local forward beside `ssh -L`, 1 GiB through a dynamic
// (SOCKS5) forward beside `ssh -D`, and many concurrent short conversations
// through one local forward beside `ssh -L`.
// usage: bench_forward [mib] [conversations]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime.hpp"
#include "remote/forward/client_forward.hpp"
#include "ssh_bench.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace velmora;
using clock_type = std::chrono::steady_clock;
using bench::on_runtime;

namespace {

// Targets behind sshd: a sink that reads to the end and closes, and an echo.
asio::awaitable<void> serve(tcp::acceptor& acceptor, bool echo) {
    for (;;) {
        auto s = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        asio::co_spawn(
            acceptor.get_executor(),
            [s, echo]() -> asio::awaitable<void> {
                std::vector<char> buf(1 << 16);
                try {
                    for (;;) {
                        auto n = co_await s->async_read_some(asio::buffer(buf), asio::use_awaitable);
                        if (echo) co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::use_awaitable);
                    }
                } catch (...) {
                }
            },
            asio::detached);
    }
}

// Sends `bytes` (after `head`, whose answer of `answer` bytes is awaited) and
// waits for the close; the seconds it took.
double push(std::uint16_t port, std::size_t bytes, const std::string& head = {}, std::size_t answer = 0) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    if (!head.empty()) {
        asio::write(s, asio::buffer(head));
        std::string a(answer, '\0');
        asio::read(s, asio::buffer(a));
    }
    std::vector<char> chunk(1 << 16, 'z');
    auto start = clock_type::now();
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
    s.shutdown(tcp::socket::shutdown_send);
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// `count` concurrent conversations of 100 bytes each way; the wall time and
// the number that did not get their bytes back.
std::pair<double, int> conversations(std::uint16_t port, int count) {
    asio::io_context io;
    std::atomic<int> lost{0};
    auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                try {
                    tcp::socket s(io);
                    co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
                    std::string msg(100, static_cast<char>('a' + i % 26));
                    co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
                    s.shutdown(tcp::socket::shutdown_send);
                    std::string back(100, '\0');
                    co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
                    if (back != msg) ++lost;
                } catch (...) {
                    ++lost;
                }
            },
            asio::detached);
    }
    io.run();
    return {std::chrono::duration<double>(clock_type::now() - start).count(), lost.load()};
}

bool wait_port(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        if (test::port_accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t start_ssh(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp("ssh", argv.data());
        ::_exit(127);
    }
    return pid;
}
void stop_ssh(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

std::string socks_connect(std::uint16_t port) {
    std::string head{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
    head.push_back(static_cast<char>(port >> 8));
    head.push_back(static_cast<char>(port & 0xff));
    return head;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 1024;
    int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    test::Sshd sshd;
    if (!sshd.ok()) {
        std::fprintf(stderr, "sshd cannot run: %s\n", sshd.why().c_str());
        return 1;
    }
    bench::SshBench inventory(sshd);
    auto factory = inventory.factory;
    auto ctx = inventory.add_device("bench");

    asio::io_context targets;
    tcp::acceptor sink(targets, {asio::ip::address_v4::loopback(), 0});
    tcp::acceptor echo(targets, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(targets, serve(sink, false), asio::detached);
    asio::co_spawn(targets, serve(echo, true), asio::detached);
    std::vector<std::thread> target_threads;
    for (int i = 0; i < 2; ++i) target_threads.emplace_back([&] { targets.run(); });
    auto sink_port = sink.local_endpoint().port();
    auto echo_port = echo.local_endpoint().port();

    auto handler = [](RespEventForward) -> asio::awaitable<void> { co_return; };
    auto start_forward = [&](std::int8_t kind, std::uint16_t target) {
        entity::port_forward::Model r{};
        r.id = "bench";
        r.kind = kind;
        r.bind_address = "127.0.0.1";
        r.bind_port = test::free_port();
        r.target_host = "127.0.0.1";
        r.target_port = target;
        auto forward = std::make_shared<ClientForward>("bench", factory);
        auto port = on_runtime(forward->start(r, ctx, handler));
        return std::make_pair(forward, port);
    };
    auto key = (sshd.dir() / "client_ed25519").string();
    auto ssh_args = [&](std::vector<std::string> extra) {
        std::vector<std::string> a{"ssh", "-q", "-N", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-i", key, "-p",
                                   std::to_string(sshd.port())};
        for (auto& e : extra) a.push_back(e);
        a.push_back(sshd.user() + "@127.0.0.1");
        return a;
    };
    std::size_t bytes = mib << 20;
    std::printf("(the machine is shared with other builds and tests: figures are of one run)\n");

    // Local forward.
    {
        auto [forward, port] = start_forward(0, sink_port);
        double ours = push(port, bytes);
        on_runtime(forward->stop());
        auto lport = test::free_port();
        auto pid = start_ssh(ssh_args({"-L", std::to_string(lport) + ":127.0.0.1:" + std::to_string(sink_port)}));
        wait_port(lport);
        double theirs = push(lport, bytes);
        stop_ssh(pid);
        std::printf("local forward, %zu MiB\nvelmora_mib_s %.1f\nssh_L_mib_s %.1f\nratio %.2f\n", mib, mib / ours,
                    mib / theirs, theirs / ours);
        std::fflush(stdout);
    }
    // Dynamic forward.
    {
        auto [forward, port] = start_forward(2, 0);
        double ours = push(port, bytes, socks_connect(sink_port), 12);
        on_runtime(forward->stop());
        auto dport = test::free_port();
        auto pid = start_ssh(ssh_args({"-D", "127.0.0.1:" + std::to_string(dport)}));
        wait_port(dport);
        double theirs = push(dport, bytes, socks_connect(sink_port), 12);
        stop_ssh(pid);
        std::printf("dynamic forward, %zu MiB\nvelmora_mib_s %.1f\nssh_D_mib_s %.1f\nratio %.2f\n", mib, mib / ours,
                    mib / theirs, theirs / ours);
        std::fflush(stdout);
    }
    // Concurrent short conversations.
    {
        auto [forward, port] = start_forward(0, echo_port);
        auto [ours, ours_lost] = conversations(port, count);
        on_runtime(forward->stop());
        auto lport = test::free_port();
        auto pid = start_ssh(ssh_args({"-L", std::to_string(lport) + ":127.0.0.1:" + std::to_string(echo_port)}));
        wait_port(lport);
        auto [theirs, theirs_lost] = conversations(lport, count);
        stop_ssh(pid);
        std::printf("%d concurrent conversations through a local forward\nvelmora_s %.3f lost %d\nssh_L_s %.3f lost %d\n"
                    "ratio %.2f\n",
                    count, ours, ours_lost, theirs, theirs_lost, ours / theirs);
        std::fflush(stdout);
    }
    // The runtime's threads are not joined: leave at once, after removing
    // the peer and its folder, which the fixture's destructor would do.
    sshd.stop();
    std::filesystem::remove_all(sshd.dir());
    std::_Exit(0);
}
