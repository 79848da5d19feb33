// Servers that misbehave during the connection sequence: scripted ones, and
// xrdp behind a proxy that rewrites or adds server PDUs. Each failure must be
// reported once with its phase's step, and leave nothing in the gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/temp_dir.hpp"
#include "protocol/rdp/core/errinfo.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "rdp_peers.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "support/async.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace {

using velmora::test::rdp_peers::RdpProxy;
using velmora::test::rdp_peers::ScriptedPeer;
using velmora::test::rdp_peers::StepRecorder;
using velmora::test::TempDir;
using velmora::test::XrdpServer;
using Steps = std::vector<std::uint16_t>;

#define START_XRDP(server) \
    if (!(server).ready()) GTEST_SKIP() << "xrdp peer: " << (server).why_not()

RdpSettings settings_for(std::uint16_t port, std::uint32_t requested) {
    RdpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.username = "velmora";
    s.password = "velmora";
    s.connect_timeout_seconds = 3;
    s.desktop_width = 1024;
    s.desktop_height = 768;
    s.dpi = 96;
    s.requested_protocols = requested;
    return s;
}

struct Failure {
    std::optional<RdpProtocolError> error;
    Steps steps;
    std::optional<std::string> step_data;  // of the last step
    std::size_t pending = 0;
};

Failure run_failing(std::uint16_t port, std::uint32_t requested, std::shared_ptr<NlaAuthenticator> nla = nullptr) {
    auto settings = settings_for(port, requested);
    settings.ignore_cert = true;
    StepRecorder rec;
    CancelToken cancel;
    auto gate = std::make_shared<AuthGate>(rec.pending, cancel, nullptr);
    RdpSessionFactory f(rec.sink(), gate, std::move(nla));
    Failure out;
    try {
        (void)velmora::test::run_async(f.handshake(settings));
    } catch (const RdpProtocolError& e) {
        out.error = e;
    }
    out.steps = rec.codes();
    if (!rec.steps.empty() && rec.steps.back().data && rec.steps.back().data->raw().is_string())
        out.step_data = rec.steps.back().data->raw().get<std::string>();
    out.pending = rec.pending->size();
    return out;
}

class EnvDataDir {
public:
    explicit EnvDataDir(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("VELMORA_DATA_DIR")) old_ = old;
        ::setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
    }
    ~EnvDataDir() {
        if (old_) ::setenv("VELMORA_DATA_DIR", old_->c_str(), 1);
        else ::unsetenv("VELMORA_DATA_DIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(RdpBadPeer, negotiation_answers_and_a_silent_server) {
    struct Case {
        const char* name;
        Bytes reply;
        Steps steps;
        RdpError kind;
        std::string message;  // {} is the port
    };
    std::vector<Case> cases = {
        {"failure 5", velmora::test::rdp_peers::connection_confirm(3, 5), {100, 101, 102, 301}, RdpError::Rejected,
         "server requires NLA (code=0x00000005)"},
        {"protocol 0x20", velmora::test::rdp_peers::connection_confirm(2, 0x20), {100, 101, 102, 301}, RdpError::Unsupported,
         "server selected an unimplemented security layer: UNKNOWN"},
        {"silent after TLS chosen", velmora::test::rdp_peers::connection_confirm(2, 1), {100, 101, 102, 103, 302},
         RdpError::Protocol, "connection to [127.0.0.1:{}] timed out"},
        {"silent after standard security chosen", velmora::test::rdp_peers::connection_confirm(2, 0),
         {100, 101, 102, 107, 304}, RdpError::Protocol, "connection to [127.0.0.1:{}] timed out"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.reply);
        auto started = std::chrono::steady_clock::now();
        auto f = run_failing(peer.port(), 0xB);
        ASSERT_TRUE(f.error);
        std::string expect = fmt::format(fmt::runtime(c.message), peer.port());
        EXPECT_EQ(f.error->message, expect);
        EXPECT_EQ(f.error->kind, c.kind);
        EXPECT_EQ(f.steps, c.steps);
        EXPECT_EQ(f.step_data, expect);
        EXPECT_EQ(f.pending, 0u);
        if (expect.find("timed out") != std::string::npos)
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    }

    // Nobody listens: the connect phase fails with its own step.
    velmora::test::ClosedPort closed_port;
    std::uint16_t closed = closed_port.port();
    auto f = run_failing(closed, 0xB);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->message.rfind(fmt::format("failed to connect to [127.0.0.1:{}]: ", closed), 0), 0u)
        << f.error->message;
    EXPECT_EQ(f.steps, (Steps{100, 300}));
}

TEST(RdpBadPeer, a_host_name_goes_out_as_sni_and_an_address_does_not) {
    for (std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        ScriptedPeer peer(velmora::test::rdp_peers::connection_confirm(2, 1));
        StepRecorder rec;
        RdpSessionFactory f(rec.sink(), nullptr);
        auto s = settings_for(peer.port(), 0x1);
        s.host = host;
        EXPECT_THROW(velmora::test::run_async(f.handshake(s)), RdpProtocolError);  // the peer never answers TLS
        Bytes hello = peer.received();
        ASSERT_GT(hello.size(), 5u);
        EXPECT_EQ(hello[0], 0x16);  // a TLS handshake record
        bool named = std::search(hello.begin(), hello.end(), host.begin(), host.end()) != hello.end();
        EXPECT_EQ(named, host == "localhost");
    }
}

// Frames from the server, index 0 being the Connection Confirm.
bool is_indication(const Bytes& frame) { return frame.size() > 7 && frame[0] == 3 && (frame[7] >> 2) == 26; }

SendDataIndication indication(const Bytes& frame) {
    return parse_send_data_indication(ByteView(frame).subspan(4));
}

// The share control type of an unencrypted slow-path PDU behind a security header.
int share_type(const Bytes& frame) {
    if (!is_indication(frame)) return -1;
    auto ind = indication(frame);
    if (ind.data.size() < 8 || (ind.data[0] & 0x08)) return -1;
    return ind.data[6] & 0x0F;
}

struct ProxyCase {
    const char* name;
    // Rewrites frame `i`; `server` is filled from the connect response.
    std::function<std::vector<Bytes>(std::size_t, Bytes, const ServerData&)> rewrite;
    Steps tail;
    RdpError kind;
    std::function<std::string(const ServerData&)> message;
};

TEST(RdpBadPeer, xrdp_with_rewritten_server_pdus) {
    TempDir dir, data;
    EnvDataDir env(data.path());
    XrdpServer server(dir.path(), "rdp", "low");
    START_XRDP(server);

    auto before_demand_active = [](Bytes extra) {
        return [extra](std::size_t, Bytes frame, const ServerData& sd) -> std::vector<Bytes> {
            if (share_type(frame) == 1) return {velmora::test::rdp_peers::send_data_indication(sd.io_channel_id, extra), frame};
            return {frame};
        };
    };
    Bytes set_error_info = {0, 0, 0, 0, 22, 0, 0x17, 0, 0xEA, 0x03, 0xEA, 0x03, 0x01, 0x00, 0, 1, 8, 0,
                            0x2F, 0, 0, 0, 3, 0, 0, 0};
    Bytes deactivate_all = {0, 0, 0, 0, 13, 0, 0x16, 0, 0xEA, 0x03, 0xEA, 0x03, 0x01, 0x00, 1, 0, 0};

    std::vector<ProxyCase> cases = {
        {"join confirm names another channel",
         [](std::size_t i, Bytes frame, const ServerData&) -> std::vector<Bytes> {
             // The I/O channel's confirm names the next id (requested and channel fields).
             if (i == 4) {
                 frame[frame.size() - 3] = std::uint8_t(frame[frame.size() - 3] + 1);
                 frame.back() = std::uint8_t(frame.back() + 1);
             }
             return {frame};
         },
         {107, 304}, RdpError::Protocol,
         [](const ServerData& sd) {
             return fmt::format("MCS channel join mismatch: requested {} got {}", sd.io_channel_id,
                                sd.io_channel_id + 1);
         }},
        {"disconnect ultimatum among the joins",
         [](std::size_t i, Bytes frame, const ServerData&) -> std::vector<Bytes> {
             if (i == 5) return {wrap_x224_data(Bytes{0x21, 0x80})};
             return {frame};
         },
         {107, 304}, RdpError::Rejected, [](const ServerData&) { return std::string("server disconnected MCS connection: reason=3"); }},
        {"clipboard data during licensing",
         [injected = std::make_shared<bool>(false)](std::size_t, Bytes frame, const ServerData& sd) -> std::vector<Bytes> {
             if (!*injected && is_indication(frame)) {
                 *injected = true;
                 return {velmora::test::rdp_peers::send_data_indication(sd.channel_ids.at(1), Bytes{0, 0, 0, 0, 1, 2}), frame};
             }
             return {frame};
         },
         {107, 108, 109, 305}, RdpError::Protocol,
         [](const ServerData& sd) {
             return fmt::format("received virtual channel data during connection phase: id={}", sd.channel_ids.at(1));
         }},
        {"Set Error Info during capability exchange", before_demand_active(set_error_info),
         {107, 108, 109, 110, 306}, RdpError::Rejected, [](const ServerData&) { return errinfo::describe(3); }},
        {"Deactivate All first", before_demand_active(deactivate_all), {107, 108, 109, 110, 306}, RdpError::Protocol,
         [](const ServerData&) { return std::string("unexpected PDU during capability negotiation: 0x06"); }},
        {"zero desktop in Demand Active",
         [](std::size_t, Bytes frame, const ServerData&) -> std::vector<Bytes> {
             if (share_type(frame) != 1) return {frame};
             // Find the bitmap capability set and clear its desktop size.
             auto ind = indication(frame);
             std::size_t base = frame.size() - ind.data.size();
             ReadCursor r(ind.data);
             r.skip(4 + 6 + 4);
             std::uint16_t source_len = r.read_u16_le();
             r.skip(2 + source_len);
             std::uint16_t count = r.read_u16_le();
             r.skip(2);
             for (std::uint16_t k = 0; k < count; ++k) {
                 std::size_t at = ind.data.size() - r.remaining();
                 std::uint16_t type = r.read_u16_le(), len = r.read_u16_le();
                 if (type == 2) {
                     for (std::size_t b = 12; b < 16; ++b) frame[base + at + b] = 0;
                     break;
                 }
                 r.skip(len - 4);
             }
             return {frame};
         },
         {107, 108, 109, 110, 306}, RdpError::Protocol,
         [](const ServerData&) { return std::string("server capability sets lack desktop size"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sd = std::make_shared<ServerData>();
        RdpProxy proxy(server.port(), [&c, sd](std::size_t i, Bytes frame) {
            if (i == 1) *sd = gcc::parse_conference_create_response(parse_connect_response(ByteView(frame).subspan(4)));
            return c.rewrite(i, std::move(frame), *sd);
        });
        auto f = run_failing(proxy.port(), PROTOCOL_RDP);
        ASSERT_TRUE(f.error) << "handshake succeeded";
        EXPECT_EQ(f.error->message, c.message(*sd));
        EXPECT_EQ(f.error->kind, c.kind);
        Steps expect = {100, 101, 102};
        expect.insert(expect.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(f.steps, expect);
        EXPECT_EQ(f.step_data, f.error->message);
    }
}

// Stands in for network-level authentication, which lives elsewhere.
struct FakeNla : NlaAuthenticator {
    std::optional<std::string> refuse;
    std::uint32_t seen_protocol = 0;
    std::size_t key_size = 0;
    Task<void> authenticate(RdpTransport&, const RdpSettings&, std::uint32_t protocol, ByteView key) override {
        seen_protocol = protocol;
        key_size = key.size();
        if (refuse) throw RdpProtocolError(RdpError::Protocol, *refuse);
        co_return;
    }
};

TEST(RdpBadPeer, the_selected_protocol_picks_network_level_authentication) {
    TempDir dir, data;
    EnvDataDir env(data.path());
    XrdpServer server(dir.path(), "negotiate");
    START_XRDP(server);
    // xrdp never selects NLA: the proxy makes its answer say HYBRID, then passes TLS through.
    RdpProxy proxy(
        server.port(),
        [](std::size_t i, Bytes frame) -> std::vector<Bytes> {
            if (i == 0 && frame.size() >= 19) frame[15] = PROTOCOL_HYBRID;
            return {frame};
        },
        1);

    auto refused = std::make_shared<FakeNla>();
    refused->refuse = "logon failed";
    auto f = run_failing(proxy.port(), 0xB, refused);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, RdpError::Authentication);
    EXPECT_EQ(f.error->message, "logon failed");
    // No failure step: the session open answers with a password retry.
    EXPECT_EQ(f.steps, (Steps{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(refused->seen_protocol, PROTOCOL_HYBRID);
    EXPECT_GT(refused->key_size, 200u);  // the certificate's RSA key binds CredSSP

    // Accepted: 105 and 106 around it, then the MCS phase as usual.
    auto accepted = std::make_shared<FakeNla>();
    auto ok = run_failing(proxy.port(), 0xB, accepted);
    EXPECT_FALSE(ok.error) << ok.error->display();
    EXPECT_EQ(ok.steps, (Steps{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}));

    auto none = run_failing(proxy.port(), 0xB);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->kind, RdpError::Authentication);
    EXPECT_EQ(none.error->message, "network-level authentication is not available: NLA");
}

}  // namespace
}  // namespace velmora::rdp
