// Server update decoding and client input. First a session with the xrdp
// fixture is recorded (the login window, then the VNC desktop asked to repaint
// again and again); the recording is then replayed from memory through
// reassembly, bulk decompression, the update decoders, the orders and the
// caches, beside memcpy of the same bytes (the anchor). Last, one 15-event
// fast-path input PDU built and wrapped with 128-bit standard security.
//
// Each session's recording differs a little (how many repaints fit in the
// window, what the desktop shows), so `--recording=FILE` keeps it: the first
// run writes FILE, later runs replay the same bytes, and two builds can be
// compared on one stream.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "core/temp_dir.hpp"
#include "protocol/rdp/xrdp_updates.hpp"
#include "support/async.hpp"
#include "support/xrdp_server.hpp"

namespace {

using namespace velmora::rdp;
using namespace std::chrono_literals;

struct Recording {
    std::vector<RecordedFrame> frames;
    std::uint32_t max_fragment = 0;
    Rect desktop;
    std::size_t bytes = 0;
};

std::vector<Recording> recordings;

Recording record(std::uint16_t port, ClientInfoSettings info, int refreshes) {
    Recording rec;
    Bytes refresh;
    auto on_active = [&](XrdpSession& s) {
        const auto& caps = s.demand.capabilities;
        rec.max_fragment = s.config.multifragment_max_request_size.value_or(0);
        rec.desktop = Rect{0, 0, caps.desktop_width, caps.desktop_height};
        refresh = activation::build_refresh_rect(s.demand.share_id, s.mcs.user_id, caps.desktop_width, caps.desktop_height);
    };
    auto script = [&](XrdpSession& s) -> Task<void> {
        co_await sleep_for(3000ms);
        for (int i = 0; i < refreshes; ++i) {
            co_await send_pdu(s.transport, s.security, s.mcs, 0, refresh);
            co_await sleep_for(100ms);
        }
        co_await sleep_for(1000ms);
    };
    velmora::test::run_async(xrdp_run(port, std::move(info), on_active,
                                      [&](RecordedFrame f) {
                                          rec.bytes += f.data.size();
                                          rec.frames.push_back(std::move(f));
                                      },
                                      script));
    return rec;
}

// Recordings as: count, then per recording max_fragment, desktop (4 x u16),
// frame count, and per frame the fast-path flag, length and bytes.
void save(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    auto put = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    put(std::uint32_t(recordings.size()));
    for (const auto& r : recordings) {
        put(r.max_fragment);
        for (std::uint16_t v : {r.desktop.left, r.desktop.top, r.desktop.right, r.desktop.bottom}) put(v);
        put(std::uint32_t(r.frames.size()));
        for (const auto& f : r.frames) {
            put(f.fast_path);
            put(std::uint32_t(f.data.size()));
            out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
        }
    }
}

bool load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    auto get = [&] {
        std::uint32_t v = 0;
        in.read(reinterpret_cast<char*>(&v), 4);
        return v;
    };
    std::uint32_t n = get();
    for (std::uint32_t i = 0; i < n && in; ++i) {
        Recording r;
        r.max_fragment = get();
        std::uint16_t d[4];
        for (auto& v : d) v = std::uint16_t(get());
        r.desktop = Rect{d[0], d[1], d[2], d[3]};
        for (std::uint32_t k = 0, frames = get(); k < frames && in; ++k) {
            RecordedFrame f;
            f.fast_path = get() != 0;
            f.data.resize(get());
            in.read(reinterpret_cast<char*>(f.data.data()), std::streamsize(f.data.size()));
            r.bytes += f.data.size();
            r.frames.push_back(std::move(f));
        }
        recordings.push_back(std::move(r));
    }
    return bool(in);
}

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void BM_memcpy_anchor(benchmark::State& state) {
    const auto& rec = recordings[std::size_t(state.range(0))];
    Bytes dst(rec.bytes);
    for (auto _ : state) {
        std::uint8_t* at = dst.data();
        for (const auto& f : rec.frames) {
            std::memcpy(at, f.data.data(), f.data.size());
            at += f.data.size();
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * rec.bytes));
}

void BM_decode_recorded_stream(benchmark::State& state) {
    const auto& rec = recordings[std::size_t(state.range(0))];
    std::size_t errors = 0;
    long faults = 0;  // in the timed part: fresh pages the decoding touched
    for (auto _ : state) {
        state.PauseTiming();  // a new connection's state, histories and caches
        auto d = std::make_unique<UpdateDecoder>(rec.max_fragment, rec.desktop);
        d->stats = false;
        const long before = minor_faults();
        state.ResumeTiming();
        for (const auto& f : rec.frames) d->frame(f);
        state.PauseTiming();
        faults += minor_faults() - before;
        errors += d->errors.size();
        d.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * rec.bytes));
    state.counters["errors"] = double(errors);
    state.counters["faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
}

void BM_fastpath_input_pdu_15_events_128bit(benchmark::State& state) {
    RdpSecurity sec = RdpSecurity::establish(ENCRYPTION_METHOD_128BIT, Bytes(32, 1), Bytes(32, 2));
    std::vector<Bytes> events(15);
    for (auto _ : state) {
        for (std::size_t i = 0; i < 15; ++i)
            events[i] = i % 3 == 0 ? input::scancode_event(std::uint16_t(0x10 + i), true, false)
                                   : input::move_event(std::uint16_t(100 + i), std::uint16_t(200 + i));
        auto pdus = fastpath::build_input_pdus(events, sec);
        benchmark::DoNotOptimize(pdus.data());
    }
}

}  // namespace

BENCHMARK(BM_memcpy_anchor)->Arg(0)->Arg(1);
BENCHMARK(BM_decode_recorded_stream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fastpath_input_pdu_15_events_128bit);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    velmora::test::TempDir dir;
    velmora::test::XrdpServer server(dir.path(), "negotiate");
    if (!server.ready()) {
        std::fprintf(stderr, "xrdp cannot run: %s\n", server.why_not().c_str());
        return 1;
    }
    std::string keep;
    for (int i = 1; i < argc; ++i)
        if (std::string_view a = argv[i]; a.starts_with("--recording=")) keep = a.substr(12);
    if (keep.empty() || !load(keep)) {
        recordings.clear();
        ClientInfoSettings vnc;
        vnc.user_name = "velmora";
        vnc.password = "velmora";
        recordings.push_back(record(server.port(), ClientInfoSettings{}, 10));  // 0: login window
        recordings.push_back(record(server.port(), vnc, 60));                   // 1: VNC desktop
        if (!keep.empty()) save(keep);
    }
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        UpdateDecoder d(recordings[i].max_fragment, recordings[i].desktop);
        for (const auto& f : recordings[i].frames) d.frame(f);
        std::string kinds;
        for (const auto& [what, n] : d.seen) kinds += fmt::format(", {} {}", what, n);
        std::fprintf(stderr, "recording %zu: %zu frames, %zu bytes%s\n", i, recordings[i].frames.size(),
                     recordings[i].bytes, kinds.c_str());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
