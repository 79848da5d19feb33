// The session's H.264 frame path on a 1920x1080 desktop that changes on
// every update: fast-path bitmap updates go through the decode thread (draw,
// NV12 mirror, 16 ms flush) and the encode thread (OpenH264) to the viewer's
// event queue. Anchor: OpenH264's encoder called directly, with the same
// settings, on the same NV12 frames (split to I420 beforehand, untimed).
// Ours encodes the picture of each flush, so consecutive encoded frames lie
// several updates apart, and larger steps cost the encoder more. The anchor
// therefore steps through the frames as ours did in the round before it
// (updates fed per video frame); the one-by-one anchor is printed beside it.
// Rounds alternate ours and the anchor; the medians are printed. The flush
// period caps ours at 62.5 frames a second.
// Two feeds for ours: updates at 60 a second (a desktop redrawn at display
// rate, the figure) and a flood (a new update whenever the decode queue has
// room, so the decode thread and the feeder each keep a core busy and
// compete with the encoder on a loaded machine).
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/task_hub.hpp"
#include "encode/output_encoder.hpp"
#include "remote/rdp/client_rdp_reader.hpp"

namespace {

using namespace velmora::rdp;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 30;
constexpr auto kRound = std::chrono::seconds(3);
constexpr int kRounds = 5;
constexpr auto kUpdatePeriod = std::chrono::microseconds(1'000'000 / 60);
constexpr std::uint16_t kBand = 8;  // rows per bitmap rectangle (its length field is 16 bits)

// A gradient background, a striped text-like window moving a few pixels a frame.
Bytes desktop(int frame) {
    Bytes rgba(std::size_t(kWidth) * kHeight * 4);
    const int wx = 200 + frame * 6, wy = 150 + frame * 3;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = rgba.data() + (std::size_t(y) * kWidth + x) * 4;
            const bool window = x >= wx && x < wx + 800 && y >= wy && y < wy + 500;
            const bool text = window && y > wy + 40 && ((y + frame) / 3) % 4 == 0 && ((x * 7 + y) / 5) % 3 != 0;
            p[0] = window ? (text ? 20 : 240) : std::uint8_t(40 + x / 16 + frame);
            p[1] = window ? (text ? 20 : 240) : std::uint8_t(60 + y / 12);
            p[2] = window ? (text ? 30 : 245) : 120;
            p[3] = 255;
        }
    return rgba;
}

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

// One fast-path bitmap update repainting the whole desktop, 32 bits a pixel.
FastPathUpdate bitmap_update(const Bytes& rgba) {
    Bytes d;
    put16(d, 1);
    put16(d, kHeight / kBand);
    for (std::uint16_t top = 0; top < kHeight; top += kBand) {
        for (std::uint16_t v : {std::uint16_t(0), top, std::uint16_t(kWidth - 1), std::uint16_t(top + kBand - 1), kWidth,
                                kBand, std::uint16_t(32), std::uint16_t(0), std::uint16_t(kWidth * kBand * 4)})
            put16(d, v);
        for (int row = kBand - 1; row >= 0; --row) {  // bottom row first
            const std::uint8_t* src = rgba.data() + std::size_t(top + row) * kWidth * 4;
            for (int x = 0; x < kWidth; ++x, src += 4) d.insert(d.end(), {src[2], src[1], src[0], 0});
        }
    }
    return FastPathUpdate{1, std::move(d)};
}

struct I420 {
    Bytes y, u, v;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct OursRound {
    double fps = 0;
    double step = 1;  // updates fed per video frame sent
};

OursRound run_ours(const std::vector<FastPathUpdate>& updates, bool paced) {
    velmora::TaskGroup tasks;
    auto [events_tx, events_rx] = make_queue<velmora::RespEventRdp>(kEventQueueCapacity);
    auto stats = std::make_shared<FrameStats>();
    FramePipeline pipe = start_frame_pipeline(
        tasks, PipelineSetup{kWidth, kHeight, 32, std::make_shared<FocusRegion>(), stats, events_tx, {}});
    events_tx.reset();
    std::atomic<bool> stop{false};
    std::size_t video = 0;
    Clock::time_point first{}, last{};
    std::thread viewer([&] {
        for (;;) {
            auto got = events_rx.receive_for(std::chrono::milliseconds(100));
            if (got.closed) return;
            if (!got.item) continue;
            auto* f = std::get_if<velmora::RespEventRdp::Frame>(&got.item->kind);
            if (!f || f->bytes.size() < 9 || f->bytes[8] != 4) continue;
            // Counted from the first video frame: the encoder's creation is not the path's pace.
            if (video++ == 0) first = Clock::now();
            last = Clock::now();
        }
    });
    const Rect whole{0, 0, kWidth, kHeight};
    const auto start = Clock::now(), until = start + kRound;
    int fed = 0;
    for (int i = 0; Clock::now() < until; ++i, ++fed) {
        if (paced) std::this_thread::sleep_until(start + i * kUpdatePeriod);
        DecodeJob job{DecodeJob::FastPath{whole, {updates[std::size_t(i % kFrames)]}}};
        if (!pipe.decode_tx.send_wait(std::move(job))) break;
    }
    pipe.decode_tx.reset();
    viewer.join();
    const double secs = std::chrono::duration<double>(last - first).count();
    if (video <= 1 || secs <= 0) return {};
    return {double(video - 1) / secs, double(fed) / double(video)};
}

double run_anchor(const std::vector<I420>& frames, double step) {
    auto enc = velmora::encode::avc::create_software_encoder(kWidth, 1088, suggest_bitrate(0));
    std::size_t n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kRound) {
        const I420& f = frames[std::size_t(double(n) * step) % frames.size()];
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = kWidth;
        pic.iPicHeight = 1088;
        pic.iStride[0] = kWidth;
        pic.iStride[1] = pic.iStride[2] = kWidth / 2;
        pic.pData[0] = const_cast<unsigned char*>(f.y.data());
        pic.pData[1] = const_cast<unsigned char*>(f.u.data());
        pic.pData[2] = const_cast<unsigned char*>(f.v.data());
        pic.uiTimeStamp = static_cast<long long>(n * 16);
        SFrameBSInfo info{};
        if (enc->encoder->EncodeFrame(&pic, &info) != cmResultSuccess) break;
        ++n;
    }
    return double(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    std::vector<FastPathUpdate> updates;
    std::vector<I420> frames;
    for (int i = 0; i < kFrames; ++i) {
        Bytes rgba = desktop(i);
        updates.push_back(bitmap_update(rgba));
        // The NV12 the decode thread hands on, from the same pixels.
        Framebuffer fb(kWidth, kHeight);
        fb.rgba = rgba;
        fb.sync_nv12(Rect{0, 0, kWidth, kHeight});
        Nv12Planes nv = fb.copy_nv12_aligned(16);
        I420 f{Bytes(nv.luma.begin(), nv.luma.end()), Bytes(nv.chroma.size() / 2), Bytes(nv.chroma.size() / 2)};
        for (std::size_t k = 0; k < f.u.size(); ++k) {
            f.u[k] = nv.chroma[2 * k];
            f.v[k] = nv.chroma[2 * k + 1];
        }
        frames.push_back(std::move(f));
    }
    std::vector<double> ours, flood, anchor, one_by_one, steps;
    for (int r = 0; r < kRounds; ++r) {
        const OursRound paced = run_ours(updates, true);
        ours.push_back(paced.fps);
        steps.push_back(paced.step);
        anchor.push_back(run_anchor(frames, paced.step));
        one_by_one.push_back(run_anchor(frames, 1));
        flood.push_back(run_ours(updates, false).fps);
        std::printf("round %d: ours %.1f fps (step %.2f; flooded %.1f), openh264 direct %.1f fps (one by one %.1f)\n",
                    r + 1, ours.back(), paced.step, flood.back(), anchor.back(), one_by_one.back());
    }
    const double o = median(ours), f = median(flood), a = median(anchor), ceiling = std::min(a, 1000.0 / 16);
    std::printf("H.264 frame path 1920x1080, 60 updates/s: ours %.1f fps, openh264 direct %.1f fps on the same steps "
                "(median %.2f updates a frame; median of %d rounds)\n",
                o, a, median(steps), kRounds);
    std::printf("ratio %.2fx of min(anchor, 62.5 flush ceiling) = %.1f; target >= 0.9x\n", o / ceiling, ceiling);
    const double b = median(one_by_one);
    std::printf("beside the one-by-one anchor %.1f fps: %.2fx; flooded feed: ours %.1f fps, %.2fx of that\n", b,
                o / std::min(b, 1000.0 / 16), f, f / std::min(b, 1000.0 / 16));
    return 0;
}
