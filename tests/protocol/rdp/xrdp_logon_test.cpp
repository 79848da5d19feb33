#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/temp_dir.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "support/async.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace {

using velmora::test::TempDir;
using velmora::test::XrdpServer;
using namespace boost::asio::experimental::awaitable_operators;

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
};

Task<Logon> connect_and_logon(std::uint16_t port, std::uint32_t requested, bool tls, std::uint32_t refreshes = 0) {
    NegotiationResult neg;
    auto t = co_await negotiated(port, requested, neg);
    if (tls) co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
    Logon l;
    l.mcs = co_await mcs_phase(t, neg);
    RdpSecurity sec = co_await security_exchange(t, l.mcs);
    l.license = co_await logon_phase(t, sec, l.mcs);
    l.next = co_await read_pdu(t, sec);
    l.active = co_await activation_phase(t, sec, l.mcs, l.next);
    // Each Refresh Rect makes the server send the screen again. The requests go
    // out while a reader unwraps (and MAC-checks) every frame that comes back,
    // so neither side's buffers fill up.
    const auto& caps = l.active.demand.capabilities;
    auto writer = [&]() -> Task<void> {
        for (std::uint32_t i = 0; i < refreshes; ++i) {
            co_await send_pdu(t, sec, l.mcs, 0,
                              activation::build_refresh_rect(l.active.demand.share_id, l.mcs.user_id,
                                                             caps.desktop_width, caps.desktop_height));
            ++l.refreshes;
        }
        // Let the last replies arrive before the reader is stopped.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    auto reader = [&]() -> Task<void> {
        for (;;) {
            auto frame = co_await t.read_frame();
            if (auto* x = std::get_if<X224Frame>(&frame))
                sec.unwrap(parse_send_data_indication(x->payload).data);
            else
                sec.unwrap_fastpath(std::get<FastPathFrame>(frame).flags, std::get<FastPathFrame>(frame).payload);
            ++l.frames;
        }
    };
    if (refreshes) co_await (writer() || reader());
    if (sec.active()) {
        l.sent = sec.context()->encrypt_count;
        l.received = sec.context()->decrypt_count;
    }
    co_return l;
}

TEST(XrdpLogon, standard_security_licensing_at_each_crypt_level) {
    if (!can_read_rsakeys()) GTEST_SKIP() << "standard security needs read access to /etc/xrdp/rsakeys.ini";
    struct Case {
        const char* level;
        std::uint32_t method;
    };
    for (Case c : {Case{"low", ENCRYPTION_METHOD_40BIT}, Case{"medium", ENCRYPTION_METHOD_40BIT},
                   Case{"high", ENCRYPTION_METHOD_128BIT}}) {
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
        EXPECT_EQ(l.refreshes, 5000u);
        EXPECT_GE(l.frames, 1u) << "replies to the refreshes, each unwrapped with its MAC checked";
        EXPECT_GT(l.sent, 4096u) << "outgoing key updated";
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
