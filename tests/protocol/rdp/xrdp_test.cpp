/*
 * Connects to a locally started xrdp and checks the opening phases of an RDP connection: protocol
 * negotiation, the TLS upgrade with fingerprint trust, and the MCS phase with its channel joins.
 * Each test starts its own server in a temporary directory, picks the server's mode by a string,
 * and is skipped when that server is not ready. Coroutines do the network work inside run_async
 * and hand their results back, so assertions that return early stay in the test body.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/temp_dir.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "protocol/rdp/crypto/certificate.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "support/async.hpp"
#include "support/xrdp_server.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"

namespace velmora::rdp {
namespace xrdp_test {

using velmora::test::TempDir;
using velmora::test::XrdpServer;

// GTEST_SKIP returns from the function it is expanded in, hence a macro: inside a helper it would
// leave just the helper, and the test would go on without a server.
#define START_XRDP(server)                                              \
    if (!(server).ready()) GTEST_SKIP() << "xrdp peer: " << (server).why_not()

TEST(Xrdp, negotiate_tls_trust_by_fingerprint_then_mcs_channels) {
    TempDir dir;
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);

    // Untrusted: the self-signed certificate does not verify and no fingerprint was trusted.
    auto first = velmora::test::run_async([&]() -> Task<TlsOutcome> {
        NegotiationResult neg;
        // 0xB sets three protocol bits at once, so the server has a choice; the test expects
        // PROTOCOL_SSL.
        auto t = co_await negotiated(server.port(), 0xB, neg);
        EXPECT_EQ(neg.selected_protocol, PROTOCOL_SSL);
        co_return co_await t.upgrade_tls("127.0.0.1", false, std::nullopt);
    }());
    ASSERT_TRUE(std::holds_alternative<TlsUntrusted>(first));
    std::string fp = std::get<TlsUntrusted>(first).fingerprint;
    EXPECT_EQ(fp, server.fingerprint());

    // A wrong trusted fingerprint changes nothing.
    std::string wrong = fp;
    // Gives a string of the same length that differs from the real fingerprint whatever its first
    // character is.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    auto again = velmora::test::run_async([&]() -> Task<TlsOutcome> {
        NegotiationResult neg;
        auto t = co_await negotiated(server.port(), 0xB, neg);
        co_return co_await t.upgrade_tls("127.0.0.1", false, wrong);
    }());
    EXPECT_TRUE(std::holds_alternative<TlsUntrusted>(again));

    auto [outcome, mcs] = velmora::test::run_async([&]() -> Task<std::pair<TlsOutcome, McsResult>> {
        NegotiationResult neg;
        auto t = co_await negotiated(server.port(), 0xB, neg);
        auto up = co_await t.upgrade_tls("127.0.0.1", false, fp);
        // ASSERT macros use a plain return, which a coroutine cannot contain, so a failed upgrade
        // is carried out as the outcome and asserted outside.
        if (!std::holds_alternative<TlsUpgraded>(up)) co_return std::pair{up, McsResult{}};
        co_return std::pair{up, co_await mcs_phase(t, neg)};
    }());
    ASSERT_TRUE(std::holds_alternative<TlsUpgraded>(outcome));
    const auto& up = std::get<TlsUpgraded>(outcome);
    EXPECT_EQ(up.fingerprint, fp);
    // d2i_PublicKey advances the pointer it is given, so it gets this separate one.
    const unsigned char* p = up.public_key.data();
    // The RSA form d2i_PublicKey reads is PKCS#1.
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(up.public_key.size()));
    ASSERT_NE(key, nullptr) << "server key is not PKCS#1";
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);

    EXPECT_NE(mcs.server.io_channel_id, 0);
    EXPECT_EQ(mcs.server.encryption_level, 0u);
    EXPECT_EQ(mcs.server.channel_ids.size(), 4u);
    EXPECT_GE(mcs.user_id, 1001);
    // The user id, the I/O channel and the four static channels: 1 + 1 + 4 = 6. mcs_phase leaves
    // out a channel answered with 0 and adds a join for a message channel.
    ASSERT_EQ(mcs.joins.size(), 6u);
    for (auto [asked, confirmed] : mcs.joins) EXPECT_EQ(asked, confirmed);
    auto table = ChannelTable::create(mcs.server.channel_ids);
    EXPECT_EQ(table.channel_id("rdpsnd"), mcs.server.channel_ids[3]);
}

TEST(Xrdp, tls_only_server_refuses_standard_security) {
    TempDir dir;
    XrdpServer server(dir.path(), "tls");
    START_XRDP(server);
    NegotiationResult neg;
    auto attempt = [&]() -> Task<int> {
        co_await negotiated(server.port(), PROTOCOL_RDP, neg);
        co_return 0;
    };
    EXPECT_RDP_ERROR(velmora::test::run_async(attempt()), RdpError::Rejected,
                     "server requires TLS (code=0x00000001)");
}

// pub_mod of Debian's rsakeys.ini: "0x12,0x34,..." in wire order.
Bytes rsakeys_modulus() {
    std::ifstream in("/etc/xrdp/rsakeys.ini");
    std::string line;
    Bytes out;
    while (std::getline(in, line)) {
        if (line.rfind("pub_mod=", 0) != 0) continue;
        std::string list = line.substr(8);
        // For "0x12,0x34" the first comma is at 4, giving 0x12 and pos 5; the second search finds
        // no comma, so the rest is the last item. A missing file or key leaves the result empty,
        // which the caller turns into a skip.
        for (std::size_t pos = 0; pos < list.size();) {
            std::size_t comma = list.find(',', pos);
            std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            out.push_back(std::uint8_t(std::stoul(item, nullptr, 16)));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    return out;
}

TEST(Xrdp, standard_security_sends_random_and_proprietary_certificate) {
    if (::geteuid() != 0) GTEST_SKIP() << "standard security needs root: xrdp and this test read /etc/xrdp/rsakeys.ini";
    Bytes modulus = rsakeys_modulus();
    if (modulus.empty()) GTEST_SKIP() << "no pub_mod in /etc/xrdp/rsakeys.ini (Debian package xrdp)";
    TempDir dir;
    XrdpServer server(dir.path(), "rdp");
    START_XRDP(server);
    auto [neg, mcs] = velmora::test::run_async([&]() -> Task<std::pair<NegotiationResult, McsResult>> {
        NegotiationResult n;
        auto t = co_await negotiated(server.port(), PROTOCOL_RDP, n);
        co_return std::pair{n, co_await mcs_phase(t, n)};
    }());
    EXPECT_EQ(neg.selected_protocol, PROTOCOL_RDP);
    EXPECT_NE(mcs.server.encryption_level, 0u);
    EXPECT_EQ(mcs.server.server_random.size(), 32u);
    auto key = certificate::parse_server_certificate(mcs.server.server_certificate);
    EXPECT_EQ(key.modulus, modulus);
    // Little-endian: 01 00 01 00 is 0x00010001, that is 65537.
    EXPECT_EQ(key.exponent, test::bytes({0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(mcs.joins.size(), 6u);
    for (auto [asked, confirmed] : mcs.joins) EXPECT_EQ(asked, confirmed);
    // The client random as the Security Exchange PDU would carry it.
    Bytes random(32, 0x5A);
    EXPECT_EQ(rsa::public_encrypt(random, key.modulus, key.exponent).size(), modulus.size());
}

}  // namespace
}  // namespace velmora::rdp
