// Changes of a running session from the server's side: a new Demand Active
// and a Server Redirection.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "protocol/rdp/core/activation.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/rdp_controls.hpp"

namespace velmora::rdp {

namespace {

// Answers the two ways a server changes a running session. reactivate() stores the new share id
// and capabilities under the state mutex, then sends the client's answers in a fixed order, with a
// resize and a key request to the decode thread in between. redirect() copies what the next
// session needs, closes the present one and opens the target. send_layout() and layout_due() serve
// the reader's loop, which holds back a desktop size until the one before it is in place.
constexpr std::uint32_t kMaxRedirectsInRow = 4;

// The decode thread answers at once; a closed reply queue means it has gone.
Task<PersistKeys> wait_reply(QueueReceiver<PersistKeys>& reply) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // The item is looked at before the closed flag, so a reply queued just before the sender
        // went away is still taken. An empty, open queue costs a sleep of 1 ms and another look,
        // without blocking the thread.
        auto got = reply.queue().try_receive();
        if (got.item) co_return std::move(*got.item);
        if (got.closed) fail(RdpError::Protocol, "rdp persist reply channel closed");
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

Task<void> ReaderContext::reactivate(ReadCursor& pdu) {
    DemandActive demand = activation::parse_demand_active(pdu);
    const ServerCapabilitySets& caps = demand.capabilities;
    fastpath.max_len = std::min(caps.multifragment_max_request_size.value_or(0), FastPathAssembler::kMaxLimit);

    ClientCapabilityConfig config;
    std::uint32_t share = demand.share_id;
    std::uint16_t user = 0, io = 0;
    {
        // The mutex is held only while the state is filled in. The ids are copied out because the
        // writes below suspend, and a std::mutex must not be held across that.
        std::lock_guard g(state_->mutex);
        RdpState& s = state_->state;
        config = confirm_active_config(caps, *settings, s.user_channel_id);
        s.share_id = share;
        s.refresh_rect_support = caps.refresh_rect_supported;
        s.suppress_output_support = caps.suppress_output_supported;
        // An absent capability and a present 0 both turn acknowledgements off;
        // apply_decode_event() then sends none for finished frames.
        s.frame_ack_enabled = caps.frame_ack_max_unacknowledged && *caps.frame_ack_max_unacknowledged != 0;
        s.input_flags = config.input_flags;
        s.desktop_width = caps.desktop_width;
        s.desktop_height = caps.desktop_height;
        s.vc_chunk_size = config.vc_chunk_size;
        if (s.security) s.security->set_salted_mac(caps.salted_checksum);
        user = s.user_channel_id;
        io = s.io_channel_id;
    }
    co_await write_channel(activation::build_confirm_active(share, user, config));
    co_await write_channel(activation::build_synchronize(share, user, io));
    co_await write_channel(activation::build_control(share, user, CTRLACTION_COOPERATE));
    co_await write_channel(activation::build_control(share, user, CTRLACTION_REQUEST_CONTROL));

    DecodeJob resize{DecodeJob::Resize{caps.desktop_width, caps.desktop_height}};
    // Queued ahead of the key request, so the decode thread gets the new desktop size first.
    co_await submit_decode(std::move(resize));
    PersistKeys keys;
    {
        auto [reply_tx, reply_rx] = make_queue<PersistKeys>(1);
        DecodeJob ask{DecodeJob::PersistentKeys{std::move(reply_tx)}};
        co_await submit_decode(std::move(ask));
        keys = co_await wait_reply(reply_rx);
    }
    co_await write_channel(activation::build_persistent_key_list(share, user, keys));
    co_await write_channel(activation::build_font_list(share, user));
    spdlog::info("[rdp] Rdp 会话重激活. 桌面: {}x{}", caps.desktop_width, caps.desktop_height);
    co_await send_layout(true);
}

Task<void> ReaderContext::send_layout(bool applied) {
    if (applied) {
        std::lock_guard g(state_->mutex);
        state_->state.layouts.applied();
    }
    // Named: gcc destroys a braced temporary of a co_await's arguments twice.
    const ControlLink link{state_, writer_};
    co_await send_next_layout(link);
}

std::optional<LayoutGate::Clock::time_point> ReaderContext::layout_due() const {
    std::lock_guard g(state_->mutex);
    return state_->state.layouts.due();
}

Task<void> ClientRdp::redirect(Redirection redirection) {
    // The target: the session's device and event route and its cookie.
    auto session = co_await current_session();
    if (!session) {
        spdlog::warn("[rdp] rdp 会话重定向失败: {}", "Session not found or already closed");
        co_return;
    }
    // Everything the new session needs is copied out here, because the old one is given up before
    // the new one opens.
    std::shared_ptr<const RdpContext> target = session->target;
    OnEventRdp on_event = session->on_event;
    std::optional<AutoReconnectCookie> cookie;
    {
        std::lock_guard g(session->state->mutex);
        cookie = session->state->state.arc_cookie;
    }
    session.reset();

    co_await close();
    // fetch_add() returns the count before this redirect: 0, 1, 2 and 3 go on, and the fifth in a
    // row reads 4 and stops, with the old session already closed.
    if (redirects_in_row_.fetch_add(1) >= kMaxRedirectsInRow) {
        spdlog::warn("[rdp] rdp 会话重定向失败: {}", "too many server redirections");
        co_return;
    }
    spdlog::info("[rdp] Rdp 会话重定向. 会话: 0x{:08x}", redirection.session_id);
    auto op = open_session(std::move(redirection), std::move(cookie), std::move(target), std::move(on_event));
    if (auto failure = co_await failure_of(std::move(op))) spdlog::warn("[rdp] rdp 会话重定向失败: {}", *failure);
}

}  // namespace velmora::rdp
