// Network-level authentication against FreeRDP's shadow server: X.224 and
// TLS by hand, CredSSP through `authenticate`, then the MCS connect.
#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "remote/rdp/auth/nla.hpp"
#include "support/async.hpp"
#include "support/kdc_server.hpp"
#include "support/process_peer.hpp"
#include "support/shadow_server.hpp"

namespace velmora::rdp {
namespace nla_shadow_test {

using velmora::test::ShadowServer;
using velmora::test::TempDir;

#define START_SHADOW(server) \
    if (!(server).ready()) GTEST_SKIP() << "shadow server peer: " << (server).why_not()

struct Outcome {
    std::uint32_t selected = 0;
    test::Caught auth;
    std::uint16_t io_channel = 0;
};

// requested protocols, then the whole NLA path; the MCS connect runs only
// after a successful authentication.
Outcome run_nla(std::uint16_t port, std::uint32_t requested, const std::string& password, const std::string& domain = "",
                bool mcs = true) {
    return velmora::test::run_async([&]() -> Task<Outcome> {
        Outcome out;
        NegotiationResult neg;
        auto t = co_await negotiated(port, requested, neg);
        out.selected = neg.selected_protocol;
        auto up = co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
        Bytes key = std::get<TlsUpgraded>(up).public_key;
        auth::NlaInputs in{"127.0.0.1", domain, "alice", password};
        try {
            co_await auth::authenticate(t.stream(), in, key, neg.selected_protocol);
        } catch (const RdpProtocolError& e) {
            out.auth = {true, e.kind, e.message};
        }
        if (!out.auth.thrown && mcs) out.io_channel = (co_await mcs_phase(t, neg)).server.io_channel_id;
        co_return out;
    }());
}

TEST(NlaShadow, right_password_then_mcs_connect_and_wrong_password_refused) {
    TempDir dir;
    ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    START_SHADOW(server);

    auto ok = run_nla(server.port(), PROTOCOL_SSL | PROTOCOL_HYBRID, "Secret1!");
    EXPECT_EQ(ok.selected, PROTOCOL_HYBRID);
    EXPECT_FALSE(ok.auth.thrown) << ok.auth.message;
    EXPECT_NE(ok.io_channel, 0);

    auto bad = run_nla(server.port(), PROTOCOL_SSL | PROTOCOL_HYBRID, "wrong");
    EXPECT_TRUE(bad.auth.thrown);
    EXPECT_EQ(bad.auth.kind, RdpError::Authentication) << bad.auth.message;
    EXPECT_FALSE(bad.auth.message.empty());
    EXPECT_EQ(bad.io_channel, 0);
    EXPECT_NE(bad.auth.message.find("the user name or password may be wrong"), std::string::npos)
        << bad.auth.message;
}

// The shadow server never selects HYBRID_EX: a scripted peer answers the
// negotiation with it, relays CredSSP to the server, then sends the result.
TEST(NlaShadow, hybrid_ex_reads_the_early_authorization_result) {
    TempDir dir;
    ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    START_SHADOW(server);
    struct Case {
        std::uint32_t result;
        const char* text;  // "" for success
    };
    for (Case c : {Case{0, ""}, Case{5, "the server denied this user access to the session (authzResult=0x00000005)"},
                   Case{1, "server early user authorization failed (authzResult=0x00000001)"}}) {
        velmora::test::ProcessPeer proxy({"python3", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/nla_ex_proxy.py",
                                          std::to_string(server.port()), server.cert().string(),
                                          server.key().string(), std::to_string(c.result)});
        std::string port = proxy.first_line();
        ASSERT_FALSE(port.empty()) << "the scripted peer did not start";
        // No MCS here: the server behind the peer negotiated HYBRID, not what the client would announce.
        auto r = run_nla(std::uint16_t(std::stoi(port)), PROTOCOL_SSL | PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX,
                         "Secret1!", "", false);
        EXPECT_EQ(r.selected, PROTOCOL_HYBRID_EX);
        if (c.result == 0) {
            EXPECT_FALSE(r.auth.thrown) << r.auth.message;
        } else {
            EXPECT_TRUE(r.auth.thrown) << c.result;
            EXPECT_EQ(r.auth.kind, RdpError::Authentication);
            EXPECT_EQ(r.auth.message, c.text);
        }
    }
}

TEST(NlaShadow, a_domain_without_kerberos_sends_no_ntlm) {
    TempDir dir;
    ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    START_SHADOW(server);
    // The realm's KDC is a loopback port with nothing behind it.
    velmora::test::write_krb5_conf(dir.path(), "CORP.INVALID", velmora::test::free_port());
    auto r = run_nla(server.port(), PROTOCOL_SSL | PROTOCOL_HYBRID, "Secret1!", "CORP.INVALID");
    EXPECT_TRUE(r.auth.thrown);
    EXPECT_EQ(r.auth.kind, RdpError::Authentication);
    EXPECT_NE(r.auth.message.find("kerberos"), std::string::npos) << r.auth.message;
}

}  // namespace
}  // namespace velmora::rdp
