// The graphics pipeline against FreeRDP's shadow server over its Xvnc: the
// session's read loop runs in the test, opens the graphics channel, answers
// every frame and composes the desktop, which must match an xwd picture of
// the display.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <set>

#include "core/temp_dir.hpp"
#include "protocol/rdp/codec/zgfx.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/drdynvc.hpp"
#include "protocol/rdp/core/rdpgfx.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "remote/rdp/auth/nla.hpp"
#include "support/async.hpp"
#include "support/process_peer.hpp"
#include "support/shadow_server.hpp"
#include "support/xwd_picture.hpp"

namespace velmora::rdp {
namespace gfx_shadow_test {

using velmora::test::ShadowServer;
using velmora::test::TempDir;

using velmora::test::Picture;
using velmora::test::xwd_root;

// What one session observed. gfx_session fills it on a worker thread and the tests read it after
// run_session has waited for that thread, so it needs no lock.
struct Seen {
    std::set<std::uint16_t> codecs;
    std::vector<std::uint32_t> decoded_counts;  // totalFramesDecoded of every acknowledgement
    std::vector<std::uint32_t> acked_frames;
    // Stays -1 when no picture was compared or the sizes differed, so the tests check for >= 0
    // before they trust an upper bound.
    double mean_error = -1;  // framebuffer against the xwd picture, once they met
    bool exact = false;
    std::size_t passthrough = 0;
    Rect passthrough_rect;
    Rect surface_rect;
    std::optional<std::pair<int, int>> reset;
    std::vector<std::string> opened;
    std::optional<std::uint32_t> confirmed_version;
    std::size_t update_frames = 0;  // outside the channels, so outside the graphics pipeline
    // Empty means that no error was recorded; a session that merely ran out of time leaves it
    // empty too.
    std::string failure;
};

// Mean absolute error over R, G and B; -1 when the sizes differ.
double mean_error(const Framebuffer& fb, const Picture& pic, bool& exact) {
    // On this path exact keeps the value the caller passed in.
    if (fb.width != pic.width || fb.height != pic.height) return -1;
    std::uint64_t sum = 0;
    exact = true;
    for (std::size_t i = 0; i < pic.rgba.size(); ++i) {
        // Every fourth byte is alpha, which takes no part in the comparison.
        if (i % 4 == 3) continue;
        const int d = std::abs(int(fb.rgba[i]) - int(pic.rgba[i]));
        sum += std::uint64_t(d);
        if (d) exact = false;
    }
    // Averages over channels, not pixels: a 2x1 picture with a single channel off by 6 gives 6 /
    // (2 * 1 * 3) = 1.
    return double(sum) / (double(fb.width) * fb.height * 3);
}

// Runs the connection phases in protocol order, then loops over channel messages until the
// pictures match, enough frames were passed through, an error occurs or time is up. seen is a
// reference and must outlive the coroutine; the other arguments are held by value. An empty caps
// means the default offer.
Task<void> gfx_session(Seen& seen, std::uint16_t port, std::string display, std::filesystem::path dir,
                       std::optional<std::vector<rdpgfx::CapsSet>> caps) {
    NegotiationResult neg;
    auto t = co_await negotiated(port, PROTOCOL_SSL | PROTOCOL_HYBRID, neg);
    auto up = co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
    // NLA binds the login to the server's TLS key, so the key has to be taken from the upgrade
    // before authenticate runs.
    Bytes key = std::get<TlsUpgraded>(up).public_key;
    auth::NlaInputs in{"127.0.0.1", "", "alice", "Secret1!"};
    co_await auth::authenticate(t.stream(), in, key, neg.selected_protocol);
    McsResult m = co_await mcs_phase(t, neg);
    RdpSecurity sec = co_await security_exchange(t, m);
    co_await logon_phase(t, sec, m);
    Bytes next = co_await read_pdu(t, sec);
    // Without the full offer no bitmap codec is announced either, which keeps
    // the server off RemoteFX.
    Activated act = co_await activation_phase(t, sec, m, next, !caps.has_value());

    ChannelIo io(t, sec, m);
    DynamicChannels channels;
    GfxSurfaces surfaces;
    ZgfxContext zgfx;
    // Only a starting size: the server's graphics reset below replaces it. Until the size equals
    // that of the display, mean_error returns -1.
    Framebuffer fb(1024, 768);
    // Number of patterns drawn so far, which is the state of the loop: 0 before the first graphics
    // message, 1 while waiting for its frame, 2 once pictures may be compared.
    int patterns = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // Checked between reads only; a read that never returns is ended from run_session.
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = co_await io.read();
        // Copied ahead of the filter below, so the count is current even when the read brought
        // nothing for the dynamic channels.
        seen.update_frames = io.update_frames;
        if (!got || got->name != "drdynvc") continue;
        auto out = drdynvc::process(channels, got->data);
        for (const auto& reply : out.replies) co_await io.send(got->id, reply);
        if (out.opened) seen.opened.push_back(*out.opened);
        // Looked up after process, which has by then handled a message that opens the channel.
        auto gfx_id = channels.channel_id(drdynvc::GRAPHICS_CHANNEL);
        // The capability offer goes out as soon as the graphics channel opens, wrapped as dynamic
        // channel data and sent over the static channel the request came from.
        if (out.opened == drdynvc::GRAPHICS_CHANNEL) {
            Bytes advertise = caps ? rdpgfx::build_caps_advertise_for(*caps) : rdpgfx::build_caps_advertise();
            co_await io.send(got->id, drdynvc::build_data(*gfx_id, advertise));
        }
        if (!out.message || out.message->second != drdynvc::GRAPHICS_CHANNEL) continue;
        GfxOutcome g;
        try {
            // The context lives across the whole session because later messages may refer back to
            // earlier output; each message must pass through it once and in order.
            Bytes plain = zgfx::decompress(zgfx, out.message->first);
            if (plain.size() >= 12 && plain[0] == 0x13 && plain[1] == 0) {  // CAPSCONFIRM
                ReadCursor r(plain);
                // Skips the 8-byte header (command, flags, length); the confirmed version is the
                // next field, which is why at least 12 bytes are required.
                r.skip(8);
                seen.confirmed_version = r.read_u32_le();
            }
            // The codec of every wire-to-surface PDU in the message.
            for (ReadCursor r(plain); r.remaining() >= 12;) {
                const std::uint16_t cmd = r.read_u16_le();
                r.skip(2);
                const std::uint32_t length = r.read_u32_le();
                // The length counts its own 8-byte header: 20 means 12 bytes of body. Requiring 12
                // keeps the subtraction from wrapping and leaves the 4 body bytes that are read
                // below.
                if (length < 12 || r.remaining() < length - 8) break;
                ReadCursor body = r.sub_cursor(length - 8);
                // The surface id comes before the codec id.
                body.skip(2);
                if (cmd == 0x0001 || cmd == 0x0002) seen.codecs.insert(body.read_u16_le());
            }
            // Comes after the walk above, so the codecs of a message are on record even when
            // processing it throws.
            g = rdpgfx::process(surfaces, fb, plain);
        } catch (const RdpProtocolError& e) {
            seen.failure = e.message;
            co_return;
        }
        if (g.reset) {
            seen.reset = {g.reset->first, g.reset->second};
            fb.resize(g.reset->first, g.reset->second);
        }
        for (const auto& reply : g.replies) {
            ReadCursor r(reply);
            // Passes the 8-byte header and the 4-byte queue depth; the frame id and the running
            // total of decoded frames follow. This reads every reply as a frame acknowledgement.
            r.skip(12);
            seen.acked_frames.push_back(r.read_u32_le());
            seen.decoded_counts.push_back(r.read_u32_le());
            co_await io.send(got->id, drdynvc::build_data(*gfx_id, reply));
        }
        // The server sends what changes on the display: a first pattern once
        // the capabilities are confirmed, a second after the first frame.
        auto draw = [&](const char* pattern) {
            std::system(("xsetroot -display " + display + " " + pattern).c_str());
            ++patterns;
        };
        if (patterns == 0) {
            draw("-mod 8 8 -fg '#c03020' -bg '#2040a0'");
            // Asks for the whole desktop, which the server sends as frames.
            co_await send_pdu(t, sec, m, 0,
                              activation::build_refresh_rect(act.demand.share_id, m.user_id, 800, 600));
        }
        // Without an acknowledgement no frame was completed, so there is nothing to judge yet.
        if (g.replies.empty()) continue;
        // Drained at each frame so that no entry is counted twice. The count adds up over the
        // session, while only the last rectangle is kept.
        if (!surfaces.passthrough.empty()) {
            seen.passthrough += surfaces.passthrough.size();
            seen.passthrough_rect = surfaces.passthrough.back().first;
            surfaces.passthrough.clear();
            const auto& s = surfaces.surfaces.begin()->second;
            // Position plus size gives the right and bottom edges: a surface of 800x600 at 0,0
            // becomes 0,0,800,600.
            seen.surface_rect = Rect{s.output_x, s.output_y, std::uint16_t(s.output_x + s.width),
                                     std::uint16_t(s.output_y + s.height)};
        }
        // The first frame only triggers the second pattern. The display has just changed, so
        // comparing now would set an old frame against a new picture.
        if (patterns == 1) {
            draw("-mod 5 3 -fg '#20c040' -bg '#f0f0e0'");
            continue;
        }
        // With passed-through records the framebuffer is not compared; two acknowledged frames are
        // enough to finish.
        if (seen.passthrough) {
            if (seen.decoded_counts.size() >= 2) co_return;
            continue;
        }
        // The picture is taken after the frame and may already be ahead of it. A mismatch is
        // therefore no failure: the loop goes on and compares again at the next frame.
        auto pic = xwd_root(display, dir / "root.xwd");
        if (!pic) {
            seen.failure = "xwd gave no picture";
            co_return;
        }
        seen.mean_error = mean_error(fb, *pic, seen.exact);
        if (seen.exact) co_return;
        // H.264 and RemoteFX are lossy: close enough is the goal there.
        if ((seen.codecs.contains(gfx::CODEC_AVC420) || seen.codecs.contains(gfx::CODEC_CAVIDEO)) &&
            seen.mean_error >= 0 && seen.mean_error < 3)
            co_return;
    }
    // Reached at the deadline without setting a failure; the last mean_error and exact are left
    // for the tests to judge.
    co_return;
}

// The session's reads have no deadline of their own: past one minute the
// server is stopped, which ends them.
Seen run_session(ShadowServer& server, const std::filesystem::path& dir,
                 std::optional<std::vector<rdpgfx::CapsSet>> caps) {
    Seen seen;
    // The lambda borrows the locals of run_session, which is sound because the function does not
    // return before the task has finished.
    auto done = std::async(std::launch::async, [&] {
        try {
            velmora::test::run_async(gfx_session(seen, server.port(), server.display(), dir, std::move(caps)));
        } catch (const std::exception& e) {
            // A failure noted by the session itself is more precise than the exception, so it is
            // kept.
            if (seen.failure.empty()) seen.failure = e.what();
        }
    });
    // After 15 seconds the server is stopped, and the second wait then lasts until the session has
    // ended. Returning earlier would hand out seen while it is still being written.
    if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        server.stop();
        done.wait();
    }
    return seen;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define START_SHADOW(server) \
    if (!(server).ready()) GTEST_SKIP() << "shadow server peer: " << (server).why_not()

// The channel and its capability exchange; whether any frame came.
bool graphics_started(const Seen& seen, const std::set<std::uint32_t>& offered) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_NE(std::find(seen.opened.begin(), seen.opened.end(), std::string(drdynvc::GRAPHICS_CHANNEL)),
              seen.opened.end());
    EXPECT_TRUE(seen.confirmed_version && offered.contains(*seen.confirmed_version))
        << "confirmed " << seen.confirmed_version.value_or(0);
    // False lets the caller skip instead of fail; the expectations above still count as failures.
    return !seen.decoded_counts.empty();
}

// The totals must rise by one from 1, so three frames give 1, 2, 3, and a lost or doubled
// acknowledgement shows up. A fatal assertion leaves only this helper, and the calling test
// continues.
void expect_acknowledged(const Seen& seen) {
    ASSERT_FALSE(seen.decoded_counts.empty()) << "no frame was acknowledged";
    for (std::size_t i = 0; i < seen.decoded_counts.size(); ++i) EXPECT_EQ(seen.decoded_counts[i], i + 1);
    // Has to be fatal, because the next lines dereference the optional.
    ASSERT_TRUE(seen.reset);
    EXPECT_EQ(seen.reset->first, 800);
    EXPECT_EQ(seen.reset->second, 600);
}

TEST(GfxShadow, without_h264_the_desktop_is_composed_from_the_frames) {
    if (std::system("command -v xwd >/dev/null 2>&1 && command -v xsetroot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xwd and xsetroot are not installed (Debian packages x11-apps, x11-xserver-utils)";
    TempDir dir;
    // The account given here must be the one gfx_session logs in with.
    ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    START_SHADOW(server);
    // The fixed offer with AVC_DISABLED on every 10.x set and without AVC420_ENABLED on 8.1.
    std::vector<rdpgfx::CapsSet> no_avc = rdpgfx::default_caps();
    // The two flags work in opposite directions: 0x20 is set to switch H.264 off, while 0x10 is
    // cleared to stop offering it. On an older set, flags of 0x12 become 0x02.
    for (auto& c : no_avc) c.flags = c.version >= 0x000A0002 ? c.flags | 0x20 : c.flags & ~0x10u;
    std::set<std::uint32_t> offered;
    for (const auto& c : no_avc) offered.insert(c.version);
    auto seen = run_session(server, dir.path(), no_avc);
    if (!graphics_started(seen, offered))
        GTEST_SKIP() << "the shadow server confirmed the graphics capabilities but sent no frame on the graphics "
                        "channel, and "
                     << seen.update_frames << " frames outside it: " << server.log().substr(0, 3000);
    EXPECT_EQ(seen.failure, "") << server.log();
    expect_acknowledged(seen);
    // Without this an empty set would let the loop below pass with nothing checked.
    EXPECT_FALSE(seen.codecs.empty());
    for (auto codec : seen.codecs) {
        EXPECT_NE(codec, gfx::CODEC_AVC420) << "H.264 was not on offer";
        EXPECT_NE(codec, gfx::CODEC_AVC444) << "H.264 was not on offer";
        EXPECT_NE(codec, gfx::CODEC_AVC444V2) << "H.264 was not on offer";
    }
    std::cout << "codec ids seen:";
    for (auto c : seen.codecs) std::cout << fmt::format(" 0x{:04x}", c);
    std::cout << ", mean error " << seen.mean_error << "\n";
    // This codec is lossy, so the mean error only has to stay below 3; the lower bound rejects the
    // -1 of a missing comparison. Other codecs must reproduce the picture exactly.
    if (seen.codecs.contains(gfx::CODEC_CAVIDEO)) {
        EXPECT_GE(seen.mean_error, 0);
        EXPECT_LT(seen.mean_error, 3.0);
    } else {
        EXPECT_TRUE(seen.exact) << "mean error " << seen.mean_error;
    }
    std::string ids;
    for (auto c : seen.codecs) ids += fmt::format(" 0x{:04x}", c);
    RecordProperty("codecs", ids);
}

// Which codec the server picks decides what can be checked: passed-through records by their
// rectangle, AVC420 by a small mean error, the rest by equality.
TEST(GfxShadow, the_full_offer_decodes_or_passes_through_h264) {
    if (std::system("command -v xwd >/dev/null 2>&1 && command -v xsetroot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xwd and xsetroot are not installed (Debian packages x11-apps, x11-xserver-utils)";
    TempDir dir;
    ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    START_SHADOW(server);
    // No caps means the default offer, so the versions to accept are taken from default_caps as
    // well.
    auto seen = run_session(server, dir.path(), std::nullopt);
    std::set<std::uint32_t> offered;
    for (const auto& c : rdpgfx::default_caps()) offered.insert(c.version);
    if (!graphics_started(seen, offered))
        GTEST_SKIP() << "the shadow server confirmed the graphics capabilities but sent no frame: "
                     << server.log().substr(0, 3000);
    EXPECT_EQ(seen.failure, "") << server.log();
    expect_acknowledged(seen);
    std::string ids;
    for (auto c : seen.codecs) ids += fmt::format(" 0x{:04x}", c);
    RecordProperty("codecs", ids);
    std::cout << "codec ids seen:" << ids << "\n";
    if (seen.codecs.contains(gfx::CODEC_AVC444) || seen.codecs.contains(gfx::CODEC_AVC444V2)) {
        EXPECT_GT(seen.passthrough, 0u);
        // Compares the last rectangle passed through with the place of the surface on the desktop,
        // so that record has to cover the whole surface.
        EXPECT_EQ(seen.passthrough_rect, seen.surface_rect);
    } else if (seen.codecs.contains(gfx::CODEC_AVC420)) {
        EXPECT_GE(seen.mean_error, 0);
        EXPECT_LT(seen.mean_error, 3.0);
    } else {
        EXPECT_TRUE(seen.exact) << "mean error " << seen.mean_error;
    }
}

}  // namespace
}  // namespace velmora::rdp
