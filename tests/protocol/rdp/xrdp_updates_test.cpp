// Server updates and client input against the xrdp fixture: the login
// window (drawn with orders) and the VNC desktop (bitmaps), with xev on the
// fixture's X display reporting what our input PDUs caused.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/temp_dir.hpp"
#include "protocol/rdp/xrdp_updates.hpp"
#include "support/async.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace xrdp_updates_test {

using velmora::test::TempDir;
using velmora::test::XrdpServer;
using namespace std::chrono_literals;

// Has to be expanded in the TEST body itself, because the skip works by returning from the
// enclosing function.
#define START_XRDP(server) \
    if (!(server).ready()) GTEST_SKIP() << "xrdp peer: " << (server).why_not()

// Call this before looking up counts with d.seen["..."]: on a map that lookup inserts a missing
// key with 0, and such entries would then be printed as if they had been seen.
void report(const UpdateDecoder& d) {
    std::ostringstream out;
    out << "decoded " << d.wire_bytes << " bytes:";
    for (const auto& [what, n] : d.seen) out << "\n  " << what << ": " << n;
    out << "\n  cursors: " << d.cursors.size() << ", bitmap cache " << d.state.bitmap_cache.size() << ", glyph cache "
        << d.state.glyph_cache.size() << ", brush cache " << d.state.brush_cache.size();
    std::cout << out.str() << std::endl;
    ::testing::Test::RecordProperty("updates", out.str());
}

std::function<void(XrdpSession&)> make_decoder(std::optional<UpdateDecoder>& d) {
    // Holds a reference to the optional, which must therefore outlive the session. Construction
    // waits for activation because the fragment limit and the desktop size come from the server's
    // Demand Active; without a limit in the config, 0 is passed.
    return [&d](XrdpSession& s) {
        const auto& caps = s.demand.capabilities;
        d.emplace(s.config.multifragment_max_request_size.value_or(0),
                  Rect{0, 0, caps.desktop_width, caps.desktop_height});
    };
}

void expect_no_errors(const UpdateDecoder& d) {
    // The streamed text is evaluated just when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(d.errors.empty()) << d.errors.size() << " updates failed, first: " << d.errors.front();
}

// Every image cursor is 9 + w x h x 4 bytes.
void expect_cursor_messages(const UpdateDecoder& d) {
    int images = 0;
    for (const auto& m : d.cursors) {
        // Comes before the read of byte 0. A failing ASSERT leaves this helper, not the test that
        // called it.
        ASSERT_FALSE(m->empty());
        // Byte 0 tells the kind of message, and 2 marks an image; other kinds have no size to
        // check.
        if ((*m)[0] != 2) continue;
        ++images;
        ASSERT_GE(m->size(), 9u);
        // Width and height are little-endian 16-bit values at bytes 5 and 7. A 32 x 32 cursor has
        // 20 00 20 00 there and must be 9 + 32 * 32 * 4 = 4105 bytes long.
        std::size_t w = (*m)[5] | ((*m)[6] << 8), h = (*m)[7] | ((*m)[8] << 8);
        EXPECT_EQ(m->size(), 9 + w * h * 4);
    }
    EXPECT_GE(images, 1) << "a pointer image from xrdp";
}

TEST(XrdpUpdates, login_window_decodes_orders_pointers_and_caches) {
    TempDir dir;
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);
    std::optional<UpdateDecoder> decoder;
    // A minute of use: the pointer wanders over the login window and text is typed into it.
    auto script = [&](XrdpSession& ss) -> Task<void> {
        static constexpr std::array<std::uint8_t, 7> keys = {0x23, 0x12, 0x26, 0x26, 0x18, 0x0E, 0x0E};  // h e l l o, backspace x2
        for (int i = 0; i < 60; ++i) {
            std::vector<Bytes> ev;
            // The remainders keep x within 300 to 699 and y within 200 to 499. For i = 20 and j =
            // 5, x is 300 + 795 % 400 = 695 and y is 200 + 495 % 300 = 395.
            for (int j = 0; j < 10; ++j)
                ev.push_back(input::move_event(std::uint16_t(300 + (i * 37 + j * 11) % 400),
                                               std::uint16_t(200 + (i * 23 + j * 7) % 300)));
            std::uint8_t k = keys[i % 7];
            // Press and release go out in the same batch, so no key stays down during the
            // one-second sleep.
            ev.push_back(input::scancode_event(k, true, false));
            ev.push_back(input::scancode_event(k, false, false));
            co_await send_input(ss, ev);
            co_await sleep_for(1000ms);
        }
    };
    // The sink dereferences the optional without a check, which relies on xrdp_run calling
    // make_decoder's callback before it reads a frame.
    velmora::test::run_async(xrdp_run(server.port(), ClientInfoSettings{}, make_decoder(decoder),
                                      [&](RecordedFrame f) { decoder->frame(f); }, script));
    ASSERT_TRUE(decoder);
    auto& d = *decoder;
    report(d);
    expect_no_errors(d);
    EXPECT_GT(d.seen["fastpath code 0"], 0) << "orders";
    // Pointer updates may come by either path, so the two counts are added; the synchronize check
    // below does the same.
    EXPECT_GT(d.seen["fastpath code 11"] + d.seen["slowpath pointer"], 0) << "pointers";
    EXPECT_GT(d.seen["fastpath code 3"] + d.seen["slowpath update 3"], 0) << "synchronize";
    EXPECT_GT(d.state.glyph_cache.size(), 0u) << "the login window's text fills the glyph cache";
    expect_cursor_messages(d);
}

TEST(XrdpUpdates, vnc_desktop_decodes_and_input_reaches_xev) {
    if (::access("/usr/bin/xev", X_OK) != 0) GTEST_SKIP() << "xev is not installed (Debian package x11-utils)";
    TempDir dir;
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);
    auto xev_log = dir.path() / "xev.txt";
    // exec replaces the shell, so the process started here becomes xev itself. Line buffering
    // through stdbuf puts each event in the log while xev is still running, which matters because
    // the log is read before xev is stopped.
    velmora::test::ProcessPeer xev({"sh", "-c",
                                    "exec stdbuf -oL xev -display " + server.display() +
                                        " -geometry 400x300+0+0 -event keyboard -event button > " + xev_log.string()},
                                   (dir.path() / "xev.err").string());
    ASSERT_TRUE(xev.started());
    ClientInfoSettings info;
    info.user_name = "velmora";
    info.password = "velmora";
    std::optional<UpdateDecoder> decoder;
    // Built outside the coroutine: GCC mishandles braced lists inside one.
    std::vector<Bytes> move = {input::move_event(100, 100)};
    // Press and release for each letter; 0x26 appears twice for the double l that the log check
    // expects.
    std::vector<Bytes> hello;
    for (int k : {0x23, 0x12, 0x26, 0x26, 0x18}) {
        hello.push_back(input::scancode_event(std::uint16_t(k), true, false));
        hello.push_back(input::scancode_event(std::uint16_t(k), false, false));
    }
    // Filled in by on_active, since the button events depend on the negotiated input flags and the
    // refresh request on the share id and desktop size. The script captures both by reference and
    // so sees the filled values.
    std::vector<Bytes> click;
    Bytes refresh;
    auto on_active = [&](XrdpSession& s) {
        make_decoder(decoder)(s);
        click = {input::button_event(0, true, 100, 100, s.config.input_flags),
                 input::button_event(0, false, 100, 100, s.config.input_flags)};
        const auto& caps = s.demand.capabilities;
        refresh = activation::build_refresh_rect(s.demand.share_id, s.mcs.user_id, caps.desktop_width, caps.desktop_height);
    };
    auto script = [&](XrdpSession& ss) -> Task<void> {
        co_await sleep_for(3000ms);  // the VNC session comes up
        // Puts the pointer at 100,100, inside the 400 x 300 xev window at the origin, before the
        // keys are sent.
        co_await send_input(ss, move);
        co_await sleep_for(500ms);
        co_await send_input(ss, hello);
        co_await sleep_for(500ms);
        co_await send_input(ss, click);
        // The rest of the minute: the pointer moves and the screen is asked for again.
        for (int i = 0; i < 56; ++i) {
            co_await sleep_for(1000ms);
            // The last step, i = 55, reaches 325,225, so the pointer stays within xev's window.
            // The count constructor avoids a braced list inside the coroutine.
            std::vector<Bytes> wander(1, input::move_event(std::uint16_t(50 + i * 5), std::uint16_t(60 + i * 3)));
            co_await send_input(ss, wander);
            // True for i = 0, 5, ... 55, which makes 12 refresh requests.
            if (i % 5 == 0) co_await send_pdu(ss.transport, ss.security, ss.mcs, 0, refresh);
        }
    };
    velmora::test::run_async(
        xrdp_run(server.port(), info, on_active, [&](RecordedFrame f) { decoder->frame(f); }, script));
    ASSERT_TRUE(decoder);
    auto& d = *decoder;
    report(d);
    expect_no_errors(d);
    // xrdp sends the desktop as bitmap updates, or through the bitmap cache when the client has one.
    EXPECT_GT(d.seen["bitmap rects"] + d.seen["order MemBlt"], 0) << "the VNC desktop";
    EXPECT_GT(d.state.bitmap_cache.size() + std::size_t(d.seen["bitmap rects"]), 0u);
    expect_cursor_messages(d);

    std::ifstream in(xev_log);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    // The key presses in order, then the button.
    std::vector<std::string> want = {"(keysym 0x68, h)", "(keysym 0x65, e)", "(keysym 0x6c, l)", "(keysym 0x6c, l)",
                                     "(keysym 0x6f, o)", "ButtonPress event"};
    // Each search starts just past the previous match, so the order is checked too and the second
    // l needs an entry of its own.
    std::size_t at = 0;
    for (const auto& w : want) {
        std::size_t press = out.find("KeyPress event", at);
        // xev prints the keysym for releases as well. Starting a key's search at the next KeyPress
        // skips the release of the key before it: after the first l, its release also reads
        // "(keysym 0x6c, l)" and would otherwise pass for the second press. The button entry is an
        // event name itself and is searched for directly.
        std::size_t hit = w.rfind("Button", 0) == 0 ? out.find(w, at) : out.find(w, press == std::string::npos ? at : press);
        ASSERT_NE(hit, std::string::npos) << "xev did not report " << w << " in order:\n" << out;
        at = hit + 1;
    }
    // Button index 0 in our input event is expected to arrive as button 1 in X; the search starts
    // at the first ButtonPress.
    EXPECT_NE(out.find("button 1,", out.find("ButtonPress event")), std::string::npos) << out;
    std::cout << "xev saw " << std::count(out.begin(), out.end(), '\n') << " lines; key and button events in order"
              << std::endl;
}

}  // namespace
}  // namespace velmora::rdp
