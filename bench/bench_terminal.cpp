// A local shell through the socket: keystroke-to-echo latency and output
// throughput, the latter beside the same file read through a plain PTY.
// usage: bench_terminal [keystrokes] [file_mib] [rounds]
// With tests/peers installed, the npm client's rate is printed too.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/module/shell/client_shell_pty.hpp"
#include "platform/service/service_shell.hpp"
#include "socket_bench.hpp"
#include "terminal_output.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

namespace {

using bench::output_bytes;
using bench::plain_pty_mib_s;

// One local shell per socket: type 2 types into it, its events go back.
class ShellListener : public http::SocketListener {
public:
    explicit ShellListener(std::shared_ptr<ShellService> shells) : shells_(std::move(shells)) {}
    asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> socket) override {
        ConfigShell cfg;
        cfg.shell_descr.shell_id = "linux.bash";
        cfg.shell_descr.exe = "/bin/bash";
        cfg.shell_descr.args = {"--norc", "--noprofile"};
        cfg.shell_descr.env = {{"PS1", "$ "}};
        auto ctx = std::make_shared<ShellContext>(ShellContext{Shared<ConfigShell>(std::move(cfg)), {0, 200, 50, 0, 0}});
        client_ = std::make_shared<ClientShellPty>();
        auto shells = shells_;
        co_await client_->open(ctx, [socket, shells](RespEventShell ev) -> asio::awaitable<void> {
            co_await shells->handler_shell_event(socket, "b1", std::move(ev));
        });
        pid_t none = 0;
        shell_pid.compare_exchange_strong(none, client_->pid().value_or(0));
    }
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket>, http::SocketMessage msg) override {
        auto req = decode_req_socket_context(msg.data);
        co_await client_->write(as_payload<std::string>(req));
    }

    // The first connection's shell.
    std::atomic<pid_t> shell_pid{0};

private:
    std::shared_ptr<ShellService> shells_;
    std::shared_ptr<ClientShellPty> client_;
};


// The shell client with a sink that only counts output: the rate the PTY
// side reaches with no socket behind it.
double shell_client_mib_s(const std::filesystem::path& file, std::size_t expected) {
    ConfigShell cfg;
    cfg.shell_descr.shell_id = "linux.sh";
    cfg.shell_descr.exe = "/bin/sh";
    cfg.shell_descr.args = {"-c", "stty -echo; sleep 0.2; cat '" + file.string() + "'"};
    auto ctx = std::make_shared<ShellContext>(ShellContext{Shared<ConfigShell>(std::move(cfg)), {0, 200, 50, 0, 0}});
    auto shell = std::make_shared<ClientShellPty>();
    std::atomic<std::size_t> got{0};
    std::atomic<std::int64_t> first_ns{0};
    std::atomic<std::int64_t> last_ns{0};
    auto now_ns = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count(); };
    auto done = std::make_shared<std::promise<void>>();
    asio::co_spawn(runtime::io(), [&]() -> asio::awaitable<void> {
        co_await shell->open(ctx, [&](RespEventShell ev) -> asio::awaitable<void> {
            if (auto* out = std::get_if<RespEventShell::Output>(&ev.kind)) {
                if (got.load() == 0) first_ns = now_ns();
                if ((got += out->bytes.size()) >= expected && last_ns.load() == 0) {
                    last_ns = now_ns();
                    done->set_value();
                }
            }
            co_return;
        });
    }, asio::detached);
    auto result = done->get_future().wait_for(std::chrono::seconds(60));
    asio::co_spawn(runtime::io(), shell->close(), asio::use_future).wait();
    if (result != std::future_status::ready) return 0;
    return static_cast<double>(got.load()) / (1 << 20) / (static_cast<double>(last_ns - first_ns) / 1e9);
}

// Per thread name: time on a CPU and time runnable but waiting for one, in
// ms, as the scheduler has counted them so far.
struct ThreadTime {
    double run_ms = 0;
    double wait_ms = 0;
    double slices = 0;  // times it was put on a CPU
};
bool read_thread_time(const std::filesystem::path& task, std::string& name, ThreadTime& t) {
    std::ifstream comm(task / "comm");
    std::ifstream sched(task / "schedstat");
    double run_ns = 0;
    double wait_ns = 0;
    if (!std::getline(comm, name) || !(sched >> run_ns >> wait_ns >> t.slices)) return false;
    t.run_ms = run_ns / 1e6;
    t.wait_ms = wait_ns / 1e6;
    return true;
}

void add(ThreadTime& to, const ThreadTime& t, double sign = 1) {
    to.run_ms += sign * t.run_ms;
    to.wait_ms += sign * t.wait_ms;
    to.slices += sign * t.slices;
}

std::map<std::string, ThreadTime> thread_times() {
    std::map<std::string, ThreadTime> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        ThreadTime t;
        if (read_thread_time(task.path(), name, t)) add(out[name], t);
    }
    return out;
}

// Follows the processes the shell `pid` starts (the cat of a round) while
// `stop` is false: each one's last counts, by pid.
void watch_shell_children(pid_t pid, const std::atomic<bool>& stop, std::map<pid_t, std::pair<std::string, ThreadTime>>& seen) {
    auto children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    while (!stop) {
        std::ifstream list(children);
        for (pid_t child; list >> child;) {
            std::string name;
            ThreadTime t;
            if (read_thread_time("/proc/" + std::to_string(child), name, t)) seen[child] = {name, t};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // An even count: each key is followed by a backspace, so the line is empty again.
    int keys = (argc > 1 ? std::atoi(argv[1]) : 2000) / 2 * 2;
    if (keys < 2) keys = 2;
    std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 32;
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    runtime::start();
    auto ws_manager = std::make_shared<WsManager>();
    auto shells = std::make_shared<ShellService>(ws_manager, native_shell_platform());

    // The server runs on the program's own runtime, as in the application.
    auto listener = std::make_shared<ShellListener>(shells);
    bench::SocketServer server(runtime::io(), listener);

    bench::SocketClient client(server.port());
    auto read = [&] { return client.read(); };
    auto type = [&](const std::string& keys_json) {
        client.write(R"(42["msg",{"type":2,"session_id":"b1","payload":{"data":)" + keys_json + "}}]");
    };
    // Until the prompt shows, the shell is not reading keys yet.
    for (std::string seen; seen.find("36,32]") == std::string::npos;) seen += read();

    std::vector<double> micros;
    for (int i = 0; i < keys + 200; ++i) {
        auto start = clock_type::now();
        type(i % 2 ? R"("\u007f")" : R"("a")");  // a key, then backspace: the line stays empty
        while (output_bytes(read(), 3) == 0) {
        }
        auto us = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
        if (i >= 200) micros.push_back(us);
        // The backspace echo may come in two pieces; let it settle.
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("keystroke to echo over the socket: %d keys\nmedian_us %.1f\np90_us %.1f\np99_us %.1f\n", keys,
                at(0.5), at(0.9), at(0.99));
    std::fflush(stdout);

    auto file = std::filesystem::temp_directory_path() / "velmora-bench-output.txt";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(99, 'x');
        line.push_back('\n');
        for (std::size_t i = 0; i < mib * (1 << 20) / line.size(); ++i) out << line;
    }
    auto size = std::filesystem::file_size(file);
    // The PTY turns each "\n" into "\r\n".
    auto expected = size + size / 100;
    // One read of the file through the socket: output bytes per second.
    auto socket_round = [&](std::size_t& events) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        type("\"cat " + file.string() + "\\r\"");
        std::size_t got = 0;
        auto start = clock_type::now();
        auto end = start;
        bool started = false;
        bool prompt = false;
        while (got < expected || !prompt) {
            auto packet = client.read_view();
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
            prompt = got >= expected && packet.find("36,32]") != std::string::npos;
        }
        auto secs = std::chrono::duration<double>(end - start).count();
        return static_cast<double>(std::min(got, expected)) / (1 << 20) / secs;
    };
    // Rounds of the socket and the anchor take turns, so that a spell of load
    // on the machine falls on both; the medians are compared.
    std::vector<double> socket_rates;
    std::vector<double> pty_rates;
    std::vector<double> alone_rates;
    std::size_t events = 0;
    // Where the socket rounds spend CPU in this process, per thread name.
    std::map<std::string, ThreadTime> times;
    double socket_secs = 0;
    for (int r = 0; r < rounds; ++r) {
        auto before = thread_times();
        std::atomic<bool> stop{false};
        std::map<pid_t, std::pair<std::string, ThreadTime>> children;
        std::thread watcher(watch_shell_children, listener->shell_pid.load(), std::cref(stop), std::ref(children));
        socket_rates.push_back(socket_round(events));
        stop = true;
        watcher.join();
        for (auto& [pid, named] : children) add(times[named.first + " (shell's child)"], named.second);
        socket_secs += static_cast<double>(expected) / (1 << 20) / socket_rates.back();
        for (auto& [name, t] : thread_times()) {
            add(times[name], t);
            add(times[name], before[name], -1);
        }
        alone_rates.push_back(shell_client_mib_s(file, expected));
        // The anchor's terminal is set as the shell's is: the kernel's output
        // processing ("\n" to "\r\n") costs both sides alike.
        pty_rates.push_back(plain_pty_mib_s(file, expected, bench::PtyMode::cooked));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double socket_rate = median(socket_rates);
    double pty_rate = median(pty_rates);
    std::size_t got = expected * static_cast<std::size_t>(rounds);
    // The npm client, which parses every event, over a shell of its own.
    std::string node_line = "node_client_mib_s n/a (run npm install in tests/peers)\n";
    // The tree's bench folder, two levels above this program (build/bench).
    auto bench_dir = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "bench";
    auto script = bench_dir / "terminal_node_client.js";
    auto peers = bench_dir.parent_path() / "tests" / "peers" / "node_modules";
    if (std::filesystem::exists(peers / "socket.io-client")) {
        auto cmd = "node '" + script.string() + "' " + std::to_string(server.port()) + " '" + file.string() + "' " +
                   std::to_string(expected);
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char line[256];
            node_line.clear();
            while (std::fgets(line, sizeof line, p)) node_line += line;
            ::pclose(p);
        }
    }
    // A raw terminal's rate, for reference only.
    double raw_rate = plain_pty_mib_s(file, expected, bench::PtyMode::raw);
    double client_rate = median(alone_rates);
    std::printf("output of a %zu MiB file, %d rounds, in %zu events (%.1f KiB each)\nsocket_mib_s %.1f\nplain_pty_mib_s %.1f\nratio %.2f\n", mib, rounds, events,
                static_cast<double>(got) / 1024 / static_cast<double>(events ? events : 1), socket_rate,
                pty_rate, socket_rate / pty_rate);
    std::printf("plain_pty_raw_mib_s %.1f\n", raw_rate);
    // The client's thread is the program's main thread.
    std::printf("socket rounds, %% of their transfer time on a CPU / waiting for one, and times scheduled per MiB:");
    double mibs = static_cast<double>(expected) * rounds / (1 << 20);
    for (auto& [name, t] : times)
        std::printf(" %s %.0f/%.0f %.0f", name.c_str(), t.run_ms / 10 / socket_secs, t.wait_ms / 10 / socket_secs,
                    t.slices / mibs);
    std::printf("\n");
    std::printf("%s", node_line.c_str());
    // Where the time goes: the shell client alone, its events counted and dropped.
    std::printf("shell_client_alone_mib_s %.1f\n", client_rate);
    std::filesystem::remove(file);
    std::fflush(stdout);
    std::_Exit(0);
}
