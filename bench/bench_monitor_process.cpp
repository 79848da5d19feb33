// The real program with 10,000 TCP jobs at the 60 s minimum period against a
// loopback listener, one npm socket.io client taking every metric event:
// CPU of the program, in cores, over whole periods; beside it, same round,
// the same 10,000 connects a period made by a bare loop in a process of its
// own (no scheduler, callback, rings or events). Then the memory: resident
// size idle on an empty data directory, with the jobs after their first
// runs, and with every job's ring full (filled through the run-once route).
// Port 18790 is fixed: run it in a network namespace of its own,
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_monitor_process [rounds] [periods]'
// usage: bench_monitor_process [rounds=3] [periods=2]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connect_anchor.hpp"
#include "figures.hpp"
#include "program_http.hpp"
#include "process_usage.hpp"
#include "program_run.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr int kDevices = 1000;
constexpr int kPerDevice = 10;
constexpr int kJobs = kDevices * kPerDevice;
constexpr int kRingSize = 36;  // the default ring size
constexpr std::uint16_t kPort = bench::ProgramHttp::kPort;
constexpr auto kPeriod = std::chrono::seconds(60);

// The program being measured: a failed step ends it too.
bench::Run* measured = nullptr;

void expect_ok(const std::string& what, const std::string& body) {
    if (body.find("\"code\":200") == std::string::npos) {
        std::fprintf(stderr, "%s: %s\n", what.c_str(), body.substr(0, 400).c_str());
        if (measured) bench::stop(*measured);
        std::exit(1);
    }
}

std::string link_id(int d, int i) { return "l" + std::to_string(d) + "-" + std::to_string(i); }

// The rows of the 10,000 jobs, stored through the program's own routes; the
// jobs start when the program starts on a copy of this directory.
void make_template(const fs::path& dir, std::uint16_t target_port) {
    auto run = bench::start(dir);
    measured = &run;
    if (!bench::wait_ready(run.out)) std::exit(1);
    bench::ProgramHttp http;
    std::string devices = "[", job_devices = "[";
    for (int d = 0; d < kDevices; ++d) {
        devices += (d ? "," : "") + std::string("{\"id\":\"bench") + std::to_string(d) +
                   "\",\"name\":\"device " + std::to_string(d) +
                   "\",\"host\":\"127.0.0.1\",\"type\":1,\"os_type\":1,\"profile\":null,\"updated_at\":1700000000000}";
        job_devices += (d ? "," : "") + std::string("{\"id\":\"jd") + std::to_string(d) + "\",\"device_id\":\"bench" +
                       std::to_string(d) + "\",\"enabled\":true,\"updated_at\":1700000000000}";
    }
    expect_ok("devices", http.post("/device/insert_batch", devices + "]"));
    expect_ok("job devices", http.post("/job_device/insert_batch", job_devices + "]"));
    std::string indicators = "[";
    for (int i = 0; i < kPerDevice; ++i) {
        indicators += (i ? "," : "") + std::string("{\"id\":\"tcp") + std::to_string(i) + "\",\"name\":\"tcp " +
                      std::to_string(i) +
                      "\",\"sort\":0,\"enabled\":true,\"protocol\":6,\"arg\":{\"unit\":\"ms\",\"value\":\"" +
                      std::to_string(target_port) +
                      "\",\"template\":{\"id\":\"tcp-port\",\"argType\":2,\"labelI18n\":\"job.indicator.arg.tcp.port\","
                      "\"protocol\":6}},\"is_default\":false,\"parser_type\":1,\"parse_expr\":\"\",\"display_unit\":3,"
                      "\"alert_enabled\":false,\"alert_ai_on\":0,\"alert_rule_op\":0,\"alert_threshold\":\"\","
                      "\"transform_expr\":\"\",\"alert_sensitivity\":1}";
    }
    expect_ok("indicators", http.post("/job_indicator/insert_batch", indicators + "]"));
    // A batch of one device's links at a time: the whole table in one
    // statement passes SQLite's bound on variables.
    for (int d = 0; d < kDevices; ++d) {
        std::string links = "[";
        for (int i = 0; i < kPerDevice; ++i) {
            links += (i ? "," : "") + std::string("{\"id\":\"") + link_id(d, i) +
                     "\",\"interval_secs\":60,\"job_device_id\":\"jd" + std::to_string(d) +
                     "\",\"job_indicator_id\":\"tcp" + std::to_string(i) + "\"}";
        }
        expect_ok("links", http.post("/job_device_2_indicator/insert_batch", links + "]"));
    }
    bench::stop(run);
    measured = nullptr;
}

using bench::proc_stat;

// The npm client, counting metric events; the newest count is kept.
class MetricClient {
public:
    MetricClient() {
        auto modules = fs::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "node_modules";
        std::string cmd = "NODE_PATH='" + modules.string() +
                          "' exec node -e 'const {io}=require(\"socket.io-client\");"
                          "const s=io(\"http://127.0.0.1:" + std::to_string(kPort) +
                          "\",{transports:[\"websocket\"],reconnection:false});s.on(\"disconnect\",()=>process.exit(0));"
                          "let n=0;s.on(\"msg\",(m)=>{if(m.type===74)n++;});"
                          "s.on(\"connect\",()=>console.log(\"connected\"));setInterval(()=>console.log(n),100);' "
                          "2>/dev/null";
        pipe_ = ::popen(cmd.c_str(), "r");
        reader_ = std::thread([this] {
            char line[64];
            while (std::fgets(line, sizeof line, pipe_)) {
                if (line[0] == 'c') connected = true;
                else seen = std::atol(line);
            }
        });
    }
    ~MetricClient() {
        ::pclose(pipe_);  // the client exits when the program does
        reader_.join();
    }
    std::atomic<bool> connected{false};
    std::atomic<long> seen{0};

private:
    std::FILE* pipe_ = nullptr;
    std::thread reader_;
};

void print_summary(const char* what, const std::vector<double>& v, const char* unit) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%-44s median %.3f%s (%.3f-%.3f) over %zu rounds\n", what, bench::median(v), unit, *lo, *hi, v.size());
}

// The anchor's process: the bare loop on an io_context run by 4 threads, as
// the program's runtime is.
int anchor_main(std::uint16_t port, int periods) {
    bench::bare_connects_on_threads(port, kJobs, std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod), periods);
    return 0;
}

// CPU seconds and wall seconds of the anchor's process over `periods`.
std::pair<double, double> run_anchor(const char* self, std::uint16_t port, int periods) {
    return bench::run_child(self, {"--anchor", std::to_string(port), std::to_string(periods)});
}

// Every job's ring filled by run-once calls over 16 keep-alive connections.
void fill_rings() {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w) {
        workers.emplace_back([&] {
            bench::ProgramHttp http;
            for (int n; (n = next++) < kJobs * kRingSize;) {
                const int job = n % kJobs;
                expect_ok("run_once", http.post("/job_device_2_indicator/run_once/" +
                                                    link_id(job / kPerDevice, job % kPerDevice),
                                                "{}"));
            }
        });
    }
    for (auto& t : workers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--anchor") return anchor_main(std::atoi(argv[2]), std::atoi(argv[3]));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int periods = argc > 2 ? std::atoi(argv[2]) : 2;
    bench::AcceptListener listener;
    const auto work = fs::temp_directory_path() / ("velmora-bench-monitor-" + std::to_string(::getpid()));
    fs::create_directories(work);
    make_template(work / "template", listener.port());
    std::printf("10,000 TCP jobs (1,000 devices x 10) at 60 s, %d rounds of %d periods; load at start %s\n", rounds,
                periods, bench::loadavg().c_str());
    std::fflush(stdout);
    std::vector<double> ours, anchor, ratio, idle, first, full;
    for (int r = 0; r < rounds; ++r) {
        // Idle: the program on an empty data directory.
        {
            auto empty = work / ("empty" + std::to_string(r));
            auto run = bench::start(empty);
            if (!bench::wait_ready(run.out)) return 1;
            std::this_thread::sleep_for(std::chrono::seconds(2));
            idle.push_back(proc_stat(run.pid).rss_mib);
            bench::stop(run);
        }
        auto data = work / ("data" + std::to_string(r));
        fs::copy(work / "template", data, fs::copy_options::recursive);
        auto run = bench::start(data);
        measured = &run;
        if (!bench::wait_ready(run.out)) return 1;
        bench::drain_output(run);
        MetricClient client;
        while (!client.connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The first runs come at start: measured from a few seconds after
        // them over whole periods.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        first.push_back(proc_stat(run.pid).rss_mib);
        const auto probes0 = listener.accepted();
        const long seen0 = client.seen;
        const auto cpu0 = proc_stat(run.pid).cpu;
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kPeriod * periods);
        const double cpu = proc_stat(run.pid).cpu - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const auto probes = listener.accepted() - probes0;
        const long seen = client.seen - seen0;
        fill_rings();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        full.push_back(proc_stat(run.pid).rss_mib);
        bench::stop(run);
        measured = nullptr;
        fs::remove_all(data);
        fs::remove_all(work / ("empty" + std::to_string(r)));

        auto [a_cpu, a_wall] = run_anchor(argv[0], listener.port(), periods);
        ours.push_back(cpu / wall);
        anchor.push_back(a_cpu / a_wall);
        ratio.push_back(ours.back() / anchor.back());
        std::printf("round %d: velmora %.4f cores (probes %.1f/s, events seen %.1f/s); bare loop %.4f cores; "
                    "ratio %.2f; RSS idle %.1f MiB, after first runs %.1f, rings full %.1f; load %s\n",
                    r + 1, ours.back(), probes / wall, seen / wall, anchor.back(), ratio.back(), idle.back(),
                    first.back(), full.back(), bench::loadavg().c_str());
        std::fflush(stdout);
    }
    print_summary("velmora CPU (cores)", ours, "");
    print_summary("bare connect loop CPU (cores)", anchor, "");
    print_summary("ratio velmora / bare loop", ratio, "");
    std::vector<double> above;
    for (std::size_t i = 0; i < full.size(); ++i) above.push_back(full[i] - idle[i]);
    print_summary("RSS idle, empty data directory (MiB)", idle, "");
    print_summary("RSS after the first runs (MiB)", first, "");
    print_summary("RSS with every ring full (MiB)", full, "");
    print_summary("rings full above idle (MiB)", above, "");
    std::printf("load at end %s\n", bench::loadavg().c_str());
    listener.stop();
    fs::remove_all(work);
    return 0;
}
