// The viewer's controls against a captured writer: what input, resize,
// visibility, focus and frame acknowledgements put on the wire or change.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/update/input.hpp"
#include "remote/rdp/client_rdp_reader.hpp"
#include "remote/rdp/rdp_controls.hpp"
#include "remote/rdp/sent_pdu.hpp"
#include "support/async.hpp"

namespace velmora::rdp {
namespace controls_test {

using velmora::test::run_async;

// Drives the viewer's control functions without a server. A Link holds a hand-filled session state
// and a writer whose transport records what is written; a test calls a control on it, then parses
// the recorded requests or compares them with what the protocol builders give for the same ids.
// Since the state is shared with the control link, a test can change what the server has announced
// between two calls. The layout gate, focus and latency tests work on their objects directly and
// pass times in as arguments, so they need no sleeps.
RdpInput move(std::uint16_t x, std::uint16_t y) { return {RdpMove{x, y}}; }
RdpInput key(std::uint16_t code, bool pressed) { return {RdpScancode{code, false, pressed}}; }

// Link puts these ids into the session state and the expected PDUs are built from the same ones,
// so a request carrying a wrong share, user or channel id shows as a mismatch.
constexpr std::uint32_t kShare = 0x103EA;
constexpr std::uint16_t kUser = 1007, kIo = 1003, kDrdynvc = 1004;

// The transport is given the address of `written` and appends to it on later writes, so a Link has
// to stay where it was constructed. `written` is declared first and therefore outlives the writer
// that refers to it.
struct Link {
    std::vector<Bytes> written;
    std::shared_ptr<SharedRdpState> state = std::make_shared<SharedRdpState>();
    ControlLink link;
    // With `zero` set the transport takes no bytes, which the write path turns into a "write zero"
    // error.
    explicit Link(std::uint16_t input_flags, bool zero = false) {
        RdpState& s = state->state;
        s.channels = ChannelTable::create({kDrdynvc, 1005, 1006});
        s.user_channel_id = kUser;
        s.io_channel_id = kIo;
        s.share_id = kShare;
        s.desktop_width = 1280;
        s.desktop_height = 800;
        s.input_flags = input_flags;
        link.state = state;
        link.writer = make_session_writer(std::make_unique<RecordingTransport>(&written, zero));
    }
    // A limit of 0 stands for a channel that is open but whose capabilities have not come yet;
    // layouts are held back until it is above 0.
    void open_display_control(std::uint32_t limit) {
        // The id has to fit in one byte, because layout_monitor skips exactly one id byte; a
        // larger id would shift the fields it reads.
        state->state.dynamic_channels.channels.emplace_back(7, std::string(kDisplayControlChannel));
        state->state.monitor_limit = limit;
    }
    // Gives the error text, or an empty string when the operation succeeds, so comparing with an
    // expected message also catches an operation that should have failed and did not.
    std::string fails(Task<void> op) {
        try {
            run_async(std::move(op));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only direct neighbours fold. A click ends a run because it must happen where the pointer was at
// that moment, and relative moves are kept one by one because each adds to the position. In the
// first case five inputs become three: (1,1) gives way to (2,2), the click stays, and (3,3) gives
// way to (4,4).
TEST(RdpControls, consecutive_moves_fold_to_their_last_and_nothing_else_moves) {
    RdpInput click{RdpMouse{5, 5, 0, true}};
    RdpInput rel{RdpMoveRelative{1, -1}};
    struct Case {
        std::vector<RdpInput> in, out;
    };
    std::vector<Case> cases = {
        {{move(1, 1), move(2, 2), click, move(3, 3), move(4, 4)}, {move(2, 2), click, move(4, 4)}},
        {{rel, rel}, {rel, rel}},
        {{move(1, 1), rel, move(2, 2)}, {move(1, 1), rel, move(2, 2)}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_move_events(c.in), c.out);
}

TEST(RdpControls, fast_path_servers_get_one_raw_pdu_per_batch_and_others_slow_path_share_pdus) {
    std::vector<RdpInput> batch = {move(1, 1), move(2, 2), key(0x1e, true), move(3, 3), move(4, 4)};
    // Either bit alone is enough to choose the fast path, and so are both together; the two values
    // in the second loop have neither bit.
    for (std::uint16_t flags : {0x0008, 0x0020, 0x0028}) {
        Link l(flags);
        run_async(send_input(l.link, batch));
        ASSERT_EQ(l.written.size(), 1u) << flags;
        Bytes body = concat({input::move_event(2, 2), input::scancode_event(0x1e, true, false), input::move_event(4, 4)});
        const Bytes& pdu = l.written[0];
        // The fast-path header byte holds the number of events from bit 2 upwards, so three events
        // give 12; the zero bits around the count mean a fast-path PDU without encryption flags.
        EXPECT_EQ(pdu[0], 3 << 2) << "three events, no encryption";
        // The events begin after the header byte and a two-byte length.
        EXPECT_EQ(Bytes(pdu.begin() + 3, pdu.end()), body) << flags;
    }
    for (std::uint16_t flags : {0x0000, 0x0001}) {
        Link l(flags);
        run_async(send_input(l.link, batch));
        // Built from the three events left after folding, not from the five in the batch, so
        // folding is checked on the slow path too.
        auto expected = input::build_slowpath_input_pdus(
            kShare, kUser,
            {input::slowpath_move_event(2, 2), input::slowpath_scancode_event(0x1e, true, false),
             input::slowpath_move_event(4, 4)});
        // Has to stop the test on a mismatch, since the loop below indexes `written` by the
        // expected count.
        ASSERT_EQ(l.written.size(), expected.size()) << "one share data PDU per folded event";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SentPdu sent = parse_request(l.written[i]);
            EXPECT_EQ(sent.channel, kIo);
            EXPECT_EQ(sent.user, kUser);
            EXPECT_EQ(sent.data, expected[i]) << i;
        }
    }
}

// The refused event stands between a key press and its release. Nothing may be written at all:
// sending the events ahead of it would leave the server with a key held down and no release to
// follow.
TEST(RdpControls, a_refused_event_fails_the_whole_batch_and_a_writer_taking_nothing_fails_the_write) {
    struct Case {
        std::uint16_t flags;
        RdpInput bad;
        std::string error;
    };
    // These flag values announce neither unicode nor extended mouse events, so such events are
    // refused even though they are well formed. The scancode 0x100 is 256, one more than a byte
    // holds.
    std::vector<Case> cases = {
        {0x0008, {RdpUnicode{0x41, true}}, "unicode"},
        {0x0001, {RdpUnicode{0x41, true}}, "unicode"},
        {0x0008, {RdpMouse{1, 1, 3, true}}, "extended mouse events"},
        {0x0008, {RdpScancode{0x100, false, true}}, "scancode exceeds single-byte range: 256"},
    };
    for (const auto& c : cases) {
        Link l(c.flags);
        std::string err = l.fails(send_input(l.link, {key(0x1e, true), c.bad, key(0x1e, false)}));
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_TRUE(l.written.empty()) << err;
    }
    Link zero(0x0008, true);
    EXPECT_EQ(zero.fails(send_input(zero.link, {key(0x1e, true)})), "Failed to write rdp input: write zero");
    // The slow path ends in the same cause as the fast path, but its text passes through one more
    // layer, which adds "failed to send data".
    Link zero_slow(0x0001, true);
    EXPECT_EQ(zero_slow.fails(send_input(zero_slow.link, {key(0x1e, true)})),
              "Failed to write rdp input: failed to send data: write zero");
}

// The monitor of a layout PDU carried in one drdynvc chunk.
struct SentMonitor {
    std::uint32_t width = 0, height = 0, desktop_scale = 0;
};
// Reads the fields strictly in wire order, so each skip has to match the width of what it passes
// over. The checks on the way do not stop the read; they only record that the layout is not the
// expected one.
SentMonitor layout_monitor(const Bytes& chunk) {
    ReadCursor r(chunk);
    r.skip(8);  // channel PDU header
    r.skip(2);  // drdynvc data header and the one-byte channel id
    EXPECT_EQ(r.read_u32_le(), 2u);  // monitor layout
    // The total length of the PDU.
    r.skip(4);
    // The size of one monitor entry: ten 32-bit fields make 40 bytes. The value after it is the
    // number of monitors.
    EXPECT_EQ(r.read_u32_le(), 40u);
    EXPECT_EQ(r.read_u32_le(), 1u);
    EXPECT_EQ(r.read_u32_le(), 1u);  // primary
    // The left and top position of the monitor.
    r.skip(8);
    SentMonitor m;
    m.width = r.read_u32_le();
    m.height = r.read_u32_le();
    // Physical width, physical height and orientation, four bytes each.
    r.skip(12);
    m.desktop_scale = r.read_u32_le();
    return m;
}

// A size can be held back by a missing channel, by missing capabilities or by an earlier layout
// the server has not applied. None of these is an error, and the latest size goes out once the
// obstacle is gone. A size the desktop cannot take is refused at the call instead.
TEST(RdpControls, a_following_desktop_sends_the_latest_layout_once_display_control_is_announced) {
    WindowSize size{0, 80, 24, 1023, 701};
    {
        Link l(0x0008);
        l.link.follow_window_size = true;
        run_async(send_window_size(l.link, size));
        EXPECT_TRUE(l.written.empty()) << "no display control channel";
        // A size the desktop cannot take is refused before display control is
        // up too, named as asked.
        EXPECT_EQ(l.fails(send_window_size(l.link, WindowSize{0, 80, 24, 1, 1})),
                  "invalid sequence of protocol bytes: rdp desktop size out of range: 1x1");
        l.open_display_control(0);
        run_async(send_window_size(l.link, size));
        EXPECT_TRUE(l.written.empty()) << "no capabilities yet";
        // The size asked before the offer goes with it.
        l.state->state.monitor_limit = 16;
        run_async(send_next_layout(l.link));
        ASSERT_EQ(l.written.size(), 1u);
        SentPdu sent = parse_request(l.written[0]);
        EXPECT_EQ(sent.channel, kDrdynvc);
        SentMonitor m = layout_monitor(sent.data);
        EXPECT_EQ(m.width, 1022u) << "rounded down to even";
        EXPECT_EQ(m.height, 700u);
        EXPECT_EQ(m.desktop_scale, 100u) << "DPI 0 is 96";
        // While the server applies it, each size asked replaces the one
        // waiting; once applied, only the last goes.
        size.dpi = 144;
        run_async(send_window_size(l.link, size));
        size.pixel_width = 1200;
        run_async(send_window_size(l.link, size));
        // Still the first layout only: neither of the two later sizes may go while that one is
        // unapplied.
        EXPECT_EQ(l.written.size(), 1u);
        // Stands for the server having applied the layout, which opens the gate for the waiting
        // one.
        l.state->state.layouts.applied();
        run_async(send_next_layout(l.link));
        ASSERT_EQ(l.written.size(), 2u);
        m = layout_monitor(parse_request(l.written[1]).data);
        EXPECT_EQ(m.width, 1200u);
        // 144 DPI against a base of 96 is 1.5 times, so 150 percent.
        EXPECT_EQ(m.desktop_scale, 150u);
        size.pixel_width = 150;
        // A width of 150 fails at the call and leaves nothing waiting, so opening the gate
        // afterwards still sends no third layout.
        EXPECT_NE(l.fails(send_window_size(l.link, size)), "");
        l.state->state.layouts.applied();
        run_async(send_next_layout(l.link));
        EXPECT_EQ(l.written.size(), 2u) << "a size out of range sends nothing";
    }
    {
        Link l(0x0008);
        l.link.follow_window_size = true;
        l.open_display_control(16);
        // Takes drdynvc away while the display control channel stays listed as open. That
        // contradiction is reported as an error rather than treated like a channel that has yet to
        // open.
        l.state->state.channels = ChannelTable{};
        EXPECT_EQ(l.fails(send_window_size(l.link, WindowSize{0, 80, 24, 1023, 701})),
                  "Dynamic channel is open without drdynvc");
        EXPECT_TRUE(l.written.empty());
    }
}

// The server is given a while to apply a layout: one it never applies holds
// the next only so long, and one already in place is not sent again.
TEST(RdpControls, a_layout_the_server_does_not_apply_holds_the_next_only_a_while) {
    using Clock = LayoutGate::Clock;
    // The gate takes the current time as an argument, so the limit can be crossed by adding to
    // this point.
    const Clock::time_point t0{};
    const DesktopLayout a{1024, 768, 0}, b{1280, 720, 0};
    LayoutGate gate;
    gate.sent = DesktopLayout{800, 600, 0};
    gate.wanted = DesktopLayout{800, 600, 0};
    EXPECT_FALSE(gate.take(800, 600, t0)) << "the open's own size is in place";
    // A size that is already in place is also cleared, so it does not stay behind as something
    // still to send.
    EXPECT_FALSE(gate.wanted);
    gate.wanted = a;
    // From here the gate is closed until applied() is called or the limit counted from t0 runs
    // out.
    EXPECT_EQ(gate.take(800, 600, t0), a);
    gate.wanted = b;
    // The moment the waiting size may go without any sign from the server, for a caller that needs
    // to know when to try again.
    EXPECT_EQ(gate.due(), t0 + LayoutGate::kApplyLimit);
    // One millisecond early is still too early, while the limit itself already counts as passed.
    EXPECT_FALSE(gate.take(800, 600, t0 + LayoutGate::kApplyLimit - std::chrono::milliseconds(1)));
    EXPECT_EQ(gate.take(800, 600, t0 + LayoutGate::kApplyLimit), b);
    EXPECT_FALSE(gate.due()) << "nothing waits";
    gate.applied();
    // Taking a size empties `wanted`, so it is set anew before each attempt.
    gate.wanted = b;
    EXPECT_FALSE(gate.take(1280, 720, t0)) << "in place";
    gate.wanted = b;
    // The last layout sent is still b, but the desktop is now 1024 x 768. Being the last one sent
    // is therefore not enough to skip a size; the desktop must really have it.
    EXPECT_EQ(gate.take(1024, 768, t0), b) << "asked again after the desktop changed otherwise";
}

// Each operation runs twice on one link: first without the server's support, when it must write
// nothing and raise no error, then with it, when exactly one PDU must appear.
TEST(RdpControls, a_fixed_desktop_gets_one_refresh_rect_and_visibility_switches_suppress_output) {
    struct Case {
        const char* what;
        std::function<Task<void>(const ControlLink&)> op;
        // A pointer to member, so that each row names the support field its operation depends on.
        std::uint8_t RdpState::*support;
        Bytes expected;
    };
    // The resize asks for 1920 x 1080, yet the expected rectangle is the session's own 1280 x 800:
    // a fixed desktop is sent again at its present size, not changed.
    std::vector<Case> cases = {
        {"resize", [](const ControlLink& l) { return send_window_size(l, WindowSize{96, 0, 0, 1920, 1080}); },
         &RdpState::refresh_rect_support, activation::build_refresh_rect(kShare, kUser, 1280, 800)},
        {"hide", [](const ControlLink& l) { return send_suppress_output(l, false); },
         &RdpState::suppress_output_support, activation::build_suppress_output(kShare, kUser, 0, 1280, 800)},
        {"show", [](const ControlLink& l) { return send_suppress_output(l, true); },
         &RdpState::suppress_output_support, activation::build_suppress_output(kShare, kUser, 1, 1280, 800)},
    };
    for (const auto& c : cases) {
        Link l(0x0008);
        l.open_display_control(16);  // a fixed desktop never sends a layout
        run_async(c.op(l.link));
        EXPECT_TRUE(l.written.empty()) << c.what << ": the server did not announce it";
        l.state->state.*c.support = 1;
        run_async(c.op(l.link));
        ASSERT_EQ(l.written.size(), 1u) << c.what;
        SentPdu sent = parse_request(l.written[0]);
        EXPECT_EQ(sent.channel, kIo) << c.what;
        EXPECT_EQ(sent.data, c.expected) << c.what;
    }
    // The 8 bytes are the four 16-bit coordinates of the rectangle, which only the request to show
    // carries.
    EXPECT_EQ(activation::build_suppress_output(kShare, kUser, 0, 1280, 800).size() + 8,
              activation::build_suppress_output(kShare, kUser, 1, 1280, 800).size())
        << "hiding carries no rectangle";
}

// The reader asks the server for the whole desktop again after a dropped
// update, and the session's state and writer are still whole afterwards.
TEST(RdpControls, a_refresh_the_reader_asks_for_leaves_the_session_state_whole) {
    Link l(0x0008);
    l.state->state.refresh_rect_support = 1;
    {
        ReaderContext reader(l.state, l.link.writer);
        // Counted after the reader was constructed, so its own references are included. Equal
        // counts afterwards mean that the refresh neither moved the pointers out of the reader nor
        // left an extra reference behind.
        const long states = l.state.use_count(), writers = l.link.writer.use_count();
        run_async(reader.apply_decode_event(DecodeEvent{DecodeEvent::Refresh{}}));
        EXPECT_EQ(l.state.use_count(), states);
        EXPECT_EQ(l.link.writer.use_count(), writers);
    }
    ASSERT_EQ(l.written.size(), 1u);
    EXPECT_EQ(parse_request(l.written[0]).data, activation::build_refresh_rect(kShare, kUser, 1280, 800));
}

// The generation counts accepted changes only. Both refused rectangles, one with left 100 beyond
// right 10 and one with top 200 beyond bottom 20, leave it at 1 along with the old area.
TEST(RdpControls, a_bad_focus_rectangle_keeps_the_old_area_and_null_clears_it) {
    FocusRegion focus;
    set_focus(focus, RdpFocus{10, 20, 110, 220});
    EXPECT_EQ(focus.generation.load(), 1u);
    EXPECT_RDP_ERROR(set_focus(focus, RdpFocus{100, 20, 10, 220}), RdpError::Protocol,
                     "invalid rectangle coordinates: (100,20)-(10,220)");
    EXPECT_RDP_ERROR(set_focus(focus, RdpFocus{10, 200, 110, 20}), RdpError::Protocol,
                     "invalid rectangle coordinates: (10,200)-(110,20)");
    ASSERT_TRUE(focus.rect());
    EXPECT_EQ(focus.rect()->right, 110);
    EXPECT_EQ(focus.generation.load(), 1u);
    set_focus(focus, std::nullopt);
    EXPECT_FALSE(focus.rect());
    // Clearing the area counts as a change as well, so whoever compares generations notices it.
    EXPECT_EQ(focus.generation.load(), 2u);
}

TEST(RdpControls, latency_follows_the_link_both_ways_and_bars_are_reported_on_change_only) {
    FrameStats stats;
    const std::uint64_t t0 = 1'700'000'000'000;
    struct Step {
        std::uint64_t stamp, now, latency;
    };
    // First sample whole, then (3 x old + sample) / 4; an older stamp changes nothing.
    std::vector<Step> steps = {
        {t0, t0 + 50, 50}, {t0 + 100, t0 + 130, 45}, {t0 + 200, t0 + 270, 51}, {t0 + 150, t0 + 900, 51},
        {t0 + 300, t0 + 2300, 538},
    };
    std::optional<std::uint8_t> previous;
    // Traced through the steps: 50 is taken whole; (150 + 30) / 4 = 45; (135 + 70) / 4 = 51 after
    // rounding down; the stamp at 150 is older than the one at 200 and is ignored despite its 750
    // ms; (153 + 2000) / 4 = 538.
    for (const auto& s : steps) {
        auto bars = acknowledge_frame(stats, s.stamp, s.now);
        EXPECT_EQ(stats.latency_ms.load(), s.latency) << s.stamp - t0;
        std::uint8_t expected = network_bars(s.latency);
        // The first sample has nothing to compare with, so its bars are reported whatever they
        // are.
        if (previous && *previous == expected) {
            EXPECT_FALSE(bars) << "unchanged bars are not reported";
        } else {
            ASSERT_TRUE(bars) << s.stamp - t0;
            EXPECT_EQ(*bars, expected);
        }
        previous = expected;
    }
    EXPECT_EQ(stats.last_acked_ms.load(), t0 + 300);
    EXPECT_LT(network_bars(538), network_bars(50)) << "a worsening link lowers the bars";

    stats.last_sent_ms = t0 + 400;
    // The newest frame sent is stamped 400, so acknowledging 350 must not mark the link as idle.
    acknowledge_frame(stats, t0 + 350, t0 + 400);
    EXPECT_EQ(stats.last_sent_ms.load(), t0 + 400) << "an older frame leaves the newer one outstanding";
    acknowledge_frame(stats, t0 + 400, t0 + 410);
    // Zero means that no frame waits for an acknowledgement.
    EXPECT_EQ(stats.last_sent_ms.load(), 0u);
}

// Moves of both kinds and sync events are not counted, and a batch with nothing else gives no text
// at all. A key release counts like a press, and kinds that did not occur are left out of the
// line.
TEST(RdpControls, the_input_log_counts_keys_characters_buttons_and_wheels_and_names_none) {
    EXPECT_EQ(describe_input({move(1, 1), {RdpSync{}}, {RdpMoveRelative{1, 1}}}), std::nullopt);
    EXPECT_EQ(describe_input({key(30, true), move(2, 2)}), "key=1");
    EXPECT_EQ(describe_input({{RdpUnicode{0x41, false}}, {RdpMouse{3, 4, 1, true}}, {RdpWheel{5, 6, -120, true}},
                              {RdpUnicode{0x42, true}}, key(30, false)}),
              "key=1 char=2 mouse=1 wheel=1");
}

}  // namespace
}  // namespace velmora::rdp
