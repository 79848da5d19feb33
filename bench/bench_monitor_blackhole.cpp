// 2,000 healthy TCP jobs at the product's 60 s period, each on its own job
// device, with 240 jobs beside them whose target never answers (a loopback
// listener whose full accept queue drops every connect, so each probe waits
// out its 5 s time-out). Figure: the healthy jobs' period (time between two
// samples of one job) at p50, p99 and max, over the part of the run after the
// unreachable jobs were added. Anchor, same run: the same healthy jobs alone
// for the first part. Periods are 60 s, so a run takes several minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "collect/collector/impl/collector_tcp.hpp"
#include "collect/job/interval_runner.hpp"
#include "collect/job/job_scheduler.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "core/time_util.hpp"
#include "connect_anchor.hpp"
#include "monitor_app.hpp"
#include "support/loopback_port.hpp"

using namespace velmora;

namespace {

constexpr int kHealthy = 2000;
constexpr int kBlackHole = 240;
constexpr int kAloneSecs = 130;
constexpr int kBesideSecs = 190;

int bound_listener(int backlog, std::uint16_t& port) {
    int fd = test::bind_loopback(port);
    ::listen(fd, backlog);
    return fd;
}

// Accepts in a child process, so its work is not this process's.
pid_t accepting_listener(std::uint16_t& port) {
    int fd = bound_listener(65535, port);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    ::close(fd);
    return pid;
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};
Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), v.size()};
}

}  // namespace

int main() {
    std::uint16_t open_port = 0, hole_port = 0;
    auto listener = accepting_listener(open_port);
    auto hole = bench::black_hole(hole_port);
    bench::MonitorApp monitor("blackhole");
    auto& app = monitor.app;
    using bench::wait;
    auto scheduler = app.require<JobScheduler>();
    wait(scheduler->start());
    wait(app.require<CollectorTcp>()->start());
    std::printf("parallelism %zu, slots for unanswered targets %zu\n", scheduler->runner()->parallelism(),
                scheduler->runner()->slow_parallelism());

    auto add = [&](const std::string& name, std::uint16_t port) {
        entity::job_indicator::Model ind;
        ind.id = "tcp-" + name;
        ind.name = ind.id;
        ind.enabled = true;
        ind.protocol = 6;
        ind.arg = {{"unit", "ms"}, {"value", std::to_string(port)},
                   {"template", {{"id", "tcp-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tcp.port"},
                                 {"protocol", 6}}}};
        entity::job_device::Model jd;
        jd.id = "jd-" + name;
        jd.device_id = "bench";
        jd.enabled = true;
        entity::job_device_2_indicator::Model link;
        link.id = "link-" + name;
        link.interval_secs = 60;
        link.job_device_id = jd.id;
        link.job_indicator_id = ind.id;
        CollectContext ctx{Shared<entity::job_device::Model>(jd), Shared<entity::job_indicator::Model>(ind),
                           Shared<entity::job_device_2_indicator::Model>(link)};
        wait(scheduler->add_job(ctx, 60));
    };
    for (int i = 0; i < kHealthy; ++i) add("ok" + std::to_string(i), open_port);
    const auto alone_from = time_util::now_millis();
    std::fprintf(stderr, "healthy jobs alone for %d s\n", kAloneSecs);
    std::this_thread::sleep_for(std::chrono::seconds(kAloneSecs));
    const auto beside_from = time_util::now_millis();
    for (int i = 0; i < kBlackHole; ++i) add("hole" + std::to_string(i), hole_port);
    std::fprintf(stderr, "with %d unreachable jobs beside for %d s\n", kBlackHole, kBesideSecs);
    std::this_thread::sleep_for(std::chrono::seconds(kBesideSecs));
    const auto end = time_util::now_millis();

    auto values = app.require<JobIndicatorValueService>();
    std::vector<double> alone, beside;
    long failed = 0;
    for (int i = 0; i < kHealthy; ++i) {
        auto ring = values->list_by_range("jd-ok" + std::to_string(i), "tcp-ok" + std::to_string(i), 0);
        for (std::size_t k = 1; k < ring.size(); ++k) {
            if (!ring[k].success) ++failed;
            const auto a = ring[k - 1].updated_at, b = ring[k].updated_at;
            const double period = (b - a) / 1000.0;
            // Each interval counts for the part of the run it ends in.
            if (b >= beside_from && b <= end) beside.push_back(period);
            else if (a >= alone_from && b < beside_from) alone.push_back(period);
        }
    }
    long hole_samples = 0;
    for (int i = 0; i < kBlackHole; ++i) {
        hole_samples += static_cast<long>(values->list_by_range("jd-hole" + std::to_string(i), "tcp-hole" + std::to_string(i), 0).size());
    }
    auto a = percentiles(alone), b = percentiles(beside);
    std::printf("anchor  %d healthy jobs alone: period p50 %.3f s, p99 %.3f s (%.4fx), max %.3f s over %zu periods\n",
                kHealthy, a.p50, a.p99, a.p99 / 60.0, a.max, a.n);
    std::printf("beside  %d unreachable jobs: period p50 %.3f s, p99 %.3f s (%.4fx), max %.3f s over %zu periods\n",
                kBlackHole, b.p50, b.p99, b.p99 / 60.0, b.max, b.n);
    std::printf("healthy samples failed: %ld; samples of the unreachable jobs: %ld\n", failed, hole_samples);
    std::fflush(stdout);
    wait(scheduler->on_exit());
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);
    for (int fd : hole) ::close(fd);
    std::filesystem::remove_all(monitor.dir);
    ::_exit(0);
}
