// 10,000 TCP jobs against a loopback listener at a 1 s period (benchmark
// only: the product's periods are 60 s or more), one socket.io client (the
// npm package) taking every metric event: CPU of this process, in cores.
// Anchor, same run: the same 10,000 connects a second made by a bare loop,
// without the pipeline (no scheduler, callback, rings or events).
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <signal.h>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http/web_server.hpp"
#include "base/system/framework.hpp"
#include "collect/collector/impl/collector_tcp.hpp"
#include "collect/job/job_scheduler.hpp"
#include "connect_anchor.hpp"
#include "monitor_app.hpp"
#include "rounds.hpp"
#include "support/ws_bridge.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmora;

namespace {

using test::ToManager;

constexpr int kJobs = 10'000;
constexpr int kPerDevice = 10;
constexpr int kSeconds = 10;

using bench::wait;

}  // namespace

int main() {
    bench::AcceptListener listener;
    const auto port = listener.port();
    runtime::start();
    const auto bare_connects = [&](std::uint16_t p, int seconds) {
        bench::bare_connects(runtime::io(), p, kJobs, std::chrono::seconds(1), seconds);
    };
    double t0 = bench::process_cpu_seconds();
    auto w0 = std::chrono::steady_clock::now();
    bare_connects(port, kSeconds);
    double anchor_cpu = bench::process_cpu_seconds() - t0;
    double anchor_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();

    bench::MonitorApp monitor("load");
    auto& app = monitor.app;
    auto& ws = monitor.ws;

    auto endpoint = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
    endpoint->set_listener(std::make_shared<ToManager>(ws));
    http::WebServerOptions options;
    options.port = 0;
    options.registry = &app;
    options.socket_io = endpoint;
    options.warmup = std::make_shared<WarmupFlag>();
    options.warmup->ready = true;
    std::promise<std::uint16_t> bound;
    options.on_started = [&bound](std::uint16_t p) { bound.set_value(p); };
    auto server = std::make_shared<http::WebServer>(runtime::io(), std::make_shared<http::Router>(), options);
    asio::co_spawn(runtime::io(), server->run(), asio::detached);
    auto http_port = bound.get_future().get();

    // The npm client counts the metric events and prints the count every
    // 100 ms. It runs at a raised priority where allowed: a client starved
    // on a loaded machine fills the server's send queue, and the server then
    // drops events instead of sending them, which would flatter its figure.
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    auto modules = (source ? fs::path(source) : fs::path(__FILE__).parent_path().parent_path()) / "tests" / "peers" /
                   "node_modules";
    std::string cmd = "NODE_PATH='" + modules.string() +
                      "' nice -n -10 node -e 'const {io}=require(\"socket.io-client\");"
                      "const s=io(\"http://127.0.0.1:" + std::to_string(http_port) +
                      "\",{transports:[\"websocket\"],reconnection:false});s.on(\"disconnect\",()=>process.exit(0));let n=0;s.on(\"msg\",(m)=>{if(m.type===74)n++;});"
                      "setInterval(()=>console.log(n),100);' 2>/dev/null";
    FILE* client = ::popen(cmd.c_str(), "r");
    // The newest count the client printed; read as the lines come so that
    // the window's two readings are both current.
    std::atomic<long> seen{0};
    std::thread([client, &seen] {
        char line[64];
        while (std::fgets(line, sizeof line, client)) seen = std::atol(line);
    }).detach();
    while (ws->room_size(WsManager::kAllRoom) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto scheduler = app.require<JobScheduler>();
    scheduler->set_tick_for_tests(std::chrono::milliseconds(1000 / 60 + 1));  // period 60 runs every ~1 s
    wait(scheduler->start());
    wait(app.require<CollectorTcp>()->start());
    entity::job_indicator::Model indicator;
    indicator.id = "tcp";
    indicator.name = "tcp";
    indicator.enabled = true;
    indicator.protocol = 6;
    indicator.arg = {{"unit", "ms"}, {"value", std::to_string(port)},
                     {"template", {{"id", "tcp-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tcp.port"},
                                   {"protocol", 6}}}};
    for (int d = 0; d < kJobs / kPerDevice; ++d) {
        entity::job_device::Model jd;
        jd.id = "jd" + std::to_string(d);
        jd.device_id = "bench";
        jd.enabled = true;
        Shared<entity::job_device::Model> jd_row(jd);
        for (int i = 0; i < kPerDevice; ++i) {
            auto ind = indicator;
            ind.id = "tcp" + std::to_string(i);
            entity::job_device_2_indicator::Model link;
            link.id = jd.id + "-" + std::to_string(i);
            link.interval_secs = 60;
            link.job_device_id = jd.id;
            link.job_indicator_id = ind.id;
            CollectContext ctx(jd_row, Shared<entity::job_indicator::Model>(ind),
                               Shared<entity::job_device_2_indicator::Model>(link));
            wait(scheduler->add_job(ctx, 60));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up
    std::fprintf(stderr, "measuring for %d s\n", kSeconds);
    long before = seen;
    long probes_before = listener.accepted();
    t0 = bench::process_cpu_seconds();
    w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    double cpu = bench::process_cpu_seconds() - t0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    long after = seen;
    long probes_after = listener.accepted();
    // The anchor again once the pipeline has stopped, so that a change in the
    // machine's load during the run shows as two different anchor figures.
    wait(scheduler->on_exit());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    t0 = bench::process_cpu_seconds();
    w0 = std::chrono::steady_clock::now();
    bare_connects(port, kSeconds);
    double anchor2_cpu = bench::process_cpu_seconds() - t0;
    double anchor2_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double anchor = (anchor_cpu / anchor_wall + anchor2_cpu / anchor2_wall) / 2;
    std::printf("anchor  bare connects: %d/s, CPU %.3f cores before the pipeline, %.3f after\n", kJobs,
                anchor_cpu / anchor_wall, anchor2_cpu / anchor2_wall);
    std::printf("pipeline %d TCP jobs at ~1 s: CPU %.3f cores over %.1f s; probes made ~%.0f/s; events 74 seen by the "
                "client: ~%.0f/s\n",
                kJobs, cpu / wall, wall, static_cast<double>(probes_after - probes_before) / wall,
                static_cast<double>(after - before) / wall);
    std::printf("ratio pipeline/anchor CPU: %.2f\n", (cpu / wall) / anchor);
    std::fflush(stdout);
    listener.stop();
    fs::remove_all(monitor.dir);
    ::_exit(0);
}
