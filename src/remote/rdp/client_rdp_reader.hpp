// The frame pipeline of a session and the reader side's writes: the decode
// thread draws the server's graphics into the framebuffer and hands each
// flush's changes to the encode thread, which streams them to the viewer as
// image patches or H.264; the channel write path sends PDUs to the server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync.hpp"
#include "core/model/ws/resp_event_rdp.hpp"
#include "encode/output_encoder.hpp"
#include "protocol/rdp/codec/zgfx.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"
#include "protocol/rdp/update/update.hpp"
#include "protocol/rdp/channel/rdpdr.hpp"
#include "protocol/rdp/channel/rdpsnd.hpp"
#include "protocol/rdp/codec/bulk.hpp"
#include "protocol/rdp/core/autodetect.hpp"
#include "protocol/rdp/core/redirection.hpp"
#include "remote/rdp/channel/drive.hpp"
#include "remote/rdp/local_clipboard.hpp"
#include "remote/rdp/rdp_queue.hpp"
#include "remote/rdp/rdp_settings.hpp"
#include "remote/rdp/rdp_state.hpp"

namespace velmora {
class TaskGroup;
}  // namespace velmora

namespace velmora::rdp {

// The session's queue of events to the viewer.
inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kDecodeQueueCapacity = 4;
inline constexpr std::size_t kEncodeQueueCapacity = 1;

using EventSender = QueueSender<RespEventRdp>;
using PersistKeys = std::array<std::vector<std::uint64_t>, 5>;

struct DecodeJob {
    struct Gfx {
        Bytes pdu;
    };
    struct Pointer {
        Bytes body;
    };
    struct Resize {
        std::uint16_t width = 0, height = 0;
    };
    struct PersistentKeys {
        QueueSender<PersistKeys> reply;
    };
    struct Update {
        std::uint16_t update_type = 0;
        Bytes data;
    };
    struct FastPath {
        Rect desktop;
        std::vector<FastPathUpdate> updates;
    };
    std::variant<Gfx, Pointer, Resize, PersistentKeys, Update, FastPath> value;
};

struct DecodeEvent {
    struct GfxReplies {
        std::vector<Bytes> pdus;
    };
    struct FrameDone {
        std::uint32_t frame_id = 0;
    };
    struct DesktopSize {
        std::uint16_t width = 0, height = 0;
    };
    struct Failed {
        RdpProtocolError error;
    };
    // An update was dropped: the server is asked for the whole desktop again.
    struct Refresh {};
    std::variant<GfxReplies, FrameDone, DesktopSize, Failed, Refresh> value;
};

struct EncodeJob {
    std::vector<std::pair<Rect, Bytes>> patches;  // empty, or the dirty extents and their pixels
    std::optional<Nv12Planes> nv12;               // the whole mirror, padded to multiples of 16
    std::optional<std::pair<Rect, Bytes>> focus;
    Rect frame_rect;
    std::uint32_t bitrate = 0;
    std::uint8_t quality = 0;
};

// Offers one frame (patch records) to the viewer without waiting: an empty
// payload is dropped (true), a full or closed queue drops it (false).
bool send_frame(const EventSender& events, std::atomic<std::uint64_t>& last_sent_ms, Bytes payload);
// From a plain thread: waits for room; fails "rdp event channel closed".
void emit_required(const EventSender& events, RespEventRdp event);
// The desktop-size event of a desktop of this size, which names the codec of
// its whole-desktop changes where H.264 cannot code it.
RespEventRdp desktop_size_event(std::uint16_t width, std::uint16_t height);

// The bytes towards the server; the channel write path loops until all are
// accepted.
class ChannelTransport {
public:
    virtual ~ChannelTransport() = default;
    virtual Task<std::size_t> write_some(ByteView bytes) = 0;
    virtual Task<void> flush() = 0;
    // Loops until every byte is taken; false when the transport takes none.
    Task<bool> write_all(ByteView bytes);
    // Ends the sending side (TLS close notification or TCP half-close).
    virtual Task<void> shutdown() { co_return; }
};
std::unique_ptr<ChannelTransport> channel_transport(RdpWriteHalf half);

// Held for one whole write and flush; under standard security also while
// the PDU is wrapped, so that the wire order is the wrapping order.
struct SessionWriter {
    AsyncMutex mutex;
    std::unique_ptr<ChannelTransport> transport;
};
std::shared_ptr<SessionWriter> make_session_writer(std::unique_ptr<ChannelTransport> transport);
// Takes the writer, writes what `frame` builds (called with the writer held,
// for the wire order of standard security) and shuts the sending side down;
// errors are ignored.
Task<void> write_and_shut_down(SessionWriter& writer, std::function<std::optional<Bytes>()> frame);

// Wakes the dispatch task for new events and a waiting error for room.
struct EventWake {
    Notify items;
    Notify room;
};

class DecodeWorker;
class EncodeWorker;

// The decode and encode threads of one session, started into its task group.
struct FramePipeline {
    QueueSender<DecodeJob> decode_tx;
    QueueReceiver<DecodeEvent> decode_events;
};
struct PipelineSetup {
    std::uint16_t width = 0, height = 0;  // the desktop the server accepted
    std::uint16_t color_depth = 32;
    std::shared_ptr<FocusRegion> focus_region;
    std::shared_ptr<FrameStats> frame_stats;
    EventSender events;
    // The encoder factory; OpenH264 or the platform's encoder when empty.
    std::function<std::unique_ptr<encode::OutputEncoder>(std::uint16_t, std::uint16_t, std::uint32_t)> make_encoder;
};
FramePipeline start_frame_pipeline(const TaskGroup& tasks, PipelineSetup setup);

class ClientRdp;

// What the reader of a running session needs beside the write path.
struct ReaderSetup {
    std::shared_ptr<const RdpSettings> settings;
    EventSender events;
    std::shared_ptr<EventWake> event_wake;
    std::uint16_t width = 0, height = 0;  // the desktop the server accepted
    std::unique_ptr<BulkContext> bulk;
    std::uint32_t fastpath_limit = 0;
    std::shared_ptr<LocalClipboard> clipboard;
    std::shared_ptr<FrameStats> frame_stats;
    std::shared_ptr<FocusRegion> focus_region;
    rdpsnd::AudioOutputFactory audio;
    std::function<std::unique_ptr<encode::OutputEncoder>(std::uint16_t, std::uint16_t, std::uint32_t)> make_encoder;
};

// The reader side of a session: writes and queues through the write path,
// handles every frame of the server and the decode thread's reports.
class ReaderContext {
public:
    ReaderContext(std::shared_ptr<SharedRdpState> state, std::shared_ptr<SessionWriter> writer,
                  QueueSender<DecodeJob> decode_tx = {});
    // Starts the decode and encode threads into `tasks`.
    static std::unique_ptr<ReaderContext> start(std::shared_ptr<SharedRdpState> state,
                                                std::shared_ptr<SessionWriter> writer, const TaskGroup& tasks,
                                                ReaderSetup setup);

    // One server frame; an error ends the session.
    Task<void> handle_frame(TransportFrame frame);
    Task<void> handle_channel_data(std::uint16_t channel_id, Bytes data);
    Task<void> apply_decode_event(DecodeEvent event);
    // A Demand Active during the session, the share control header read.
    Task<void> reactivate(ReadCursor& pdu);
    // The layout that waits, if it may go now; `applied`: the server has
    // changed its desktop, so the one sent before it is in place.
    Task<void> send_layout(bool applied = false);
    // When the layout sent is given up for the one that waits behind it.
    std::optional<LayoutGate::Clock::time_point> layout_due() const;
    // Starts the sound output (the reader does, before its first read).
    Task<void> start_sound();
    // Logs the reason and queues it for the viewer, waiting for room; never fails.
    Task<void> emit_error(std::string message);
    // Queues the failure for the viewer, waiting for room; never fails.
    Task<void> show_error(std::string message);

    Task<void> write_to_channel(ByteView data, std::uint16_t channel_id);
    Task<void> write_channel(ByteView data);
    Task<void> write_static(std::uint16_t channel_id, ByteView data);
    Task<void> write_dynamic(std::string_view name, ByteView data);
    // Waits for room in the decode queue without blocking a runtime worker;
    // fails "rdp decode channel closed" once the decode thread has gone.
    Task<void> submit_decode(DecodeJob job);

    const std::shared_ptr<SharedRdpState>& state() const { return state_; }

    std::shared_ptr<const RdpSettings> settings;
    EventSender events;
    std::shared_ptr<EventWake> event_wake;
    QueueReceiver<DecodeEvent> decode_events;
    std::shared_ptr<Notify> decode_ready = std::make_shared<Notify>();
    std::unique_ptr<BulkContext> bulk;
    FastPathAssembler fastpath;
    rdpsnd::AudioOutputFactory audio;
    rdpsnd::RdpsndState rdpsnd;
    rdpdr::RdpdrState rdpdr;
    std::optional<drive::DriveState> drive;
    AutoDetectState msgchannel;
    std::optional<Redirection> pending_redirect;
    std::shared_ptr<LocalClipboard> clipboard;

private:
    // With the writer held: wrap, frame and write one PDU.
    Task<void> write_locked(ByteView data, std::uint16_t channel_id);
    Task<void> handle_slow_path(Bytes payload);
    Task<void> handle_data_pdu(ReadCursor& r);
    Task<void> handle_clipboard(std::uint16_t channel_id, Bytes message);
    Task<void> handle_sound(std::uint16_t channel_id, Bytes message);
    Task<void> handle_device_channel(std::uint16_t channel_id, Bytes message);
    Task<void> handle_dynamic_channel(std::uint16_t channel_id, Bytes message);
    Task<void> handle_dynamic_message(const std::string& name, Bytes data);
    Task<Bytes> read_clipboard_file(cliprdr::FileContentsRequest request);

    std::shared_ptr<SharedRdpState> state_;
    std::shared_ptr<SessionWriter> writer_;
    QueueSender<DecodeJob> decode_tx_;
    std::shared_ptr<Notify> decode_room_;
};

class DecodeWorker {
public:
    DecodeWorker(QueueSender<EncodeJob> encode_tx, std::shared_ptr<std::atomic<bool>> encode_busy,
                 QueueSender<DecodeEvent> decode_events, const PipelineSetup& setup);

    void run(QueueReceiver<DecodeJob> jobs);
    void apply(UpdateOutcome event);
    // False: the thread must end.
    bool flush();
    void handle(DecodeJob job);

    QueueSender<EncodeJob> encode_tx;
    ZgfxContext zgfx;
    GfxSurfaces surfaces;
    Framebuffer framebuffer;
    UpdateState update_state;
    std::shared_ptr<FocusRegion> focus_region;
    std::shared_ptr<std::atomic<bool>> encode_busy;
    std::shared_ptr<FrameStats> frame_stats;
    EventSender events;
    QueueSender<DecodeEvent> decode_events;
    std::uint64_t focus_generation = 0;
    std::optional<Rect> focus;
    std::uint16_t color_depth = 32;
    std::uint16_t logged_codec = 0;
    bool focus_changed = false;
    bool passthrough_seen = false;
    bool dropped_logged = false;  // an update was dropped in this session
    bool refresh_wanted = false;
    std::uint64_t handed_on = 0;  // flushes that sent a frame or queued an encode job

private:
    void report(DecodeEvent event);
    void ask_refresh();
};

class EncodeWorker {
public:
    using EncoderFactory = std::function<std::unique_ptr<encode::OutputEncoder>(std::uint16_t, std::uint16_t, std::uint32_t)>;

    EncodeWorker(std::shared_ptr<std::atomic<bool>> encode_busy, std::shared_ptr<FrameStats> frame_stats,
                 EventSender events, EncoderFactory make_encoder = {});

    void run(QueueReceiver<EncodeJob> jobs);
    void encode(EncodeJob job);
    void drain(std::uint64_t wait_ns);
    void fail(const char* stage, const RdpProtocolError& error);

    struct PendingOutput {
        std::optional<Bytes> focus;
        Rect frame_rect;
    };
    std::deque<PendingOutput> pending;
    std::unique_ptr<encode::OutputEncoder> encoder;
    std::shared_ptr<std::atomic<bool>> encode_busy;
    std::shared_ptr<FrameStats> frame_stats;
    EventSender events;
    Rect frame_rect;

private:
    bool send(Bytes payload) { return send_frame(events, frame_stats->last_sent_ms, std::move(payload)); }
    EncoderFactory make_encoder_;
};

}  // namespace velmora::rdp
