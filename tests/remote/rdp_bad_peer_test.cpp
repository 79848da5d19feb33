// Servers that misbehave during the connection sequence: scripted ones, and
// xrdp behind a proxy that rewrites or adds server PDUs. Each failure must be
// reported once with its phase's step, and leave nothing in the gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/temp_dir.hpp"
#include "protocol/rdp/core/asn1.hpp"
#include "protocol/rdp/core/errinfo.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "rdp_peers.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "support/async.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace rdp_bad_peer_test {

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

Task<std::optional<RdpProtocolError>> open_once(RdpSessionFactory& f, RdpSettings s) {
    try {
        (void)co_await f.handshake(s);
    } catch (const RdpProtocolError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

// Three opens of a silent server hold its first-answer gate for their 8 s
// time-out. A fourth with a 3 s time-out waits there no longer than that and
// fails as a connect that timed out, without connecting at all.
TEST(RdpBadPeer, an_open_waits_at_the_first_answer_gate_no_longer_than_its_connect_time_out) {
    ScriptedPeer peer(Bytes{});
    struct Open {
        StepRecorder rec;
        std::unique_ptr<RdpSessionFactory> factory;
        std::future<std::optional<RdpProtocolError>> done;
    };
    velmora::runtime::start();
    auto start = [&](Open& o, std::uint64_t timeout) {
        auto s = settings_for(peer.port(), PROTOCOL_RDP);
        s.connect_timeout_seconds = timeout;
        o.factory = std::make_unique<RdpSessionFactory>(
            o.rec.sink(), std::make_shared<AuthGate>(o.rec.pending, CancelToken{}, nullptr));
        o.done = boost::asio::co_spawn(boost::asio::make_strand(velmora::runtime::io()), open_once(*o.factory, s),
                                       boost::asio::use_future);
    };
    std::array<Open, 4> opens;
    for (std::size_t i = 0; i < 3; ++i) start(opens[i], 8);
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return std::all_of(opens.begin(), opens.begin() + 3, [](Open& o) { return o.rec.find(102).has_value(); }); },
        std::chrono::seconds(10)));
    start(opens[3], 3);

    const std::string timed_out = fmt::format("connection to [127.0.0.1:{}] timed out", peer.port());
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto error = opens[i].done.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, timed_out);
        EXPECT_EQ(opens[i].rec.codes(), i < 3 ? (Steps{100, 101, 102, 301}) : (Steps{100, 300}));
    }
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

Bytes der(std::uint8_t tag, const Bytes& content) { return ber::encode_identified(Bytes{tag}, content); }

// An X.509 chain of one certificate that holds nothing but an RSA key
// (big-endian modulus and exponent): the client reads no more of it.
Bytes x509_chain(const Bytes& modulus, const Bytes& exponent) {
    Bytes key = der(0x30, test::concat(der(0x02, modulus), der(0x02, exponent)));
    Bytes spki = der(0x30, test::concat(der(0x30, {}), der(0x03, test::concat(Bytes{0}, key))));
    Bytes tbs = der(0xA0, der(0x02, {2}));
    for (Bytes skipped : {der(0x02, {1}), der(0x30, {}), der(0x30, {}), der(0x30, {}), der(0x30, {})})
        tbs = test::concat(tbs, skipped);
    Bytes cert = der(0x30, test::concat(der(0x30, test::concat(tbs, spki)), der(0x30, {})));
    Bytes chain = test::concat(test::u32le(2), test::u32le(1));
    return test::concat(test::concat(chain, test::u32le(std::uint32_t(cert.size()))), cert);
}

// The MCS Connect Response `frame` with `cert` in place of the server's certificate.
Bytes with_server_certificate(const Bytes& frame, const Bytes& cert) {
    ber::BerReader outer(ByteView(frame).subspan(7));
    ByteView body = outer.read_identified(Bytes{0x7F, 0x66});
    ber::BerReader fields(body);
    for (std::uint8_t id : {0x0A, 0x02, 0x30}) fields.read_identified(Bytes{id});
    Bytes head(body.begin(), body.end() - std::ptrdiff_t(fields.remaining()));
    ByteView gcc = fields.read_identified(Bytes{0x04});

    // The conference response: its own length after 7 bytes, the blocks after "McDn".
    ReadCursor r(gcc);
    r.skip(7);
    per::read_length(r);
    Bytes rest(gcc.end() - std::ptrdiff_t(r.remaining()), gcc.end());
    static constexpr std::uint8_t kMcDn[] = {'M', 'c', 'D', 'n'};
    auto mcdn = std::search(rest.begin(), rest.end(), std::begin(kMcDn), std::end(kMcDn)) + 4;
    ReadCursor blocks_in(ByteView(rest).subspan(std::size_t(mcdn - rest.begin())));
    ByteView blocks = blocks_in.read_slice(per::read_length(blocks_in));
    WriteCursor out_blocks;
    for (ReadCursor b(blocks); b.remaining() >= 4;) {
        std::uint16_t type = b.read_u16_le(), len = b.read_u16_le();
        ReadCursor block = b.sub_cursor(len - 4u);
        if (type != 0x0C02) {
            out_blocks.write_u16_le(type);
            out_blocks.write_u16_le(len);
            out_blocks.write_slice(block.read_slice(len - 4u));
            continue;
        }
        std::uint32_t method = block.read_u32_le(), level = block.read_u32_le();
        std::uint32_t random_len = block.read_u32_le();
        block.read_u32_le();
        ByteView random = block.read_slice(random_len);
        out_blocks.write_u16_le(type);
        out_blocks.write_u16_le(std::uint16_t(20 + random.size() + cert.size()));
        for (std::uint32_t v : {method, level, random_len, std::uint32_t(cert.size())}) out_blocks.write_u32_le(v);
        out_blocks.write_slice(random);
        out_blocks.write_slice(cert);
    }
    WriteCursor tail;
    tail.write_slice(ByteView(rest.data(), std::size_t(mcdn - rest.begin())));
    per::write_length(tail, std::uint16_t(out_blocks.bytes().size()));
    tail.write_slice(out_blocks.bytes());
    WriteCursor new_gcc;
    new_gcc.write_slice(gcc.subspan(0, 7));
    per::write_length(new_gcc, std::uint16_t(tail.bytes().size()));
    new_gcc.write_slice(tail.bytes());
    Bytes content = test::concat(head, der(0x04, new_gcc.take()));
    return wrap_x224_data(ber::encode_identified(Bytes{0x7F, 0x66}, content));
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
    auto certificate = [](Bytes cert) {
        return [cert](std::size_t i, Bytes frame, const ServerData&) -> std::vector<Bytes> {
            if (i == 1) return {with_server_certificate(frame, cert)};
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
        {"join confirm joins another channel than it names as requested",
         [](std::size_t i, Bytes frame, const ServerData&) -> std::vector<Bytes> {
             if (i == 4) frame.back() = std::uint8_t(frame.back() + 1);
             return {frame};
         },
         {107, 304}, RdpError::Protocol,
         [](const ServerData& sd) {
             return fmt::format("MCS channel join mismatch: requested {} got {}", sd.io_channel_id,
                                sd.io_channel_id + 1);
         }},
        {"certificate key with an exponent over 2^32", certificate(x509_chain(Bytes(64, 0xC5), {1, 0, 0, 0, 1})),
         {107, 304}, RdpError::Protocol,
         [](const ServerData&) { return std::string("RSA public exponent of 33 bits exceeds 2^32"); }},
        {"certificate key with a modulus over 16384 bits", certificate(test::proprietary_cert(1, 2049 + 8, 2049 * 8, 2048)),
         {107, 304}, RdpError::Protocol,
         [](const ServerData&) { return std::string("RSA modulus of 16389 bits exceeds 16384 bits"); }},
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
