// A whole RDP session through the session object against a local xrdp with
// TLS:
//  - open: time from the call to `Opened`, beside the connection sequence
//    alone (the anchor), interleaved, median of the rounds;
//  - frames: frames per second reaching the viewer while an xterm on the
//    remote desktop scrolls without pause, beside the 62.5 per second that
//    the 16 ms flush allows.
// usage: bench_rdp_session [rounds] [seconds of scrolling]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "core/entity/config_rdp.hpp"
#include "core/entity/term_base.hpp"
#include "remote/rdp/auth/credssp_authenticator.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

using namespace velmora;
using namespace velmora::rdp;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(runtime::io());
    return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

Task<int> run_void(Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::shared_ptr<RdpContext> context_for(std::uint16_t port) {
    auto cfg = entity::config_rdp::make_default();
    entity::ConfigTermBase base;
    base.port = port;
    base.username = "velmora";
    base.password = "velmora";
    cfg.base = entity::encode_term_base(base);
    cfg.desktop_width = 800;
    cfg.desktop_height = 600;
    cfg.security = 1;
    cfg.ignore_cert = true;
    entity::device::Model dev;
    dev.host = "127.0.0.1";
    WindowSize win;
    win.pixel_width = 800;
    win.pixel_height = 600;
    return std::make_shared<RdpContext>(
        RdpContext{Shared<entity::config_rdp::Model>(cfg), win, Shared<entity::device::Model>(dev)});
}

struct Counter {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> opened{false};
    std::mutex mutex;
    std::string error;
};

Task<void> count_event(std::shared_ptr<Counter> c, RespEventRdp ev) {
    if (ev.code() == 83) c->frames.fetch_add(1);
    if (ev.code() == 80) c->opened = true;
    if (auto* e = std::get_if<RespEventRdp::Error>(&ev.kind)) {
        std::lock_guard g(c->mutex);
        if (c->error.empty()) c->error = e->text;
    }
    co_return;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    runtime::start();
    auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-rdp-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("VELMORA_DATA_DIR", (dir / "data").c_str(), 1);
    int rc = 0;
    {
        velmora::test::XrdpServer server(dir, "tls", "high", "", false, "ERROR");
        if (!server.ready()) {
            std::fprintf(stderr, "xrdp peer: %s\n", server.why_not().c_str());
            rc = 1;
        } else {
            auto ctx = context_for(server.port());
            RdpSettings settings = RdpSettings::build(*ctx);
            // xrdp's listener sleeps one second after each connection ends.
            auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); };
            std::vector<double> anchor, ours;
            for (int i = 0; i < rounds; ++i) {
                settle();
                OpenStepSink sink = [](OpenRdpStep) -> Task<void> { co_return; };
                RdpSessionFactory f(sink, nullptr, std::make_shared<auth::CredsspAuthenticator>());
                auto t0 = Clock::now();
                run([&]() -> Task<int> {
                    auto c = co_await f.handshake(settings);
                    co_return int(c.share_id != 0);
                }());
                anchor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

                settle();
                auto counter = std::make_shared<Counter>();
                auto client = ClientRdp::create();
                OnEventRdp on_event = [counter](RespEventRdp ev) { return count_event(counter, std::move(ev)); };
                auto t1 = Clock::now();
                run(run_void(client->open(ctx, on_event)));
                ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
                run(run_void(client->close()));
            }
            double a = median(anchor), o = median(ours);
            std::printf("rounds %d\nconnection sequence alone (anchor): %.2f ms median\n", rounds, a);
            std::printf("open to Opened: %.2f ms median\nratio: %.3fx (target <= 1.1x)\n", o, o / a);

            // Frames while the remote xterm scrolls.
            settle();
            auto counter = std::make_shared<Counter>();
            auto client = ClientRdp::create();
            OnEventRdp on_event = [counter](RespEventRdp ev) { return count_event(counter, std::move(ev)); };
            run(run_void(client->open(ctx, on_event)));
            velmora::test::ProcessPeer xterm({"xterm", "-display", server.display(), "-geometry", "100x40+0+0", "-e",
                                              "sh", "-c", "while :; do ls -lR /usr; done"},
                                             (dir / "xterm.err").string());
            std::this_thread::sleep_for(std::chrono::seconds(2));
            std::vector<double> per_second;
            for (int s = 0; s < seconds; ++s) {
                auto before = counter->frames.load();
                auto t = Clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                double dt = std::chrono::duration<double>(Clock::now() - t).count();
                per_second.push_back(double(counter->frames.load() - before) / dt);
            }
            double fps = median(per_second);
            std::printf("frames reaching the viewer while scrolling: %.1f fps median of %d s (ceiling 62.5, %.2f of "
                        "it; target >= 50)\n",
                        fps, seconds, fps / 62.5);
            {
                std::lock_guard g(counter->mutex);
                if (!counter->error.empty()) std::printf("the session ended: %s\n", counter->error.c_str());
            }
            run(run_void(client->close()));
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
