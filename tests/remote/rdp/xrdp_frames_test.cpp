// The frame pipeline end to end: xrdp over its Xvnc, where an xterm lists a
// large folder; a small read loop feeds the decode thread, and the frames
// that reach the viewer's queue are decoded here (OpenH264, libturbojpeg,
// libpng) and compared with an xwd picture of the display.
#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task_hub.hpp"
#include "core/race.hpp"
#include "core/temp_dir.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "remote/rdp/client_rdp_reader.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "remote/rdp/frame_records.hpp"
#include "support/async.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"
#include "support/xwd_picture.hpp"

namespace velmora::rdp {
namespace xrdp_frames_test {

using namespace std::chrono_literals;
using velmora::test::TempDir;
using velmora::test::XrdpServer;

// The viewer's picture: records drawn onto an RGBA canvas of the desktop.
struct Canvas {
    int width = 0, height = 0;
    // Tightly packed rows, four bytes a pixel, top row first. The test sizes it to width * height
    // * 4 before the viewer draws, as put does not grow it.
    Bytes rgba;
    // Kept across records: H.264 frames can refer to earlier ones, so one decoder has to see every
    // video record in order.
    frames::H264Pictures h264;
    std::size_t video = 0, jpeg = 0, png = 0;
    std::optional<Bytes> first_video;
    // Gathered here because drawing runs on the viewer thread; the test looks at them after the
    // join.
    std::vector<std::string> errors;

    // Copies the part of the rectangle inside the canvas, clipping on the right and bottom only.
    // src_width is the source's row length in pixels and stays unclipped: on an 800-wide canvas a
    // 16-wide rectangle at left 792 gets 8 pixels a row, and its second row still starts at source
    // pixel 16.
    void put(const Rect& r, const std::uint8_t* src, int src_width) {
        for (int y = r.top; y < std::min<int>(r.bottom, height); ++y)
            for (int x = r.left; x < std::min<int>(r.right, width); ++x)
                std::memcpy(&rgba[(std::size_t(y) * width + x) * 4],
                            src + (std::size_t(y - r.top) * src_width + (x - r.left)) * 4, 4);
    }
    // Counters go up before decoding, so a record that fails is counted too and leaves a line in
    // errors.
    void draw(const frames::Record& rec) {
        if (rec.kind == 4) {
            ++video;
            if (!first_video) first_video = rec.payload;
            auto pic = h264.decode(rec.payload);
            if (!pic) return errors.push_back("H.264 frame did not decode");
            // The coded picture starts at the desktop's origin; the rectangle is the visible part.
            Bytes part(std::size_t(rec.rect.width()) * rec.rect.height() * 4);
            // Rows are copied one by one because the decoded picture's row length can differ from
            // the rectangle's width.
            for (int y = 0; y < rec.rect.height(); ++y)
                std::memcpy(&part[std::size_t(y) * rec.rect.width() * 4], &pic->rgba[std::size_t(y) * pic->width * 4],
                            std::size_t(rec.rect.width()) * 4);
            put(rec.rect, part.data(), rec.rect.width());
        } else if (rec.kind == 1) {
            ++jpeg;
            tjhandle tj = tjInitDecompress();
            Bytes out(std::size_t(rec.rect.width()) * rec.rect.height() * 4);
            if (tjDecompress2(tj, rec.payload.data(), rec.payload.size(), out.data(), rec.rect.width(), 0,
                              rec.rect.height(), TJPF_RGBA, 0) != 0)
                errors.push_back(std::string("JPEG: ") + tjGetErrorStr2(tj));
            // Only after the error text was read, since that text belongs to the handle.
            tjDestroy(tj);
            put(rec.rect, out.data(), rec.rect.width());
        } else if (rec.kind == 2) {
            ++png;
            png_image img{};
            img.version = PNG_IMAGE_VERSION;
            if (!png_image_begin_read_from_memory(&img, rec.payload.data(), rec.payload.size()))
                return errors.push_back("PNG header");
            // Set between the two read calls: it makes libpng convert to 8-bit RGBA, and
            // PNG_IMAGE_SIZE works out the buffer from it.
            img.format = PNG_FORMAT_RGBA;
            Bytes out(PNG_IMAGE_SIZE(img));
            if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return errors.push_back("PNG data");
            put(rec.rect, out.data(), int(img.width));
        } else {
            errors.push_back("unexpected record kind " + std::to_string(rec.kind));
        }
    }
};

using velmora::test::xwd_root;

// The frame stays out of the race: a variant result would be flattened into it.
Task<void> read_into(RdpTransport& t, std::optional<TransportFrame>& out) { out.emplace(co_await t.read_frame()); }

// The reader's part for this test: server frames in, decode jobs out. It reads
// at least until `earliest`, then until the server has sent nothing for
// `quiet`, and never past `latest`: on a loaded machine the server's last
// updates of a still desktop can come seconds after the change ends.
Task<void> read_loop(RdpConnection& c, ReaderContext& reader, std::chrono::steady_clock::time_point earliest,
                     std::chrono::steady_clock::duration quiet, std::chrono::steady_clock::time_point latest) {
    using namespace velmora::race_ops;
    // Lives outside the loop because an update can be split over several frames; push returns
    // nothing until one is complete.
    FastPathAssembler assembler(c.fastpath_reassembly_limit);
    const Rect desktop{0, 0, c.desktop_width, c.desktop_height};
    auto ex = co_await boost::asio::this_coro::executor;
    auto last_frame = std::chrono::steady_clock::now();
    for (;;) {
        // With the test's values of 9, 2 and 30 seconds: a last frame at 3 waits until 9, one at
        // 12 until 14, one at 29 until 30.
        boost::asio::steady_timer timer(ex, std::min(latest, std::max(earliest, last_frame + quiet)));
        std::optional<TransportFrame> got;
        auto r = co_await (read_into(*c.transport, got) || timer.async_wait(boost::asio::use_awaitable));
        if (r.index() == 1 || !got) co_return;
        last_frame = std::chrono::steady_clock::now();
        if (auto* fp = std::get_if<FastPathFrame>(&*got)) {
            Bytes plain = c.security.unwrap_fastpath(fp->flags, fp->payload);
            auto updates = assembler.push(plain, *c.bulk);
            if (updates.empty()) continue;
            DecodeJob job{DecodeJob::FastPath{desktop, std::move(updates)}};
            co_await reader.submit_decode(std::move(job));
            continue;
        }
        auto ind = parse_send_data_indication(std::get<X224Frame>(*got).payload);
        // Unwrapped before the channel check: under standard RDP security the cipher runs on from
        // one PDU to the next, so skipping a PDU of another channel would garble those after it.
        Bytes p = c.security.unwrap(ind.data);
        if (ind.channel_id != c.ids.io_channel_id) continue;
        ReadCursor rc(p);
        if (pdu::read_share_control_header(rc).pdu_type != PDUTYPE_DATA) continue;
        auto h = pdu::read_share_data_header(rc);
        // The same decompressor serves the fast path above; its history carries over, so PDUs have
        // to pass through in arrival order.
        auto body = pdu::read_data_pdu_body(rc, h, *c.bulk);
        ByteView v = body.view();
        // The size check covers the two-byte little-endian update type: 01 00 gives 1, and the
        // rest is the job's data, empty when only two bytes came.
        if (h.pdu_type2 == 0x02 && v.size() >= 2) {
            DecodeJob job{DecodeJob::Update{std::uint16_t(v[0] | v[1] << 8), Bytes(v.begin() + 2, v.end())}};
            co_await reader.submit_decode(std::move(job));
        } else if (h.pdu_type2 == 0x1B) {
            DecodeJob job{DecodeJob::Pointer{Bytes(v.begin(), v.end())}};
            co_await reader.submit_decode(std::move(job));
        }
    }
}

TEST(XrdpFrames, a_changing_desktop_reaches_the_viewer_as_the_xvnc_picture) {
    if (::access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is not installed (Debian package xterm)";
    TempDir dir, data;
    ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
    XrdpServer server(dir.path(), "rdp", "high");
    if (!server.ready()) GTEST_SKIP() << "xrdp peer: " << server.why_not();

    RdpSettings s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.username = "velmora";
    s.password = "velmora";
    s.connect_timeout_seconds = 5;
    s.desktop_width = 800;
    s.desktop_height = 600;
    s.dpi = 96;
    // Neither TLS nor CredSSP is asked for, so standard RDP security is used and the unwrap calls
    // in read_loop matter.
    s.requested_protocols = PROTOCOL_RDP;
    RdpSessionFactory factory([](OpenRdpStep) -> Task<void> { co_return; }, nullptr);
    RdpConnection conn = velmora::test::run_async(factory.handshake(s));
    ASSERT_GT(conn.desktop_width, 0);

    TaskGroup tasks;
    auto [events_tx, events_rx] = make_queue<RespEventRdp>(kEventQueueCapacity);
    auto stats = std::make_shared<FrameStats>();
    FramePipeline pipe = start_frame_pipeline(
        tasks, PipelineSetup{conn.desktop_width, conn.desktop_height, 32, std::make_shared<FocusRegion>(), stats,
                             events_tx, {}});
    // Drops the test's own sender. The queue closes only when the last sender is gone, and the
    // viewer thread ends only on a closed queue.
    events_tx.reset();
    ReaderContext reader(std::make_shared<SharedRdpState>(), nullptr, pipe.decode_tx);
    // Leaves the reader with the test's only decode sender, so replacing the reader later closes
    // that queue.
    pipe.decode_tx.reset();

    // The viewer: takes every event off the queue as the dispatch task would.
    Canvas canvas;
    canvas.width = conn.desktop_width;
    canvas.height = conn.desktop_height;
    canvas.rgba.assign(std::size_t(canvas.width) * canvas.height * 4, 0);
    std::size_t frames = 0;
    std::thread viewer([&] {
        for (;;) {
            auto got = events_rx.receive_for(100ms);
            if (got.closed) return;
            // Nothing within 100 ms is not the end; only a closed queue is.
            if (!got.item) continue;
            if (auto* f = std::get_if<RespEventRdp::Frame>(&got.item->kind)) {
                ++frames;
                for (auto& rec : frames::parse(f->bytes).records) canvas.draw(rec);
            }
        }
    });

    // The desktop changes for four seconds, then stays still.
    velmora::test::ProcessPeer xterm({"xterm", "-display", server.display(), "-geometry", "120x45+0+0", "-e", "sh",
                                      "-c", "timeout 4 sh -c 'while :; do ls -R /usr; done'; sleep 600"},
                                     (dir.path() / "xterm.err").string());
    std::string read_error;
    try {
        const auto start = std::chrono::steady_clock::now();
        velmora::test::run_async(read_loop(conn, reader, start + 9s, 2s, start + 30s));
    } catch (const std::exception& e) {
        // Kept for later instead of leaving the test: destroying a thread that was not joined
        // calls std::terminate.
        read_error = e.what();
    }
    // Taken once the read loop has ended, so it shows the same desktop that the last frames carry.
    auto picture = xwd_root(server.display(), dir.path() / "root.xwd");

    // Closing the decode queue ends both threads; the viewer then drains the rest.
    auto report = pipe.decode_events.receive_for(0ms);
    std::string decode_error;
    if (report.item)
        if (auto* failed = std::get_if<DecodeEvent::Failed>(&report.item->value)) decode_error = failed->error.message;
    reader = ReaderContext(std::make_shared<SharedRdpState>(), nullptr);
    viewer.join();
    // Assertions that return from the test wait until here, after the join.
    ASSERT_TRUE(xterm.started());
    ASSERT_EQ(decode_error, "");
    ASSERT_EQ(read_error, "");

    EXPECT_TRUE(canvas.errors.empty()) << canvas.errors.front();
    EXPECT_GT(canvas.video, 0u) << "the listing changes more than 131,072 pixels at a time";
    ASSERT_TRUE(canvas.first_video);
    auto nals = frames::nal_types(*canvas.first_video);
    // Guards the two indexes below. The first video record must open with the parameter sets,
    // types 7 and 8, and hold a key frame, or a decoder could not start on it.
    ASSERT_GE(nals.size(), 3u);
    EXPECT_EQ(nals[0], 7);
    EXPECT_EQ(nals[1], 8);
    EXPECT_TRUE(frames::is_key_frame(*canvas.first_video));
    ::testing::Test::RecordProperty("frames", std::to_string(frames));
    ::testing::Test::RecordProperty("records", std::to_string(canvas.video) + " video, " +
                                                   std::to_string(canvas.jpeg) + " jpeg, " +
                                                   std::to_string(canvas.png) + " png");

    ASSERT_TRUE(picture) << "xwd of " << server.display();
    ASSERT_EQ(picture->width, canvas.width);
    ASSERT_EQ(picture->height, canvas.height);
    // Mean absolute difference per colour channel, alpha left out. 800 by 600 pixels give
    // 1,440,000 channels, so the limit of 3.0 on the 0 to 255 scale allows a sum below 4,320,000,
    // room for lossy coding.
    double error = 0;
    for (std::size_t i = 0; i < canvas.rgba.size(); i += 4)
        for (int k = 0; k < 3; ++k) error += std::abs(int(canvas.rgba[i + k]) - int(picture->rgba[i + k]));
    error /= double(canvas.rgba.size() / 4 * 3);
    ::testing::Test::RecordProperty("mean_error", std::to_string(error));
    EXPECT_LT(error, 3.0) << frames << " frames: " << canvas.video << " video, " << canvas.jpeg << " jpeg, "
                          << canvas.png << " png";
}

}  // namespace
}  // namespace velmora::rdp
