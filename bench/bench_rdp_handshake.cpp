// The RDP connection sequence against a local xrdp with TLS: time from the
// TCP connect to the end of finalization, beside the X.224 exchange plus the
// OpenSSL TLS handshake alone with the same server.
// usage: bench_rdp_handshake [rounds] [xrdp log level, ERROR by default]
// xrdp opens its log with O_SYNC, so every line is a disk write of a few ms:
// at DEBUG those writes, not the protocol, set the time of each phase.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "support/xrdp_server.hpp"

using namespace velmora;
using namespace velmora::rdp;
using Clock = std::chrono::steady_clock;

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(runtime::io());
    return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::string log_level = argc > 2 ? argv[2] : "ERROR";
    runtime::start();
    auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-rdp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
    int rc = 0;
    {
        velmora::test::XrdpServer server(dir, "negotiate", "high", "", false, log_level);
        if (!server.ready()) {
            std::fprintf(stderr, "xrdp peer: %s\n", server.why_not().c_str());
            rc = 1;
        } else {
            RdpSettings s;
            s.host = "127.0.0.1";
            s.port = server.port();
            s.username = "velmora";
            s.password = "velmora";
            s.desktop_width = 1024;
            s.desktop_height = 768;
            s.dpi = 96;
            s.requested_protocols = 0xB;
            s.ignore_cert = true;
            std::vector<double> full, bare;
            // Between two open steps (0: the end of finalization).
            struct Phase {
                const char* name;
                std::uint16_t from, to;
                std::vector<double> ms;
            };
            std::vector<Phase> phases = {
                {"TCP connect", step::kConnect, step::kConnected, {}},
                {"X.224 negotiation", step::kNegotiate, step::kTls, {}},
                {"TLS handshake", step::kTls, step::kTlsDone, {}},
                {"MCS connect, attach, joins", step::kMcs, step::kMcsDone, {}},
                {"Client Info, licensing", step::kLicense, step::kLicenseDone, {}},
                {"Demand Active, Confirm Active", step::kLicenseDone, step::kCapsDone, {}},
                {"finalization to Font Map", step::kCapsDone, 0, {}},
            };
            // After a connection ends, xrdp's listener sleeps one second before
            // it serves the next one; each run starts after that.
            auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); };
            for (int i = 0; i < rounds; ++i) {
                settle();
                auto t0 = Clock::now();
                run([&]() -> Task<int> {
                    auto t = co_await RdpTransport::connect(s.host, s.port, 15, 0);
                    co_await t.send(build_connection_request(std::nullopt, s.username, s.requested_protocols));
                    (void)parse_connection_confirm(co_await t.read_x224());
                    (void)co_await t.upgrade_tls(s.host, true, std::nullopt);
                    co_return 0;
                }());
                auto t1 = Clock::now();
                settle();
                auto t1b = Clock::now();
                std::map<std::uint16_t, Clock::time_point> at;
                OpenStepSink sink = [&at](OpenRdpStep st) -> Task<void> {
                    at[st.step_type] = Clock::now();
                    co_return;
                };
                RdpSessionFactory f(sink, nullptr);
                run([&]() -> Task<int> {
                    auto c = co_await f.handshake(s);
                    co_return int(c.share_id != 0);
                }());
                auto t2 = Clock::now();
                at[0] = t2;
                for (auto& ph : phases)
                    if (at.count(ph.from) && at.count(ph.to))
                        ph.ms.push_back(std::chrono::duration<double, std::milli>(at[ph.to] - at[ph.from]).count());
                bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                full.push_back(std::chrono::duration<double, std::milli>(t2 - t1b).count());
            }
            double b = median(bare), h = median(full);
            std::printf("rounds %d, xrdp log level %s\nx224 + TLS handshake (anchor): %.2f ms median\n", rounds,
                        log_level.c_str(), b);
            std::printf("full handshake to finalization: %.2f ms median\nratio: %.2fx (target <= 3x)\n", h, h / b);
            std::printf("phases of the full handshake (median ms):\n");
            for (auto& ph : phases)
                if (!ph.ms.empty()) std::printf("  %-32s %8.2f\n", ph.name, median(ph.ms));
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
