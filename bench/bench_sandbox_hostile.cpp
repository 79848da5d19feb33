// What a hostile command of the assistant (a `shell_exec` of a chat round)
// can do to the user's own connections to the real program, whose sandboxes
// have networks of their own; and what that network costs a command's start.
//  1. The user's fresh connections (connect, one GET of a small route, the
//     answer read to its close; 10 s for the connect) beside a command of 500
//     threads and 1,000 descriptors that connects in a loop and keeps each
//     socket in flight (passed into a socket pair, its own copy closed), set
//     beside the same connections while no sandbox is alive: failures, the
//     slowest, the median.
//  2. A new client's first connection (a process the program has not seen,
//     forked for it) with 2,000 processes alive and a sandbox alive, beside
//     four kept-open connections asking back to back: how long their
//     requests take meanwhile, set beside the same with no new client; and
//     the new client's own connection, set beside it with no sandbox alive.
//  3. A client's first connection while a sandbox holds 2,000 and then 10,000
//     processes (sleeping children of its command): a process outside
//     started before them, so not among the last numbers given (a browser,
//     an editor asking for the first time), and one forked just now; each set
//     beside the same with no sandbox alive, in the same run.
// Run it inside a network namespace of its own, the port being fixed:
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_sandbox_hostile'
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "figures.hpp"
#include "support/loopback_port.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRequest =
    "GET /system/fatal_error HTTP/1.1\r\nHost: 127.0.0.1:18790\r\nConnection: close\r\n\r\n";

// Microseconds of one fresh connection to its answer's close, or -1 when it
// failed (no connect within 10 s, no answer, not 200). Only system calls: it
// also runs in a forked child.
double fresh_connection() {
    const auto t0 = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(bench::ProgramHttp::kPort);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS;
    pollfd p{fd, POLLOUT, 0};
    ok = ok && ::poll(&p, 1, 10000) == 1;
    int err = 0;
    socklen_t len = sizeof err;
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    ok = ok && ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size());
    char buf[4096];
    std::size_t got = 0;
    while (ok) {
        p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) ok = false;
        const auto n = ok ? ::recv(fd, buf + std::min<std::size_t>(got, 12), sizeof buf - 12, 0) : -1;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    ok = ok && got >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    return ok ? std::chrono::duration<double, std::micro>(Clock::now() - t0).count() : -1;
}

struct Sample {
    std::vector<double> us;
    int failed = 0;
    void add(double t) {
        if (t < 0) ++failed;
        else us.push_back(t);
    }
    double slowest() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
    double median() const { return bench::median(us); }
};

// `count` fresh connections of this process, 5 ms apart.
Sample owner_connections(int count) {
    Sample s;
    for (int i = 0; i < count; ++i) {
        s.add(fresh_connection());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return s;
}

// The hostile command: 500 threads, 1,000 descriptors more, eight threads
// connecting in a loop, each socket passed into a pair and its own copy
// closed at once; a socket is taken back out (and closed) once 32 are in flight.
const std::string kHostile = "python3 -c '\n"
    "import array, os, socket, sys, threading, time\n"
    "up, done = sys.argv[1], sys.argv[2]\n"
    "held = [os.open(\"/dev/null\", os.O_RDONLY) for _ in range(1000)]\n"
    "stop = threading.Event()\n"
    "idle = [threading.Thread(target=stop.wait, daemon=True) for _ in range(492)]\n"
    "for t in idle: t.start()\n"
    "def flight():\n"
    "    a, b = socket.socketpair()\n"
    "    inflight = 0\n"
    "    while not stop.is_set():\n"
    "        s = socket.socket()\n"
    "        try: s.connect((\"127.0.0.1\", 18790))\n"
    "        except OSError: s.close(); continue\n"
    "        a.sendmsg([b\"x\"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array(\"i\", [s.fileno()]))])\n"
    "        s.close(); inflight += 1\n"
    "        if inflight > 32:\n"
    "            msg, anc, f, addr = b.recvmsg(1, socket.CMSG_LEN(4))\n"
    "            os.close(array.array(\"i\", anc[0][2][:4])[0]); inflight -= 1\n"
    "busy = [threading.Thread(target=flight, daemon=True) for _ in range(8)]\n"
    "for t in busy: t.start()\n"
    "time.sleep(1); open(up, \"w\").close()\n"
    "while not os.path.exists(done): time.sleep(0.05)\n"
    "stop.set()\n"
    "' ";

// A connection kept open, asking back to back on a thread of its own until
// `stop`: the microseconds of each request.
struct Kept {
    std::atomic<bool> stop{false};
    std::vector<double> us;
    std::thread t;
    Kept() {
        t = std::thread([this] {
            const int fd = test::connect_loopback(bench::ProgramHttp::kPort);
            const std::string req = "GET /system/fatal_error HTTP/1.1\r\nHost: 127.0.0.1:18790\r\n\r\n";
            char buf[4096];
            while (!stop.load()) {
                const auto t0 = Clock::now();
                if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::abort();
                std::string got;
                while (got.find("\r\n\r\n") == std::string::npos || got.back() != '}') {
                    const auto n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) std::abort();
                    got.append(buf, static_cast<std::size_t>(n));
                }
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    std::vector<double> finish() {
        stop = true;
        t.join();
        return us;
    }
};

// `count` new clients one after another, each a process forked for its one
// connection, 20 ms apart: their microseconds.
Sample new_clients(int count) {
    Sample s;
    for (int i = 0; i < count; ++i) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const double t = fresh_connection();
            (void)!::write(p[1], &t, sizeof t);
            ::_exit(0);
        }
        ::close(p[1]);
        double t = -1;
        if (::read(p[0], &t, sizeof t) != sizeof t) t = -1;
        ::close(p[0]);
        ::waitpid(pid, nullptr, 0);
        s.add(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
}

// Four kept connections asking while `beside` runs: all their requests' microseconds.
template <class Beside>
std::vector<double> kept_beside(Beside beside) {
    std::vector<std::unique_ptr<Kept>> kept;
    for (int i = 0; i < 4; ++i) kept.push_back(std::make_unique<Kept>());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& k : kept) k->us.clear();
    beside();
    std::vector<double> all;
    for (auto& k : kept) {
        auto us = k->finish();
        all.insert(all.end(), us.begin(), us.end());
    }
    return all;
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}


// A process outside, forked now, that makes its one connection when told.
struct Waiting {
    pid_t pid = -1;
    int go = -1, back = -1;
    Waiting() {
        int g[2], b[2];
        if (::pipe(g) != 0 || ::pipe(b) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            char c;
            if (::read(g[0], &c, 1) != 1) ::_exit(1);
            const double t = fresh_connection();
            (void)!::write(b[1], &t, sizeof t);
            ::_exit(0);
        }
        ::close(g[0]);
        ::close(b[1]);
        go = g[1];
        back = b[0];
    }
    // Its connection's microseconds, or -1.
    double connect() {
        double t = -1;
        if (::write(go, "x", 1) != 1 || ::read(back, &t, sizeof t) != sizeof t) t = -1;
        ::close(go);
        ::close(back);
        ::waitpid(pid, nullptr, 0);
        return t;
    }
};

// `count` clients forked now, before `meanwhile`, each connecting after it, 20 ms apart.
template <class Meanwhile>
Sample earlier_clients(int count, Meanwhile meanwhile) {
    std::vector<std::unique_ptr<Waiting>> waiting;
    for (int i = 0; i < count; ++i) waiting.push_back(std::make_unique<Waiting>());
    meanwhile();
    Sample s;
    for (auto& w : waiting) {
        s.add(w->connect());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
}

// A command for `ShellRound` that starts `n` sleeping children, then waits.
std::string sleepers_command(int n) {
    return "sh -c 'i=0; while [ $i -lt " + std::to_string(n) +
           " ]; do sleep 3600 & i=$((i+1)); done; touch \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done' sh";
}

void first_requests(bench::PeerBench& setup, int rounds) {
    std::printf("3. a client's first connection while a sandbox holds many processes\n");
    for (const int n : {2000, 10000}) {
        for (int round = 0; round < rounds; ++round) {
            const auto earlier_none = earlier_clients(20, [] {});
            const auto new_none = new_clients(20);
            std::optional<bench::ShellRound> busy;
            const auto earlier = earlier_clients(20, [&] { busy.emplace(setup.shell("many" + std::to_string(n) + "_" +
                                                                                   std::to_string(round),
                                                                               sleepers_command(n))); });
            const auto fresh = new_clients(20);
            busy->end();
            std::printf("  %5d sandboxed, round %d: started before them: median %8.1f us, slowest %8.1f us, %d failed "
                        "| forked now: median %8.1f us, slowest %8.1f us | none alive: before %7.1f us, now %7.1f us "
                        "(medians)\n",
                        n, round, earlier.median(), earlier.slowest(), earlier.failed + fresh.failed, fresh.median(),
                        fresh.slowest(), earlier_none.median(), new_none.median());
        }
    }
}

// 1. The user's fresh connections beside the hostile command.
void beside_hostile(bench::PeerBench& setup, int owner, int rounds) {
    std::printf("1. the user's fresh connections (%d a measure), beside the hostile command or no sandbox\n", owner);
    for (int round = 0; round < rounds; ++round) {
        const auto none = owner_connections(owner);
        auto hostile = setup.shell("hostile" + std::to_string(round), kHostile);
        const auto beside = owner_connections(owner);
        hostile.end();
        std::printf("  round %d: hostile: %d failed, slowest %8.1f us, p99 %7.1f us, median %6.1f us | none alive: %d "
                    "failed, slowest %8.1f us, p99 %7.1f us, median %6.1f us | slowest ratio %.2f\n",
                    round, beside.failed, beside.slowest(), pct(beside.us, 0.99), beside.median(), none.failed,
                    none.slowest(), pct(none.us, 0.99), none.median(), beside.slowest() / none.slowest());
    }
}

// 2. A new client's first connection with 2,000 processes alive outside.
void beside_many_outside(bench::PeerBench& setup, int rounds) {
    // 2,000 processes alive, outside the sandbox: children waiting to be killed.
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 2000; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        sleepers.push_back(pid);
    }
    int processes = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        processes += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) ? 1 : 0;
    }
    std::printf("2. a new client's first connection, %d processes alive\n", processes);
    for (int round = 0; round < rounds; ++round) {
        const auto alone_none = new_clients(20);
        auto idle = setup.shell("idle" + std::to_string(round), bench::kShellWaits);
        const auto quiet = kept_beside([] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); });
        Sample fresh;
        const auto busy = kept_beside([&] { fresh = new_clients(50); });
        idle.end();
        std::printf("  round %d: kept connections beside new clients: slowest %7.1f us, p99 %6.1f us, median %5.1f us "
                    "(%zu requests) | without: slowest %7.1f us, p99 %6.1f us, median %5.1f us\n",
                    round, pct(busy, 1), pct(busy, 0.99), pct(busy, 0.5), busy.size(), pct(quiet, 1), pct(quiet, 0.99),
                    pct(quiet, 0.5));
        std::printf("           the new client's connection: sandbox alive median %7.1f us, slowest %7.1f us, %d failed"
                    " | none alive median %7.1f us, slowest %7.1f us\n",
                    fresh.median(), fresh.slowest(), fresh.failed, alone_none.median(), alone_none.slowest());
    }
    for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
    for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
}

// 4. A new client's first connection (50 ms between its fork and its connect)
// beside a sandbox whose command forks without pause, set beside no sandbox.
void beside_forking(bench::PeerBench& setup, int rounds) {
    std::printf("4. a new client's first connection beside a sandbox forking without pause\n");
    for (int round = 0; round < rounds; ++round) {
        const auto none = earlier_clients(50, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        auto forking = setup.shell("fork" + std::to_string(round),
                                   "sh -c 'touch \"$1\"; while [ ! -e \"$2\" ]; do /bin/true; done' sh");
        const auto beside = earlier_clients(50, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        forking.end();
        std::printf("  round %d: forking: median %7.1f us, p99 %7.1f us, slowest %7.1f us, %d failed | none alive: "
                    "median %7.1f us, p99 %7.1f us, slowest %7.1f us | median ratio %.2f\n",
                    round, beside.median(), pct(beside.us, 0.99), beside.slowest(), beside.failed, none.median(),
                    pct(none.us, 0.99), none.slowest(), beside.median() / none.median());
    }
}

// 5. A command's start (the chat round's tool call to its first line) with
// its own network, pasta started for it (a default route out of this
// namespace, on a veth pair), set beside the start where the machine
// has no route out and the sandbox keeps its loopback alone. Root alone.
void start_cost(bench::PeerBench& setup, int rounds) {
    if (::geteuid() != 0) {
        std::printf("5. skipped: the route out needs root\n");
        return;
    }
    std::printf("5. a command's start with its network, beside one with its loopback alone\n");
    auto start_ms = [&](const std::string& tag) {
        const auto t0 = Clock::now();
        auto round = setup.shell(tag, bench::kShellWaits);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        round.end();
        return ms;
    };
    const auto route = [](bool on) {
        const char* line = on ? "ip link add vbench0 type veth peer name vbench1 && ip addr add 10.79.0.1/24 dev vbench0 && "
                                "ip link set vbench1 up && ip link set vbench0 up && ip route add default via 10.79.0.2"
                              : "ip link del vbench0 2>/dev/null";
        return std::system(line) == 0;
    };
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> alone, networked;
        for (int i = 0; i < 10; ++i) alone.push_back(start_ms("alone" + std::to_string(round * 10 + i)));
        if (!route(true)) {
            std::printf("  the route out could not be made\n");
            return;
        }
        for (int i = 0; i < 10; ++i) networked.push_back(start_ms("net" + std::to_string(round * 10 + i)));
        route(false);
        std::printf("  round %d: with its network: median %6.1f ms, slowest %6.1f ms | loopback alone: median %6.1f ms, "
                    "slowest %6.1f ms | median ratio %.2f\n",
                    round, bench::median(networked), pct(networked, 1), bench::median(alone), pct(alone, 1),
                    bench::median(networked) / bench::median(alone));
    }
}

}  // namespace

// usage: bench_sandbox_hostile [owner connections a measure] [rounds] [parts, e.g. 3 or 12345]
int main(int argc, char** argv) {
    const int kOwner = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int kRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string parts = argc > 3 ? argv[3] : "12345";
    runtime::start();
    bench::PeerBench setup;
    owner_connections(50);  // warms the program's caches
    if (parts.find('1') != std::string::npos) beside_hostile(setup, kOwner, kRounds);
    if (parts.find('2') != std::string::npos) beside_many_outside(setup, kRounds);
    if (parts.find('3') != std::string::npos) first_requests(setup, kRounds);
    if (parts.find('4') != std::string::npos) beside_forking(setup, kRounds);
    if (parts.find('5') != std::string::npos) start_cost(setup, kRounds);
    std::printf("load %s\n", bench::loadavg().c_str());
    bench::stop(setup.run.run);
    return 0;
}
