// Display control against xrdp over its Xvnc: the server opens the channel,
// sends its capabilities, and a monitor layout resizes the X display.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/temp_dir.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/disp.hpp"
#include "protocol/rdp/core/drdynvc.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "support/async.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace xrdp_disp_test {

using velmora::test::TempDir;
using velmora::test::XrdpServer;

// Checks that a monitor layout sent over the display control channel changes the size of the X
// display. The session coroutine runs on its own thread, answers dynamic channel traffic and fills
// this struct, while the test thread polls xdpyinfo for the new size. The struct has no lock, so
// the test reads it only after that thread has finished.
struct DispSeen {
    std::vector<std::string> opened;
    std::optional<std::uint32_t> max_monitors;
    bool layout_sent = false;
    std::string failure;
};

// Results go through a reference instead of a return value, so what was recorded survives when a
// read throws. Both references must outlive the coroutine.
Task<void> disp_session(DispSeen& seen, std::uint16_t port, std::atomic<bool>& stop) {
    NegotiationResult neg;
    auto t = co_await negotiated(port, PROTOCOL_SSL, neg);
    co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
    McsResult m = co_await mcs_phase(t, neg);
    RdpSecurity sec = co_await security_exchange(t, m);
    co_await logon_phase(t, sec, m);
    Bytes next = co_await read_pdu(t, sec);
    co_await activation_phase(t, sec, m, next);
    ChannelIo io(t, sec, m);
    DynamicChannels channels;
    while (!stop) {
        auto got = co_await io.read();
        if (!got || got->name != "drdynvc") continue;
        auto out = drdynvc::process(channels, got->data);
        for (const auto& reply : out.replies) co_await io.send(got->id, reply);
        if (out.opened) seen.opened.push_back(*out.opened);
        if (!out.message || out.message->second != drdynvc::DISPLAY_CONTROL_CHANNEL) continue;
        seen.max_monitors = disp::parse_caps(out.message->first).max_monitors;
        // The capabilities are recorded each time, but the layout goes out once, and only if the
        // server allows at least one monitor.
        if (*seen.max_monitors == 0 || seen.layout_sent) continue;
        // The size must match the string the test polls for, "1024x768".
        auto monitor = Monitor::from_size(1024, 768, 96, true);
        Bytes layout = disp::build_monitor_layout({monitor});
        auto id = channels.channel_id(drdynvc::DISPLAY_CONTROL_CHANNEL);
        // Two ids are involved: got->id addresses the static channel that carries the traffic, and
        // *id names the dynamic channel inside it.
        co_await io.send(got->id, drdynvc::build_data(*id, layout));
        seen.layout_sent = true;
    }
}

std::string dimensions(const std::string& display) {
    std::string out = velmora::test::run_capture("xdpyinfo -display " + display + " 2>/dev/null");
    auto at = out.find("dimensions:");
    if (at == std::string::npos) return "";
    auto end = out.find(" pixels", at);
    // "dimensions:" is 11 characters long. For "dimensions:    1024x768 pixels" the end is at 23,
    // so 12 characters are taken and the next line strips the 4 spaces. Without " pixels" the
    // result is empty.
    std::string dims = out.substr(at + 11, end == std::string::npos ? 0 : end - at - 11);
    dims.erase(0, dims.find_first_not_of(' '));
    return dims;
}

TEST(XrdpDisplayControl, a_monitor_layout_resizes_the_x_display) {
    if (std::system("command -v xdpyinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdpyinfo is not installed";
    TempDir dir;
    XrdpServer server(dir.path(), "negotiate");
    if (!server.ready()) GTEST_SKIP() << "xrdp peer: " << server.why_not();
    DispSeen seen;
    std::atomic<bool> stop{false};
    auto done = std::async(std::launch::async, [&] {
        try {
            velmora::test::run_async(disp_session(seen, server.port(), stop));
        } catch (const std::exception& e) {
            // Kept as text and shown only beside a failed expectation, since stopping the server
            // is expected to end the session's read.
            seen.failure = e.what();
        }
    });
    std::string dims;
    bool resized = velmora::test::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            dims = dimensions(server.display());
            return dims == "1024x768";
        },
        std::chrono::seconds(30));
    // The flag is set first so the loop does not start another read, then the server stops to
    // release a pending one. Waiting before that could block on a silent connection.
    stop = true;
    server.stop();  // ends the session's pending read
    done.wait();
    EXPECT_TRUE(std::find(seen.opened.begin(), seen.opened.end(), std::string(drdynvc::DISPLAY_CONTROL_CHANNEL)) !=
                seen.opened.end())
        << seen.failure;
    ASSERT_TRUE(seen.max_monitors) << seen.failure;
    EXPECT_GT(*seen.max_monitors, 0u);
    EXPECT_TRUE(seen.layout_sent);
    EXPECT_TRUE(resized) << "the display stayed " << dims << "; " << server.log().substr(0, 2000);
}

}  // namespace
}  // namespace velmora::rdp
