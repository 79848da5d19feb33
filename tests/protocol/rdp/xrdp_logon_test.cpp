#include <gtest/gtest.h>

#include <unistd.h>

#include "core/temp_dir.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "support/async.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace {

using velmora::test::TempDir;
using velmora::test::XrdpServer;

#define START_XRDP(server) \
    if (!(server).ready()) GTEST_SKIP() << "xrdp peer: " << (server).why_not()

bool can_read_rsakeys() {
    return ::access("/etc/xrdp/rsakeys.ini", R_OK) == 0;
}

struct Logon {
    McsResult mcs;
    LicenseDone license;
    Bytes next;  // the PDU after licensing
};

Task<Logon> connect_and_logon(std::uint16_t port, std::uint32_t requested, bool tls) {
    NegotiationResult neg;
    auto t = co_await negotiated(port, requested, neg);
    if (tls) co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
    Logon l;
    l.mcs = co_await mcs_phase(t, neg);
    RdpSecurity sec = co_await security_exchange(t, l.mcs);
    l.license = co_await logon_phase(t, sec, l.mcs);
    l.next = co_await read_pdu(t, sec);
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
        auto l = velmora::test::run_async(connect_and_logon(server.port(), PROTOCOL_RDP, false));
        EXPECT_NE(l.mcs.server.encryption_level, 0u);
        EXPECT_EQ(l.mcs.server.encryption_method, c.method);
        EXPECT_FALSE(l.license.license) << "STATUS_VALID_CLIENT carries no licence";
        // Share control header: totalLength, then pduType 0x0011 (Demand Active, version 1).
        ASSERT_GE(l.next.size(), 4u);
        EXPECT_EQ(l.next[2] & 0x0F, 0x1) << "Demand Active follows licensing";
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
}

}  // namespace
}  // namespace velmora::rdp
