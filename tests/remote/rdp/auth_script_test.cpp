// The authentication exchanges against scripted TLS peers: RDSTLS, and the
// CredSSP reads that a real server would not produce.
#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "protocol/rdp/credssp/ntlm.hpp"
#include "protocol/rdp/credssp/tsrequest.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "remote/rdp/auth/nla.hpp"
#include "remote/rdp/auth/rdstls.hpp"
#include "support/async.hpp"
#include "support/script_peer.hpp"

namespace velmora::rdp {
namespace auth_script_test {

using velmora::test::ScriptPeer;
using velmora::test::TempDir;

class AuthScript : public ::testing::Test {
protected:
    void SetUp() override {
        cert_ = (dir_.path() / "cert.pem").string();
        key_ = (dir_.path() / "key.pem").string();
        std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + key_ +
                          " -out " + cert_ + " >/dev/null 2>&1";
        if (std::system(req.c_str()) != 0) GTEST_SKIP() << "openssl req could not make the fixture certificate";
    }
    std::string tls() const { return "tls:" + cert_ + ":" + key_; }

    // Connect, TLS, then `exchange`; the error it ends with.
    template <class F>
    test::Caught run(std::uint16_t port, F exchange) {
        return velmora::test::run_async([&]() -> Task<test::Caught> {
            auto t = co_await RdpTransport::connect("127.0.0.1", port, 5, 0);
            auto up = co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
            try {
                co_await exchange(t.stream(), std::get<TlsUpgraded>(up).public_key);
            } catch (const RdpProtocolError& e) {
                co_return test::Caught{true, e.kind, e.message};
            }
            co_return test::Caught{};
        }());
    }

    TempDir dir_;
    std::string cert_, key_;
};

std::string hex(const Bytes& b) {
    std::string out;
    for (auto v : b) out += fmt::format("{:02x}", v);
    return out;
}

TEST_F(AuthScript, rdstls_password_credentials) {
    rdstls::RdstlsSettings s;
    s.user_name = "alice";
    s.password = Bytes(20, 0x42);
    s.redirection_guid = Bytes(16, 0x11);
    Bytes request = rdstls::build_authentication_request(1, s);
    std::string head = tls() + ",hex:0100010001000100,read:" + std::to_string(request.size()) + ",hex:";
    struct Case {
        std::string response;
        const char* error;  // nullptr: success
    };
    for (Case c : {Case{"01000400010000000000", nullptr},
                   Case{"010004000100" "2e050000", "incorrect user name or password (resultCode=0x0000052e)"},
                   Case{"01000100010000000000", "unexpected rdstls pdu type: 0x0001"}}) {
        ScriptPeer peer({head + c.response + ",hold"});
        auto e = run(peer.port(), [&](RdpStream& st, Bytes) { return auth::authenticate_rdstls(st, s); });
        if (!c.error) {
            EXPECT_FALSE(e.thrown) << e.message;
            continue;
        }
        EXPECT_TRUE(e.thrown) << c.response;
        EXPECT_EQ(e.kind, RdpError::Authentication);
        EXPECT_EQ(e.message, c.error);
    }
    // A server that stops sending: the transport's error, as kind Authentication.
    ScriptPeer quiet({tls() + ",hex:01000100,close"});
    auto e = run(quiet.port(), [&](RdpStream& st, Bytes) { return auth::authenticate_rdstls(st, s); });
    EXPECT_TRUE(e.thrown);
    EXPECT_EQ(e.kind, RdpError::Authentication);
}

TEST_F(AuthScript, credssp_replies_with_bad_der_lengths) {
    credssp::TsRequest first;
    first.nego_tokens = {ntlm::build_negotiate()};
    std::size_t first_size = credssp::encode_tsrequest(first).size();
    std::string head = tls() + ",read:" + std::to_string(first_size) + ",hex:";
    struct Case {
        std::string reply;
        const char* error;
    };
    for (Case c : {Case{"3085000000000000", "der length octet count invalid: 5"},
                   Case{"3084ffffffff", "der element too large: 4294967295"},
                   // 0x82 0x01 0x00: 256 content bytes are read, and they are no TSRequest.
                   Case{"308201" + std::string(2 + 512, '0'), "unexpected tsrequest tag 0x00"}}) {
        ScriptPeer peer({head + c.reply + ",hold"});
        auto e = run(peer.port(), [&](RdpStream& st, Bytes key) {
            return auth::authenticate(st, {"127.0.0.1", "", "alice", "pw"}, key, PROTOCOL_HYBRID);
        });
        EXPECT_TRUE(e.thrown) << c.reply.substr(0, 12);
        EXPECT_EQ(e.kind, RdpError::Authentication);
        EXPECT_EQ(e.message.rfind(c.error, 0), 0u) << e.message;
    }
}

}  // namespace
}  // namespace velmora::rdp
