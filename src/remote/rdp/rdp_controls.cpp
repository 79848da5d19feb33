#include "remote/rdp/rdp_controls.hpp"

#include <chrono>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/disp.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/update/input.hpp"
#include "remote/rdp/client_rdp_reader.hpp"
#include "remote/rdp/rdp_settings.hpp"

namespace velmora::rdp {

namespace {

constexpr std::uint16_t kFastPathFlags = INPUT_FLAG_FASTPATH_INPUT | INPUT_FLAG_FASTPATH_INPUT2;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// One PDU through the channel write path; its failure names what was sent.
Task<void> write_labelled(ReaderContext& ctx, ByteView pdu, std::string_view label, std::uint16_t channel) {
    std::optional<std::string> failure;
    try {
        co_await ctx.write_to_channel(pdu, channel);
    } catch (const RdpProtocolError& e) {
        failure = e.message;
    }
    if (failure) throw Error(fmt::format("Failed to write rdp {}: {}", label, *failure));
}

// The Refresh Rect or Suppress Output PDU to the I/O channel, when the
// server announced it.
template <class Build>
Task<void> send_share_pdu(const ControlLink& link, std::string_view label, Build build) {
    Bytes pdu;
    std::uint16_t io = 0;
    {
        std::lock_guard g(link.state->mutex);
        const RdpState& s = link.state->state;
        std::optional<Bytes> built = build(s);
        if (!built) co_return;
        pdu = std::move(*built);
        io = s.io_channel_id;
    }
    ReaderContext ctx(link.state, link.writer);
    co_await write_labelled(ctx, pdu, label, io);
}

}  // namespace

std::vector<RdpInput> fold_move_events(const std::vector<RdpInput>& events) {
    std::vector<RdpInput> out;
    out.reserve(events.size());
    for (const RdpInput& e : events) {
        if (std::holds_alternative<RdpMove>(e.input) && !out.empty() &&
            std::holds_alternative<RdpMove>(out.back().input)) {
            out.back() = e;
        } else {
            out.push_back(e);
        }
    }
    return out;
}

Bytes encode_input(const RdpInput& event, std::uint16_t flags) {
    const bool fast = (flags & kFastPathFlags) != 0;
    return std::visit(
        Overload{
            [&](const RdpScancode& k) {
                return fast ? input::scancode_event(k.code, k.pressed, k.extended)
                            : input::slowpath_scancode_event(k.code, k.pressed, k.extended);
            },
            [&](const RdpUnicode& u) {
                return fast ? input::unicode_event(u.code, u.pressed, flags)
                            : input::slowpath_unicode_event(u.code, u.pressed, flags);
            },
            [&](const RdpMouse& m) {
                return fast ? input::button_event(m.button, m.pressed, m.x, m.y, flags)
                            : input::slowpath_button_event(m.button, m.pressed, m.x, m.y, flags);
            },
            [&](const RdpMove& m) {
                return fast ? input::move_event(m.x, m.y) : input::slowpath_move_event(m.x, m.y);
            },
            [&](const RdpMoveRelative& m) {
                return fast ? input::move_relative_event(m.x, m.y, flags)
                            : input::slowpath_move_relative_event(m.x, m.y, flags);
            },
            [&](const RdpWheel& w) {
                return fast ? input::wheel_event(w.delta, w.horizontal, w.x, w.y, flags)
                            : input::slowpath_wheel_event(w.delta, w.horizontal, w.x, w.y, flags);
            },
            [&](const RdpSync& s) {
                return fast ? input::sync_event(s.scroll_lock, s.num_lock, s.caps_lock, s.kana_lock)
                            : input::slowpath_sync_event(s.scroll_lock, s.num_lock, s.caps_lock, s.kana_lock);
            },
        },
        event.input);
}

std::optional<std::string> describe_input(const std::vector<RdpInput>& events) {
    // Kinds and counts only: the keys and characters are what the user
    // types, passwords among them.
    std::size_t keys = 0, chars = 0, buttons = 0, wheels = 0;
    for (const RdpInput& e : events) {
        std::visit(Overload{
                       [&](const RdpScancode&) { ++keys; },
                       [&](const RdpUnicode&) { ++chars; },
                       [&](const RdpMouse&) { ++buttons; },
                       [&](const RdpWheel&) { ++wheels; },
                       [](const auto&) {},
                   },
                   e.input);
    }
    std::string out;
    for (auto [name, n] : {std::pair{"key", keys}, {"char", chars}, {"mouse", buttons}, {"wheel", wheels}}) {
        if (n == 0) continue;
        if (!out.empty()) out += ' ';
        out += fmt::format("{}={}", name, n);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Task<void> send_input(const ControlLink& link, const std::vector<RdpInput>& events) {
    std::vector<RdpInput> folded = fold_move_events(events);
    if (folded.empty()) co_return;
    std::uint16_t flags = 0;
    {
        std::lock_guard g(link.state->mutex);
        flags = link.state->state.input_flags;
    }
    // Encoded before anything is written: one refused event sends nothing.
    std::vector<Bytes> encoded;
    encoded.reserve(folded.size());
    for (const RdpInput& e : folded) encoded.push_back(encode_input(e, flags));

    if (!(flags & kFastPathFlags)) {
        std::vector<Bytes> pdus;
        std::uint16_t io = 0;
        {
            std::lock_guard g(link.state->mutex);
            const RdpState& s = link.state->state;
            pdus = input::build_slowpath_input_pdus(s.share_id, s.user_channel_id, encoded);
            io = s.io_channel_id;
        }
        ReaderContext ctx(link.state, link.writer);
        for (const Bytes& pdu : pdus) co_await write_labelled(ctx, pdu, "input", io);
        co_return;
    }

    // The writer is held before the batch is wrapped: under standard
    // security the encryption stream must match the order on the wire.
    auto guard = co_await link.writer->mutex.lock();
    std::vector<Bytes> pdus;
    {
        std::lock_guard g(link.state->mutex);
        RdpState& s = link.state->state;
        RdpSecurity none;
        pdus = fastpath::build_input_pdus(encoded, s.security ? *s.security : none);
    }
    ChannelTransport& t = *link.writer->transport;
    std::optional<std::string> failure;
    bool flushing = false;
    try {
        for (const Bytes& pdu : pdus) {
            if (!co_await t.write_all(pdu)) {
                failure = "write zero";
                break;
            }
        }
        if (!failure) {
            flushing = true;
            co_await t.flush();
        }
    } catch (const RdpProtocolError& e) {
        failure = e.message;
    } catch (const boost::system::system_error& e) {
        failure = e.code().message();
    }
    if (failure) {
        throw Error((flushing ? "Failed to flush rdp stream: " : "Failed to write rdp input: ") + *failure);
    }
}

Task<void> send_window_size(const ControlLink& link, const WindowSize& size) {
    if (!link.follow_window_size) {
        co_await send_refresh(link);
        co_return;
    }
    // Checked first, on the size asked: one the desktop cannot take is
    // refused also before the server offers display control, in the words
    // an open uses.
    const unsigned w = size.pixel_width, h = size.pixel_height;
    check_desktop_size(w, h);
    std::optional<std::string> refused;
    {
        std::lock_guard g(link.state->mutex);
        refused = link.state->state.beyond_server(w, h);
        if (!refused)
            link.state->state.layouts.wanted = DesktopLayout{std::uint16_t(w & ~1u), std::uint16_t(h & ~1u), size.dpi};
    }
    if (refused) fail(RdpError::Protocol, "{}", *refused);
    co_await send_next_layout(link);
}

Task<void> send_next_layout(const ControlLink& link) {
    auto order = co_await link.state->layout_order.lock();
    std::optional<DesktopLayout> next;
    {
        std::lock_guard g(link.state->mutex);
        RdpState& s = link.state->state;
        // What is asked before the server offers display control waits for
        // it; without the channel nothing sent is being applied either.
        if (!s.dynamic_channels.channel_id(kDisplayControlChannel) || s.monitor_limit == 0) {
            s.layouts.applying_until.reset();
            co_return;
        }
        if (!s.channels.channel_id("drdynvc")) throw Error("Dynamic channel is open without drdynvc");
        next = s.layouts.take(s.desktop_width, s.desktop_height, LayoutGate::Clock::now());
    }
    if (!next) co_return;
    const Bytes layout = disp::build_monitor_layout(desktop_monitors(next->width, next->height, next->dpi));
    ReaderContext ctx(link.state, link.writer);
    std::optional<std::string> failure;
    try {
        co_await ctx.write_dynamic(kDisplayControlChannel, layout);
    } catch (const RdpProtocolError& e) {
        failure = e.message;
    }
    if (failure) throw Error(fmt::format("Failed to write rdp {}: {}", "monitor layout", *failure));
}

Task<void> send_refresh(const ControlLink& link) {
    co_await send_share_pdu(link, "refresh", [](const RdpState& s) -> std::optional<Bytes> {
        if (!s.refresh_rect_support) return std::nullopt;
        return activation::build_refresh_rect(s.share_id, s.user_channel_id, s.desktop_width, s.desktop_height);
    });
}

Task<void> send_suppress_output(const ControlLink& link, bool visible) {
    co_await send_share_pdu(link, "suppress output", [visible](const RdpState& s) -> std::optional<Bytes> {
        if (!s.suppress_output_support) return std::nullopt;
        return activation::build_suppress_output(s.share_id, s.user_channel_id, visible ? 1 : 0, s.desktop_width,
                                                 s.desktop_height);
    });
}

void set_focus(FocusRegion& focus, const std::optional<RdpFocus>& area) {
    std::optional<Rect> rect;
    if (area) rect = Rect::create(area->left, area->top, area->right, area->bottom);
    focus.set(rect);
}

std::optional<std::uint8_t> acknowledge_frame(FrameStats& stats, std::uint64_t stamp, std::uint64_t now_ms) {
    if (stamp >= stats.last_acked_ms.load()) {
        stats.last_acked_ms.store(stamp);
        std::uint64_t sample = now_ms > stamp ? now_ms - stamp : 0;
        std::uint64_t old = stats.latency_ms.load();
        // A moving average, so that a worsening link is seen too.
        stats.latency_ms.store(old == 0 ? sample : (3 * old + sample) / 4);
    }
    std::uint64_t sent = stats.last_sent_ms.load();
    if (sent != 0 && sent <= stamp) stats.last_sent_ms.compare_exchange_strong(sent, 0);
    std::uint8_t bars = network_bars(stats.latency_ms.load());
    if (stats.bars.exchange(bars) == bars) return std::nullopt;
    return bars;
}

std::uint64_t unix_now_ms() {
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace velmora::rdp
