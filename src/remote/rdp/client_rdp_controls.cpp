// The viewer's controls on the session object: each finds the running
// session and hands it to the control of its kind.
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/rdp_controls.hpp"

namespace velmora::rdp {

namespace {

ControlLink link_of(const RdpSession& session) {
    return ControlLink{session.state, session.writer, session.settings && session.settings->follow_window_size};
}

}  // namespace

Task<void> ClientRdp::input(std::vector<RdpInput> events) {
    auto session = co_await current_session();
    if (!session) co_return;
    co_await send_input(link_of(*session), events);
}

Task<void> ClientRdp::set_window_size(WindowSize size) {
    auto session = co_await current_session();
    if (!session) co_return;
    co_await send_window_size(link_of(*session), size);
}

Task<void> ClientRdp::send_refresh() {
    auto session = co_await current_session();
    if (!session) co_return;
    co_await rdp::send_refresh(link_of(*session));
}

Task<void> ClientRdp::suppress_output(bool visible) {
    auto session = co_await current_session();
    if (!session) co_return;
    co_await send_suppress_output(link_of(*session), visible);
}

void ClientRdp::set_focus(const std::optional<RdpFocus>& area) { rdp::set_focus(*focus_region_, area); }

void ClientRdp::ack_frame(std::uint64_t stamp) {
    auto bars = acknowledge_frame(*frame_stats_, stamp, unix_now_ms());
    if (!bars) return;
    auto events = event_sender();
    if (!events) return;
    // Dropped when the queue is full: the next change is reported again.
    RespEventRdp ev{RespEventRdp::NetworkBars{*bars}};
    events->offer(ev);
}

void ClientRdp::notify_cert_answer(const std::string& request_id, SshAuthAnswer answer) {
    pending_answers_->deliver(request_id, answer);
}

}  // namespace velmora::rdp
