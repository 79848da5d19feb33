// Remote desktops through the real program's socket channel (port 18790),
// devices saved through the local API, xrdp with Xvnc behind them:
//  - input: a message 82 (one pointer move) written to the socket until its
//    fast-path input PDU reaches a proxy in front of xrdp (standard security
//    at crypt level low, so the PDU's header is plain), beside the socket
//    channel's own echo round trip (the program's socket server with an echo
//    listener, four workers), interleaved, median of the trips;
//  - opens: 20 sessions opened at once on one socket against one xrdp (TLS),
//    the time until the last "opened", beside the slowest of the single opens
//    of the same round.
// usage: bench_rdp_socket [rounds] [trips per round] [sessions at once] [single opens per round] [console copy]
// The program's console is copied to the file named last, when given.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/process/http_client.hpp"
#include "base/runtime.hpp"
#include "app/process/rdp_device.hpp"
#include "program_run.hpp"
#include "socket_bench.hpp"
#include "support/loopback_port.hpp"
#include "support/loopback_relay.hpp"
#include "support/xrdp_server.hpp"

using namespace velmora;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * double(v.size() - 1))];
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Ends the run when a phase hangs (a blocking read has no limit of its own).
class Watchdog {
public:
    explicit Watchdog(pid_t child) : child_(child) {
        thread_ = std::thread([this] {
            while (!done_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                auto until = until_ns_.load();
                if (until != 0 && now_ns() > until) {
                    std::fprintf(stderr, "timed out: %s\n", phase_.load());
                    ::kill(child_, SIGKILL);
                    std::_Exit(1);
                }
            }
        });
    }
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }
    void arm(const char* phase, std::chrono::seconds limit) {
        phase_ = phase;
        until_ns_ = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    }
    void disarm() { until_ns_ = 0; }

private:
    pid_t child_;
    std::atomic<bool> done_{false};
    std::atomic<std::int64_t> until_ns_{0};
    std::atomic<const char*> phase_{""};
    std::thread thread_;
};

// Forwards each connection to xrdp; counts the client's fast-path PDUs
// (standard security leaves their first byte plain) and the time each one's
// last byte was read.
class InputProxy {
public:
    explicit InputProxy(std::uint16_t upstream)
        : relay_(upstream, [this](int from, int to) { upstream_bytes(from, to); }, velmora::test::relay_bytes) {}
    std::uint16_t port() const { return relay_.port(); }

    std::atomic<std::uint64_t> fastpath{0};  // notified on each change
    std::atomic<std::int64_t> last_ns{0};

private:
    // Client to server: forwarded as read, split into PDUs beside.
    void upstream_bytes(int from, int to) {
        std::vector<std::uint8_t> pending;
        std::uint8_t buf[65536];
        bool counting = true;
        for (;;) {
            ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0) break;
            const std::int64_t at = now_ns();
            if (!velmora::test::write_all(to, buf, std::size_t(n))) break;
            if (!counting) continue;
            pending.insert(pending.end(), buf, buf + n);
            std::size_t used = 0;
            int seen = 0;
            for (;;) {
                const std::uint8_t* p = pending.data() + used;
                const std::size_t left = pending.size() - used;
                if (left < 2) break;
                std::size_t len = 0;
                const bool fast = (p[0] & 0x03) == 0;
                if (!fast) {
                    if (left < 4) break;
                    len = std::size_t(p[2]) << 8 | p[3];
                } else if (p[1] & 0x80) {
                    if (left < 3) break;
                    len = std::size_t(p[1] & 0x7F) << 8 | p[2];
                } else {
                    len = p[1];
                }
                if (len < 2) {  // not RDP: only forwarded from here on
                    counting = false;
                    break;
                }
                if (left < len) break;
                used += len;
                if (fast) ++seen;
            }
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
            if (seen > 0) {
                last_ns = at;
                fastpath += std::uint64_t(seen);
                fastpath.notify_all();
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    velmora::test::LoopbackRelay relay_;  // last: its threads use the members above
};

// A device with its RDP profile, saved through the local API; its id.
std::string save_device(const std::string& name, std::uint16_t port, int security) {
    auto answer = velmora::test::http_call(boost::beast::http::verb::post, "/device/save_with_config",
                                           velmora::test::rdp_device_body(name, port, security, true).dump());
    auto body = json::parse(answer.body, nullptr, false);
    if (body.is_discarded() || body["code"] != 200) {
        std::fprintf(stderr, "device save failed: %s\n", answer.body.c_str());
        return {};
    }
    return body["data"]["device"]["id"];
}

std::string packet(int type, const std::string& session, const json& data) {
    return "42" + json::array({"msg", {{"type", type}, {"session_id", session}, {"payload", {{"data", data}}}}}).dump();
}

std::string open_packet(const std::string& session, const std::string& device) {
    json size = {{"dpi", 0}, {"cols", 80}, {"rows", 24}, {"pixel_width", 800}, {"pixel_height", 600}};
    return packet(80, session, {{"deviceId", device}, {"size", size}});
}

// A "msg" the program sent: its type and session, or type -1.
struct Seen {
    int type = -1;
    std::string session;
    json payload;
};

Seen next_msg(bench::SocketClient& c) {
    auto text = c.read_view();
    if (c.binary()) return {};
    // "42[...]" or, for an event with attachments, "45N-[...]".
    std::size_t at = 0;
    if (text.rfind("42", 0) == 0) at = 2;
    else if (text.rfind("45", 0) == 0) at = text.find('-') + 1;
    else return {};
    auto parsed = json::parse(text.substr(at), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.size() < 2 || parsed[0] != "msg") return {};
    const json& m = parsed[1];
    Seen s;
    s.type = m.value("type", -1);
    s.session = m.value("session_id", "");
    if (m.contains("payload")) s.payload = m["payload"];
    return s;
}

// When each session reached each open step (84), and its desktop size (86).
using StepTimes = std::map<int, std::vector<Clock::time_point>>;

// Reads until every session in `want` has sent `type`; the time each did.
// An error (82) of one of them ends the run.
std::map<std::string, Clock::time_point> wait_all(bench::SocketClient& c, int type, std::set<std::string> want,
                                                  StepTimes* steps = nullptr) {
    std::map<std::string, Clock::time_point> at;
    while (!want.empty()) {
        Seen s = next_msg(c);
        if (steps && want.contains(s.session)) {
            if (s.type == 84 && s.payload.is_object() && s.payload.contains("step_type"))
                (*steps)[s.payload["step_type"].get<int>()].push_back(Clock::now());
            else if (s.type == 86)
                (*steps)[86].push_back(Clock::now());
        }
        if (s.type == 82 && want.contains(s.session)) {
            std::fprintf(stderr, "session %s failed: %s\n", s.session.c_str(), s.payload.dump().c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        if (s.type == type && want.erase(s.session)) at[s.session] = Clock::now();
    }
    return at;
}

// Reads what has come, without waiting.
void drain(bench::SocketClient& c) {
    while (c.pending() > 0) (void)c.read_view();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int trips = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    const int at_once = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    const int singles = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const std::string console_copy = argc > 5 ? argv[5] : "";
    runtime::start();  // the echo server is the program's own code: its runtime runs
    if (velmora::test::port_accepts(18790)) {
        std::fprintf(stderr, "port 18790 is taken: another program serves it\n");
        return 1;
    }
    const auto dir = fs::temp_directory_path() / ("velmora-bench-rdp-socket-" + std::to_string(::getpid()));
    fs::create_directories(dir / "plain");
    fs::create_directories(dir / "tls");
    int rc = 0;
    {
        // Standard security for the input proxy; TLS for the opens. fork=true:
        // each connection gets an xrdp process of its own.
        velmora::test::XrdpServer plain(dir / "plain", "rdp", "low", "fork=true\n", false, "ERROR");
        velmora::test::XrdpServer tls(dir / "tls", "tls", "high", "fork=true\n", false, "ERROR");
        if (!plain.ready() || !tls.ready()) {
            std::fprintf(stderr, "xrdp peer: %s%s\n", plain.why_not().c_str(), tls.why_not().c_str());
            return 1;
        }
        InputProxy proxy(plain.port());
        bench::Run program = bench::start(dir / "data");
        Watchdog watchdog(program.pid);
        watchdog.arm("program start", std::chrono::seconds(60));
        if (!bench::wait_ready(program.out) || !velmora::test::wait_accepting(18790, std::chrono::seconds(20))) {
            std::fprintf(stderr, "the program did not start\n");
            bench::stop(program);
            return 1;
        }
        // The program's console is read on, or its writes would stall.
        std::thread console([fd = program.out, console_copy] {
            std::ofstream copy;
            if (!console_copy.empty()) copy.open(console_copy, std::ios::binary);
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                if (copy) copy.write(buf, n).flush();
            }
        });
        const std::string plain_device = save_device("plain", proxy.port(), 0);
        const std::string tls_device = save_device("tls", tls.port(), 1);
        if (plain_device.empty() || tls_device.empty()) rc = 1;

        std::printf("load average at start: %s\n", loadavg().c_str());
        if (rc == 0) {
            // ---- input to the wire, beside the echo round trip ----
            bench::SocketHost echo_host(std::make_shared<bench::EchoListener>());
            bench::SocketClient echo(echo_host.port());
            echo.read();  // connect ack
            bench::SocketClient client(18790);
            client.read();
            watchdog.arm("input session open", std::chrono::seconds(60));
            client.write(open_packet("in", plain_device));
            wait_all(client, 80, {"in"});
            // The first frames settle.
            for (auto until = Clock::now() + std::chrono::seconds(1); Clock::now() < until;) {
                drain(client);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::string echo_msg = R"(42["msg",{"type":82,"session_id":"in","payload":{"data":[{"kind":"move","x":101,"y":202}]}}])";
            std::vector<double> input_us, echo_us, input_round, echo_round;
            for (int r = 0; r < rounds + 1; ++r) {  // round 0 warms up
                watchdog.arm("input round", std::chrono::seconds(120));
                std::vector<double> in_r, echo_r;
                for (int i = 0; i < trips; ++i) {
                    auto t0 = Clock::now();
                    echo.write(echo_msg);
                    auto back = echo.read_view();
                    auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                    if (back != echo_msg) {
                        std::fprintf(stderr, "unexpected echo\n");
                        std::_Exit(1);
                    }
                    echo_r.push_back(us);

                    // Alternate positions, so that each move is a real one.
                    const int x = 100 + (i % 2) * 300, y = 100 + (i % 3) * 100;
                    const std::string msg = packet(82, "in", json::array({{{"kind", "move"}, {"x", x}, {"y", y}}}));
                    const auto before = proxy.fastpath.load();
                    const auto start_ns = now_ns();
                    client.write(msg);
                    for (auto n = proxy.fastpath.load(); n == before; n = proxy.fastpath.load())
                        proxy.fastpath.wait(n);
                    in_r.push_back(double(proxy.last_ns.load() - start_ns) / 1000.0);
                    drain(client);
                }
                if (r == 0) continue;
                input_us.insert(input_us.end(), in_r.begin(), in_r.end());
                echo_us.insert(echo_us.end(), echo_r.begin(), echo_r.end());
                input_round.push_back(median(in_r));
                echo_round.push_back(median(echo_r));
            }
            const double in_m = median(input_us), echo_m = median(echo_us);
            std::printf("input: %d rounds of %d trips\n", rounds, trips);
            std::printf("  message 82 to its fast-path PDU at the proxy: median %.1f us, p90 %.1f, p99 %.1f\n", in_m,
                        quantile(input_us, 0.9), quantile(input_us, 0.99));
            std::printf("  socket echo round trip (anchor): median %.1f us, p90 %.1f, p99 %.1f\n", echo_m,
                        quantile(echo_us, 0.9), quantile(echo_us, 0.99));
            std::printf("  ratio %.3fx (target <= 1.5x)\n  each round (anchor/ours us):", in_m / echo_m);
            for (std::size_t i = 0; i < input_round.size(); ++i) std::printf(" %.1f/%.1f", echo_round[i], input_round[i]);
            std::printf("\n  load average: %s\n", loadavg().c_str());
            std::fflush(stdout);
            watchdog.arm("input session close", std::chrono::seconds(30));
            client.write(packet(81, "in", nullptr));
            wait_all(client, 81, {"in"});

            // ---- sessions opened at once, beside single opens ----
            bench::SocketClient opens(18790);
            opens.read();
            std::vector<double> walls, slowest_singles, all_singles;
            std::map<int, std::vector<double>> step_ms;  // per step: each session's time, each round
            for (int r = 0; r < rounds + 1; ++r) {  // round 0 warms up
                watchdog.arm("single opens", std::chrono::seconds(120));
                std::vector<double> single_ms;
                for (int i = 0; i < singles; ++i) {
                    const std::string id = "one" + std::to_string(i);
                    auto t0 = Clock::now();
                    opens.write(open_packet(id, tls_device));
                    auto at = wait_all(opens, 80, {id});
                    single_ms.push_back(std::chrono::duration<double, std::milli>(at[id] - t0).count());
                    opens.write(packet(81, id, nullptr));
                    wait_all(opens, 81, {id});
                }
                watchdog.arm("opens at once", std::chrono::seconds(120));
                std::set<std::string> ids;
                for (int i = 0; i < at_once; ++i) ids.insert("many" + std::to_string(i));
                auto t0 = Clock::now();
                for (const auto& id : ids) opens.write(open_packet(id, tls_device));
                StepTimes steps;
                auto at = wait_all(opens, 80, ids, &steps);
                if (r > 0)
                    for (auto& [step, times] : steps)
                        for (auto t : times)
                            step_ms[step].push_back(std::chrono::duration<double, std::milli>(t - t0).count());
                auto last = t0;
                for (auto& [id, t] : at) last = std::max(last, t);
                const double wall = std::chrono::duration<double, std::milli>(last - t0).count();
                watchdog.arm("closes of the sessions opened at once", std::chrono::seconds(60));
                for (const auto& id : ids) opens.write(packet(81, id, nullptr));
                wait_all(opens, 81, ids);
                if (r == 0) continue;
                walls.push_back(wall);
                slowest_singles.push_back(*std::max_element(single_ms.begin(), single_ms.end()));
                all_singles.insert(all_singles.end(), single_ms.begin(), single_ms.end());
                std::printf("  round %d: %d at once %.1f ms, singles", r, at_once, wall);
                for (double s : single_ms) std::printf(" %.1f", s);
                std::printf(" ms (load %s)\n", loadavg().c_str());
                std::fflush(stdout);
            }
            const double wall_m = median(walls), slow_m = median(slowest_singles);
            std::printf("opens: %d rounds, %d single opens each, then %d at once on one socket\n", rounds, singles,
                        at_once);
            std::printf("  %d at once, all opened: median %.1f ms\n", at_once, wall_m);
            std::printf("  slowest single open of the round (anchor): median %.1f ms (single opens: median %.1f, "
                        "slowest of the run %.1f)\n",
                        slow_m, median(all_singles), *std::max_element(all_singles.begin(), all_singles.end()));
            std::printf("  ratio %.3fx (target <= 1.5x)\n  load average: %s\n", wall_m / slow_m, loadavg().c_str());
            std::printf("  sessions opened at once, ms after the first write when each reached a step "
                        "(median / p90 / last; 86 is the desktop size):\n");
            for (auto& [step, v] : step_ms)
                std::printf("    step %d: %.1f / %.1f / %.1f\n", step, median(v), quantile(v, 0.9),
                            *std::max_element(v.begin(), v.end()));
        }
        watchdog.arm("program stop", std::chrono::seconds(30));
        ::kill(program.pid, SIGTERM);
        int status = 0;
        ::waitpid(program.pid, &status, 0);
        console.join();
        ::close(program.out);
        watchdog.disarm();
    }
    fs::remove_all(dir);
    return rc;
}
