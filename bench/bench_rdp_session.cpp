// A whole RDP session through the session object against a local xrdp with
// TLS:
//  - open: time from the call to `Opened`, beside the connection sequence
//    alone (the anchor), interleaved, median of the rounds;
//  - frames: frames per second reaching the viewer while an xterm on the
//    remote desktop scrolls without pause, beside the 62.5 per second that
//    the 16 ms flush allows, with what those frames carry: records by kind,
//    H.264 key frames, bytes a frame and the picture size, and the CPU share
//    of the encode thread (OpenH264's slice threads take its name), the
//    decode thread, xrdp, Xvnc and xterm meanwhile;
//  - the server's side: its updates read raw on a second connection, in the
//    same seconds and again alone afterwards, with the frames the flush
//    could make of them: how many of the missing frames the server never
//    sent;
//  - encode: the pictures of those H.264 frames, decoded again, encoded by
//    `OutputEncoder` beside OpenH264 called directly with the same settings
//    (the anchor), interleaved, median of the rounds: what one frame of the
//    scrolling xterm costs the encode thread;
// usage: bench_rdp_session [rounds] [seconds of scrolling]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <wels/codec_api.h>

#include "base/runtime.hpp"
#include "encode/output_encoder.hpp"
#include "protocol/rdp/update/update.hpp"
#include "remote/rdp/auth/credssp_authenticator.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/session_fixture.hpp"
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

constexpr std::size_t kKeptH264 = 4000;

struct Counter {
    std::atomic<std::uint64_t> frames{0};
    // What the frames carry: records by kind, H.264 key frames and sizes.
    std::atomic<std::uint64_t> records[6]{}, idr{0}, h264_bytes{0}, last_w{0}, last_h{0};
    std::atomic<bool> opened{false};
    std::mutex mutex;
    std::string error;
    std::vector<Bytes> h264;  // every H.264 record's payload, in order
    Clock::time_point first_step, caps_done, desktop_size, opened_at;
};

std::uint32_t le(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void tally(Counter& c, const std::vector<std::uint8_t>& m) {
    std::size_t at = 8;
    while (at + 13 <= m.size()) {
        const std::uint8_t kind = m[at];
        const std::uint32_t n = le(&m[at + 9], 4);
        if (kind < 6) c.records[kind].fetch_add(1);
        if (kind == 4 && at + 13 + n <= m.size()) {
            {
                std::lock_guard g(c.mutex);
                if (c.h264.size() < kKeptH264) c.h264.emplace_back(m.begin() + long(at + 13), m.begin() + long(at + 13 + n));
            }
            c.last_w = le(&m[at + 5], 2);
            c.last_h = le(&m[at + 7], 2);
            c.h264_bytes.fetch_add(n);
            const std::uint8_t* p = &m[at + 13];
            for (std::uint32_t i = 0; i + 3 < n; ++i)
                if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 5) {
                    c.idr.fetch_add(1);
                    break;
                }
        }
        at += 13 + n;
    }
}

Task<void> count_event(std::shared_ptr<Counter> c, RespEventRdp ev) {
    if (ev.code() == 83) c->frames.fetch_add(1);
    if (auto* f = std::get_if<RespEventRdp::Frame>(&ev.kind)) tally(*c, f->bytes);
    if (ev.code() == 80) c->opened = true;
    {
        std::lock_guard g(c->mutex);
        auto now = Clock::now();
        if (auto* st = std::get_if<RespEventRdp::OpenStep>(&ev.kind)) {
            if (st->step.step_type == step::kConnect) c->first_step = now;
            if (st->step.step_type == step::kCapsDone) c->caps_done = now;
        }
        if (ev.code() == 86) c->desktop_size = now;
        if (ev.code() == 80) c->opened_at = now;
    }
    if (auto* e = std::get_if<RespEventRdp::Error>(&ev.kind)) {
        std::lock_guard g(c->mutex);
        if (c->error.empty()) c->error = e->text;
    }
    co_return;
}

// utime + stime of a /proc/.../stat file, in seconds.
double stat_cpu(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// CPU seconds of this process's threads with that name.
double thread_cpu(const std::string& name) {
    double sum = 0;
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (slurp(t.path() / "comm") == name + "\n") sum += stat_cpu(t.path() / "stat");
    return sum;
}

// CPU seconds of the processes named `comm` whose command line holds `needle`.
double process_cpu(const std::string& comm, const std::string& needle) {
    double sum = 0;
    std::error_code ec;
    for (auto& p : std::filesystem::directory_iterator("/proc", ec)) {
        if (slurp(p.path() / "comm") != comm + "\n") continue;
        std::string cmd = slurp(p.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(needle) != std::string::npos) sum += stat_cpu(p.path() / "stat");
    }
    return sum;
}

// One desktop picture: its I420 planes and the interleaved chroma of NV12.
struct Picture {
    int width = 0, height = 0;
    Bytes y, u, v, uv;
};

// The pictures of an H.264 stream decoded from its start; those of records
// `from` onwards, at most `keep`.
std::vector<Picture> decode_pictures(const std::vector<Bytes>& stream, std::size_t from, std::size_t keep) {
    ISVCDecoder* dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) return {};
    SDecodingParam p{};
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec->Initialize(&p);
    std::vector<Picture> out;
    for (std::size_t i = 0; i < stream.size() && out.size() < keep; ++i) {
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        if (dec->DecodeFrameNoDelay(stream[i].data(), int(stream[i].size()), planes, &info) != 0) continue;
        if (info.iBufferStatus != 1 || i < from) continue;
        const auto& s = info.UsrData.sSystemBuffer;
        Picture pic{s.iWidth, s.iHeight, {}, {}, {}, {}};
        const std::size_t cw = std::size_t(s.iWidth) / 2, ch = std::size_t(s.iHeight) / 2;
        for (int row = 0; row < s.iHeight; ++row)
            pic.y.insert(pic.y.end(), planes[0] + row * s.iStride[0], planes[0] + row * s.iStride[0] + s.iWidth);
        for (std::size_t row = 0; row < ch; ++row) {
            const std::uint8_t* u = planes[1] + row * std::size_t(s.iStride[1]);
            const std::uint8_t* v = planes[2] + row * std::size_t(s.iStride[1]);
            pic.u.insert(pic.u.end(), u, u + cw);
            pic.v.insert(pic.v.end(), v, v + cw);
            for (std::size_t x = 0; x < cw; ++x) pic.uv.insert(pic.uv.end(), {u[x], v[x]});
        }
        out.push_back(std::move(pic));
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return out;
}

// Milliseconds a frame, the encoder's creation not counted.
double ours_encode(const std::vector<Picture>& pics, std::uint32_t bitrate) {
    auto enc = encode::OutputEncoder::with_bitrate(std::uint16_t(pics[0].width), std::uint16_t(pics[0].height), bitrate);
    std::uint64_t ts = 0;
    const auto t0 = Clock::now();
    for (const Picture& p : pics) {
        enc->submit_nv12(p.y, p.uv, ts += 16);
        if (!enc->take_output(std::chrono::milliseconds(0))) std::fprintf(stderr, "no output\n");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / double(pics.size());
}

double direct_encode(const std::vector<Picture>& pics, std::uint32_t bitrate) {
    auto enc = encode::avc::create_software_encoder(std::uint16_t(pics[0].width), std::uint16_t(pics[0].height), bitrate);
    long long ts = 0;
    const auto t0 = Clock::now();
    for (const Picture& p : pics) {
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = p.width;
        pic.iPicHeight = p.height;
        pic.iStride[0] = p.width;
        pic.iStride[1] = pic.iStride[2] = p.width / 2;
        pic.pData[0] = const_cast<unsigned char*>(p.y.data());
        pic.pData[1] = const_cast<unsigned char*>(p.u.data());
        pic.pData[2] = const_cast<unsigned char*>(p.v.data());
        pic.uiTimeStamp = ts += 16;
        SFrameBSInfo info{};
        if (enc->encoder->EncodeFrame(&pic, &info) != cmResultSuccess) std::fprintf(stderr, "encode failed\n");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / double(pics.size());
}

// What the server sends while the xterm scrolls, read raw on a connection
// of its own: updates (fast-path PDUs joined from their fragments, as the
// reader hands them to the decode thread), bursts of them (a gap of 8 ms or
// more starts a new burst), and the frames the decode thread's flush would
// make of those arrivals with a free encoder (a frame when an update arrives
// 16 ms or more after the last frame, else 16 ms after it): the ceiling the
// server leaves for the session's figure. Per second, after `warm_up`.
struct RawRead {
    std::vector<double> updates, bursts, ceiling;
    double fragments = 0, bytes = 0;  // over all the seconds
};

RawRead read_raw(const RdpSettings& settings, std::chrono::seconds warm_up, int seconds) {
    OpenStepSink sink = [](OpenRdpStep) -> Task<void> { co_return; };
    RdpSessionFactory f(sink, nullptr, std::make_shared<auth::CredsspAuthenticator>());
    RawRead out;
    run([&]() -> Task<int> {
        auto c = co_await f.handshake(settings);
        FastPathAssembler assembler(c.fastpath_reassembly_limit);
        // True when the frame completes an update.
        auto read_update = [&]() -> Task<bool> {
            TransportFrame frame = co_await c.transport->read_frame();
            auto* fp = std::get_if<FastPathFrame>(&frame);
            if (!fp) co_return false;
            out.fragments += 1;
            out.bytes += double(fp->payload.size());
            co_return !assembler.push(fp->payload, *c.bulk).empty();
        };
        auto until = Clock::now() + warm_up;
        while (Clock::now() < until) (void)co_await read_update();
        out.fragments = out.bytes = 0;
        constexpr auto kPeriod = std::chrono::milliseconds(16);
        auto last_frame = Clock::now() - kPeriod;
        bool pending = false;
        for (int s = 0; s < seconds; ++s) {
            auto end = Clock::now() + std::chrono::seconds(1);
            auto last = Clock::now();
            int bursts = 0, updates = 0, frames = 0;
            while (Clock::now() < end) {
                if (!co_await read_update()) continue;
                auto now = Clock::now();
                ++updates;
                if (now - last >= std::chrono::milliseconds(8)) ++bursts;
                last = now;
                if (pending && now >= last_frame + kPeriod) {
                    ++frames;
                    last_frame += kPeriod;
                    pending = false;
                }
                if (!pending) {
                    if (now >= last_frame + kPeriod) {
                        ++frames;
                        last_frame = now;
                    } else {
                        pending = true;
                    }
                }
            }
            out.bursts.push_back(bursts);
            out.updates.push_back(updates);
            out.ceiling.push_back(frames);
        }
        co_return 0;
    }());
    return out;
}

void print_raw(const char* label, const RawRead& raw) {
    std::printf("  each second, server updates (raw read %s):", label);
    for (double v : raw.updates) std::printf(" %.0f", v);
    std::printf("\n  each second, frames the flush could make of them:");
    for (double v : raw.ceiling) std::printf(" %.0f", v);
    std::printf("\nserver updates while scrolling (raw read %s): %.1f per second median, %.1f bursts; the flush "
                "could make %.1f frames a second of them with a free encoder; %.0f fast-path PDUs, %.1f MB a "
                "second\n",
                label, median(raw.updates), median(raw.bursts), median(raw.ceiling),
                raw.fragments / double(raw.updates.size()), raw.bytes / 1e6 / double(raw.updates.size()));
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
            rdp::test::Row row;
            row.port = server.port();
            auto ctx = rdp::test::context_of(row);
            RdpSettings settings = RdpSettings::build(*ctx);
            // xrdp's listener sleeps one second after each connection ends.
            auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); };
            std::vector<double> anchor, ours, before_connect, caps_to_size, size_to_opened;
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
                auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
                before_connect.push_back(ms(counter->first_step - t1));
                caps_to_size.push_back(ms(counter->desktop_size - counter->caps_done));
                size_to_opened.push_back(ms(counter->opened_at - counter->desktop_size));
                run(run_void(client->close()));
            }
            double a = median(anchor), o = median(ours);
            std::printf("rounds %d\nconnection sequence alone (anchor): %.2f ms median\n", rounds, a);
            std::printf("open to Opened: %.2f ms median\nratio: %.3fx (target <= 1.1x)\n", o, o / a);
            std::printf("  call to the first step %.2f ms, capabilities done to DesktopSize %.2f ms, DesktopSize to "
                        "Opened %.2f ms (medians)\n",
                        median(before_connect), median(caps_to_size), median(size_to_opened));
            std::printf("  each round (anchor/ours ms):");
            for (std::size_t i = 0; i < anchor.size(); ++i) std::printf(" %.1f/%.1f", anchor[i], ours[i]);
            std::printf("\n");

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
            const std::string display = server.display() + " ";
            auto cpu_now = [&] {
                return std::vector<double>{thread_cpu("rdp-encode"), thread_cpu("rdp-decode"),
                                           process_cpu("xrdp", dir.string()), process_cpu("Xvnc", display),
                                           process_cpu("xterm", display)};
            };
            // A raw reader on a connection of its own counts the server's
            // updates in the same seconds.
            RawRead beside;
            std::thread beside_reader([&] { beside = read_raw(settings, std::chrono::seconds(0), seconds); });
            const auto cpu_before = cpu_now();
            const auto scroll_start = Clock::now();
            std::size_t scroll_first_h264 = 0;
            {
                std::lock_guard g(counter->mutex);
                scroll_first_h264 = counter->h264.size();
            }
            std::vector<double> per_second;
            for (int s = 0; s < seconds; ++s) {
                auto before = counter->frames.load();
                auto t = Clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                double dt = std::chrono::duration<double>(Clock::now() - t).count();
                per_second.push_back(double(counter->frames.load() - before) / dt);
            }
            double fps = median(per_second);
            beside_reader.join();
            const auto cpu_after = cpu_now();
            const double wall = std::chrono::duration<double>(Clock::now() - scroll_start).count();
            auto share = [&](int i) { return (cpu_after[std::size_t(i)] - cpu_before[std::size_t(i)]) / wall; };
            std::printf("  CPU while scrolling (cores): rdp-encode %.2f, rdp-decode %.2f, xrdp %.2f, Xvnc %.2f, "
                        "xterm %.2f\n",
                        share(0), share(1), share(2), share(3), share(4));
            std::printf("  records: jpeg %llu png %llu h264 %llu (key frames %llu, %.1f KiB each, picture %llux%llu)\n",
                        (unsigned long long)counter->records[1].load(), (unsigned long long)counter->records[2].load(),
                        (unsigned long long)counter->records[4].load(), (unsigned long long)counter->idr.load(),
                        counter->records[4] ? counter->h264_bytes.load() / 1024.0 / counter->records[4].load() : 0.0,
                        (unsigned long long)counter->last_w.load(), (unsigned long long)counter->last_h.load());
            std::printf("frames reaching the viewer while scrolling: %.1f fps median of %d s (ceiling 62.5, %.2f of "
                        "it; target >= 50)\n",
                        fps, seconds, fps / 62.5);
            {
                std::lock_guard g(counter->mutex);
                if (!counter->error.empty()) std::printf("the session ended: %s\n", counter->error.c_str());
            }
            run(run_void(client->close()));

            // The scrolling pictures through the encoder, beside OpenH264 direct.
            std::vector<Picture> pictures;
            {
                std::lock_guard g(counter->mutex);
                pictures = decode_pictures(counter->h264, scroll_first_h264, 120);
            }
            if (pictures.size() >= 10) {
                const std::uint32_t bitrate = suggest_bitrate(0);
                std::vector<double> enc_ours, enc_anchor, enc_ratio;
                for (int r = 0; r < std::max(rounds, 3); ++r) {
                    const bool anchor_first = r % 2 == 0;
                    const double a1 = anchor_first ? direct_encode(pictures, bitrate) : 0;
                    const double o = ours_encode(pictures, bitrate);
                    const double a = anchor_first ? a1 : direct_encode(pictures, bitrate);
                    enc_ours.push_back(o);
                    enc_anchor.push_back(a);
                    enc_ratio.push_back(a / o);
                }
                const double o = median(enc_ours), a = median(enc_anchor);
                std::printf("encoding %zu scrolling pictures %dx%d: OutputEncoder %.2f ms a frame (%.1f fps), openh264 "
                            "direct %.2f ms (%.1f fps); speed ratio %.2fx (target >= 0.9x)\n",
                            pictures.size(), pictures[0].width, pictures[0].height, o, 1000 / o, a, 1000 / a,
                            median(enc_ratio));
            } else {
                std::printf("encoding: only %zu pictures decoded from the session's frames\n", pictures.size());
            }

            settle();
            const RawRead alone = read_raw(settings, std::chrono::seconds(2), seconds);
            std::printf("  each second, frames reaching the viewer:");
            for (double v : per_second) std::printf(" %.0f", v);
            std::printf("\n");
            print_raw("beside the session", beside);
            print_raw("alone, after it", alone);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
