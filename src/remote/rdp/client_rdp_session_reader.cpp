// The reader of a running session: every frame of the server, the virtual
// channels and the decode thread's reports, until the session ends.
#include <deque>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "core/race.hpp"
#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/disp.hpp"
#include "protocol/rdp/core/drdynvc.hpp"
#include "protocol/rdp/core/errinfo.hpp"
#include "protocol/rdp/core/logon.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "protocol/rdp/core/rdpgfx.hpp"
#include "remote/rdp/channel/audio_output.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/rdp_controls.hpp"

namespace velmora::rdp {

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace {

// Runs the receiving side of a session. run_reader() spawns pump_frames(), which reads whole
// frames into a short queue, and then loops over the stop signal, that queue and the decode
// thread's reports. A frame goes through handle_frame() to the fast path or the slow path, where
// the channel id leads to the share PDUs, the message channel or a virtual channel; graphics go on
// to the decode thread as jobs. The state mutex is released before anything is awaited. An
// exception from a handler, unless it is an abort, ends the loop, is reported to the viewer and
// closes the client.
RdpProtocolError as_protocol_error(const std::exception& e) {
    if (auto* rdp = dynamic_cast<const RdpProtocolError*>(&e)) return *rdp;
    return RdpProtocolError(RdpError::Protocol, e.what());
}

// Tells a cancelled operation from a real failure, so that pump_frames() ends quietly and
// run_reader() passes the abort on and does not report it as a session error.
bool is_abort(const std::exception& e) {
    auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    return sys && sys->code() == asio::error::operation_aborted;
}

// Whole frames read ahead of the loop, so that a stop or a decode report
// never cuts a frame in half. A few wait at most: a large update comes as
// dozens of fast-path fragments, and reading one only after the loop took
// the last held the server back.
constexpr std::size_t kFramesAhead = 8;

// Shared by the read-ahead and the loop: `mutex` guards `frames` and `error`, `ready` wakes the
// loop after either has changed, and `taken` wakes the pump after a frame has left the queue.
struct FramePump {
    std::mutex mutex;
    std::deque<TransportFrame> frames;
    // Set once at most, after the last frame was queued, since the pump ends with it. The loop
    // takes it only when `frames` is empty, so frames read before the failure are still handled.
    std::optional<RdpProtocolError> error;
    Notify ready, taken;
    asio::cancellation_signal cancel;
};

Task<void> pump_frames(RdpReadHalf half, std::shared_ptr<FramePump> pump) {
    for (;;) {
        std::optional<TransportFrame> frame;
        std::optional<RdpProtocolError> error;
        try {
            frame = co_await half.read_frame();
        } catch (const std::exception& e) {
            // The read was cancelled, so no error is stored and nobody is woken.
            if (is_abort(e)) co_return;
            error = as_protocol_error(e);
        }
        {
            std::lock_guard g(pump->mutex);
            if (error)
                pump->error = std::move(error);
            else
                pump->frames.push_back(std::move(*frame));
        }
        pump->ready.notify_all();
        if (error) co_return;
        for (;;) {
            // Subscribed before the size is checked: a frame taken between the check and the wait
            // still wakes the pump. With eight frames queued it waits; once the loop takes one,
            // seven are left and the next read starts.
            auto taken = pump->taken.subscribe();
            {
                std::lock_guard g(pump->mutex);
                if (pump->frames.size() < kFramesAhead) break;
            }
            co_await taken.wait();
        }
    }
}

// Runs `task` of `client` in a task of its own and waits for it: an abort of
// the caller (the session's close stops the reader) must not cut it short.
// The task holds the client: once the reader is gone, its owner may drop the
// last other reference while the task still runs.
Task<void> run_apart(std::shared_ptr<ClientRdp> client, Task<void> task) {
    auto done = std::make_shared<StopSignal>();
    // Subscribed before the task is spawned, since the task may run on another thread and fire
    // before this coroutine gets to wait.
    auto waiter = done->notify.subscribe();
    // The lambda captures nothing. What the coroutine needs comes as parameters, which are moved
    // into its own frame and so outlive the lambda object.
    auto body = [](std::shared_ptr<ClientRdp> held, Task<void> t, std::shared_ptr<StopSignal> d) -> Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception& e) {
            spdlog::warn("[rdp] rdp session task failed: {}", e.what());
        }
        // This reference to the client is dropped before the signal, so the waiting caller does
        // not resume while `held` still keeps the client alive.
        held.reset();
        d->fire();
    };
    asio::co_spawn(runtime::io(), body(std::move(client), std::move(task), done), asio::detached);
    if (!done->fired.load()) co_await waiter.wait();
}

}  // namespace

// Starts the threads first, because the context is built around their decode queue. `setup` is
// used up step by step: the settings and the event sender are copied into the pipeline's setup
// before they are moved into the context.
std::unique_ptr<ReaderContext> ReaderContext::start(std::shared_ptr<SharedRdpState> state,
                                                    std::shared_ptr<SessionWriter> writer, const TaskGroup& tasks,
                                                    ReaderSetup setup) {
    PipelineSetup ps{setup.width,         setup.height,        setup.settings->color_depth, setup.focus_region,
                     setup.frame_stats, setup.events,        setup.make_encoder};
    FramePipeline pipe = start_frame_pipeline(tasks, std::move(ps));
    auto ctx = std::make_unique<ReaderContext>(std::move(state), std::move(writer), std::move(pipe.decode_tx));
    ctx->decode_events = std::move(pipe.decode_events);
    // The hook holds the notifier weakly, so the queue does not keep it alive, and a call after
    // the context has gone does nothing. The notifier is the one run_reader() waits on for decode
    // reports.
    std::weak_ptr<Notify> ready = ctx->decode_ready;
    ctx->decode_events.queue().set_hooks(
        [ready] {
            if (auto r = ready.lock()) r->notify_all();
        },
        {});
    ctx->audio = setup.audio;
    if (!ctx->audio) ctx->audio = [] { return rdpsnd::make_default_audio_output(); };
    ctx->settings = std::move(setup.settings);
    ctx->events = std::move(setup.events);
    ctx->event_wake = std::move(setup.event_wake);
    ctx->bulk = std::move(setup.bulk);
    // Both handle_frame() and handle_data_pdu() dereference `bulk` without a check, so it must not
    // stay null.
    if (!ctx->bulk) ctx->bulk = std::make_unique<BulkContext>();
    ctx->fastpath = FastPathAssembler(setup.fastpath_limit);
    ctx->clipboard = std::move(setup.clipboard);
    return ctx;
}

Task<void> ReaderContext::start_sound() {
    // Opening the device can wait up to a second: on the blocking pool, and
    // not on the way to the session's `Opened`.
    std::optional<rdpsnd::RdpsndState> sound;
    std::optional<std::string> sound_error;
    // Runs on a pool thread and fills the locals by reference. They live in this coroutine's
    // frame, which stays until the blocking call has been awaited.
    std::function<void()> open = [&] {
        auto [state, error] = rdpsnd::RdpsndState::start(audio);
        sound.emplace(std::move(state));
        sound_error = std::move(error);
    };
    co_await runtime::blocking(std::move(open));
    if (sound_error) spdlog::warn("[rdp] Rdp 音频输出不可用, 远端声音将被丢弃: {}", *sound_error);
    // Installed even when the device failed to open, so sound messages are still processed. This
    // runs before the loop handles its first frame.
    rdpsnd = std::move(*sound);
}

Task<void> ReaderContext::emit_error(std::string message) {
    spdlog::warn("[rdp] Rdp 会话读取中断: {}", message);
    co_await show_error(std::move(message));
}

Task<void> ReaderContext::show_error(std::string message) {
    if (!events) co_return;
    RespEventRdp ev{RespEventRdp::Error{std::move(message)}};
    for (;;) {
        std::optional<Notify::Waiter> room;
        // Subscribed before the offer: if the viewer makes room between a refused offer and the
        // wait, the wake is not lost. The same event is then offered again.
        if (event_wake) room.emplace(event_wake->room.subscribe());
        switch (events.offer(ev)) {
        case Offer::Queued:
        case Offer::Closed: co_return;
        case Offer::Full: break;
        }
        // Without an EventWake nothing would signal free room, so the message is given up here
        // instead of waiting forever.
        if (!room) co_return;
        co_await room->wait();
    }
}

Task<void> ReaderContext::handle_frame(TransportFrame frame) {
    if (auto* fp = std::get_if<FastPathFrame>(&frame)) {
        Bytes plain;
        if (fp->flags & FASTPATH_ENCRYPTED) {
            // The security context belongs to the shared state, so unwrapping is done under its
            // mutex. The loop handles one frame at a time, which keeps the unwrapping in the order
            // of arrival.
            std::lock_guard g(state_->mutex);
            RdpSecurity none;
            RdpSecurity& sec = state_->state.security ? *state_->state.security : none;
            plain = sec.unwrap_fastpath(fp->flags, fp->payload);
        } else {
            plain = std::move(fp->payload);
        }
        auto updates = fastpath.push(plain, *bulk);
        // A fragment that completes no update leaves nothing to draw yet; its data waits in the
        // assembler for the next frame.
        if (updates.empty()) co_return;
        std::uint16_t w = 0, h = 0;
        {
            std::lock_guard g(state_->mutex);
            w = state_->state.desktop_width;
            h = state_->state.desktop_height;
        }
        // The desktop size travels with the updates, so the decode thread needs no access to the
        // session state and draws with the size known when the frame was handled.
        DecodeJob job{DecodeJob::FastPath{Rect::from_size(0, 0, w, h), std::move(updates)}};
        co_await submit_decode(std::move(job));
        co_return;
    }
    co_await handle_slow_path(std::move(std::get<X224Frame>(frame).payload));
}

// Unwraps the payload first, whatever its channel, and then sorts by channel id: the I/O channel
// carries share PDUs, the message channel auto-detect requests, and the rest is virtual channel
// data. The ids are copied out under the same lock as the unwrapping.
Task<void> ReaderContext::handle_slow_path(Bytes payload) {
    SendDataIndication ind = parse_send_data_indication(payload);
    Bytes data;
    std::uint16_t io = 0, message = 0;
    {
        std::lock_guard g(state_->mutex);
        RdpState& s = state_->state;
        data = s.security ? s.security->unwrap(ind.data) : std::move(ind.data);
        io = s.io_channel_id;
        message = s.message_channel_id;
    }
    if (ind.channel_id == io) {
        ReadCursor r(data);
        auto header = pdu::read_share_control_header(r);
        switch (header.pdu_type) {
        case PDUTYPE_DEMANDACTIVE: co_await reactivate(r); co_return;
        // Nothing is torn down here: the Demand Active that follows in a reactivation sequence
        // brings the new share, and reactivate() replaces the old values.
        case PDUTYPE_DEACTIVATEALL: co_return;
        case PDUTYPE_DATA: co_await handle_data_pdu(r); co_return;
        case PDUTYPE_SERVER_REDIR:
            // Only noted here. run_reader() acts on it once this frame is done, because redirect()
            // closes the very session whose handler is still running. If parsing yields nothing,
            // the session goes on.
            if (auto redir = redirection::parse(r)) pending_redirect = std::move(redir);
            co_return;
        // These three types are dropped and the session goes on, whereas a type not listed in this
        // switch ends it.
        case 0x41:
        case 0x42:
        case 0x43: co_return;
        default: fail(RdpError::Protocol, "unexpected PDU during session: 0x{:02x}", header.pdu_type);
        }
    }
    // A stored id of 0 means there is no message channel, so data on channel 0 must not match it.
    if (message != 0 && ind.channel_id == message) {
        if (auto reply = autodetect::process(msgchannel, data)) co_await write_to_channel(*reply, message);
        co_return;
    }
    co_await handle_channel_data(ind.channel_id, std::move(data));
}

Task<void> ReaderContext::handle_data_pdu(ReadCursor& r) {
    auto header = pdu::read_share_data_header(r);
    // Decompressed whatever its type: the server's history holds every PDU
    // it compressed, so one skipped here would misplace every later match.
    BulkOutput body = pdu::read_data_pdu_body(r, header, *bulk);
    // The first switch only filters: types without a handler leave here, after decompression but
    // before their body is parsed. The second one does the work.
    switch (header.pdu_type2) {
    case PDUTYPE2_UPDATE:
    case PDUTYPE2_POINTER:
    case PDUTYPE2_PLAY_SOUND:
    case PDUTYPE2_SAVE_SESSION_INFO:
    case PDUTYPE2_SET_ERROR_INFO: break;
    case 0x36:
    case 0x37:
        // These two types are only logged, so they are not parsed at all when the info level is
        // off.
        if (spdlog::should_log(spdlog::level::info)) break;
        co_return;
    default: co_return;
    }
    ReadCursor b(body.view());
    switch (header.pdu_type2) {
    case PDUTYPE2_UPDATE: {
        // The first two bytes are the update type, low byte first, and the rest is its data: 01 00
        // AA BB gives type 1 and the data AA BB. The data is copied because the job outlives
        // `body`.
        std::uint16_t type = b.read_u16_le();
        DecodeJob job{DecodeJob::Update{type, Bytes(b.rest().begin(), b.rest().end())}};
        co_await submit_decode(std::move(job));
        break;
    }
    case PDUTYPE2_POINTER: {
        DecodeJob job{DecodeJob::Pointer{Bytes(b.rest().begin(), b.rest().end())}};
        co_await submit_decode(std::move(job));
        break;
    }
    case PDUTYPE2_PLAY_SOUND: {
        auto sound = logon::parse_play_sound(b);
        rdpsnd::play_beep(rdpsnd.playback.get(), sound.frequency, sound.duration);
        break;
    }
    case PDUTYPE2_SAVE_SESSION_INFO:
        if (auto cookie = logon::parse_save_session_info(b)) {
            std::lock_guard g(state_->mutex);
            // Kept in the shared state, where redirect() picks it up to open the next session. A
            // later cookie replaces the earlier one.
            state_->state.arc_cookie = *cookie;
        }
        break;
    case PDUTYPE2_SET_ERROR_INFO:
        // Code 0 reports no error. Any other code is thrown, and run_reader() shows its
        // description to the viewer and closes the session.
        if (std::uint32_t code = b.read_u32_le(); code != 0)
            throw RdpProtocolError(RdpError::Rejected, errinfo::describe(code));
        break;
    case 0x36: spdlog::info("[rdp] Rdp 服务端状态: 0x{:08x}", logon::parse_status_info(b)); break;
    case 0x37: spdlog::info("[rdp] Rdp 服务端显示器布局: {} 台", logon::parse_monitor_layout(b)); break;
    default: break;
    }
}

// Carries out on the network side what the decode thread cannot do itself, since only this side
// writes to the server. A throw from here ends the session just as one from handle_frame() does.
Task<void> ReaderContext::apply_decode_event(DecodeEvent event) {
    if (auto* replies = std::get_if<DecodeEvent::GfxReplies>(&event.value)) {
        for (const Bytes& pdu : replies->pdus) co_await write_dynamic(drdynvc::GRAPHICS_CHANNEL, pdu);
    } else if (auto* done = std::get_if<DecodeEvent::FrameDone>(&event.value)) {
        std::uint32_t share = 0;
        std::uint16_t user = 0;
        bool enabled = false;
        {
            std::lock_guard g(state_->mutex);
            share = state_->state.share_id;
            user = state_->state.user_channel_id;
            enabled = state_->state.frame_ack_enabled != 0;
        }
        if (!enabled) co_return;
        Bytes ack = activation::build_frame_acknowledge(share, user, done->frame_id);
        co_await write_channel(ack);
    } else if (auto* size = std::get_if<DecodeEvent::DesktopSize>(&event.value)) {
        {
            // Stored before the next layout is sent, and read by handle_frame() for the bounds of
            // later fast-path jobs.
            std::lock_guard g(state_->mutex);
            state_->state.desktop_width = size->width;
            state_->state.desktop_height = size->height;
        }
        co_await send_layout(true);
    } else if (auto* failed = std::get_if<DecodeEvent::Failed>(&event.value)) {
        throw failed->error;
    } else if (std::holds_alternative<DecodeEvent::Refresh>(event.value)) {
        // Named: gcc destroys a braced temporary of a co_await's arguments twice.
        const ControlLink link{state_, writer_};
        co_await send_refresh(link);
    }
}

// ---- virtual channels ----

namespace {

void warn_channel(std::string_view name, const std::exception& e) {
    spdlog::warn("[rdp] rdp 通道 {} 处理失败: {}", name, e.what());
}

// A failed write is logged with `warning`; the next write still runs.
Task<void> write_local(const char* warning, std::function<void()> fn) {
    std::optional<std::string> failure;
    // Exceptions are caught on the pool thread and carried back as text, so a clipboard failure
    // does not reach the reader's loop.
    std::function<void()> job = [&] {
        try {
            fn();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    };
    co_await runtime::blocking(std::move(job));
    // The format string arrives at run time, so the compiler cannot check it: `warning` may hold
    // one placeholder, for the reason.
    if (failure) spdlog::warn(fmt::runtime(warning), *failure);
}

}  // namespace

Task<void> ReaderContext::handle_channel_data(std::uint16_t channel_id, Bytes data) {
    ChannelChunk chunk = channel::parse_chunk(data);
    std::optional<Bytes> message;
    std::string name;
    {
        std::lock_guard g(state_->mutex);
        auto found = state_->state.channels.channel_name(channel_id);
        // Data on a channel without a name is a protocol error and ends the session, while a
        // message refused by reassemble() below costs only that message. Both ways out release the
        // lock.
        if (!found) fail(RdpError::Protocol, "received data on an unnegotiated static channel: id={}", channel_id);
        name = std::move(*found);
        try {
            message = state_->state.channels.reassemble(channel_id, chunk);
        } catch (const RdpProtocolError& e) {
            // Past the size cap: that message is lost, the channel goes on.
            warn_channel(name, e);
            co_return;
        }
    }
    // The message is not complete yet: its earlier chunks stay in the channel state until the last
    // one arrives.
    if (!message) co_return;
    if (name == "cliprdr")
        co_await handle_clipboard(channel_id, std::move(*message));
    else if (name == "rdpsnd")
        co_await handle_sound(channel_id, std::move(*message));
    else if (name == "rdpdr")
        co_await handle_device_channel(channel_id, std::move(*message));
    else if (name == "drdynvc")
        co_await handle_dynamic_channel(channel_id, std::move(*message));
    else
        fail(RdpError::Unsupported, "static channel {} is not implemented", name);
}

Task<void> ReaderContext::handle_sound(std::uint16_t channel_id, Bytes message) {
    rdpsnd::RdpsndOutcome outcome;
    try {
        // A message that cannot be processed is logged and dropped. The replies are written
        // outside the try block, so a failed write still ends the session.
        outcome = rdpsnd::process(rdpsnd, message);
    } catch (const std::exception& e) {
        warn_channel("rdpsnd", e);
        co_return;
    }
    for (const Bytes& reply : outcome.messages) co_await write_static(channel_id, reply);
}

Task<void> ReaderContext::handle_device_channel(std::uint16_t channel_id, Bytes message) {
    const std::optional<std::string>& folder = settings->drive_path;
    rdpdr::RdpdrOutcome outcome;
    try {
        outcome = rdpdr::process(rdpdr, kRdpClientName, folder, message);
    } catch (const std::exception& e) {
        warn_channel("rdpdr", e);
        co_return;
    }
    for (const Bytes& reply : outcome.messages) co_await write_static(channel_id, reply);
    if (!outcome.io_request) co_return;
    // The drive touches the disk: off the runtime workers, one request at a time.
    std::optional<drive::DriveCompletion> completion;
    std::optional<std::string> failure;
    rdpdr::DeviceIoRequest request = std::move(*outcome.io_request);
    // Works on locals by reference while this coroutine is suspended. The reader takes no other
    // frame meanwhile, so `drive` is used by one request at a time.
    std::function<void()> serve = [&] {
        try {
            completion = drive::serve(drive, folder, request);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    };
    co_await runtime::blocking(std::move(serve));
    if (failure) {
        spdlog::warn("[rdp] rdp 通道 {} 处理失败: {}", "rdpdr", *failure);
        co_return;
    }
    // An error inside the completion is only logged here; the completion itself is still sent, so
    // the server gets an answer to its request.
    if (completion->error) spdlog::warn("[rdp] rdp 通道 {} 处理失败: {}", "rdpdr", *completion->error);
    co_await write_static(channel_id, completion->message);
}

Task<void> ReaderContext::handle_dynamic_channel(std::uint16_t channel_id, Bytes message) {
    DynamicOutcome outcome;
    try {
        std::lock_guard g(state_->mutex);
        outcome = drdynvc::process(state_->state.dynamic_channels, message);
    } catch (const std::exception& e) {
        warn_channel("drdynvc", e);
        co_return;
    }
    // The replies go out first: the server must have the answer to its create request before the
    // capabilities are sent on the newly opened graphics channel.
    for (const Bytes& reply : outcome.replies) co_await write_static(channel_id, reply);
    if (outcome.opened && *outcome.opened == drdynvc::GRAPHICS_CHANNEL) {
        Bytes caps = rdpgfx::build_caps_advertise();
        co_await write_dynamic(drdynvc::GRAPHICS_CHANNEL, caps);
    }
    // The pair holds the data first and the channel name second.
    if (outcome.message) co_await handle_dynamic_message(outcome.message->second, std::move(outcome.message->first));
}

Task<void> ReaderContext::handle_dynamic_message(const std::string& name, Bytes data) {
    if (name == drdynvc::GRAPHICS_CHANNEL) {
        DecodeJob job{DecodeJob::Gfx{std::move(data)}};
        co_await submit_decode(std::move(job));
    } else if (name == drdynvc::DISPLAY_CONTROL_CHANNEL) {
        const disp::DisplayCaps caps = disp::parse_caps(data);
        std::optional<std::string> refused;
        {
            std::lock_guard g(state_->mutex);
            RdpState& s = state_->state;
            // The limits are stored before the size is checked, so beyond_server() sees a state
            // that already holds the new offer.
            s.monitor_limit = caps.max_monitors;
            s.max_desktop_area = caps.max_monitor_area;
            // A size asked before the offer that the server cannot take is
            // never sent; the page hears why.
            if (s.layouts.wanted && (refused = s.beyond_server(s.layouts.wanted->width, s.layouts.wanted->height)))
                s.layouts.wanted.reset();
        }
        // Reported after the lock is released, because show_error() may wait a long time for room
        // in the viewer's queue.
        if (refused) {
            spdlog::info("[rdp] {}", *refused);
            co_await show_error(std::move(*refused));
        }
        // A size asked before the offer goes now.
        co_await send_layout();
    } else {
        fail(RdpError::Unsupported, "dynamic channel {} is not implemented", name);
    }
}

// ---- clipboard ----

Task<void> ReaderContext::handle_clipboard(std::uint16_t channel_id, Bytes message) {
    cliprdr::ClipboardOutcome outcome;
    try {
        std::lock_guard g(state_->mutex);
        outcome = cliprdr::process(state_->state.clipboard, message);
    } catch (const std::exception& e) {
        warn_channel("cliprdr", e);
        co_return;
    }
    for (const Bytes& reply : outcome.messages) co_await write_static(channel_id, reply);
    const bool content = outcome.text || outcome.html || outcome.image || outcome.files;
    // Marked ahead of the writes below, so the mark is already in place when the local clipboard
    // starts to change.
    if (content && clipboard) clipboard->mark_self_write();
    // Answered before the early returns below, as a file request needs neither new content nor
    // access to the local clipboard.
    if (outcome.file_request) {
        Bytes response = co_await read_clipboard_file(*outcome.file_request);
        co_await write_static(channel_id, response);
    }
    if (!content) co_return;
    clipboard_bridge::ClipboardAccess* access = clipboard ? clipboard->access() : nullptr;
    if (!access) co_return;
    // Each write runs on the blocking pool and is waited for before the next.
    if (outcome.text) {
        // Refers to `outcome` and `access` in this coroutine's frame, which stays suspended until
        // the write is done. The writes below do the same.
        std::function<void()> fn = [&] { clipboard_bridge::write_text(*access, *outcome.text); };
        co_await write_local("[rdp] rdp 剪贴板写入本机失败: {}", std::move(fn));
    }
    if (outcome.html) {
        std::function<void()> fn = [&] { clipboard_bridge::write_html(*access, *outcome.html); };
        co_await write_local("[rdp] rdp 剪贴板写入本机 HTML 失败: {}", std::move(fn));
    }
    if (outcome.image) {
        std::function<void()> fn = [&] { clipboard_bridge::write_image(*access, *outcome.image); };
        co_await write_local("[rdp] rdp 剪贴板写入本机图像失败: {}", std::move(fn));
    }
    if (outcome.files) {
        std::function<void()> fn = [&] { (void)clipboard_bridge::write_remote_files(*access, *outcome.files); };
        co_await write_local("[rdp] rdp 剪贴板写入本机文件失败: {}", std::move(fn));
    }
}

Task<Bytes> ReaderContext::read_clipboard_file(cliprdr::FileContentsRequest request) {
    std::string path;
    {
        // The path is copied under the lock, because the file is read without it and the list may
        // change in the meantime.
        std::lock_guard g(state_->mutex);
        const auto& files = state_->state.clipboard.local_files;
        // Indexes count from 0: with three files, 2 is the last one and 3 is answered with a
        // failure, so the server does not wait for a reply in vain.
        if (request.index >= files.size()) co_return cliprdr::build_file_contents_failure(request.stream_id);
        path = files[std::size_t(request.index)].path;
    }
    std::optional<Bytes> bytes;
    std::string failure;
    std::function<void()> read = [&] {
        try {
            bytes = clipboard_bridge::read_file_range(path, request);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    };
    co_await runtime::blocking(std::move(read));
    if (!bytes) {
        spdlog::warn("[rdp] rdp 剪贴板文件读取失败: {}", failure);
        co_return cliprdr::build_file_contents_failure(request.stream_id);
    }
    co_return cliprdr::build_file_contents_response(request.stream_id, *bytes);
}

// ---- the loop ----

Task<void> run_reader(std::unique_ptr<ReaderContext> ctx, RdpReadHalf read_half, std::shared_ptr<ClientRdp> client,
                      std::shared_ptr<StopSignal> stop) {
    auto pump = std::make_shared<FramePump>();
    // The read-ahead runs where the stream's reads must.
    auto ex = read_half.executor();
    // The completion holds the pump: the spawned coroutine uses the state in
    // its signal's slot until it has fully ended.
    asio::co_spawn(ex, pump_frames(std::move(read_half), pump),
                   asio::bind_cancellation_slot(pump->cancel.slot(), [pump](std::exception_ptr) {}));
    // However the reader ends, the read-ahead ends with it.
    struct PumpGuard {
        std::shared_ptr<FramePump> pump;
        asio::any_io_executor ex;
        // The cancel signal is not thread-safe, so it is emitted on the executor the read-ahead
        // runs on. The handler holds its own reference to the pump, since this guard may be gone
        // before it runs.
        ~PumpGuard() {
            auto p = pump;
            asio::dispatch(ex, [p] { p->cancel.emit(asio::cancellation_type::terminal); });
        }
    } guard{pump, ex};

    // The read-ahead is already running, so frames that arrive while the sound device opens wait
    // in the queue, up to its limit.
    co_await ctx->start_sound();
    std::minstd_rand rng(std::random_device{}());
    std::optional<RdpProtocolError> fatal;
    for (;;) {
        // All three subscriptions come before the sources are looked at. Anything that arrives
        // after a source was found empty still ends the wait below.
        auto stop_wait = stop->notify.subscribe();
        auto frame_wait = pump->ready.subscribe();
        auto decode_wait = ctx->decode_ready->subscribe();
        bool stopped = false;
        std::optional<TransportFrame> frame;
        std::optional<DecodeEvent> decoded;
        bool decode_gone = false;
        // The first source looked at changes every time, so none starves.
        const int first = int(rng() % 3);
        // Looks at the sources in a circle and stops at the first that has something: with `first`
        // at 2 the order is decode reports, stop, frames. At most one item is taken per round.
        for (int i = 0; i < 3 && !stopped && !frame && !decoded && !decode_gone && !fatal; ++i) {
            switch ((first + i) % 3) {
            case 0: stopped = stop->fired.load(); break;
            case 1: {
                std::lock_guard g(pump->mutex);
                if (!pump->frames.empty()) {
                    frame = std::move(pump->frames.front());
                    pump->frames.pop_front();
                } else if (pump->error) {
                    fatal = std::move(pump->error);
                    pump->error.reset();
                }
                break;
            }
            case 2: {
                // An item counts before the closed flag, so reports queued before the decode
                // thread ended are handled before the session fails.
                auto got = ctx->decode_events.queue().try_receive();
                if (got.item)
                    decoded = std::move(got.item);
                else if (got.closed)
                    decode_gone = true;
                break;
            }
            }
        }
        // A stop leaves without an error to the viewer and without close(), since it is the
        // session's close that asks for it.
        if (stopped) co_return;
        // Wakes the pump, which may be waiting for the queue to drop below its limit.
        if (frame) pump->taken.notify_all();
        if (decode_gone) fatal = RdpProtocolError(RdpError::Protocol, "rdp decode worker disconnected");
        if (fatal) break;
        // A server that did not apply the layout sent holds the one asked
        // after it only so long.
        const auto layout_due = ctx->layout_due();
        const bool layout_late = layout_due && *layout_due <= LayoutGate::Clock::now();
        // With nothing to do, the loop sleeps until one of the sources signals or the layout's
        // deadline passes, then looks at everything again.
        if (!frame && !decoded && !layout_late) {
            if (layout_due)
                co_await (stop_wait.wait_for(*layout_due - LayoutGate::Clock::now()) || frame_wait.wait() ||
                          decode_wait.wait());
            else
                co_await (stop_wait.wait() || frame_wait.wait() || decode_wait.wait());
            continue;
        }
        try {
            // Goes ahead of the frame or report taken in the same round, which is still handled
            // right after it.
            if (layout_late) co_await ctx->send_layout();
            if (frame)
                co_await ctx->handle_frame(std::move(*frame));
            else if (decoded)
                co_await ctx->apply_decode_event(std::move(*decoded));
        } catch (const std::exception& e) {
            // An abort means this reader itself is being cancelled, so it is passed on and neither
            // shown to the viewer nor answered with a close.
            if (is_abort(e)) throw;
            fatal = as_protocol_error(e);
        }
        if (fatal) break;
        // Only a frame can set a redirect. The target is moved out of the context first, and the
        // reader then ends, because redirect() closes this session and opens the next one.
        if (frame && ctx->pending_redirect) {
            Redirection target = std::move(*ctx->pending_redirect);
            ctx->pending_redirect.reset();
            co_await run_apart(client, client->redirect(std::move(target)));
            co_return;
        }
    }
    // The reason is queued before close() starts. After a close the queue might refuse it, and
    // show_error() drops a message offered to a closed queue.
    co_await ctx->emit_error(fatal->message);
    co_await run_apart(client, client->close());
}

}  // namespace velmora::rdp
