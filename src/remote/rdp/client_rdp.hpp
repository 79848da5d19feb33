// The object behind one remote-desktop view: opens a session (credentials,
// connection with password retry, reader and frame pipeline), forwards its
// events to the viewer and closes it in order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/model/ws/req_payload.hpp"
#include "core/model/ws/resp_event_rdp.hpp"
#include "protocol/rdp/channel/rdpsnd.hpp"
#include "protocol/rdp/core/info.hpp"
#include "protocol/rdp/core/redirection.hpp"
#include "remote/rdp/auth_gate.hpp"
#include "remote/rdp/client_rdp_reader.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "remote/rdp/local_clipboard.hpp"
#include "remote/rdp/rdp_settings.hpp"
#include "remote/rdp/rdp_state.hpp"

namespace velmora::rdp {

// Forwards one event to the viewer; every caller ignores its failure.
using OnEventRdp = std::function<Task<void>(RespEventRdp)>;

// Fired once, by its sender or by the sender's end.
struct StopSignal {
    std::atomic<bool> fired{false};
    Notify notify;
    void fire() {
        fired.store(true);
        notify.notify_all();
    }
};
class StopSender {
public:
    explicit StopSender(std::shared_ptr<StopSignal> s) : signal_(std::move(s)) {}
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() {
        if (signal_) signal_->fire();
    }
    // Ends the sender without firing.
    void disarm() { signal_.reset(); }

private:
    std::shared_ptr<StopSignal> signal_;
};

struct RdpSession {
    TaskGroup tasks;
    std::shared_ptr<const RdpContext> target;
    std::shared_ptr<const RdpSettings> settings;
    std::shared_ptr<SharedRdpState> state;
    OnEventRdp on_event;
    std::shared_ptr<SessionWriter> writer;

    // Short locks, never held across a wait.
    std::mutex slots;
    std::unique_ptr<StopSender> stop_dispatch;
    std::unique_ptr<StopSender> stop_reader;
    std::shared_ptr<void> clipboard_subscription;
    // Set once the dispatch task has reported `Closed` (or ended).
    std::shared_ptr<StopSignal> dispatch_done;
};

class ClientRdp : public std::enable_shared_from_this<ClientRdp> {
public:
    struct Services {
        std::shared_ptr<KnownHostService> known_hosts;
        std::shared_ptr<LocalClipboard> clipboard;  // none: no local clipboard
        std::shared_ptr<NlaAuthenticator> nla;      // none: CredSSP, RDSTLS and Azure AD without a browser
        rdpsnd::AudioOutputFactory audio;           // none: the default sound device
        EncodeWorker::EncoderFactory make_encoder;  // none: OpenH264 or the platform's encoder
    };

    static std::shared_ptr<ClientRdp> create(Services services = {});

    // Fails "rdp already opened" while an open or a session runs.
    Task<void> open(std::shared_ptr<const RdpContext> context, OnEventRdp on_event);
    // With a redirection the credentials come from it and nobody is asked.
    Task<void> open_session(std::optional<Redirection> redirection, std::optional<AutoReconnectCookie> cookie,
                            std::shared_ptr<const RdpContext> context, OnEventRdp on_event);
    // Never fails; a second close only resets the slots.
    Task<void> close();
    // Closes the session and opens the redirection's target with the same
    // context and callback; failures are only logged. Runs on the reader.
    Task<void> redirect(Redirection redirection);

    // Announces the local content on "cliprdr" (nothing when unchanged, no
    // session, or the server did not join the channel).
    Task<void> set_clipboard(clipboard_bridge::LocalClipboard content);

    // The viewer's controls; without a running session they do nothing.
    Task<void> input(std::vector<RdpInput> events);
    Task<void> set_window_size(WindowSize size);
    Task<void> send_refresh();
    Task<void> suppress_output(bool visible);
    // Fails on a bad rectangle, keeping the old area.
    void set_focus(const std::optional<RdpFocus>& area);
    // Synchronous: updates the link figures and offers changed signal bars.
    void ack_frame(std::uint64_t stamp);
    // Throws "rdp cert request not found: {}" or "rdp cert waiter dropped".
    void notify_cert_answer(const std::string& request_id, SshAuthAnswer answer);
    // One PDU on a static channel (the I/O channel included) of `session`;
    // `label` names it in the write error.
    static Task<void> write_channel(RdpSession& session, std::string_view label, std::uint16_t channel_id,
                                    ByteView pdu);

    // The running session, if any (holds the session slot only to copy it).
    Task<std::shared_ptr<RdpSession>> current_session();
    // A sending end of the running session's event queue, if any.
    std::optional<EventSender> event_sender() const;

    bool opened() const { return opened_.load(); }
    const std::shared_ptr<PendingAnswers>& pending_answers() const { return pending_answers_; }
    const CancelToken& cancel() const { return cancel_; }
    const std::shared_ptr<FocusRegion>& focus_region() const { return focus_region_; }
    const std::shared_ptr<FrameStats>& frame_stats() const { return frame_stats_; }
    const std::shared_ptr<LocalClipboard>& clipboard() const { return services_.clipboard; }

private:
    explicit ClientRdp(Services services);

    // The events of the open itself go straight to the viewer.
    static Task<void> deliver(const OnEventRdp& on_event, RespEventRdp event);
    static Task<void> spawn_dispatch(OnEventRdp on_event, std::shared_ptr<StopSignal> stop,
                                     QueueReceiver<RespEventRdp> events, std::shared_ptr<EventWake> wake,
                                     std::shared_ptr<StopSignal> done);
    Task<RdpConnection> connect(RdpSessionFactory& factory, RdpSettings& settings, const RdpContext& context);
    void on_local_change(std::optional<clipboard_bridge::ClipboardSnapshot> snapshot);
    clipboard_bridge::LocalClipboard local_content() const;

    Services services_;
    std::shared_ptr<FocusRegion> focus_region_ = std::make_shared<FocusRegion>();
    std::atomic<bool> opened_{false};
    // Redirections followed since the viewer's open; a server that keeps
    // redirecting is not followed forever.
    std::atomic<std::uint32_t> redirects_in_row_{0};
    std::shared_ptr<FrameStats> frame_stats_ = std::make_shared<FrameStats>();
    CancelToken cancel_;
    std::shared_ptr<PendingAnswers> pending_answers_ = std::make_shared<PendingAnswers>();

    AsyncMutex session_mutex_;
    std::shared_ptr<RdpSession> session_;
    AsyncMutex target_mutex_;
    std::shared_ptr<const RdpContext> target_;
    mutable std::mutex event_tx_mutex_;
    std::optional<EventSender> event_tx_;
};

// The body of the task "rdp-reader": runs until the stop signal, a fatal
// error (reported, then the session is closed) or a redirection.
Task<void> run_reader(std::unique_ptr<ReaderContext> context, RdpReadHalf read_half, std::shared_ptr<ClientRdp> client,
                      std::shared_ptr<StopSignal> stop);

}  // namespace velmora::rdp
