// The real program with 10,000 TCP jobs at the 60 s minimum period (100
// monitored devices of 100 TCP indicators, saved through the indicator save
// route) against one loopback listener, in three layouts: all healthy; 11%
// unreachable as 11 whole devices; the same 11% mixed into every device (11
// of each device's 100). Unreachable jobs probe a port whose full accept
// queue drops every SYN, so each waits out its 5 s time-out. Figures: the
// healthy jobs' periods (median, p90, p99, share within 2% of 60 s, from the
// samples' times), the unreachable jobs' periods, the resident size every
// 10 s, and the program's CPU beside a bare connect loop making the healthy
// connects (anchor, same run, a process of its own).
// Port 18790 is fixed: run it in a network namespace of its own,
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_monitor_unreachable [layouts] [seconds]'
// usage: bench_monitor_unreachable [healthy,devices,mixed] [seconds=580]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/process/monitor_rows.hpp"
#include "connect_anchor.hpp"
#include "figures.hpp"
#include "process_usage.hpp"
#include "program_http.hpp"
#include "program_run.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::json;

namespace {

constexpr int kDevices = 100;
constexpr int kPerDevice = 100;
constexpr int kUnreachablePerDevice = 11;  // and as many whole devices
constexpr double kPeriod = 60.0;

enum class Layout { Healthy, Devices, Mixed };

bool unreachable(Layout layout, int d, int i) {
    switch (layout) {
        case Layout::Healthy: return false;
        case Layout::Devices: return d % 9 == 4 && d / 9 < kUnreachablePerDevice;  // 11 devices spread out
        case Layout::Mixed: return i % 9 == 4 && i / 9 < kUnreachablePerDevice;   // 11 of each device's
    }
    return false;
}

struct Job {
    std::string job_device, indicator;
    bool unreachable = false;
};

// The devices through their batch routes, then every job through the
// indicator save route (over 8 connections), which starts it at once.
std::vector<Job> save_jobs(Layout layout, std::uint16_t open_port, std::uint16_t hole_port) {
    bench::ProgramHttp http;
    std::string devices = "[", job_devices = "[";
    for (int d = 0; d < kDevices; ++d) {
        devices += (d ? "," : "") + std::string("{\"id\":\"bench") + std::to_string(d) + "\",\"name\":\"device " +
                   std::to_string(d) +
                   "\",\"host\":\"127.0.0.1\",\"type\":1,\"os_type\":1,\"profile\":null,\"updated_at\":1700000000000}";
        job_devices += (d ? "," : "") + std::string("{\"id\":\"jd") + std::to_string(d) + "\",\"device_id\":\"bench" +
                       std::to_string(d) + "\",\"enabled\":true,\"updated_at\":1700000000000}";
    }
    http.post("/device/insert_batch", devices + "]");
    http.post("/job_device/insert_batch", job_devices + "]");
    std::vector<Job> jobs(kDevices * kPerDevice);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            bench::ProgramHttp conn;
            for (int n; (n = next++) < kDevices * kPerDevice;) {
                const int d = n / kPerDevice, i = n % kPerDevice;
                auto& job = jobs[n];
                job.job_device = "jd" + std::to_string(d);
                job.unreachable = unreachable(layout, d, i);
                auto body = json{{"interval_secs", 60}, {"job_device_id", job.job_device},
                                 {"job_indicator", test::tcp_indicator("tcp " + std::to_string(n),
                                                             job.unreachable ? hole_port : open_port)}};
                auto answer = json::parse(conn.post("/job_indicator/save_with_job", body.dump()));
                job.indicator = answer["data"]["job_indicator_id"];
            }
        });
    }
    for (auto& t : workers) t.join();
    return jobs;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Periods {
    std::vector<double> healthy, healthy_late, unreachable;
    long healthy_never = 0, healthy_jobs = 0;
};

// Periods from the samples' times in each job's ring, counted for the
// window from `from` (ms) on; `late`: the second half of the window.
Periods read_periods(const std::vector<Job>& jobs, std::int64_t from, std::int64_t late) {
    Periods out;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            bench::ProgramHttp http;
            for (std::size_t n; (n = next++) < jobs.size();) {
                const auto& job = jobs[n];
                auto samples = json::parse(http.get("/job_indicator_value/select_by_job_device_id/" + job.job_device +
                                                    "/job_indicator_id/" + job.indicator + "/range/0"))["data"];
                std::vector<std::int64_t> t;
                for (const auto& s : samples) t.push_back(s["updated_at"].get<std::int64_t>());
                std::sort(t.begin(), t.end());
                std::lock_guard lock(mutex);
                if (!job.unreachable) {
                    ++out.healthy_jobs;
                    if (std::none_of(t.begin(), t.end(), [&](std::int64_t x) { return x >= from; })) ++out.healthy_never;
                }
                for (std::size_t k = 1; k < t.size(); ++k) {
                    if (t[k] < from) continue;
                    const double p = (t[k] - t[k - 1]) / 1000.0;
                    if (job.unreachable) {
                        out.unreachable.push_back(p);
                    } else {
                        out.healthy.push_back(p);
                        if (t[k - 1] >= late) out.healthy_late.push_back(p);
                    }
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    return out;
}

void print_periods(const char* what, const std::vector<double>& v) {
    const auto within = std::count_if(v.begin(), v.end(), [](double p) { return std::abs(p - kPeriod) <= kPeriod * 0.02; });
    std::printf("  %-26s median %.2f s, p90 %.2f s, p99 %.2f s, within 2%% %.1f%% of %zu\n", what, pct(v, 0.5),
                pct(v, 0.9), pct(v, 0.99), v.empty() ? 0.0 : 100.0 * within / v.size(), v.size());
}

int anchor_main(std::uint16_t port, int per_period, int periods) {
    bench::bare_connects_on_threads(port, per_period, std::chrono::seconds(60), periods);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--anchor")
        return anchor_main(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    const std::string which = argc > 1 ? argv[1] : "healthy,devices,mixed";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 580;
    bench::AcceptListener listener;
    std::uint16_t hole_port = 0;
    auto hole = bench::black_hole(hole_port);
    const auto work = fs::temp_directory_path() / ("velmora-bench-unreachable-" + std::to_string(::getpid()));
    std::printf("10,000 TCP jobs (100 devices x 100) at 60 s, %d s after the saves; load at start %s\n", seconds,
                bench::loadavg().c_str());
    std::fflush(stdout);
    std::stringstream names(which);
    for (std::string name; std::getline(names, name, ',');) {
        const Layout layout = name == "devices" ? Layout::Devices : name == "mixed" ? Layout::Mixed : Layout::Healthy;
        auto data = work / name;
        auto run = bench::start(data);
        if (!bench::wait_ready(run.out)) return 1;
        bench::drain_output(run);
        const auto saves_began = std::chrono::steady_clock::now();
        auto jobs = save_jobs(layout, listener.port(), hole_port);
        const auto from = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
        const double save_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - saves_began).count();
        const long healthy_jobs = std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return !j.unreachable; });
        std::printf("%s: %zu jobs saved in %.1f s, %ld healthy\n  RSS MiB every 10 s:", name.c_str(), jobs.size(),
                    save_secs, healthy_jobs);
        std::fflush(stdout);
        const auto cpu0 = bench::proc_stat(run.pid).cpu;
        const auto probes0 = listener.accepted();
        std::vector<double> rss;
        for (int s = 0; s < seconds; s += 10) {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            rss.push_back(bench::proc_stat(run.pid).rss_mib);
            std::printf(" %.0f", rss.back());
            std::fflush(stdout);
        }
        const double cpu = bench::proc_stat(run.pid).cpu - cpu0;
        const long probes = listener.accepted() - probes0;
        const auto late = from + seconds * 500L;
        auto periods = read_periods(jobs, from, late);
        bench::stop(run);
        fs::remove_all(data);
        // The anchor makes the healthy jobs' connects a period, over whole periods.
        const int anchor_periods = std::max(1, seconds / 60 / 2);
        auto [a_cpu, a_wall] = bench::run_child(
            argv[0], {"--anchor", std::to_string(listener.port()), std::to_string(healthy_jobs), std::to_string(anchor_periods)});
        const double ours = cpu / seconds, anchor = a_cpu / a_wall;
        // Growth over the last half of the window, a minute.
        const std::size_t half = rss.size() / 2;
        const double growth = rss.size() > 1 ? (rss.back() - rss[half]) / ((rss.size() - 1 - half) * 10.0 / 60.0) : 0;
        std::printf("\n  RSS %.1f MiB at the end, %+.2f MiB a minute over the last half\n", rss.back(), growth);
        print_periods("healthy periods", periods.healthy);
        print_periods("healthy, second half", periods.healthy_late);
        std::printf("  healthy jobs that never ran after the saves: %ld of %ld\n", periods.healthy_never,
                    periods.healthy_jobs);
        if (!periods.unreachable.empty()) {
            std::printf("  unreachable periods: min %.2f s, median %.2f s, p90 %.2f s over %zu\n",
                        pct(periods.unreachable, 0), pct(periods.unreachable, 0.5), pct(periods.unreachable, 0.9),
                        periods.unreachable.size());
        }
        std::printf("  CPU: velmora %.4f cores (%.0f probes/s); bare connect loop %.4f cores; ratio %.2f; load %s\n",
                    ours, probes / static_cast<double>(seconds), anchor, ours / anchor, bench::loadavg().c_str());
        std::fflush(stdout);
    }
    for (int fd : hole) ::close(fd);
    listener.stop();
    fs::remove_all(work);
    return 0;
}
