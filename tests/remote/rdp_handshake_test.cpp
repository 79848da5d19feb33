// The connection sequence against xrdp: standard security, TLS, certificate
// trust through the gate and the trust store.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/race.hpp"
#include "core/temp_dir.hpp"
#include "platform/service/service_known_host.hpp"
#include "platform/service_fixture.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "rdp_peers.hpp"
#include "remote/rdp/auth/credssp_authenticator.hpp"
#include "remote/rdp/client_rdp_license.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "support/async.hpp"
#include "support/shadow_server.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace rdp_handshake_test {

using velmora::test::run_async;
using velmora::test::rdp_peers::StepRecorder;
using velmora::test::TempDir;
using velmora::test::XrdpServer;

#define START_XRDP(server) \
    if (!(server).ready()) GTEST_SKIP() << "xrdp peer: " << (server).why_not()

using Steps = std::vector<std::uint16_t>;

RdpSettings settings_for(std::uint16_t port, std::uint32_t requested) {
    RdpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.username = "velmora";
    s.password = "velmora";
    s.connect_timeout_seconds = 5;
    s.desktop_width = 1024;
    s.desktop_height = 768;
    s.dpi = 96;
    s.requested_protocols = requested;
    return s;
}

struct Outcome {
    std::optional<RdpConnection> conn;
    std::optional<RdpProtocolError> error;
};

Outcome attempt(RdpSessionFactory& f, const RdpSettings& s) {
    Outcome o;
    try {
        o.conn = run_async(f.handshake(s));
    } catch (const RdpProtocolError& e) {
        o.error = e;
    }
    return o;
}

// The frame stays out of the race: a variant result would be flattened into it.
Task<void> read_into(RdpTransport& t, std::optional<TransportFrame>& out) { out.emplace(co_await t.read_frame()); }

// Reads the server's traffic for `limit`, decompressing every compressed
// update with the connection's bulk context; returns (updates, compressed).
std::pair<int, int> drain(RdpConnection& c, std::chrono::milliseconds limit) {
    return run_async([&]() -> Task<std::pair<int, int>> {
        using namespace velmora::race_ops;
        int updates = 0, compressed = 0;
        auto until = std::chrono::steady_clock::now() + limit;
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            boost::asio::steady_timer timer(ex, until);
            std::optional<TransportFrame> got;
            auto r = co_await (read_into(*c.transport, got) || timer.async_wait(boost::asio::use_awaitable));
            if (r.index() == 1 || !got) break;
            auto& frame = *got;
            if (auto* fp = std::get_if<FastPathFrame>(&frame)) {
                Bytes plain = c.security.unwrap_fastpath(fp->flags, fp->payload);
                ReadCursor u(plain);
                while (u.remaining() > 0) {
                    std::uint8_t h = u.read_u8();
                    std::uint8_t flags = (h >> 6) & 0x2 ? u.read_u8() : 0;
                    ByteView data = u.read_slice(u.read_u16_le());
                    ++updates;
                    if ((h >> 6) & 0x2) {
                        ++compressed;
                        (void)bulk::decompress(*c.bulk, data, flags);
                    }
                }
                continue;
            }
            auto ind = parse_send_data_indication(std::get<X224Frame>(frame).payload);
            Bytes p = c.security.unwrap(ind.data);  // every channel moves the key stream
            if (ind.channel_id != c.ids.io_channel_id) continue;
            ReadCursor rc(p);
            if (pdu::read_share_control_header(rc).pdu_type != PDUTYPE_DATA) continue;
            auto h = pdu::read_share_data_header(rc);
            ++updates;
            if (h.compression_flags & 0x20) ++compressed;
            (void)pdu::read_data_pdu_body(rc, h, *c.bulk);
        }
        co_return std::pair{updates, compressed};
    }());
}

class RdpHandshake : public velmora::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        build_services();
        known = app.require<KnownHostService>();
        if (const char* old = std::getenv("VELMORA_DATA_DIR")) old_data_ = old;
        ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
    }
    void TearDown() override {
        if (old_data_) ::setenv("VELMORA_DATA_DIR", old_data_->c_str(), 1);
        else ::unsetenv("VELMORA_DATA_DIR");
        ServiceTest::TearDown();
    }

    std::shared_ptr<AuthGate> gate(StepRecorder& rec) {
        return std::make_shared<AuthGate>(rec.pending, cancel, known);
    }

    std::optional<entity::known_host::Model> row(std::uint16_t port) {
        auto r = known->find_by_host_port("127.0.0.1", port);
        if (!r) return std::nullopt;
        return r->get();
    }

    std::shared_ptr<KnownHostService> known;
    CancelToken cancel;
    TempDir data;
    TempDir dir;

private:
    std::optional<std::string> old_data_;
};

TEST_F(RdpHandshake, standard_security_runs_every_phase_and_decompresses_what_follows) {
    for (std::string level : {"low", "high"}) {
        SCOPED_TRACE(level);
        TempDir d;
        XrdpServer server(d.path(), "rdp", level, "bulk_compression=true\n");
        START_XRDP(server);
        StepRecorder rec;
        RdpSessionFactory f(rec.sink(), gate(rec));
        auto out = attempt(f, settings_for(server.port(), PROTOCOL_RDP));
        ASSERT_FALSE(out.error) << out.error->display() << "\n" << server.log();
        EXPECT_EQ(rec.codes(), (Steps{100, 101, 102, 107, 108, 109, 110, 111}));
        auto& c = *out.conn;
        EXPECT_NE(c.share_id, 0u);
        EXPECT_TRUE(c.security.active());
        EXPECT_EQ(c.selected_protocol, PROTOCOL_RDP);
        EXPECT_EQ(c.input_flags & 0x0001, 0x0001);
        EXPECT_EQ(c.input_flags & ~0x01BD, 0);
        EXPECT_GE(c.desktop_width, 200);
        EXPECT_GE(c.desktop_height, 200);
        EXPECT_TRUE(c.channels.channel_id("cliprdr"));
        EXPECT_NE(c.ids.user_channel_id, 0);
        EXPECT_NE(c.ids.io_channel_id, 0);
        EXPECT_TRUE(c.bulk);
        EXPECT_FALSE(c.fingerprint);
        auto [updates, compressed] = drain(c, std::chrono::milliseconds(1500));
        // The bulk histories the handshake started carry on without a break.
        EXPECT_GT(compressed, 0) << updates << " updates";
    }
}

TEST_F(RdpHandshake, tls_with_ignore_cert_reports_the_fingerprint_and_never_prompts) {
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);
    StepRecorder rec;
    RdpSessionFactory f(rec.sink(), gate(rec));
    auto s = settings_for(server.port(), 0xB);
    s.ignore_cert = true;
    auto out = attempt(f, s);
    ASSERT_FALSE(out.error) << out.error->display();
    EXPECT_EQ(rec.codes(), (Steps{100, 101, 102, 103, 104, 107, 108, 109, 110, 111}));
    EXPECT_EQ(rec.find(104)->data->raw(), server.fingerprint());
    EXPECT_FLOAT_EQ(rec.find(104)->progress, 32.0f);
    EXPECT_EQ(out.conn->selected_protocol, PROTOCOL_SSL);
    EXPECT_FALSE(out.conn->security.active());
    EXPECT_EQ(out.conn->fingerprint, server.fingerprint());
    EXPECT_FALSE(row(server.port()));
}

TEST_F(RdpHandshake, network_level_authentication_runs_between_tls_and_mcs) {
    velmora::test::ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    if (!server.ready()) GTEST_SKIP() << "shadow server peer: " << server.why_not();
    auto nla = std::make_shared<auth::CredsspAuthenticator>();
    auto s = settings_for(server.port(), PROTOCOL_SSL | PROTOCOL_HYBRID);
    s.username = "alice";
    s.ignore_cert = true;
    {
        s.password = "Secret1!";
        StepRecorder rec;
        RdpSessionFactory f(rec.sink(), gate(rec), nla);
        auto out = attempt(f, s);
        ASSERT_FALSE(out.error) << out.error->display();
        EXPECT_EQ(rec.codes(), (Steps{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}));
        EXPECT_EQ(out.conn->selected_protocol, PROTOCOL_HYBRID);
        EXPECT_NE(out.conn->share_id, 0u);
    }
    {
        // A wrong password is an authentication failure for the open to retry,
        // with no failure step.
        s.password = "wrong";
        StepRecorder rec;
        RdpSessionFactory f(rec.sink(), gate(rec), nla);
        auto out = attempt(f, s);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->kind, RdpError::Authentication) << out.error->display();
        EXPECT_EQ(rec.codes(), (Steps{100, 101, 102, 103, 104, 105}));
    }
}

TEST_F(RdpHandshake, certificate_prompt_answers_and_the_trust_store) {
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);
    const std::string fp = server.fingerprint();
    auto s = settings_for(server.port(), 0x1);

    // Unknown, trusted once: one prompt, a restart at 100, nothing stored.
    StepRecorder once;
    once.answer = [](const OpenRdpStep&) { return SshAuthAnswer::HostFingerprintTrustOnce; };
    {
        RdpSessionFactory f(once.sink(), gate(once));
        auto out = attempt(f, s);
        ASSERT_FALSE(out.error) << out.error->display();
    }
    EXPECT_EQ(once.codes(), (Steps{100, 101, 102, 103, 221, 100, 101, 102, 103, 104, 107, 108, 109, 110, 111}));
    auto prompt = once.find(221)->data->raw();
    EXPECT_EQ(once.find(221)->progress, 28.0f);
    EXPECT_EQ(prompt.at("port"), server.port());
    EXPECT_EQ(prompt.at("reason"), 1);
    EXPECT_EQ(prompt.at("host"), "127.0.0.1");
    EXPECT_EQ(prompt.at("sha256"), fp);
    EXPECT_EQ(prompt.at("algorithm"), "X.509");
    EXPECT_EQ(prompt.at("request_id").get<std::string>().size(), 21u);
    EXPECT_TRUE(prompt.at("previous_sha256").is_null());
    EXPECT_FALSE(row(server.port()));
    EXPECT_EQ(once.pending->size(), 0u);

    // Rejected: step 302 with the message, nothing stored.
    StepRecorder reject;
    reject.answer = [](const OpenRdpStep&) { return SshAuthAnswer::HostFingerprintReject; };
    {
        RdpSessionFactory f(reject.sink(), gate(reject));
        auto out = attempt(f, s);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->message, "TLS certificate rejected");
    }
    EXPECT_EQ(reject.codes(), (Steps{100, 101, 102, 103, 221, 302}));
    EXPECT_EQ(reject.find(302)->data->raw(), "TLS certificate rejected");
    EXPECT_FLOAT_EQ(reject.find(302)->progress, 24.0f);

    // An answer of another kind fails the same phase.
    StepRecorder odd;
    odd.answer = [](const OpenRdpStep&) { return SshAuthAnswer::PasswordUpdated; };
    {
        RdpSessionFactory f(odd.sink(), gate(odd));
        auto out = attempt(f, s);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->message, "invalid TLS certificate confirmation answer");
    }

    // An SSH key stored for the same endpoint: reason 2, and trust always overwrites that row.
    run_async(known->upsert_trusted("127.0.0.1", server.port(), "ssh-ed25519", "SHA256:abc"));
    std::string ssh_row_id = row(server.port())->id;
    StepRecorder always;
    always.answer = [](const OpenRdpStep&) { return SshAuthAnswer::HostFingerprintTrustAlways; };
    {
        RdpSessionFactory f(always.sink(), gate(always));
        auto out = attempt(f, s);
        ASSERT_FALSE(out.error) << out.error->display();
    }
    auto changed = always.find(221)->data->raw();
    EXPECT_EQ(changed.at("reason"), 2);
    EXPECT_EQ(changed.at("previous_sha256"), "SHA256:abc");
    auto stored = row(server.port());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, ssh_row_id);
    EXPECT_EQ(stored->algorithm, "X.509");
    EXPECT_EQ(stored->sha256, fp);
    EXPECT_LE(std::abs(stored->trusted_at - std::time(nullptr)), 5);

    // Stored: the next handshake does not prompt.
    StepRecorder quiet;
    {
        RdpSessionFactory f(quiet.sink(), gate(quiet));
        auto out = attempt(f, s);
        ASSERT_FALSE(out.error) << out.error->display();
    }
    EXPECT_EQ(quiet.codes(), (Steps{100, 101, 102, 103, 104, 107, 108, 109, 110, 111}));

    // The server's certificate changed since it was stored: reason 2 with the old value.
    std::string old_fp(fp.size(), '0');
    for (std::size_t i = 2; i < old_fp.size(); i += 3) old_fp[i] = ':';
    run_async(known->upsert_trusted("127.0.0.1", server.port(), "X.509", old_fp));
    StepRecorder renewed;
    renewed.answer = [](const OpenRdpStep&) { return SshAuthAnswer::HostFingerprintReject; };
    {
        RdpSessionFactory f(renewed.sink(), gate(renewed));
        (void)attempt(f, s);
    }
    auto again = renewed.find(221)->data->raw();
    EXPECT_EQ(again.at("reason"), 2);
    EXPECT_EQ(again.at("previous_sha256"), old_fp);
    EXPECT_EQ(again.at("sha256"), fp);
    EXPECT_EQ(row(server.port())->sha256, old_fp);
}

TEST_F(RdpHandshake, cancelling_at_the_certificate_prompt_and_opens_without_a_gate) {
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);
    auto s = settings_for(server.port(), 0xB);

    StepRecorder rec;
    rec.answer = [&](const OpenRdpStep&) -> std::optional<SshAuthAnswer> {
        cancel.cancel();
        return std::nullopt;
    };
    RdpSessionFactory f(rec.sink(), gate(rec));
    auto out = attempt(f, s);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, "RDP open cancelled");
    EXPECT_EQ(rec.codes(), (Steps{100, 101, 102, 103, 221}));
    EXPECT_EQ(rec.pending->size(), 0u);

    StepRecorder bare;
    RdpSessionFactory g(bare.sink(), nullptr);
    auto none = attempt(g, s);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->message, "TLS certificate is not trusted: " + server.fingerprint());
    EXPECT_EQ(bare.codes(), (Steps{100, 101, 102, 103, 302}));
}

}  // namespace
}  // namespace velmora::rdp
