#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/race.hpp"
#include "core/temp_dir.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "support/async.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace xrdp_logon_test {

using velmora::test::TempDir;
using velmora::test::XrdpServer;
using namespace velmora::race_ops;

#define START_XRDP(server) \
    if (!(server).ready()) GTEST_SKIP() << "xrdp peer: " << (server).why_not()

bool can_read_rsakeys() {
    return ::access("/etc/xrdp/rsakeys.ini", R_OK) == 0;
}

struct Logon {
    McsResult mcs;
    LicenseDone license;
    Bytes next;  // the PDU after licensing
    Activated active;
    std::uint32_t refreshes = 0, frames = 0;
    std::uint32_t sent = 0, received = 0;  // packets through the security layer
    bool incoming_rekeyed = false, outgoing_rekeyed = false;  // current key differs from the first
    std::array<std::uint8_t, 16> decrypt_key{};
    std::string failure;  // what ended the reader early, e.g. a MAC that did not verify
};

// refreshes > 0: the client announces no drawing orders, so xrdp answers each
// Refresh Rect with the whole screen as bitmap updates (with orders it sends a
// screen of cached-bitmap hits, one PDU a refresh); thousands of PDUs come back.
Task<Logon> connect_and_logon(std::uint16_t port, std::uint32_t requested, bool tls, std::uint32_t refreshes = 0) {
    NegotiationResult neg;
    auto t = co_await negotiated(port, requested, neg);
    if (tls) co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
    Logon l;
    l.mcs = co_await mcs_phase(t, neg);
    RdpSecurity sec = co_await security_exchange(t, l.mcs);
    l.license = co_await logon_phase(t, sec, l.mcs);
    l.next = co_await read_pdu(t, sec);
    l.active = co_await activation_phase(t, sec, l.mcs, l.next, true, refreshes == 0);
    // The requests go out while a reader unwraps (and MAC-checks) every frame
    // that comes back, so neither side's buffers fill up.
    const auto& caps = l.active.demand.capabilities;
    bool finished = false;  // the writer is done and the reader's read is cancelled
    auto writer = [&]() -> Task<void> {
        for (std::uint32_t i = 0; i < refreshes && l.failure.empty(); ++i) {
            co_await send_pdu(t, sec, l.mcs, 0,
                              activation::build_refresh_rect(l.active.demand.share_id, l.mcs.user_id,
                                                             caps.desktop_width, caps.desktop_height));
            ++l.refreshes;
            // Requests that arrive together are answered with one screen, so
            // every 40th waits (up to 2 s) for a reply to begin.
            if (i % 40 == 39) {
                std::uint32_t before = l.frames;
                auto ex = co_await boost::asio::this_coro::executor;
                for (int k = 0; k < 400 && l.frames == before && l.failure.empty(); ++k) {
                    boost::asio::steady_timer pause(ex, std::chrono::milliseconds(5));
                    co_await pause.async_wait(boost::asio::use_awaitable);
                }
            }
        }
        // The reader runs until the replies stop (300 ms without a frame), at most 20 s.
        for (int idle = 0, waited = 0; idle < 3 && waited < 200 && l.failure.empty(); ++waited) {
            std::uint32_t before = l.frames;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await timer.async_wait(boost::asio::use_awaitable);
            idle = l.frames == before ? idle + 1 : 0;
        }
        finished = true;
    };
    // A failure is kept rather than thrown, and stops the writer too, so the
    // race ends at once.
    auto reader = [&]() -> Task<void> {
        try {
            for (;;) {
                auto frame = co_await t.read_frame();
                if (auto* x = std::get_if<X224Frame>(&frame))
                    sec.unwrap(parse_send_data_indication(x->payload).data);
                else
                    sec.unwrap_fastpath(std::get<FastPathFrame>(frame).flags, std::get<FastPathFrame>(frame).payload);
                ++l.frames;
            }
        } catch (const RdpProtocolError& e) {
            if (!finished) l.failure = e.message;
        } catch (const std::exception& e) {
            if (!finished) l.failure = e.what();
        }
    };
    if (refreshes) co_await (writer() || reader());
    if (auto* ctx = sec.context()) {
        l.sent = ctx->encrypt_count;
        l.received = ctx->decrypt_count;
        l.incoming_rekeyed = ctx->decrypt_key != ctx->initial_decrypt_key;
        l.outgoing_rekeyed = ctx->encrypt_key != ctx->initial_encrypt_key;
        l.decrypt_key = ctx->decrypt_key;
    }
    co_return l;
}

TEST(XrdpLogon, standard_security_licensing_at_each_crypt_level) {
    if (!can_read_rsakeys()) GTEST_SKIP() << "standard security needs read access to /etc/xrdp/rsakeys.ini";
    struct Case {
        const char* level;
        std::uint32_t method;
        bool server_encrypts;
    };
    for (Case c : {Case{"low", ENCRYPTION_METHOD_40BIT, false}, Case{"medium", ENCRYPTION_METHOD_40BIT, true},
                   Case{"high", ENCRYPTION_METHOD_128BIT, true}}) {
        SCOPED_TRACE(c.level);
        TempDir dir;
        XrdpServer server(dir.path(), "rdp", c.level);
        START_XRDP(server);
        auto l = velmora::test::run_async(connect_and_logon(server.port(), PROTOCOL_RDP, false, 5000));
        EXPECT_NE(l.mcs.server.encryption_level, 0u);
        EXPECT_EQ(l.mcs.server.encryption_method, c.method);
        EXPECT_FALSE(l.license.license) << "STATUS_VALID_CLIENT carries no licence";
        // Share control header: totalLength, then pduType 0x0011 (Demand Active, version 1).
        ASSERT_GE(l.next.size(), 4u);
        EXPECT_EQ(l.next[2] & 0x0F, 0x1) << "Demand Active follows licensing";
        EXPECT_EQ(l.active.data_types.back(), PDUTYPE2_FONTMAP);
        EXPECT_EQ(l.failure, "") << "after " << l.frames << " frames";
        EXPECT_EQ(l.refreshes, 5000u);
        // Packet 4,097 of each direction changes its key; an unwrap that failed
        // its MAC would have ended the session with an error instead.
        EXPECT_GT(l.sent, 4096u);
        EXPECT_TRUE(l.outgoing_rekeyed);
        EXPECT_GT(l.frames, 4096u) << "bitmap PDUs from xrdp, each unwrapped";
        if (c.server_encrypts) {
            EXPECT_GT(l.received, 4096u) << "encrypted PDUs from xrdp whose MAC verified";
            EXPECT_TRUE(l.incoming_rekeyed);
            if (c.method == ENCRYPTION_METHOD_40BIT) {
                EXPECT_EQ(l.decrypt_key[0], 0xD1);
                EXPECT_EQ(l.decrypt_key[1], 0x26);
                EXPECT_EQ(l.decrypt_key[2], 0x9E);
            }
        } else {
            // Low protects only what the client sends.
            EXPECT_EQ(l.received, 0u);
        }
        std::printf("%s: %u refreshes, %u PDUs sent, %u frames back, %u of them unwrapped with a MAC\n", c.level,
                    l.refreshes, l.sent, l.frames, l.received);
        std::string log = server.log();
        // The autologon reached the fixture's Xvnc and every refresh went to it.
        EXPECT_NE(log.find("VNC matched ExtendedDesktopSize"), std::string::npos)
            << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
}

TEST(XrdpLogon, fips_is_refused) {
    if (!can_read_rsakeys()) GTEST_SKIP() << "standard security needs read access to /etc/xrdp/rsakeys.ini";
    TempDir dir;
    XrdpServer server(dir.path(), "rdp", "fips");
    START_XRDP(server);
    EXPECT_RDP_ERROR(velmora::test::run_async(connect_and_logon(server.port(), PROTOCOL_RDP, false)),
                     RdpError::Unsupported, "server requires FIPS encryption (3DES); only RC4 is implemented");
}

TEST(XrdpLogon, tls_licensing_passes_the_empty_security_unchanged) {
    TempDir dir;
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);
    auto l = velmora::test::run_async(connect_and_logon(server.port(), PROTOCOL_SSL, true));
    EXPECT_EQ(l.mcs.server.encryption_level, 0u);
    EXPECT_FALSE(l.license.license);
    ASSERT_GE(l.next.size(), 4u);
    EXPECT_EQ(l.next[2] & 0x0F, 0x1);
    EXPECT_EQ(l.active.data_types.back(), PDUTYPE2_FONTMAP) << "activation passes the empty security too";
}

}  // namespace
}  // namespace velmora::rdp
