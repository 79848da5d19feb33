// Kerberos network-level authentication: an MIT KDC of the test's own and a
// CredSSP server that accepts the SPNEGO tokens with the service's keytab
// (tests/peers/credssp_kerberos_peer.py), over the real X.224 and TLS steps.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/temp_dir.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"
#include "remote/rdp/auth/nla.hpp"
#include "support/async.hpp"
#include "support/kdc_server.hpp"
#include "support/process_peer.hpp"

namespace velmora::rdp {
namespace kerberos_test {

using velmora::test::KdcServer;
using velmora::test::ProcessPeer;
using velmora::test::TempDir;

// Signs a client in through CredSSP with Kerberos and checks both ends: what the client throws,
// and what the Python peer wrote about the connection. The fixture makes the certificate, starts
// the peer and runs one sign-in per call to authenticate. A test sets up the realm first, since
// the peer takes the keytab's path at start, then signs in and reads the report line of that
// connection. Lines count connections within one test, because each test has its own directory.
constexpr const char* kPython = "/usr/bin/python3";

class KerberosNla : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-zero status means an import failed; skipping in SetUp also keeps the test body
        // from running.
        if (std::system((std::string(kPython) + " -c 'import gssapi, cryptography' >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "python3-gssapi is not installed";
        cert_ = (dir_.path() / "cert.pem").string();
        key_ = (dir_.path() / "key.pem").string();
        std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + key_ +
                          " -out " + cert_ + " >/dev/null 2>&1";
        if (std::system(req.c_str()) != 0) GTEST_SKIP() << "openssl req could not make the fixture certificate";
        report_ = dir_.path() / "report.jsonl";
    }

    // The server of one test; "ok" or "bad-proof".
    std::uint16_t start_peer(const std::filesystem::path& keytab, const std::string& mode) {
        peer_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{kPython, std::string(VELMORA_SOURCE_DIR) + "/tests/peers/credssp_kerberos_peer.py",
                                     cert_, key_, keytab.string(), report_.string(), mode},
            (dir_.path() / "peer.err").string());
        // The peer's first output line is its port. No line gives 0, which the tests assert
        // against; text that is not a number makes stoi throw.
        std::string port = peer_->first_line();
        return port.empty() ? 0 : std::uint16_t(std::stoi(port));
    }

    // X.224 asking for HYBRID_EX, TLS, then the whole CredSSP exchange.
    test::Caught authenticate(std::uint16_t port, const std::string& domain, const std::string& password) {
        return velmora::test::run_async([&]() -> Task<test::Caught> {
            NegotiationResult neg;
            auto t = co_await negotiated(port, PROTOCOL_SSL | PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX, neg);
            auto up = co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
            auth::NlaInputs in{"127.0.0.1", domain, "alice", password};
            // Only an RdpProtocolError from CredSSP becomes a Caught; errors from the negotiation
            // or the TLS upgrade are raised before this block and are not converted.
            try {
                co_await auth::authenticate(t.stream(), in, std::get<TlsUpgraded>(up).public_key,
                                            neg.selected_protocol);
            } catch (const RdpProtocolError& e) {
                co_return test::Caught{true, e.kind, e.message};
            }
            co_return test::Caught{};
        }());
    }

    // Line `n` (from 0) of the peer's report, written when a connection ends.
    nlohmann::json report(std::size_t n) {
        std::vector<std::string> lines;
        velmora::test::eventually([&] {
            // Each try reads the file from the start. Without the clear, two tries on a one-line
            // file would hold two lines, and report(1) would return connection 0 again.
            lines.clear();
            std::ifstream in(report_);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines.size() > n;
        });
        // If the line never comes the result is a null value, on which value() throws, so a test
        // that reads a field fails.
        return lines.size() > n ? nlohmann::json::parse(lines[n]) : nlohmann::json();
    }

    TempDir dir_;
    std::string cert_, key_;
    std::filesystem::path report_;
    // Declared after dir_ and so destroyed before it, while the directory with the peer's files
    // still exists.
    std::unique_ptr<ProcessPeer> peer_;
};

TEST_F(KerberosNla, ticket_binding_and_credentials_reach_the_server) {
    KdcServer kdc(dir_.path(), "VELMORA.TEST", "alice", "Secret1!", "127.0.0.1");
    if (!kdc.ready()) GTEST_SKIP() << "KDC peer: " << kdc.why_not();
    std::uint16_t port = start_peer(kdc.keytab(), "ok");
    ASSERT_NE(port, 0) << "the Kerberos CredSSP peer did not start";

    // The domain as typed; the realm is its upper-case form.
    auto ok = authenticate(port, "velmora.test", "Secret1!");
    EXPECT_FALSE(ok.thrown) << ok.message;
    auto seen = report(0);
    EXPECT_FALSE(seen.contains("error")) << seen.dump();
    EXPECT_EQ(seen.value("kerberos_offered", false), true) << seen.dump();
    // The default is the opposite of what is expected, here true against false, so a missing field
    // fails the check.
    EXPECT_EQ(seen.value("ntlm_offered", true), false) << seen.dump();
    EXPECT_EQ(seen.value("mech_is_kerberos", false), true);
    // The ticket names the upper-case realm, while the credentials below carry the domain as it
    // was typed.
    EXPECT_EQ(seen.value("initiator", ""), "alice@VELMORA.TEST");
    EXPECT_EQ(seen.value("client_proof_ok", false), true);
    EXPECT_EQ(seen.value("domain", ""), "velmora.test");
    EXPECT_EQ(seen.value("user", ""), "alice");
    EXPECT_EQ(seen.value("password", ""), "Secret1!");
    EXPECT_NE(kdc.log().find("TERMSRV/127.0.0.1@VELMORA.TEST"), std::string::npos) << kdc.log();

    // A wrong password never gets a ticket: nothing reaches the server.
    auto bad = authenticate(port, "VELMORA.TEST", "wrong");
    EXPECT_TRUE(bad.thrown);
    EXPECT_EQ(bad.kind, RdpError::Authentication);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(bad.message.rfind("kerberos sign-in failed: ", 0), 0u) << bad.message;
    seen = report(1);
    EXPECT_FALSE(seen.contains("ntlm_offered")) << seen.dump();
}

TEST_F(KerberosNla, a_server_that_cannot_prove_the_tls_key_gets_no_credentials) {
    KdcServer kdc(dir_.path(), "VELMORA.TEST", "alice", "Secret1!", "127.0.0.1");
    if (!kdc.ready()) GTEST_SKIP() << "KDC peer: " << kdc.why_not();
    std::uint16_t port = start_peer(kdc.keytab(), "bad-proof");
    ASSERT_NE(port, 0) << "the Kerberos CredSSP peer did not start";
    auto e = authenticate(port, "VELMORA.TEST", "Secret1!");
    EXPECT_TRUE(e.thrown);
    EXPECT_EQ(e.kind, RdpError::Authentication);
    EXPECT_EQ(e.message, "the server's public key proof does not match the TLS certificate");
    auto seen = report(0);
    // The client's own proof was accepted, so the exchange got as far as the server's answer; the
    // missing password field shows it stopped there, before the credentials.
    EXPECT_EQ(seen.value("client_proof_ok", false), true) << seen.dump();
    EXPECT_FALSE(seen.contains("password")) << seen.dump();
}

TEST_F(KerberosNla, an_unreachable_kdc_fails_without_ntlm) {
    // The realm's KDC port has nothing listening.
    velmora::test::write_krb5_conf(dir_.path(), "CORP.INVALID", velmora::test::free_port());
    std::uint16_t port = start_peer(dir_.path() / "none.keytab", "ok");
    ASSERT_NE(port, 0) << "the Kerberos CredSSP peer did not start";
    auto e = authenticate(port, "corp.invalid", "Secret1!");
    EXPECT_TRUE(e.thrown);
    EXPECT_EQ(e.kind, RdpError::Authentication);
    EXPECT_EQ(e.message.rfind("kerberos sign-in failed: ", 0), 0u) << e.message;
    // The domain was typed in lower case; the message has to name the realm derived from it.
    EXPECT_NE(e.message.find("CORP.INVALID"), std::string::npos) << e.message;
    auto seen = report(0);
    EXPECT_FALSE(seen.contains("ntlm_offered")) << seen.dump();
}

}  // namespace
}  // namespace velmora::rdp
