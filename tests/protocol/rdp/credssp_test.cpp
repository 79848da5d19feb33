// TSRequest coding, the texts of the exchange, and a whole CredSSP exchange
// against a server side played with the same NTLM primitives.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/evp.h>

#include "protocol/rdp/core/asn1.hpp"
#include "protocol/rdp/credssp/credssp.hpp"
#include "protocol/rdp/credssp/kerberos.hpp"
#include "protocol/rdp/credssp/ntlm.hpp"
#include "core/temp_dir.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "support/kdc_server.hpp"

namespace velmora::rdp {
namespace credssp_test {

using test::bytes;
using test::catch_rdp;

TEST(CredsspTest, TsRequestRoundTripsEveryField) {
    credssp::TsRequest r;
    r.version = 6;
    r.nego_tokens = {bytes({1, 2, 3})};
    r.pub_key_auth = Bytes(300, 0x7);
    r.auth_info = bytes({9});
    r.error_code = 0xC000006D;
    r.client_nonce = Bytes(32, 0xab);
    Bytes der = credssp::encode_tsrequest(r);
    EXPECT_EQ(der[0], 0x30);
    auto back = credssp::decode_tsrequest(der);
    EXPECT_EQ(back.version, 6u);
    EXPECT_EQ(back.nego_tokens, r.nego_tokens);
    EXPECT_EQ(back.pub_key_auth, r.pub_key_auth);
    EXPECT_EQ(back.auth_info, r.auth_info);
    EXPECT_EQ(back.error_code, r.error_code);
    EXPECT_EQ(back.client_nonce, r.client_nonce);

    // The first message: version 6 and one token, byte for byte.
    credssp::TsRequest first;
    first.nego_tokens = {bytes({0xAA, 0xBB})};
    EXPECT_EQ(credssp::encode_tsrequest(first),
              bytes({0x30, 0x11, 0xA0, 0x03, 0x02, 0x01, 0x06, 0xA1, 0x0A, 0x30, 0x08, 0x30, 0x06, 0xA0, 0x04, 0x04,
                     0x02, 0xAA, 0xBB}));
}

TEST(CredsspTest, BytesThatAreNoTsRequestFailWithEncoding) {
    struct Case {
        const char* name;
        Bytes der;
        const char* text;
    };
    Bytes huge = bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xA0, 0x03});
    std::vector<Case> cases = {
        {"integer", bytes({0x02, 0x01, 0x05}), "der expected tag 0x30, got 0x02"},
        {"five length octets", bytes({0x30, 0x85, 1, 0, 0, 0, 0}), "der length octet count invalid: 5"},
        {"4 GiB length", huge, "der need 4294967295 bytes"},
        {"no version", bytes({0x30, 0x04, 0xA2, 0x02, 0x04, 0x00}), "tsrequest has no version"},
        {"universal field", bytes({0x30, 0x03, 0x02, 0x01, 0x06}), "unexpected tsrequest tag 0x02"},
        {"empty", Bytes{}, "der need 1 bytes"},
        {"over the cap", Bytes(credssp::kMaxTsRequest + 1, 0x30), "der element too large"},
    };
    for (auto& c : cases) {
        auto e = catch_rdp([&] { credssp::decode_tsrequest(c.der); });
        EXPECT_TRUE(e.thrown) << c.name;
        EXPECT_EQ(e.kind, RdpError::Encoding) << c.name;
        EXPECT_NE(e.message.find(c.text), std::string::npos) << c.name << ": " << e.message;
    }
}

TEST(CredsspTest, TextsOfTheExchange) {
    EXPECT_EQ(credssp::service_principal_name("10.0.0.5"), "TERMSRV/10.0.0.5");
    EXPECT_EQ(credssp::describe_early_user_auth(5),
              "the server denied this user access to the session (authzResult=0x00000005)");
    EXPECT_EQ(credssp::describe_early_user_auth(1), "server early user authorization failed (authzResult=0x00000001)");
    EXPECT_EQ(credssp::describe_early_user_auth(0xC0000022),
              "server early user authorization failed (authzResult=0xc0000022)");
}

TEST(CredsspTest, PasswordCredentialsAreNestedUtf16) {
    Bytes creds = credssp::encode_password_credentials("", "u", "p");
    // TSCredentials { [0] 1, [1] OCTET STRING { TSPasswordCreds { [0] "", [1] "u", [2] "p" } } }
    EXPECT_EQ(creds, bytes({0x30, 0x1B, 0xA0, 0x03, 0x02, 0x01, 0x01, 0xA1, 0x14, 0x04, 0x12, 0x30, 0x10, 0xA0,
                            0x02, 0x04, 0x00, 0xA1, 0x04, 0x04, 0x02, 'u', 0, 0xA2, 0x04, 0x04, 0x02, 'p', 0}));
}

TEST(CredsspTest, SpnegoTokensRoundTrip) {
    Bytes init = credssp::spnego::encode_init(credssp::spnego::kNtlmOid, bytes({1, 2}));
    EXPECT_EQ(init[0], 0x60);
    Bytes resp = credssp::spnego::encode_response(bytes({3, 4}), bytes({5}));
    auto r = credssp::spnego::decode_response(resp);
    EXPECT_EQ(r.response_token, bytes({3, 4}));
    EXPECT_EQ(r.mech_list_mic, bytes({5}));
    // negState reject, and garbage, fail with Authentication.
    Bytes reject = bytes({0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02});
    EXPECT_EQ(catch_rdp([&] { credssp::spnego::decode_response(reject); }).kind, RdpError::Authentication);
    auto e = catch_rdp([&] { credssp::spnego::decode_response(bytes({0xA1, 0x05, 0x30})); });
    EXPECT_TRUE(e.thrown);
    EXPECT_EQ(e.kind, RdpError::Authentication);
}

// The server side of NTLM and CredSSP, enough to check what the client sends.
struct FakeServer {
    std::uint32_t version;
    Bytes public_key = bytes({0x30, 0x0d, 0x02, 0x06, 1, 2, 3, 4, 5, 6, 0x02, 0x03, 1, 0, 1});
    std::string password = "Secret1!";
    std::optional<ntlm::Sealer> in, out;
    Bytes nonce;

    Bytes challenge() {
        WriteCursor w;
        w.write_slice(bytes({'N', 'T', 'L', 'M', 'S', 'S', 'P', 0}));
        w.write_u32_le(2);
        w.write_u16_le(0), w.write_u16_le(0), w.write_u32_le(56);
        w.write_u32_le(ntlm::kClientFlags | ntlm::NEGOTIATE_TARGET_INFO);
        w.write_slice(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
        w.write_zeros(8);
        w.write_u16_le(16), w.write_u16_le(16), w.write_u32_le(56);
        w.write_zeros(8);
        // MsvAvTimestamp, MsvAvEOL
        w.write_u16_le(7), w.write_u16_le(8), w.write_u32_le(0x12345678), w.write_u32_le(0x01d00000);
        w.write_u32_le(0);
        return w.take();
    }

    // Checks the AUTHENTICATE and recovers the session key from it.
    void accept(ByteView auth) {
        ReadCursor r(auth);
        r.skip(20);
        std::uint16_t nt_len = r.read_u16_le();
        r.skip(2);
        std::uint32_t nt_off = r.read_u32_le();
        r.skip(24);
        std::uint16_t key_len = r.read_u16_le();
        r.skip(2);
        std::uint32_t key_off = r.read_u32_le();
        ByteView nt = auth.subspan(nt_off, nt_len);
        auto rk = ntlm::ntowfv2(ntlm::nt_hash(password), "alice", "");
        auto proof = security::hmac_md5(ByteView(rk.data(), 16), {bytes({1, 2, 3, 4, 5, 6, 7, 8}), nt.subspan(16)});
        ASSERT_EQ(Bytes(proof.begin(), proof.end()), Bytes(nt.begin(), nt.begin() + 16)) << "wrong NTProofStr";
        auto base = security::hmac_md5(ByteView(rk.data(), 16), {nt.first(16)});
        ntlm::Key key;
        ASSERT_EQ(key_len, 16);
        std::memcpy(key.data(), auth.data() + key_off, 16);
        Rc4(ByteView(base.data(), 16)).apply(key.data(), 16);
        in.emplace(key, true, true);
        out.emplace(key, false, true);
    }
};

class CredsspExchangeTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CredsspExchangeTest, BindsThePublicKeyAndDelegatesThePassword) {
    FakeServer srv{GetParam()};
    auto client = credssp::new_client("host", std::nullopt, "alice", srv.password, "velmora", srv.public_key);
    auto s1 = credssp::process(*client, std::nullopt);
    ASSERT_FALSE(s1.final);
    ASSERT_EQ(s1.request.nego_tokens.size(), 1u);
    EXPECT_EQ(s1.request.version, 6u);

    credssp::TsRequest ch;
    ch.version = srv.version;
    ch.nego_tokens = {srv.challenge()};
    auto s2 = credssp::process(*client, credssp::decode_tsrequest(credssp::encode_tsrequest(ch)));
    ASSERT_FALSE(s2.final);
    srv.accept(s2.request.nego_tokens.at(0));
    Bytes bound = srv.in->unseal(*s2.request.pub_key_auth);
    credssp::TsRequest proof;
    proof.version = srv.version;
    if (srv.version >= 5) {
        ASSERT_TRUE(s2.request.client_nonce);
        EXPECT_EQ(bound.size(), 32u);
        EXPECT_NE(bound, srv.public_key);
        Bytes magic(std::begin("CredSSP Server-To-Client Binding Hash"), std::end("CredSSP Server-To-Client Binding Hash"));
        Bytes buf(32);
        unsigned len = 0;
        Bytes input = magic;
        input.insert(input.end(), s2.request.client_nonce->begin(), s2.request.client_nonce->end());
        input.insert(input.end(), srv.public_key.begin(), srv.public_key.end());
        EVP_Digest(input.data(), input.size(), buf.data(), &len, EVP_sha256(), nullptr);
        proof.pub_key_auth = srv.out->seal(buf);
    } else {
        EXPECT_FALSE(s2.request.client_nonce);
        EXPECT_EQ(bound, srv.public_key);
        Bytes plus = srv.public_key;
        ++plus[0];
        proof.pub_key_auth = srv.out->seal(plus);
    }
    auto s3 = credssp::process(*client, proof);
    ASSERT_TRUE(s3.final);
    Bytes creds = srv.in->unseal(*s3.request.auth_info);
    EXPECT_EQ(creds, credssp::encode_password_credentials("", "alice", srv.password));
}

INSTANTIATE_TEST_SUITE_P(Versions, CredsspExchangeTest, ::testing::Values(2u, 3u, 4u, 5u, 6u));

TEST(CredsspTest, AWrongPublicKeyProofOrAServerErrorFails) {
    FakeServer srv{6};
    auto client = credssp::new_client("host", std::nullopt, "alice", srv.password, "velmora", srv.public_key);
    credssp::process(*client, std::nullopt);
    credssp::TsRequest ch;
    ch.nego_tokens = {srv.challenge()};
    auto s2 = credssp::process(*client, ch);
    srv.accept(s2.request.nego_tokens.at(0));
    credssp::TsRequest proof;
    proof.pub_key_auth = srv.out->seal(Bytes(32, 0));
    auto e = catch_rdp([&] { credssp::process(*client, proof); });
    EXPECT_EQ(e.kind, RdpError::Authentication);
    EXPECT_EQ(e.message, "the server's public key proof does not match the TLS certificate");

    auto c2 = credssp::new_client("host", std::nullopt, "alice", "x", "velmora", srv.public_key);
    credssp::process(*c2, std::nullopt);
    credssp::TsRequest err;
    err.error_code = 0xC000006D;
    e = catch_rdp([&] { credssp::process(*c2, err); });
    EXPECT_EQ(e.kind, RdpError::Authentication);
    EXPECT_EQ(e.message, "the user name or password is incorrect (errorCode=0xc000006d)");
}

TEST(CredsspTest, KerberosPrincipalTakesTheDomainAsRealm) {
    struct Case {
        const char* user;
        const char* domain;
        const char* principal;
    };
    for (Case c : {Case{"alice", "corp.example", "alice@CORP.EXAMPLE"}, Case{"alice", "CORP", "alice@CORP"},
                   Case{"alice@OTHER.EXAMPLE", "corp", "alice@OTHER.EXAMPLE"}})
        EXPECT_EQ(credssp::kerberos_principal(c.user, c.domain), c.principal) << c.user << " " << c.domain;
}

TEST(CredsspTest, CredentialsTheProviderRefuses) {
    EXPECT_RDP_ERROR(credssp::new_client("h", std::nullopt, "", "pw", "velmora", bytes({1})), RdpError::Authentication,
                     "the user name is empty");
    EXPECT_RDP_ERROR(credssp::new_client("h", std::nullopt, std::string(257, 'u'), "pw", "velmora", bytes({1})),
                     RdpError::Authentication, "the user name is too long: 257 characters");
    // 256 characters of three UTF-8 bytes each are still 256 characters.
    std::string pw;
    for (int i = 0; i < 256; ++i) pw += "\xe4\xb8\xad";
    EXPECT_NO_THROW(credssp::new_client("h", std::nullopt, "u", pw, "velmora", bytes({1})));
}

TEST(CredsspTest, ADomainNeverFallsBackToNtlm) {
    // The realm's KDC is a loopback port with nothing behind it.
    velmora::test::TempDir dir;
    velmora::test::write_krb5_conf(dir.path(), "CORP", velmora::test::free_port());
    auto client = credssp::new_client("host", "corp", "alice", "pw", "velmora", bytes({1}));
    EXPECT_TRUE(credssp::uses_kerberos(*client));
    auto e = catch_rdp([&] { credssp::process(*client, std::nullopt); });
    EXPECT_TRUE(e.thrown);
    EXPECT_EQ(e.kind, RdpError::Authentication);
    EXPECT_EQ(e.message.rfind("kerberos sign-in failed: ", 0), 0u) << e.message;
    // An empty domain is no domain.
    auto ntlm_client = credssp::new_client("host", "", "alice", "pw", "velmora", bytes({1}));
    EXPECT_FALSE(credssp::uses_kerberos(*ntlm_client));
    EXPECT_FALSE(credssp::process(*ntlm_client, std::nullopt).final);
}

}  // namespace
}  // namespace velmora::rdp
