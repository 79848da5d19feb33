// The monitoring benchmarks' peers and anchor: an accepting loopback listener
// in a child process (its work is not counted with the process measured),
// and the bare connect loop that the pipeline's CPU is set beside.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "support/loopback_port.hpp"

namespace velmora::bench {

// It counts what it accepted in memory shared with the parent: the probes
// made, to set beside what was reported.
class AcceptListener {
public:
    AcceptListener() {
        int fd = test::bind_loopback(port_);
        ::listen(fd, 65535);
        void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                              -1, 0);
        accepted_ = new (shared) std::atomic<long>(0);
        if ((pid_ = ::fork()) == 0) {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c >= 0) {
                    ::close(c);
                    accepted_->fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        ::close(fd);
    }
    ~AcceptListener() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::uint16_t port() const { return port_; }
    long accepted() const { return accepted_->load(); }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::atomic<long>* accepted_ = nullptr;
};

// `per_period` connects to the port at the start of each period, by 25 loops
// (the pipeline's default parallelism), for `periods` periods: the probes
// alone, without scheduler, callback, rings or events.
inline void bare_connects(boost::asio::io_context& io, std::uint16_t port, int per_period,
                          std::chrono::milliseconds period, int periods) {
    namespace asio = boost::asio;
    constexpr int kLoops = 25;
    std::atomic<int> done{0};
    for (int w = 0; w < kLoops; ++w) {
        asio::co_spawn(io, [&, port]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex);
            auto next = std::chrono::steady_clock::now();
            for (int s = 0; s < periods; ++s) {
                for (int i = 0; i < per_period / kLoops; ++i) {
                    asio::ip::tcp::socket sock(ex);
                    boost::system::error_code ec;
                    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                asio::redirect_error(asio::use_awaitable, ec));
                    sock.close(ec);
                }
                next += period;
                timer.expires_at(next);
                co_await timer.async_wait(asio::use_awaitable);
            }
            ++done;
        }, asio::detached);
    }
    while (done < kLoops) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// bare_connects on an io_context run by 4 threads, as the program's runtime is.
inline void bare_connects_on_threads(std::uint16_t port, int per_period, std::chrono::milliseconds period, int periods) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    bare_connects(io, port, per_period, period, periods);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

// Never accepts; its queue (one connection at backlog 0) is filled at once,
// so the kernel drops every further connect.
inline std::vector<int> black_hole(std::uint16_t& port) {
    int fd = test::bind_loopback(port);
    ::listen(fd, 0);
    std::vector<int> fds{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (int i = 0; i < 3; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fds.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fds;
}

}  // namespace velmora::bench
