// The session's frame pipeline and write path without a server: events to
// the socket, the queues, the channel writes, the decode thread's flush and
// the encode thread's frames.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "base/task_hub.hpp"
#include "platform/ws/fake_socket.hpp"
#include "remote/rdp/client_rdp_reader.hpp"
#include "remote/rdp/session_fixture.hpp"
#include "remote/rdp/service_rdp.hpp"
#include "remote/rdp/frame_records.hpp"
#include "remote/rdp/sent_pdu.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace velmora::rdp {
namespace frame_pipeline_test {

using namespace std::chrono_literals;
using velmora::test::eventually;
using velmora::test::FakeSocket;
using velmora::test::LogCapture;
using velmora::test::run_async;

// Exercises each stage between decoded updates and the viewer on its own, then the two threads
// together. DecodeFixture and EncodeFixture call their workers on the test's own thread, so a
// result can be looked at when the call returns, while PipelineFixture starts the real threads and
// has to wait. An EventQueue stands at the viewer's end: frames() empties it and parses the
// frames, and fill() leaves no room for more. A flush hands nothing on while the busy flag is set,
// so tests take each job through take_job, which clears it.
struct EventQueue {
    EventSender tx;
    QueueReceiver<RespEventRdp> rx;
    EventQueue() { std::tie(tx, rx) = make_queue<RespEventRdp>(kEventQueueCapacity); }
    std::vector<RespEventRdp> take_all() {
        std::vector<RespEventRdp> out;
        while (auto got = rx.queue().try_receive().item) out.push_back(std::move(*got));
        return out;
    }
    // Takes everything off the queue but returns frames only; errors and size events are lost, so
    // a test that cares for them calls take_all instead.
    std::vector<frames::Message> frames() {
        std::vector<frames::Message> out;
        for (auto& ev : take_all())
            if (auto* f = std::get_if<RespEventRdp::Frame>(&ev.kind)) out.push_back(frames::parse(f->bytes));
        return out;
    }
    // Adds only as many events as there is room for, so it also works on a queue that is partly
    // full. The filler is of a kind that frames() passes over.
    void fill() {
        while (tx.queue().size() < kEventQueueCapacity) {
            RespEventRdp ev{RespEventRdp::Closed{}};
            tx.offer(ev);
        }
    }
};

// ---- events to the viewer ----

TEST(RdpEvents, each_event_becomes_one_message_of_its_type_to_the_socket) {
    WsManager ws;
    // The manager lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would delete a local object.
    RdpService service(std::shared_ptr<WsManager>(&ws, [](WsManager*) {}));
    auto socket = std::make_shared<FakeSocket>("s1");
    struct Case {
        RespEventRdp event;
        int type;
        std::string payload;  // JSON text; empty for binary
    };
    // An absent codec leaves its key out of the JSON altogether, while an open step without data
    // still carries the key with null.
    std::vector<Case> cases = {
        {{RespEventRdp::Opened{}}, 80, "null"},
        {{RespEventRdp::Closed{}}, 81, "null"},
        {{RespEventRdp::Error{"bad \"quote\"\nline"}}, 82, R"("bad \"quote\"\nline")"},
        {{RespEventRdp::Frame{{1, 0, 255}}}, 83, ""},
        {{RespEventRdp::OpenStep{OpenRdpStep{50.0f, 104, std::nullopt}}}, 84,
         R"({"data":null,"progress":50.0,"step_type":104})"},
        {{RespEventRdp::Pointer{{9}}}, 85, ""},
        {{RespEventRdp::DesktopSize{RespRdpDesktopSize{1920, 1080, std::nullopt}}}, 86, R"({"height":1080,"width":1920})"},
        {{RespEventRdp::DesktopSize{RespRdpDesktopSize{8192, 4096, "jpeg"}}}, 86,
         R"({"codec":"jpeg","height":4096,"width":8192})"},
        {{RespEventRdp::NetworkBars{3}}, 87, "3"},
    };
    for (auto& c : cases) {
        // The kind and the bytes are read first because the event is moved into the handler below.
        const bool binary = c.event.is_binary();
        std::vector<std::uint8_t> bytes;
        if (auto* f = std::get_if<RespEventRdp::Frame>(&c.event.kind)) bytes = f->bytes;
        if (auto* p = std::get_if<RespEventRdp::Pointer>(&c.event.kind)) bytes = p->bytes;
        service.handler_rdp_event(*socket, "sess", std::move(c.event));
        auto sent = socket->sent().back();
        SCOPED_TRACE(c.type);
        EXPECT_EQ(sent["type"], c.type);
        EXPECT_EQ(sent["session_id"], "sess");
        if (binary) {
            // Binary payloads travel beside the JSON as an attachment, and only a placeholder is
            // left in the message.
            EXPECT_EQ(sent["payload"]["_placeholder"], true);
            EXPECT_EQ(sent["attachment"].get<std::string>(), std::string(bytes.begin(), bytes.end()));
        } else {
            // Both sides are printed by the same JSON library, so spacing and key order cannot
            // cause a difference.
            EXPECT_EQ(sent["payload"].dump(), nlohmann::json::parse(c.payload).dump());
        }
    }
}

// ---- the frame sender and required events ----

TEST(FrameStream, send_frame_stamps_the_payload_and_drops_it_when_the_viewer_is_behind) {
    EventQueue q;
    std::atomic<std::uint64_t> last{0};
    // An empty payload counts as success but sends nothing and leaves the time of the last frame
    // alone, so no acknowledgement is expected for it.
    EXPECT_TRUE(send_frame(q.tx, last, {}));
    EXPECT_EQ(q.tx.queue().size(), 0u);
    EXPECT_EQ(last.load(), 0u);

    const auto before = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    EXPECT_TRUE(send_frame(q.tx, last, {7, 8, 9}));
    auto events = q.take_all();
    ASSERT_EQ(events.size(), 1u);
    auto& bytes = std::get<RespEventRdp::Frame>(events[0].kind).bytes;
    // Eight bytes of time stamp and the three bytes of payload.
    ASSERT_EQ(bytes.size(), 11u);
    std::uint64_t stamp = 0;
    // The stamp is little-endian: byte 0 holds the lowest eight bits.
    for (int i = 0; i < 8; ++i) stamp |= std::uint64_t(bytes[std::size_t(i)]) << (8 * i);
    EXPECT_GE(stamp, before);
    EXPECT_LT(stamp, before + 5000);
    // The stored time must equal the stamp in the message exactly, since acknowledgements are
    // compared with it.
    EXPECT_EQ(last.load(), stamp);
    EXPECT_EQ(bytes[8], 7);

    q.fill();
    // A frame that finds no room is dropped at once rather than waited for, and the stored time
    // stays that of the frame really sent.
    EXPECT_FALSE(send_frame(q.tx, last, {1}));
    EXPECT_EQ(last.load(), stamp);
    q.rx.close();
    EXPECT_FALSE(send_frame(q.tx, last, {1}));
}

TEST(FrameStream, a_required_event_waits_for_room_and_fails_once_the_viewer_is_gone) {
    EventQueue q;
    q.fill();
    std::atomic<bool> done{false};
    // Runs on a thread of its own because the call blocks until the test makes room.
    std::thread t([&] {
        emit_required(q.tx, RespEventRdp{RespEventRdp::Error{"late"}});
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    // The pause can only give a wrong early return time to show itself; a slow machine does not
    // make this check fail.
    EXPECT_FALSE(done.load());
    (void)q.rx.queue().try_receive();
    t.join();
    EXPECT_TRUE(done.load());
    // One event was taken out and the waiting one took its place, so the queue is full again.
    EXPECT_EQ(q.tx.queue().size(), kEventQueueCapacity);

    // With the receiver gone no room will ever come, so the call has to fail instead of waiting.
    q.rx.close();
    EXPECT_RDP_ERROR(emit_required(q.tx, RespEventRdp{RespEventRdp::Opened{}}), RdpError::Protocol,
                     "rdp event channel closed");
}

// ---- the channel write path ----

struct WriteFixture {
    // Declared first so that it outlives the context, whose transport appends to it.
    std::vector<Bytes> written;
    std::shared_ptr<SharedRdpState> state = std::make_shared<SharedRdpState>();
    std::optional<ReaderContext> ctx;
    explicit WriteFixture(bool zero = false) {
        state->state.channels = ChannelTable::create({1004, 1005, 1006, 1007});  // drdynvc, cliprdr, rdpdr, rdpsnd
        // Works out to 1004, the user id expected in the requests below.
        state->state.user_channel_id = 1007 - 4 + 1;
        state->state.io_channel_id = 1003;
        ctx.emplace(state, make_session_writer(std::make_unique<RecordingTransport>(&written, zero)));
    }
    std::vector<SentPdu> sent() {
        std::vector<SentPdu> out;
        for (auto& w : written) out.push_back(parse_request(w));
        return out;
    }
};

// Writes a message, strips the header from each chunk and joins the rest, so both the division and
// the content are checked. An empty message gives no chunk at all.
TEST(ChannelWrite, static_messages_go_as_flagged_chunks_of_the_negotiated_size) {
    struct Case {
        std::uint16_t channel;
        std::size_t length;
        std::vector<std::pair<std::size_t, std::uint32_t>> chunks;  // data bytes, flags
    };
    // 4000 bytes divide into 1600, 1600 and 800. Flag 0x01 marks the first chunk and 0x02 the
    // last, so a middle chunk has neither; a message that fits in one chunk has both, and with
    // 0x10 for showing the protocol that makes 0x13.
    const std::vector<Case> cases = {
        {1006, 4000, {{1600, 0x01}, {1600, 0x00}, {800, 0x02}}},  // rdpdr
        {1005, 100, {{100, 0x13}}},                               // cliprdr shows the protocol
        {1006, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        WriteFixture f;
        Bytes data(c.length);
        // The pattern repeats after 256 bytes, which 1600 is not a multiple of, so chunks joined
        // in the wrong order would not match.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
        run_async(f.ctx->write_static(c.channel, data));
        auto sent = f.sent();
        ASSERT_EQ(sent.size(), c.chunks.size());
        Bytes joined;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ReadCursor r(sent[i].data);
            EXPECT_EQ(sent[i].channel, c.channel);
            EXPECT_EQ(sent[i].user, 1004);
            // Each chunk states the length of the whole message, not its own.
            EXPECT_EQ(r.read_u32_le(), c.length);
            EXPECT_EQ(r.read_u32_le(), c.chunks[i].second);
            EXPECT_EQ(r.remaining(), c.chunks[i].first);
            ByteView rest = r.rest();
            joined.insert(joined.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(joined, data);
    }
}

TEST(ChannelWrite, dynamic_channels_io_channel_and_refusals) {
    WriteFixture f;
    Bytes caps = {1, 2, 3};
    // The channel is looked up by name among the open ones, and a missing one is refused before
    // anything reaches the transport.
    EXPECT_RDP_ERROR(run_async(f.ctx->write_dynamic("Microsoft::Windows::RDS::Graphics", caps)), RdpError::Protocol,
                     "dynamic channel Microsoft::Windows::RDS::Graphics is not established");
    EXPECT_TRUE(f.written.empty());

    // The two ids differ in width on purpose: 5 fits in one byte, 300 needs two.
    f.state->state.dynamic_channels.channels.emplace_back(5, "Microsoft::Windows::RDS::Graphics");
    f.state->state.dynamic_channels.channels.emplace_back(300, "Microsoft::Windows::RDS::DisplayControl");
    run_async(f.ctx->write_dynamic("Microsoft::Windows::RDS::Graphics", caps));
    run_async(f.ctx->write_dynamic("Microsoft::Windows::RDS::DisplayControl", caps));
    run_async(f.ctx->write_channel(caps));
    auto sent = f.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].channel, 1004);
    // The first 8 bytes are the static channel's length and flags. Then comes the dynamic channel
    // header, whose low bits give the width of the id: 0x30 for one byte.
    EXPECT_EQ(Bytes(sent[0].data.begin() + 8, sent[0].data.end()), (Bytes{0x30, 5, 1, 2, 3}));
    // 300 is 0x012C, sent low byte first as 2C 01 after a header of 0x31.
    EXPECT_EQ(Bytes(sent[1].data.begin() + 8, sent[1].data.end()), (Bytes{0x31, 0x2C, 0x01, 1, 2, 3}));
    EXPECT_EQ(sent[2].channel, 1003);
    // The io channel carries the bytes as they are, without a chunk header.
    EXPECT_EQ(sent[2].data, caps);

    EXPECT_RDP_ERROR(run_async(f.ctx->write_static(1999, caps)), RdpError::Protocol,
                     "virtual channel 1999 not negotiated");
    WriteFixture zero(true);
    EXPECT_RDP_ERROR(run_async(zero.ctx->write_channel(caps)), RdpError::Protocol,
                     "failed to send data: write zero");
}

// ---- the decode thread's flush ----

struct DecodeFixture {
    // Holds both ends of the queues around a DecodeWorker, so a test can change the framebuffer,
    // call flush and look at the job that comes out.
    EventQueue events;
    QueueSender<EncodeJob> encode_tx;
    QueueReceiver<EncodeJob> encode_rx;
    QueueSender<DecodeEvent> reports_tx;
    QueueReceiver<DecodeEvent> reports_rx;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FocusRegion> focus = std::make_shared<FocusRegion>();
    std::optional<DecodeWorker> worker;

    DecodeFixture(std::uint16_t w, std::uint16_t h) {
        std::tie(encode_tx, encode_rx) = make_queue<EncodeJob>(kEncodeQueueCapacity);
        std::tie(reports_tx, reports_rx) = make_queue<DecodeEvent>(0);
        PipelineSetup setup{w, h, 32, focus, std::make_shared<FrameStats>(), events.tx, {}};
        worker.emplace(std::move(encode_tx), busy, std::move(reports_tx), setup);
    }
    // When no job was handed on, this returns nothing and leaves the busy flag as it was.
    std::optional<EncodeJob> take_job() {
        auto got = encode_rx.queue().try_receive();
        if (got.item) busy->store(false);  // as the encode thread does
        return std::move(got.item);
    }
};

// The two areas lie on either side of the limit between image and video: 130,560 pixels still go
// as a patch, 131,072 go as video.
TEST(DecodeFlush, the_dirty_area_picks_image_patch_or_whole_desktop_video) {
    DecodeFixture f(1920, 1080);
    f.worker->framebuffer.invalidate(Rect::from_size(10, 20, 640, 204));  // 130,560 pixels
    ASSERT_TRUE(f.worker->flush());
    auto job = f.take_job();
    ASSERT_TRUE(job);
    ASSERT_EQ(job->patches.size(), 1u);
    EXPECT_EQ(job->patches[0].first, Rect::from_size(10, 20, 640, 204));
    // Four bytes for each pixel of the changed area alone, not of the desktop.
    EXPECT_EQ(job->patches[0].second.size(), 640u * 204 * 4);
    EXPECT_FALSE(job->nv12);
    // The frame rectangle is the whole desktop even when only a patch is sent.
    EXPECT_EQ(job->frame_rect, (Rect{0, 0, 1920, 1080}));
    EXPECT_GT(job->bitrate, 0u);

    f.worker->framebuffer.invalidate(Rect::from_size(0, 0, 512, 256));  // 131,072 pixels
    ASSERT_TRUE(f.worker->flush());
    job = f.take_job();
    // Video covers the whole desktop although only a part changed, and no patch goes beside it.
    ASSERT_TRUE(job && job->nv12);
    EXPECT_TRUE(job->patches.empty());
    EXPECT_EQ(job->nv12->width, 1920);
    // H.264 codes blocks of 16 rows: 1080 / 16 is 67.5, so the picture is padded to 68 blocks,
    // 1088 rows. The width of 1920 is already a multiple of 16.
    EXPECT_EQ(job->nv12->height, 1088);
    EXPECT_EQ(job->nv12->luma.size(), 1920u * 1088);

    // Nothing changed: nothing to hand on.
    ASSERT_TRUE(f.worker->flush());
    EXPECT_FALSE(f.take_job());
}

// Beyond the largest frame H.264 codes, a desktop's large changes go as an
// image patch of the changed area, and its desktop-size event says so.
TEST(DecodeFlush, a_desktop_beyond_what_h264_codes_sends_large_changes_as_images) {
    struct Case {
        std::uint16_t width, height;
        bool video;
    };
    // H.264 allows at most 36,864 blocks of 16 x 16 in a frame. 4096 x 2304 is 256 x 144 and 8192
    // x 1152 is 512 x 72, both exactly that many. Two more rows in the second case begin a 145th
    // row of blocks and make 37,120.
    const Case cases[] = {{4096, 2304, true}, {4096, 2306, false}, {8192, 1152, true}, {8192, 8192, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.width << "x" << k.height);
        DecodeFixture f(k.width, k.height);
        const Rect whole{0, 0, k.width, k.height};
        f.worker->framebuffer.invalidate(whole);
        ASSERT_TRUE(f.worker->flush());
        auto job = f.take_job();
        ASSERT_TRUE(job);
        EXPECT_EQ(bool(job->nv12), k.video);
        if (!k.video) {
            ASSERT_EQ(job->patches.size(), 1u);
            EXPECT_EQ(job->patches[0].first, whole);
        }
        const RespEventRdp event = desktop_size_event(k.width, k.height);
        const auto* size = std::get_if<RespEventRdp::DesktopSize>(&event.kind);
        ASSERT_TRUE(size);
        // The event has to follow the same limit as the flush, or the viewer would be told of one
        // codec and sent the other.
        EXPECT_EQ(size->size.codec, k.video ? std::nullopt : std::optional<std::string>("jpeg"));
    }
}

// A flush that cannot hand on its changes still succeeds and keeps them, so changes from several
// flushes gather until one can. Here the two small squares survive three deferred flushes.
TEST(DecodeFlush, a_busy_encoder_or_an_open_pipeline_frame_defers_the_changes) {
    DecodeFixture f(800, 600);
    f.busy->store(true);
    f.worker->framebuffer.invalidate(Rect::from_size(0, 0, 10, 10));
    ASSERT_TRUE(f.worker->flush());
    f.worker->framebuffer.invalidate(Rect::from_size(100, 100, 10, 10));
    ASSERT_TRUE(f.worker->flush());
    EXPECT_FALSE(f.take_job());
    f.busy->store(false);
    // While a graphics frame is open the surfaces may be half drawn, so the flush waits for its
    // end even though the encoder is free.
    f.worker->surfaces.in_frame = true;
    ASSERT_TRUE(f.worker->flush());
    EXPECT_FALSE(f.take_job());
    f.worker->surfaces.in_frame = false;
    ASSERT_TRUE(f.worker->flush());
    auto job = f.take_job();
    ASSERT_TRUE(job);
    ASSERT_EQ(job->patches.size(), 1u);
    // The squares span (0,0)-(10,10) and (100,100)-(110,110), and the patch spans both.
    EXPECT_EQ(job->patches[0].first, (Rect{0, 0, 110, 110}));  // one bounding rectangle
}

// Data the server has already encoded skips the encode thread, so it is looked for in the viewer's
// events and not among the jobs.
TEST(DecodeFlush, passthrough_lists_go_straight_to_the_viewer_and_end_focus_patches) {
    DecodeFixture f(800, 600);
    f.focus->set(Rect{0, 0, 100, 100});
    f.worker->surfaces.passthrough.emplace_back(Rect{0, 0, 64, 64}, Bytes{1, 2});
    f.worker->surfaces.passthrough.emplace_back(Rect{64, 0, 128, 64}, Bytes{3});
    f.worker->surfaces.passthrough_h264.emplace_back(Rect{0, 0, 800, 600}, Bytes{0, 0, 1, 0x65});
    ASSERT_TRUE(f.worker->flush());
    auto frames = f.events.frames();
    // The two image pieces share one message, and the H.264 piece gets a message of its own after
    // them.
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0].records.size(), 2u);
    EXPECT_EQ(frames[0].records[0].kind, 5);
    EXPECT_EQ(frames[0].records[1].kind, 5);
    EXPECT_EQ(frames[0].records[1].payload, Bytes{3});
    ASSERT_EQ(frames[1].records.size(), 1u);
    EXPECT_EQ(frames[1].records[0].kind, 4);
    // The list must be emptied by the flush, or the next one would send the same pieces again.
    EXPECT_TRUE(f.worker->surfaces.passthrough.empty());
    // The focus rectangle was set, but no focus patch follows passthrough video.
    f.worker->framebuffer.invalidate(Rect::from_size(0, 0, 10, 10));
    ASSERT_TRUE(f.worker->flush());
    auto job = f.take_job();
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->focus);
}

// A newly set focus area is sent even though nothing has changed on the desktop. Later flushes
// send only the changed part inside it.
TEST(DecodeFlush, the_focus_area_goes_whole_once_then_only_where_it_changed) {
    DecodeFixture f(800, 600);
    f.focus->set(Rect{700, 500, 900, 700});  // partly outside the desktop
    ASSERT_TRUE(f.worker->flush());
    auto job = f.take_job();
    ASSERT_TRUE(job && job->focus);
    // Clipped to the 800 x 600 desktop: right 900 becomes 800 and bottom 700 becomes 600.
    EXPECT_EQ(job->focus->first, (Rect{700, 500, 800, 600}));
    EXPECT_TRUE(job->patches.empty());
    EXPECT_FALSE(job->nv12);

    f.worker->framebuffer.invalidate(Rect{750, 550, 790, 590});
    ASSERT_TRUE(f.worker->flush());
    job = f.take_job();
    ASSERT_TRUE(job && job->focus);
    // The change lies wholly inside the focus area, so the patch is exactly the changed rectangle.
    EXPECT_EQ(job->focus->first, (Rect{750, 550, 790, 590}));

    f.worker->framebuffer.invalidate(Rect{0, 0, 10, 10});  // outside the focus
    ASSERT_TRUE(f.worker->flush());
    job = f.take_job();
    ASSERT_TRUE(job);
    // The change still makes a job, but one without a focus patch.
    EXPECT_FALSE(job->focus);
}

TEST(DecodeApply, a_bitmap_with_a_wrong_pixel_length_is_an_error) {
    DecodeFixture f(64, 64);
    // Right and bottom are inclusive, so 0 to 3 is a width of 4. 4 x 4 pixels of four bytes need
    // 64 bytes, and only 10 are given.
    UpdateOutcome bad{UpdateOutcome::Bitmaps{{BitmapRect{0, 0, 3, 3, 4, 4, Bytes(10)}}}};
    EXPECT_RDP_ERROR(f.worker->apply(std::move(bad)), RdpError::Protocol,
                     "bitmap pixel length mismatch: need 64 have 10");
    // A pointer update finds the viewer's queue full: dropped, no error.
    f.events.fill();
    auto cursor = std::make_shared<const Bytes>(Bytes{1});
    // There is nothing to compare afterwards: the check is that the call returns without throwing
    // or blocking.
    f.worker->apply(UpdateOutcome{UpdateOutcome::Cursor{cursor}});
}

// ---- the encode thread ----

struct EncodeFixture {
    // The busy flag starts out set, as it is while a job is in the encoder's hands.
    EventQueue events;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<FrameStats> stats = std::make_shared<FrameStats>();
    std::optional<EncodeWorker> worker;
    // Without a factory the worker makes its encoder itself; a test passes one to make that step
    // fail.
    explicit EncodeFixture(EncodeWorker::EncoderFactory make = {}) {
        worker.emplace(busy, stats, events.tx, std::move(make));
    }
};

// A 1920 x 1080 desktop as the decode thread hands it over: NV12 padded to 1088 rows.
EncodeJob video_job(std::uint8_t shade, std::optional<std::pair<Rect, Bytes>> focus = std::nullopt) {
    Framebuffer fb(1920, 1080);
    for (std::size_t i = 0; i < fb.rgba.size(); i += 4) {
        // The column divided by 8 gives a gradient in steps from 0 to 239. The sum may pass 255
        // and wraps: with shade 40 the last columns reach 279, stored as 23.
        fb.rgba[i] = std::uint8_t(shade + (i / 4) % 1920 / 8);
        fb.rgba[i + 1] = shade;
        fb.rgba[i + 2] = std::uint8_t(255 - shade);
        fb.rgba[i + 3] = 255;
    }
    // The NV12 planes are derived from the RGBA pixels here, so this has to come after painting
    // and before the copy below.
    fb.sync_nv12(Rect{0, 0, 1920, 1080});
    EncodeJob job;
    job.nv12 = fb.copy_nv12_aligned(16);
    job.focus = std::move(focus);
    job.frame_rect = Rect{0, 0, 1920, 1080};
    job.bitrate = suggest_bitrate(0);
    job.quality = suggest_quality(0);
    return job;
}

TEST(EncodeThread, video_jobs_become_h264_records_of_the_visible_desktop) {
    EncodeFixture f;
    f.worker->encode(video_job(40, std::pair{Rect{0, 0, 4, 4}, Bytes(64, 200)}));
    // encode puts a picture in and drain collects the encoder's output and sends it, so the frame
    // may not be in the queue before this.
    f.worker->drain(0);
    f.worker->encode(video_job(40));
    f.worker->drain(0);
    auto frames = f.events.frames();
    // The focus patch comes after the video frame of its own job: sent earlier, it would be
    // painted over by that frame.
    ASSERT_EQ(frames.size(), 3u);  // video, its focus patch, video
    ASSERT_EQ(frames[0].records.size(), 1u);
    const auto& first = frames[0].records[0];
    EXPECT_EQ(first.kind, 4);
    EXPECT_EQ(first.rect, (Rect{0, 0, 1920, 1080}));
    auto nals = frames::nal_types(first.payload);
    // Parameter sets and at least one slice. A decoder can start only from a frame that carries
    // all of them, so the first frame must.
    ASSERT_GE(nals.size(), 3u);
    EXPECT_EQ(nals[0], 7);  // SPS
    EXPECT_EQ(nals[1], 8);  // PPS
    EXPECT_TRUE(frames::is_key_frame(first.payload));
    ASSERT_EQ(frames[1].records.size(), 1u);
    EXPECT_EQ(frames[1].records[0].kind, 2);  // the focus patch, lossless, after its frame
    EXPECT_EQ(frames[2].records[0].kind, 4);
    // The second frame builds on the first and repeats no whole picture.
    EXPECT_FALSE(frames::is_key_frame(frames[2].records[0].payload));

    frames::H264Pictures decoder;
    auto pic = decoder.decode(first.payload);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 1920);
    // The coded picture keeps its padding rows; the record's rectangle of 1080 rows tells the
    // viewer how much of it to show.
    EXPECT_EQ(pic->height, 1088);
    EXPECT_NE(f.stats->last_sent_ms.load(), 0u);
}

// The encoder predicts each frame from the one before, whether or not that one reached the viewer.
// After a drop the viewer lacks that picture, so the next video frame has to stand on its own.
TEST(EncodeThread, a_frame_lost_to_a_full_viewer_queue_makes_the_next_video_frame_a_key_frame) {
    EncodeFixture f;
    f.worker->encode(video_job(40));
    f.worker->drain(0);
    // Takes the opening key frame, so a later key frame can only come from the drop.
    ASSERT_EQ(f.events.frames().size(), 1u);

    f.events.fill();
    const auto sent_before = f.stats->last_sent_ms.load();
    f.worker->encode(video_job(40));
    f.worker->drain(0);  // dropped
    // A dropped frame must not count as sent, or an acknowledgement would be awaited that never
    // comes.
    EXPECT_EQ(f.stats->last_sent_ms.load(), sent_before);
    // An error still waits for room rather than being lost.
    std::thread required([&] { emit_required(f.events.tx, RespEventRdp{RespEventRdp::Error{"x"}}); });
    std::this_thread::sleep_for(20ms);
    // Makes room for the waiting error. The queue is emptied again after the join, because the
    // error may arrive after this call has finished.
    f.events.take_all();
    required.join();
    f.events.take_all();

    f.worker->encode(video_job(40));
    f.worker->drain(0);
    auto frames = f.events.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames::is_key_frame(frames[0].records[0].payload));

    // A dropped image-patch frame does the same.
    EncodeJob patch;
    // 8 x 8 pixels of four bytes are 256 bytes.
    patch.patches.emplace_back(Rect{0, 0, 8, 8}, Bytes(256, 9));
    patch.frame_rect = Rect{0, 0, 1920, 1080};
    patch.quality = 80;
    f.events.fill();
    f.worker->encode(std::move(patch));
    // Clears the filler so that the next video frame has room; without this it would be dropped as
    // well.
    f.events.take_all();
    f.worker->encode(video_job(40));
    f.worker->drain(0);
    frames = f.events.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames::is_key_frame(frames[0].records[0].payload));
}

// Images do not pass through the video encoder, so encode sends them itself and no drain is
// needed.
TEST(EncodeThread, image_patches_go_before_their_focus_patch) {
    EncodeFixture f;
    EncodeJob job;
    // 100 x 100 is 10,000 pixels and goes as JPEG, while the focus patch of 100 pixels stays
    // lossless.
    job.patches.emplace_back(Rect{0, 0, 100, 100}, Bytes(100 * 100 * 4, 77));
    job.focus = std::pair{Rect{0, 0, 10, 10}, Bytes(400, 5)};
    job.frame_rect = Rect{0, 0, 800, 600};
    job.quality = 70;
    f.worker->encode(std::move(job));
    EncodeJob only_focus;
    only_focus.focus = std::pair{Rect{1, 1, 3, 3}, Bytes(16, 5)};
    f.worker->encode(std::move(only_focus));
    auto frames = f.events.frames();
    // Two messages from the first job and one from the second, which holds nothing but a focus
    // patch.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].records[0].kind, 1);  // JPEG from 4096 pixels on
    EXPECT_EQ(frames[0].records[0].rect, (Rect{0, 0, 100, 100}));
    EXPECT_EQ(frames[1].records[0].kind, 2);
    EXPECT_EQ(frames[1].records[0].rect, (Rect{0, 0, 10, 10}));
    EXPECT_EQ(frames[2].records[0].kind, 2);
    EXPECT_EQ(frames[2].records[0].rect, (Rect{1, 1, 3, 3}));
}

// A failed encoder costs its job, not the worker: the viewer gets one error, and the next job
// begins with an attempt to make a new encoder.
TEST(EncodeThread, an_encoder_that_cannot_be_made_is_reported_once_and_tried_again) {
    LogCapture log;
    int attempts = 0;
    EncodeFixture f([&](std::uint16_t w, std::uint16_t h, std::uint32_t rate) -> std::unique_ptr<encode::OutputEncoder> {
        // Fails on the first attempt only; later ones get a real encoder.
        if (++attempts == 1) rdp::fail(RdpError::Encoding, "failed to create H264 encoder: {}", -1);
        return encode::OutputEncoder::with_bitrate(w, h, rate);
    });
    f.worker->encode(video_job(10, std::pair{Rect{0, 0, 2, 2}, Bytes(16, 1)}));
    auto events = f.events.take_all();
    ASSERT_EQ(events.size(), 1u);  // the error; the failed job's focus patch is dropped
    EXPECT_EQ(events[0].code(), 82);
    EXPECT_EQ(std::get<RespEventRdp::Error>(events[0].kind).text, "failed to create H264 encoder: -1");
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[rdp] encode-failed stage=encoder-create err=failed to create H264 encoder: -1"),
              lines.end());
    // Left empty after the failure, which is what makes the next job try again.
    EXPECT_FALSE(f.worker->encoder);

    f.worker->encode(video_job(20));
    f.worker->drain(0);
    EXPECT_EQ(attempts, 2);
    auto frames = f.events.frames();
    ASSERT_EQ(frames.size(), 1u);
    // A new encoder has no earlier picture to build on, so its first frame is a key frame.
    EXPECT_TRUE(frames::is_key_frame(frames[0].records[0].payload));

    // Output nobody is waiting for.
    f.worker->encode(video_job(30));
    // The pending entries say where each output belongs. With them gone, drain has a finished
    // picture and no place for it, and reports that as an error.
    f.worker->pending.clear();
    f.worker->drain(0);
    events = f.events.take_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RespEventRdp::Error>(events[0].kind).text, "h264 output missing dest");
    // The encoder is given up after this error too, so its successor would start with a key frame.
    EXPECT_FALSE(f.worker->encoder);
}

TEST(EncodeThread, video_frames_of_any_height_decode_to_the_whole_desktop) {
    // From a single macroblock row to many: each frame is cut into slices,
    // and every slice must reach the viewer in order.
    for (auto [w, h] : {std::pair{16, 16}, {48, 40}, {320, 240}, {800, 600}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        EncodeFixture f;
        Framebuffer fb{std::uint16_t(w), std::uint16_t(h)};
        // Rounds up to a multiple of 16: 40 becomes 48 and 600 becomes 608, while 16 and 240 stay.
        const int padded_h = (h + 15) / 16 * 16;
        std::vector<Bytes> sources;
        // One decoder for both frames, since the second is decoded from the picture the first left
        // behind.
        frames::H264Pictures decoder;
        for (int n = 0; n < 2; ++n) {
            std::this_thread::sleep_for(20ms);  // frames are stamped by the clock: keep the rate of a session
            // Bands that differ from row to row, scrolled between the frames.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    std::uint8_t* p = fb.rgba.data() + (std::size_t(y) * w + x) * 4;
                    // The second frame adds 8 to each row, so its top row is in band 2 instead of
                    // band 0: the picture has moved up by eight rows.
                    const int band = (y + n * 8) / 4;  // even rows: 4:2:0 chroma stays within a band
                    p[0] = std::uint8_t(band * 37);
                    p[1] = std::uint8_t(x * 255 / w);
                    p[2] = std::uint8_t(band % 2 ? 220 : 30);
                    p[3] = 255;
                }
            fb.sync_nv12(Rect{0, 0, std::uint16_t(w), std::uint16_t(h)});
            EncodeJob job;
            job.nv12 = fb.copy_nv12_aligned(16);
            job.frame_rect = Rect{0, 0, std::uint16_t(w), std::uint16_t(h)};
            job.bitrate = suggest_bitrate(0);
            job.quality = suggest_quality(0);
            f.worker->encode(std::move(job));
            f.worker->drain(0);
            auto sent = f.events.frames();
            ASSERT_EQ(sent.size(), 1u);
            const Bytes& payload = sent[0].records[0].payload;
            if (n == 0) {
                auto nals = frames::nal_types(payload);
                ASSERT_GE(nals.size(), 3u);
                EXPECT_EQ(nals[0], 7);
                EXPECT_EQ(nals[1], 8);
                EXPECT_TRUE(frames::is_key_frame(payload));
            }
            auto pic = decoder.decode(payload);
            ASSERT_TRUE(pic) << "frame " << n;
            // Has to hold before the comparison below, which uses w as the row length for the
            // decoded picture as well.
            ASSERT_EQ(pic->width, w);
            ASSERT_EQ(pic->height, padded_h);
            double error = 0;
            // Compares red, green and blue of the visible rows only; padding rows and alpha are
            // left out.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const std::size_t i = (std::size_t(y) * w + x) * 4 + std::size_t(c);
                        error += std::abs(int(pic->rgba[i]) - int(fb.rgba[i]));
                    }
            // An average over all colour values. Lossy coding keeps it above zero, but a slice
            // lost or out of place would put wrong bands over many rows and raise it far more.
            EXPECT_LT(error / (double(w) * h * 3), 6.0) << "frame " << n;
        }
    }
}

// ---- both threads ----


// One RDPGFX PDU in an uncompressed ZGFX segment.
Bytes gfx_pdu(std::uint16_t cmd, const Bytes& body) {
    // 0xE0 announces a single segment, and 0x04 is its type without the flag for compression.
    Bytes pdu = {0xE0, 0x04};
    // The length counts the 8-byte header too: a reset with three 32-bit values has a body of 12
    // bytes and states 20.
    const std::uint32_t len = std::uint32_t(8 + body.size());
    Bytes head = {std::uint8_t(cmd), std::uint8_t(cmd >> 8), 0, 0, std::uint8_t(len), std::uint8_t(len >> 8),
                  std::uint8_t(len >> 16), std::uint8_t(len >> 24)};
    pdu.insert(pdu.end(), head.begin(), head.end());
    pdu.insert(pdu.end(), body.begin(), body.end());
    return pdu;
}

// Lowest byte first: 1280 is 0x500 and becomes 00 05 00 00.
Bytes le32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values)
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    return out;
}

struct PipelineFixture {
    // Declared first and so destroyed last, after the reader and the pipe have let go of their
    // queue ends.
    TaskGroup tasks;
    EventQueue events;
    std::shared_ptr<FrameStats> stats = std::make_shared<FrameStats>();
    FramePipeline pipe;
    std::optional<ReaderContext> reader;
    explicit PipelineFixture(std::uint16_t w = 800, std::uint16_t h = 600) {
        pipe = start_frame_pipeline(tasks, PipelineSetup{w, h, 32, std::make_shared<FocusRegion>(), stats, events.tx, {}});
        // The reader has no writer here, since these tests only submit decode jobs through it.
        reader.emplace(std::make_shared<SharedRdpState>(), nullptr, pipe.decode_tx);
        // Gives up the fixture's own sender, so the reader holds the last one and destroying the
        // reader closes the decode queue.
        pipe.decode_tx.reset();
    }
    // Closed before the members go, so a report that is still to come is refused and the decode
    // thread ends.
    ~PipelineFixture() { pipe.decode_events.close(); }
    // Empty when no report comes within the limit.
    std::optional<DecodeEvent> next_report(std::chrono::milliseconds limit = 3s) {
        return pipe.decode_events.receive_for(limit).item;
    }
};

// A fast-path bitmap update painting 32 x 32 red pixels at (x, y).
DecodeJob red_square(std::uint16_t x, std::uint16_t y, Rect desktop) {
    Bytes update = {1, 0, 1, 0};  // bitmap update, one rectangle
    // In wire order: left, top, inclusive right and bottom, width, height, 32 bits per pixel, no
    // flags, and the data length 32 x 32 x 4 = 4096.
    for (std::uint16_t v : {x, y, std::uint16_t(x + 31), std::uint16_t(y + 31), std::uint16_t(32), std::uint16_t(32),
                            std::uint16_t(32), std::uint16_t(0), std::uint16_t(4096)}) {
        update.push_back(std::uint8_t(v));
        update.push_back(std::uint8_t(v >> 8));
    }
    // Pixels are in blue, green, red order with an unused fourth byte, so this is pure red.
    for (int i = 0; i < 32 * 32; ++i) update.insert(update.end(), {0, 0, 255, 0});
    return DecodeJob{DecodeJob::FastPath{desktop, {FastPathUpdate{1, update}}}};
}

TEST(FramePipeline, idle_flushes_send_nothing_and_a_desktop_change_reaches_the_viewer) {
    PipelineFixture f;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(f.events.take_all().empty());

    // The pipeline starts at 800 x 600, so the first resize is a real change.
    run_async(f.reader->submit_decode(DecodeJob{DecodeJob::Resize{1024, 768}}));
    run_async(f.reader->submit_decode(DecodeJob{DecodeJob::Resize{1024, 768}}));  // the same size: no event
    std::vector<RespEventRdp> seen;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : f.events.take_all()) seen.push_back(std::move(e));
        return !seen.empty();
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code(), 86);
    EXPECT_EQ(std::get<RespEventRdp::DesktopSize>(seen[0].kind).size.width, 1024);

    // A fast-path bitmap update of 32 x 32 red pixels: one PNG patch reaches the viewer.
    run_async(f.reader->submit_decode(red_square(0, 0, Rect{0, 0, 1024, 768})));
    std::vector<frames::Message> frames;
    ASSERT_TRUE(eventually([&] {
        for (auto& m : f.events.frames()) frames.push_back(std::move(m));
        return !frames.empty();
    }));
    ASSERT_EQ(frames[0].records.size(), 1u);
    EXPECT_EQ(frames[0].records[0].kind, 2);
    // Only the square is sent, not the desktop, and its 1,024 pixels are few enough for the
    // lossless kind.
    EXPECT_EQ(frames[0].records[0].rect, (Rect{0, 0, 32, 32}));
    // The shared statistics hold the stamp of this very frame, which is what an acknowledgement is
    // matched with.
    EXPECT_EQ(f.stats->last_sent_ms.load(), frames[0].stamp);

    // A graphics reset to another size: the event for the viewer and the report for the reader.
    run_async(f.reader->submit_decode(DecodeJob{DecodeJob::Gfx{gfx_pdu(0x000E, le32s({1280, 720, 0}))}}));
    auto report = f.next_report();
    ASSERT_TRUE(report);
    auto* size = std::get_if<DecodeEvent::DesktopSize>(&report->value);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1280);

    // Persistent keys come back on their reply queue.
    auto [reply_tx, reply_rx] = make_queue<PersistKeys>(1);
    run_async(f.reader->submit_decode(DecodeJob{DecodeJob::PersistentKeys{reply_tx}}));
    // Leaves the job with the only sender, so if the job were dropped unanswered the queue would
    // close and the wait would end early.
    reply_tx.reset();
    EXPECT_TRUE(reply_rx.receive_for(3s).item);
}

TEST(FramePipeline, a_change_after_an_idle_spell_goes_out_at_once_and_the_next_one_a_period_later) {
    PipelineFixture f;
    const Rect desktop{0, 0, 800, 600};
    // Lets a flush period pass with nothing to send, so the first change finds the pipeline idle.
    std::this_thread::sleep_for(50ms);
    // Two changes back to back: the first is flushed as it arrives, not
    // merged with the second into one frame at the end of the period.
    run_async(f.reader->submit_decode(red_square(0, 0, desktop)));
    run_async(f.reader->submit_decode(red_square(200, 100, desktop)));
    std::vector<frames::Message> frames;
    ASSERT_TRUE(eventually([&] {
        for (auto& m : f.events.frames()) frames.push_back(std::move(m));
        return frames.size() >= 2;
    }));
    // Gives an unwanted third frame time to arrive before the exact count is checked.
    std::this_thread::sleep_for(50ms);
    for (auto& m : f.events.frames()) frames.push_back(std::move(m));
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0].records.size(), 1u);
    EXPECT_EQ(frames[0].records[0].rect, (Rect{0, 0, 32, 32}));
    ASSERT_EQ(frames[1].records.size(), 1u);
    // The second frame covers the second square alone. Had the two changes been merged, one
    // rectangle from (0,0) to (232,132) would have come instead.
    EXPECT_EQ(frames[1].records[0].rect, (Rect{200, 100, 232, 132}));
}

// An order the client cannot read costs its update: nothing of it is drawn,
// the reader is asked to have the desktop sent again, and the next update
// is drawn as usual.
TEST(FramePipeline, an_unreadable_order_drops_its_update_and_asks_for_the_desktop_again) {
    PipelineFixture f;
    const Rect desktop{0, 0, 800, 600};
    // An OpaqueRect, then an alternate secondary order of a type with no known length.
    const Bytes orders = {2, 0, 0x09, 0x0A, 0x7F, 0, 0, 0, 0, 32, 0, 32, 0, 0xFF, 0xFF, 0xFF, (0x02 << 2) | 0x02};
    // The second round shows that the decode thread outlives the first failure and that each
    // dropped update asks for its own refresh.
    for (int round = 0; round < 2; ++round) {
        run_async(f.reader->submit_decode(DecodeJob{DecodeJob::FastPath{desktop, {FastPathUpdate{0, orders}}}}));
        auto report = f.next_report();
        ASSERT_TRUE(report);
        EXPECT_TRUE(std::holds_alternative<DecodeEvent::Refresh>(report->value));
    }
    run_async(f.reader->submit_decode(red_square(200, 100, desktop)));
    std::vector<frames::Message> frames;
    ASSERT_TRUE(eventually([&] {
        for (auto& m : f.events.frames()) frames.push_back(std::move(m));
        return !frames.empty();
    }));
    // Only the square: the rectangle before the unreadable order was dropped with it.
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].records.size(), 1u);
    EXPECT_EQ(frames[0].records[0].rect, (Rect{200, 100, 232, 132}));
    // The good update must not ask for a refresh as well.
    EXPECT_FALSE(f.next_report(100ms));
}

TEST(FramePipeline, bad_input_fails_the_decode_thread_and_both_threads_end) {
    struct Case {
        const char* name;
        Bytes gfx;
        std::string error;
    };
    // The first input fails on its outermost byte, before a graphics command is read. The second
    // is wrapped correctly and fails on the sizes it carries.
    const std::vector<Case> cases = {
        {"zgfx", Bytes{0xE5, 0, 0}, "invalid sequence of protocol bytes: unknown zgfx descriptor: 0xe5"},
        {"reset", gfx_pdu(0x000E, le32s({32766, 32766, 0})),
         "invalid sequence of protocol bytes: rdpgfx reset graphics size out of range: 32766x32766 monitors 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The fixture lives in an inner block, so it is destroyed before the check that its
            // threads have gone, and no thread is left over for the next case.
            PipelineFixture f;
            run_async(f.reader->submit_decode(DecodeJob{DecodeJob::Gfx{c.gfx}}));
            auto report = f.next_report();
            ASSERT_TRUE(report);
            auto* failed = std::get_if<DecodeEvent::Failed>(&report->value);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->error.display(), c.error);
            // The decode thread has gone: the reader's next job is refused.
            EXPECT_TRUE(eventually([&] {
                // Tried repeatedly, because the report can be read slightly before the thread has
                // closed its queue.
                return test::catch_rdp([&] { run_async(f.reader->submit_decode(DecodeJob{DecodeJob::Resize{8, 8}})); })
                           .message == "rdp decode channel closed";
            }));
        }
        EXPECT_TRUE(test::pipeline_threads_gone(3s));
    }
    {
        // The reader has gone: a report cannot be delivered, the thread ends quietly.
        PipelineFixture f;
        // Closed before the job is submitted, so the report about the new size is certain to find
        // no receiver.
        f.pipe.decode_events.close();
        run_async(f.reader->submit_decode(DecodeJob{DecodeJob::Gfx{gfx_pdu(0x000E, le32s({640, 480, 0}))}}));
        // Checked while the fixture still exists: the threads have to end because of the refused
        // report, not because the fixture is torn down.
        EXPECT_TRUE(test::pipeline_threads_gone(3s));
    }
    {
        // The reader closes the decode queue: both threads end.
        PipelineFixture f;
        // The reader holds the last sender of the decode queue, so this closes it.
        f.reader.reset();
    }
    EXPECT_TRUE(test::pipeline_threads_gone(3s));
    {
        // A resize past 8192 a side.
        PipelineFixture f;
        // 9000 is beyond the limit while 100 is not, so one side out of range is enough. The
        // thread reports the failure instead of sending a size event.
        run_async(f.reader->submit_decode(DecodeJob{DecodeJob::Resize{9000, 100}}));
        auto report = f.next_report();
        ASSERT_TRUE(report);
        auto* failed = std::get_if<DecodeEvent::Failed>(&report->value);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error.message, "desktop size out of range: 9000x100");
    }
    EXPECT_TRUE(test::pipeline_threads_gone(3s));
}

// No decode thread runs here, so jobs stay queued until the test takes one and the wait can be
// seen plainly.
TEST(FramePipeline, the_reader_waits_while_four_jobs_are_queued) {
    auto [tx, rx] = make_queue<DecodeJob>(kDecodeQueueCapacity);
    ReaderContext reader(std::make_shared<SharedRdpState>(), nullptr, tx);
    tx.reset();
    for (int i = 0; i < 4; ++i) run_async(reader.submit_decode(DecodeJob{DecodeJob::Resize{1, 1}}));
    std::atomic<bool> fifth{false};
    // The fifth job blocks its caller, so it needs a thread of its own.
    std::thread t([&] {
        run_async(reader.submit_decode(DecodeJob{DecodeJob::Resize{2, 2}}));
        fifth = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fifth.load());
    // Taking one job frees one place, which lets the waiting call finish.
    EXPECT_TRUE(rx.receive_for(0ms).item);
    t.join();
    EXPECT_TRUE(fifth.load());
    // Three of the first four jobs and the fifth.
    EXPECT_EQ(rx.queue().size(), 4u);
}

}  // namespace
}  // namespace velmora::rdp
