// A local shell of the real program through its socket: keystroke-to-echo
// latency beside the same bash on a plain PTY, and output throughput of a
// `cat` beside the same file read through a plain cooked PTY, counted by a
// client that only reads frames and by the npm client parsing every event.
// Ours and the anchor take turns, round by round.
// usage: bench_terminal [keystrokes] [file_mib] [rounds]
// (0 keystrokes: the output part alone; a file_mib of 0: the keystrokes alone.)
// The program listens on its fixed port: run it in a network namespace of
// its own, `unshare -n sh -c 'ip link set lo up && bench_terminal'`.
// VELMORA_BENCH_BINARY names another build of the program to measure.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "program_run.hpp"
#include "socket_bench.hpp"
#include "terminal_output.hpp"

using namespace velmora;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using bench::output_bytes;
using bench::plain_pty_mib_s;

constexpr std::uint16_t kPort = 18790;
// The prompt every shell of the benchmark is given, "$ " at the end of an
// output event.
constexpr std::string_view kPromptBytes = "36,32]";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Per thread name of a process: CPU time, time runnable but waiting for a
// CPU (ms), times put on a CPU, and context switches.
struct ThreadTime {
    double run_ms = 0;
    double wait_ms = 0;
    double slices = 0;
    double switches = 0;
};

void add(ThreadTime& to, const ThreadTime& t, double sign = 1) {
    to.run_ms += sign * t.run_ms;
    to.wait_ms += sign * t.wait_ms;
    to.slices += sign * t.slices;
    to.switches += sign * t.switches;
}

bool read_task(const fs::path& task, std::string& name, ThreadTime& t) {
    std::ifstream comm(task / "comm");
    std::ifstream sched(task / "schedstat");
    std::ifstream status(task / "status");
    double run_ns = 0, wait_ns = 0;
    if (!std::getline(comm, name) || !(sched >> run_ns >> wait_ns >> t.slices)) return false;
    t.run_ms = run_ns / 1e6;
    t.wait_ms = wait_ns / 1e6;
    for (std::string key; status >> key;) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            double n = 0;
            status >> n;
            t.switches += n;
        }
    }
    return true;
}

std::map<std::string, ThreadTime> thread_times(pid_t pid) {
    std::map<std::string, ThreadTime> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        ThreadTime t;
        if (read_task(task.path(), name, t)) add(out[name], t);
    }
    return out;
}

void accumulate(std::map<std::string, ThreadTime>& into, const std::map<std::string, ThreadTime>& before,
                const std::map<std::string, ThreadTime>& after) {
    for (auto& [name, t] : after) {
        add(into[name], t);
        if (auto it = before.find(name); it != before.end()) add(into[name], it->second, -1);
    }
}

// The socket client of the benchmark, with the shell it opened.
struct SocketShell {
    bench::SocketClient client;
    std::string session;

    SocketShell(std::uint16_t port, std::string id) : client(port), session(std::move(id)) {
        client.write(R"(42["msg",{"type":0,"session_id":")" + session +
                     R"(","payload":{"data":{"shellId":"linux.bash","size":{"dpi":96,"cols":200,"rows":50,"pixel_width":0,"pixel_height":0}}}}])");
        type_json("\"PS1='$ '\\r\"");
        wait_prompt();
    }
    void type_json(const std::string& keys_json) {
        client.write(R"(42["msg",{"type":2,"session_id":")" + session + R"(","payload":{"data":)" + keys_json + "}}]");
    }
    void wait_prompt() {
        for (std::string_view seen; seen.find(kPromptBytes) == std::string_view::npos;) seen = client.read_view();
    }
    // Reads what has already come.
    void drain() {
        while (client.pending() > 0) client.read_view();
    }
};

// The same bash on a plain PTY, read and written directly.
struct PlainShell {
    int master = -1;
    pid_t pid = -1;

    PlainShell() {
        winsize ws{50, 200, 0, 0};
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            execl("/bin/bash", "bash", nullptr);
            _exit(127);
        }
        write_all("PS1='$ '\r");
        std::string seen;
        while (seen.size() < 2 || seen.compare(seen.size() - 2, 2, "$ ") != 0) seen += read_some();
    }
    ~PlainShell() {
        ::close(master);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    void write_all(std::string_view s) {
        while (!s.empty()) {
            auto n = ::write(master, s.data(), s.size());
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    std::string read_some() {
        char buf[4096];
        auto n = ::read(master, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void drain() {
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) read_some();
    }
};

// One batch of keystrokes, each a key and then a backspace so that the line
// stays empty; the time from writing a key to the first byte of its echo.
template <class Type, class Echo, class Drain>
std::vector<double> key_batch(int keys, Type type, Echo echo, Drain drain) {
    std::vector<double> micros;
    for (int i = 0; i < keys; ++i) {
        auto start = clock_type::now();
        type(i % 2 != 0);
        echo();
        micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        // The backspace's echo may come in pieces; let it settle.
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
        drain();
    }
    return micros;
}

// One `cat` of the file through the socket: output bytes per second.
double socket_round(SocketShell& shell, const fs::path& file, std::size_t expected, std::size_t& events) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shell.type_json("\"cat " + file.string() + "\\r\"");
    std::size_t got = 0;
    auto start = clock_type::now();
    auto end = start;
    bool started = false;
    bool prompt = false;
    while (got < expected || !prompt) {
        auto packet = shell.client.read_view();
        auto n = output_bytes(packet, 3);
        if (n && !started) {
            start = clock_type::now();
            started = true;
        }
        if (got < expected) {
            got += n;
            events += n ? 1 : 0;
            if (got >= expected) end = clock_type::now();
        }
        // The next round types only once the prompt is back.
        prompt = got >= expected && packet.find(kPromptBytes) != std::string_view::npos;
    }
    return static_cast<double>(std::min(got, expected)) / (1 << 20) / std::chrono::duration<double>(end - start).count();
}

// The npm client over a shell of its own; 0 when it failed.
double node_round(const fs::path& script, const fs::path& file, std::size_t expected, std::string& failure,
                  std::string& line) {
    auto cmd = "node '" + script.string() + "' " + std::to_string(kPort) + " '" + file.string() + "' " +
               std::to_string(expected) + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p)) out += line;
        ::pclose(p);
    }
    auto at = out.find("node_client_mib_s ");
    if (at == std::string::npos) {
        failure = out;
        return 0;
    }
    line = out.substr(at, out.find('\n', at) - at);
    return std::atof(out.c_str() + at + 18);
}

void print_series(const char* name, const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%s median %.2f range %.2f-%.2f (", name, median(v), *lo, *hi);
    for (std::size_t i = 0; i < v.size(); ++i) std::printf("%s%.2f", i ? " " : "", v[i]);
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    int keys = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (keys != 0) keys = std::max(2, keys / 2 * 2);
    std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
    int rounds = argc > 3 ? std::max(5, std::atoi(argv[3])) : 5;

    // Both shells start with no start-up file of the user's.
    auto root = fs::temp_directory_path() / ("velmora-bench-terminal-" + std::to_string(::getpid()));
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    std::printf("load before %s\n", loadavg().c_str());

    auto run = bench::start(root / "data");
    if (!bench::wait_ready(run.out)) {
        std::fprintf(stderr, "the program did not get ready\n");
        return 1;
    }
    // Its console is read on, so that its logging never waits for the pipe.
    std::thread([fd = run.out] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }).detach();
    std::optional<SocketShell> shell;
    for (int tries = 0; !shell; ++tries) {
        try {
            shell.emplace(kPort, "b1");
        } catch (const std::exception& e) {
            if (tries > 200) {
                std::fprintf(stderr, "no socket on port %u: %s\n", kPort, e.what());
                bench::stop(run);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    PlainShell plain;

    // Keystrokes: batches of ours and of the anchor alternate.
    if (keys > 0) {
        const int per_round = std::max(2, keys / rounds / 2 * 2);
        std::vector<double> ours_us, plain_us, ours_medians, plain_medians;
        double switches = 0;
        std::map<std::string, ThreadTime> key_times;
        auto key_json = [](bool backspace) { return backspace ? std::string(R"("\u007f")") : std::string(R"("a")"); };
        // Warm-up of both.
        key_batch(200, [&](bool bs) { shell->type_json(key_json(bs)); },
                  [&] { while (output_bytes(shell->client.read_view(), 3) == 0) {} }, [&] { shell->drain(); });
        key_batch(200, [&](bool bs) { plain.write_all(bs ? "\x7f" : "a"); }, [&] { plain.read_some(); },
                  [&] { plain.drain(); });
        for (int r = 0; r < rounds; ++r) {
            auto before = thread_times(run.pid);
            auto ours = key_batch(per_round, [&](bool bs) { shell->type_json(key_json(bs)); },
                                  [&] { while (output_bytes(shell->client.read_view(), 3) == 0) {} },
                                  [&] { shell->drain(); });
            accumulate(key_times, before, thread_times(run.pid));
            auto theirs = key_batch(per_round, [&](bool bs) { plain.write_all(bs ? "\x7f" : "a"); },
                                    [&] { plain.read_some(); }, [&] { plain.drain(); });
            ours_medians.push_back(median(ours));
            plain_medians.push_back(median(theirs));
            ours_us.insert(ours_us.end(), ours.begin(), ours.end());
            plain_us.insert(plain_us.end(), theirs.begin(), theirs.end());
        }
        std::printf("keystroke to echo, %d rounds of %d keys\n", rounds, per_round);
        print_series("socket_us (round medians)", ours_medians);
        print_series("plain_pty_us (round medians)", plain_medians);
        std::printf("socket_us p90 %.1f p99 %.1f; plain_pty_us p90 %.1f\n", [&] {
            auto v = ours_us;
            std::sort(v.begin(), v.end());
            return v[v.size() * 9 / 10];
        }(), [&] {
            auto v = ours_us;
            std::sort(v.begin(), v.end());
            return v[v.size() * 99 / 100];
        }(), [&] {
            auto v = plain_us;
            std::sort(v.begin(), v.end());
            return v[v.size() * 9 / 10];
        }());
        for (auto& [name, t] : key_times) switches += t.switches;
        std::printf("echo ratio %.2f (median of all keys %.1f us vs %.1f us); program context switches per key %.1f\n",
                    median(ours_us) / median(plain_us), median(ours_us), median(plain_us),
                    switches / (per_round * rounds));
        std::printf("program threads per key: CPU us, context switches:");
        for (auto& [name, t] : key_times)
            if (t.switches > 0)
                std::printf(" %s %.1f %.2f", name.c_str(), t.run_ms * 1000 / (per_round * rounds),
                            t.switches / (per_round * rounds));
        std::printf("\nload after echo %s\n", loadavg().c_str());
        std::fflush(stdout);
    }
    if (mib == 0) {
        bench::stop(run);
        fs::remove_all(root);
        std::_Exit(0);
    }

    auto file = root / "output.txt";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(99, 'x');
        line.push_back('\n');
        for (std::size_t i = 0; i < mib * (1 << 20) / line.size(); ++i) out << line;
    }
    auto size = fs::file_size(file);
    // The PTY turns each "\n" into "\r\n".
    auto expected = size + size / 100;

    auto bench_dir = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "bench";
    auto script = bench_dir / "terminal_node_client.js";
    bool node = fs::exists(bench_dir.parent_path() / "tests" / "peers" / "node_modules" / "socket.io-client");

    std::vector<double> socket_rates, pty_rates, node_rates, socket_ratios, node_ratios, reader_cpu;
    std::vector<double> pty_writer_ms, pty_reader_ms, pty_switches;
    std::size_t events = 0;
    std::map<std::string, ThreadTime> times;
    double socket_secs = 0;
    std::string node_failure;
    std::string node_line;
    // The anchor's rate drifts with the machine's load and with where the
    // scheduler puts its two sides: each round of ours is set beside the
    // anchor runs just before and after it, whose mean it is divided by.
    auto anchor = [&] {
        bench::PtyCost cost;
        // The anchor's terminal is set as the shell's is: the kernel's output
        // processing ("\n" to "\r\n") costs both sides alike.
        pty_rates.push_back(plain_pty_mib_s(file, expected, bench::PtyMode::cooked, &cost));
        double mib = static_cast<double>(expected) / (1 << 20);
        pty_writer_ms.push_back(cost.writer_ms / mib);
        pty_reader_ms.push_back(cost.reader_ms / mib);
        pty_switches.push_back(static_cast<double>(cost.reader_switches) / mib);
    };
    anchor();
    for (int r = 0; r < rounds; ++r) {
        auto before = thread_times(run.pid);
        rusage self_before{};
        ::getrusage(RUSAGE_THREAD, &self_before);
        socket_rates.push_back(socket_round(*shell, file, expected, events));
        rusage self_after{};
        ::getrusage(RUSAGE_THREAD, &self_after);
        accumulate(times, before, thread_times(run.pid));
        double secs = static_cast<double>(expected) / (1 << 20) / socket_rates.back();
        socket_secs += secs;
        reader_cpu.push_back((bench::cpu_ms(self_after) - bench::cpu_ms(self_before)) / 10 / secs);
        if (node) node_rates.push_back(node_round(script, file, expected, node_failure, node_line));
        anchor();
        double beside = (pty_rates[r] + pty_rates[r + 1]) / 2;
        socket_ratios.push_back(socket_rates.back() / beside);
        if (node) node_ratios.push_back(node_rates.back() / beside);
    }
    std::printf("output of a %zu MiB file, %d rounds, frame reader's events %.1f KiB each on average\n", mib,
                rounds, static_cast<double>(expected) * rounds / 1024 / static_cast<double>(events ? events : 1));
    print_series("socket_mib_s", socket_rates);
    print_series("plain_pty_cooked_mib_s", pty_rates);
    print_series("plain_pty cat side CPU ms/MiB", pty_writer_ms);
    print_series("plain_pty reader CPU ms/MiB", pty_reader_ms);
    print_series("plain_pty reader switches/MiB", pty_switches);
    print_series("frame reader CPU % of its transfer", reader_cpu);
    print_series("socket/plain ratio", socket_ratios);
    std::printf("output ratio (medians) %.2f\n", median(socket_rates) / median(pty_rates));
    if (node) {
        print_series("node_client_mib_s", node_rates);
        print_series("node/plain ratio", node_ratios);
        std::printf("node ratio (medians) %.2f; last round: %s\n", median(node_rates) / median(pty_rates),
                    node_line.c_str());
        if (!node_failure.empty()) std::printf("node client failed once: %s\n", node_failure.c_str());
        // The ceiling of the npm client: its own decoding of the same events, no socket.
        auto cmd = "node '" + (bench_dir / "terminal_node_parse.js").string() + "' " + std::to_string(mib) + " 2>&1";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, p)) std::fputs(line, stdout);
            ::pclose(p);
        }
    } else {
        std::printf("node_client n/a (run npm install in tests/peers)\n");
    }
    std::printf("program threads over the frame reader's rounds: %% of their transfer time on a CPU / waiting "
                "for one, times scheduled per MiB:");
    double mibs = static_cast<double>(expected) * rounds / (1 << 20);
    for (auto& [name, t] : times)
        if (t.run_ms > 1)
            std::printf(" %s %.0f/%.0f %.1f", name.c_str(), t.run_ms / 10 / socket_secs, t.wait_ms / 10 / socket_secs,
                        t.slices / mibs);
    std::printf("\nload after output %s\n", loadavg().c_str());
    std::fflush(stdout);
    bench::stop(run);
    fs::remove_all(root);
    std::_Exit(0);
}
