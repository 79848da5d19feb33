// The clipboard, audio and device redirection channels against xrdp-chansrv
// beside the xrdp fixture: the test runs the session's read loop itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/temp_dir.hpp"
#include "protocol/rdp/channel/cliprdr.hpp"
#include "protocol/rdp/channel/rdpdr.hpp"
#include "protocol/rdp/channel/rdpsnd.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "support/async.hpp"
#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace xrdp_channels_test {

using velmora::test::TempDir;
using velmora::test::XrdpServer;

// Runs one RDP session against xrdp and reports which channel exchanges took place. The coroutine
// brings the connection up step by step, then hands each channel message to the matching handler,
// sends back the replies and records progress in this struct. A small phase machine in the same
// loop exercises the two clipboard directions one after the other, with xclip on the X display as
// the far end. The test only judges the returned struct, so a loop that reaches its deadline still
// returns what it saw and the expectations fail on that.
struct Seen {
    std::vector<std::string> remote_texts;
    bool clip_ready = false;
    bool sound_formats_answered = false;
    bool training_answered = false;
    bool drive_announced = false;
    std::string local_read;  // what xclip -o printed
};

// Runs the session's read loop: remote text is copied with xclip once the
// clipboard is ready, then local text is offered and pasted with xclip.
Task<Seen> channel_session(std::uint16_t port, std::string display, std::string folder, std::string copy_file) {
    NegotiationResult neg;
    auto t = co_await negotiated(port, PROTOCOL_SSL, neg);
    co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
    McsResult m = co_await mcs_phase(t, neg);
    RdpSecurity sec = co_await security_exchange(t, m);
    co_await logon_phase(t, sec, m);
    Bytes next = co_await read_pdu(t, sec);
    co_await activation_phase(t, sec, m, next);

    ChannelIo io(t, sec, m);
    cliprdr::ClipboardState clip("");
    rdpdr::RdpdrState dr;
    rdpsnd::RdpsndState snd;
    Seen seen;

    // Lives outside the loop because a future from std::async blocks in its destructor until the
    // task ends. Inside one iteration it would stall the reads that have to answer the paste.
    std::future<std::string> paste_reader;
    // Kept beyond the iteration that starts it, since xclip must go on running to serve the
    // selection it owns.
    std::unique_ptr<velmora::test::ProcessPeer> copier;
    // Set once a format data response has gone out, which means the server asked for clipboard
    // data and got an answer.
    bool answered_data = false;
    enum class Phase { WaitReady, WaitRemote, WaitLocal, Done } phase = Phase::WaitReady;
    // Tested only between reads, so a read that stays pending is not cut short by it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (phase != Phase::Done && std::chrono::steady_clock::now() < deadline) {
        auto got = co_await io.read();
        if (!got) continue;
        if (got->name == "cliprdr") {
            auto out = cliprdr::process(clip, got->data);
            for (const auto& reply : out.messages) co_await io.send(got->id, reply);
            if (out.text) seen.remote_texts.push_back(*out.text);
            for (const auto& reply : out.messages)
                if (reply.size() >= 2 && reply[0] == cliprdr::CB_FORMAT_DATA_RESPONSE) answered_data = true;
            seen.clip_ready = clip.ready;
        } else if (got->name == "rdpsnd") {
            // An empty message counts as type 0, which matches neither of the types checked below.
            std::uint8_t type = got->data.empty() ? 0 : got->data[0];
            auto out = rdpsnd::process(snd, got->data);
            for (const auto& reply : out.messages) co_await io.send(got->id, reply);
            // Arrival alone is not enough: the flag needs a message of this type for which the
            // handler produced at least one reply.
            if (type == 0x07 && !out.messages.empty()) seen.sound_formats_answered = true;
            if (type == 0x06 && !out.messages.empty()) seen.training_answered = true;
        } else if (got->name == "rdpdr") {
            auto out = rdpdr::process(dr, "Velmora", folder, got->data);
            for (const auto& reply : out.messages) co_await io.send(got->id, reply);
            seen.drive_announced = dr.device_announced;
        }

        // The phase advances by at most one step per received message, whichever channel that
        // message came from.
        if (phase == Phase::WaitReady && seen.clip_ready) {
            // Remote side copies: xclip owns the Xvnc clipboard until it is stopped.
            copier = std::make_unique<velmora::test::ProcessPeer>(
                std::vector<std::string>{"xclip", "-quiet", "-i", "-selection", "clipboard", "-display", display,
                                         copy_file});
            phase = Phase::WaitRemote;
        } else if (phase == Phase::WaitRemote && !seen.remote_texts.empty()) {
            if (auto list = cliprdr::set_local(clip, "local\r\ntext", {}, "", std::nullopt))
                co_await io.send(got->id, *list);
            // xclip waits for the selection's data, and this loop is what supplies it, so the
            // paste runs on another thread. The one second pause gives the format list just sent
            // time to take effect before xclip asks.
            paste_reader = std::async(std::launch::async, [display] {
                ::sleep(1);
                return velmora::test::run_capture("timeout 20 xclip -o -selection clipboard -display " + display);
            });
            phase = Phase::WaitLocal;
        } else if (phase == Phase::WaitLocal && answered_data &&
                   paste_reader.wait_for(std::chrono::seconds(3)) == std::future_status::ready) {
            // The wait above is tried only after the data has been answered, so it cannot hold
            // back that reply. If xclip is not finished within 3 s, a later message tries again.
            seen.local_read = paste_reader.get();
            phase = Phase::Done;
        }
    }
    co_return seen;
}

TEST(XrdpChannels, clipboard_audio_and_drive_with_chansrv) {
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
    TempDir dir;
    XrdpServer server(dir.path(), "negotiate", "high", "", true);
    if (!server.ready()) GTEST_SKIP() << "xrdp peer: " << server.why_not();
    auto copy_file = (dir.path() / "copied.txt").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xclip reads it. Binary mode keeps the CR LF pair as written.
    std::ofstream(copy_file, std::ios::binary) << "from the remote\r\nside";
    auto seen = velmora::test::run_async(
        channel_session(server.port(), server.display(), dir.path().string(), copy_file));
    EXPECT_TRUE(seen.clip_ready);
    // Has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.remote_texts.empty()) << server.log().substr(0, 3000);
    EXPECT_EQ(seen.remote_texts.back(), "from the remote\r\nside");
    EXPECT_EQ(seen.local_read, "local\r\ntext");
    EXPECT_TRUE(seen.sound_formats_answered);
    EXPECT_TRUE(seen.training_answered);
    EXPECT_TRUE(seen.drive_announced);
}

}  // namespace
}  // namespace velmora::rdp
