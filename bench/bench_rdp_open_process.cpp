// 20 remote desktops opened at once through the real program (socket type
// 80, 20 sessions sent together; a desktop counts once its open step 200
// comes, then it is closed) against one xrdp, beside 20 xfreerdp clients
// under Xvfb started together against the same xrdp, each ended once it
// reports CONNECTION_STATE_ACTIVE. Wall time from the start to the last
// activation, alternating for the given rounds; median, range, machine load.
// Port 18790 is fixed: run it in a network namespace of its own,
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_rdp_open_process [rounds=5] [desktops=20]'
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "socket_bench.hpp"
#include "support/process_peer.hpp"
#include "support/x_display.hpp"
#include "support/xrdp_server.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

namespace {

// xrdp's listener rests after connections end; each phase starts on a quiet server.
void settle() { std::this_thread::sleep_for(std::chrono::seconds(2)); }

// Seconds from the start to the last of `n` desktops opened by the program.
double ours(bench::SocketClient& sock, const std::string& device, int n, int round) {
    // Starts before the first request is written, so the time to send all the requests counts too.
    const auto t0 = clock_type::now();
    std::set<std::string> waiting;
    for (int i = 0; i < n; ++i) {
        // The round is part of the id, as in r1-3 for the fourth desktop of the second round, so a
        // late message from an earlier round cannot be taken for one of this round.
        const std::string session = "r" + std::to_string(round) + "-" + std::to_string(i);
        waiting.insert(session);
        // A Socket.IO event frame put together as text. The session and device ids are pasted in
        // without JSON escaping, so they must hold no quotes or backslashes.
        sock.write(R"(42["msg",{"type":80,"session_id":")" + session + R"(","payload":{"data":{"deviceId":")" +
                  device +
                   R"(","size":{"dpi":0,"cols":80,"rows":24,"pixel_width":800,"pixel_height":600}}}}])");
    }
    std::set<std::string> opened;
    while (!waiting.empty()) {
        auto p = sock.read();
        // Messages are matched as text, without parsing, which relies on compact JSON with another
        // key after type. The opening quote keeps step_type from matching, and the comma keeps out
        // longer numbers such as 840.
        if (p.find("\"type\":84,") == std::string::npos) continue;
        auto at = p.find("\"session_id\":\"");
        if (at == std::string::npos) continue;
        // Skips the 14 characters of the key, its colon and the opening quote, so that at stands
        // on the id's first character; the id then runs to the next quote.
        at += 14;
        auto session = p.substr(at, p.find('"', at) - at);
        if (p.find("\"step_type\":200") != std::string::npos) {
            // Erasing by id makes a repeated step 200 harmless: the second one finds nothing to
            // remove, and the loop still ends only when each session has reported.
            waiting.erase(session);
            opened.insert(session);
        }
    }
    // Taken before the close requests go out, so closing is not part of the figure. Nobody waits
    // here for the closes to finish; the settle() that main calls before the next phase gives them
    // time.
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (const auto& session : opened) {
        sock.write(R"(42["msg",{"type":81,"session_id":")" + session + R"(","payload":{"data":null}}])");
    }
    return took;
}

// Seconds from the start to the last of `n` xfreerdp clients active.
double anchor(const std::string& display, std::uint16_t port, int n) {
    struct Client {
        pid_t pid = -1;
        int out = -1;
        // Output up to activation, kept whole for the search and for the error message if the
        // client ends early.
        std::string seen;
        bool active = false;
    };
    std::vector<Client> clients(n);
    const auto t0 = clock_type::now();
    for (auto& c : clients) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        c.pid = ::fork();
        // In the child, stdout and stderr both go into the pipe. execlp returns only on failure;
        // the child then exits with 127, the pipe closes, and the parent reports a client that
        // ended before activation.
        if (c.pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::setenv("DISPLAY", display.c_str(), 1);
            const std::string v = "/v:127.0.0.1:" + std::to_string(port);
            ::execlp("xfreerdp", "xfreerdp", v.c_str(), "/u:na", "/p:x", "/cert:ignore", "/size:800x600",
                     "/log-level:DEBUG", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its copy of the write end by now. While it stayed open, read would
        // never report the end of a client that died.
        c.out = fds[0];
    }
    // Every client's output is read as it comes: one left unread would stall
    // on its full pipe.
    int left = n;
    while (left > 0) {
        std::vector<pollfd> fds;
        // Rebuilt on each pass in the order of clients, so that fds[i] belongs to clients[i]
        // below.
        for (auto& c : clients) fds.push_back({c.out, POLLIN, 0});
        // The 60 seconds are counted anew at each call, so they limit a silence of all clients
        // together, not the whole phase.
        if (::poll(fds.data(), fds.size(), 60'000) <= 0) {
            std::fprintf(stderr, "xfreerdp clients did not all activate within a minute\n");
            std::exit(1);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto& c = clients[i];
            // A pipe whose writer is gone may report POLLHUP without POLLIN. Testing both lets the
            // read below see the end of the stream.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            auto got = ::read(c.out, buf, sizeof buf);
            if (got <= 0) {
                // A client that ends after its activation has already been counted, so only an
                // earlier end stops the benchmark.
                if (!c.active) {
                    std::fprintf(stderr, "xfreerdp ended before activation:\n%s\n", c.seen.c_str());
                    std::exit(1);
                }
                continue;
            }
            // The bytes of an active client are read and dropped: its pipe must stay drained, but
            // it must not lower left a second time.
            if (c.active) continue;
            c.seen.append(buf, static_cast<std::size_t>(got));
            // Searches all the text so far, not just the new bytes, because the marker can be
            // split between reads, such as "--> CONNECTION_ST" and then "ATE_ACTIVE".
            if (c.seen.find("--> CONNECTION_STATE_ACTIVE") != std::string::npos) {
                c.active = true;
                --left;
            }
        }
    }
    // Read before the clients are ended, so the kills and waits below stay out of the time.
    // Waiting for each one leaves no client running into the next round.
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (auto& c : clients) {
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
        ::close(c.out);
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int desktops = argc > 2 ? std::atoi(argv[2]) : 20;
    // Checked before any server or directory is set up, so a missing tool leaves nothing behind.
    if (::access("/usr/bin/xfreerdp", X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0) {
        std::fprintf(stderr, "xfreerdp and Xvfb are needed (Debian packages freerdp2-x11, xvfb)\n");
        return 1;
    }
    auto work = fs::temp_directory_path() / ("velmora-bench-rdp-open-" + std::to_string(::getpid()));
    fs::create_directories(work / "xrdp");
    int rc = 0;
    {
        // The peers live in this inner block so that they are destroyed before remove_all deletes
        // the directories they were given.
        test::XrdpServer xrdp(work / "xrdp", "tls", "high", "fork=true\n", false, "ERROR");
        if (!xrdp.ready()) {
            std::fprintf(stderr, "xrdp peer: %s\n", xrdp.why_not().c_str());
            return 1;
        }
        // Asks for a display between 100 and 149 by process id: 12345 gives 100 + 45 = 145. Later
        // code uses claim.number(), not this sum.
        test::XDisplayClaim claim(100 + int(::getpid() % 50));
        const std::string display = ":" + std::to_string(claim.number());
        test::ProcessPeer xvfb({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                               (work / "xvfb.log").string());
        // Polls for the X server's socket file for at most 100 x 50 ms, about 5 seconds, so that
        // the clients do not start before the display can be reached.
        for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(claim.number())); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto run = bench::start(work / "data");
        if (!bench::wait_ready(run.out)) return 1;
        bench::drain_output(run);
        std::string device;
        {
            bench::ProgramHttp http;
            nlohmann::json body = {
                {"device",
                 {{"id", ""}, {"name", "desk"}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0}, {"profile", nullptr},
                  {"updated_at", 0}}},
                {"config_rdp",
                 {{"id", ""},
                  {"base", {{"port", xrdp.port()}, {"username", "na"}, {"password", "x"}, {"keepalive_interval_seconds", 0}}},
                  {"device_id", ""}, {"domain", nullptr}, {"color_depth", 32}, {"security", 1}, {"ignore_cert", true},
                  {"console_session", false}, {"keyboard_layout", 1033}, {"desktop_width", nullptr},
                  {"desktop_height", nullptr}, {"performance_flags", nullptr}, {"drive_path", nullptr},
                  {"aad_client_id", nullptr}, {"aad_tenant", nullptr}}}};
            auto saved = nlohmann::json::parse(http.post("/device/save_with_config", body.dump()));
            // The device was sent with an empty id; the one in the reply is what the open requests
            // must name. If it is not a string, the JSON conversion throws.
            device = saved["data"]["device"]["id"];
        }
        bench::SocketClient sock(bench::ProgramHttp::kPort);
        std::printf("%d desktops opened at once against one xrdp, %d rounds alternating; load at start %s\n", desktops,
                    rounds, bench::loadavg().c_str());
        std::fflush(stdout);
        std::vector<double> o, a, ratio;
        for (int r = 0; r < rounds; ++r) {
            settle();
            o.push_back(ours(sock, device, desktops, r));
            settle();
            a.push_back(anchor(display, xrdp.port(), desktops));
            // Each ratio pairs two phases of the same round, so load shared by both largely
            // cancels: 2 s against 4 s gives 0.50. The last line printed is the median of these
            // ratios, not the ratio of the two medians.
            ratio.push_back(o.back() / a.back());
            std::printf("round %d: velmora %.3f s, xfreerdp %.3f s, ratio %.2f; load %s\n", r + 1, o.back(), a.back(),
                        ratio.back(), bench::loadavg().c_str());
            std::fflush(stdout);
        }
        auto line = [](const char* what, const std::vector<double>& v) {
            // Dereferencing lo and hi needs at least one value, so rounds must be 1 or more.
            auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            std::printf("%-34s median %.3f (%.3f-%.3f)\n", what, bench::median(v), *lo, *hi);
        };
        line("velmora to the last activation (s)", o);
        line("xfreerdp to the last activation (s)", a);
        line("ratio velmora / xfreerdp", ratio);
        std::printf("load at end %s\n", bench::loadavg().c_str());
        bench::stop(run);
    }
    fs::remove_all(work);
    return rc;
}
