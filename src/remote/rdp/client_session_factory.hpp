// The client side of the RDP connection sequence: TCP connect, negotiation,
// TLS with certificate trust, network-level authentication (through an
// authenticator of its own), MCS, keys, Client Info, licensing, capability
// exchange and finalization, reporting numbered open steps on the way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/entity/known_host.hpp"
#include "core/json/value.hpp"
#include "core/model/ws/open_step.hpp"
#include "protocol/rdp/codec/bulk.hpp"
#include "protocol/rdp/core/capabilities.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/core/security.hpp"
#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "remote/rdp/auth_gate.hpp"
#include "remote/rdp/rdp_settings.hpp"

namespace velmora::rdp {

inline constexpr const char* kRdpClientName = "velmora";

// Open steps of the connection (progress in percent beside each).
namespace step {
inline constexpr std::uint16_t kConnect = 100, kConnected = 101, kNegotiate = 102, kTls = 103, kTlsDone = 104,
                               kNla = 105, kNlaDone = 106, kMcs = 107, kMcsDone = 108, kLicense = 109,
                               kLicenseDone = 110, kCapsDone = 111;
inline constexpr std::uint16_t kAskUsername = 210, kAskPassword = 212, kAskRetry = 213, kAskCertificate = 221;
inline constexpr std::uint16_t kFailConnect = 300, kFailNegotiate = 301, kFailTls = 302, kFailMcs = 304,
                               kFailLicense = 305, kFailCaps = 306, kFailFinalize = 307;
}  // namespace step

using OpenStepSink = std::function<Task<void>(OpenRdpStep)>;

// Network-level authentication over the upgraded stream. The negotiated
// protocol selects the method (CredSSP for HYBRID and HYBRID_EX, RDSTLS,
// Azure AD); the server's public key binds CredSSP to the TLS channel.
class NlaAuthenticator {
public:
    virtual ~NlaAuthenticator() = default;
    virtual Task<void> authenticate(RdpTransport& transport, const RdpSettings& settings,
                                    std::uint32_t selected_protocol, ByteView server_public_key) = 0;
};

struct ChannelIds {
    std::uint16_t user_channel_id = 0;
    std::uint16_t io_channel_id = 0;
    std::uint16_t message_channel_id = 0;  // 0: the server has none
};

struct RdpConnection {
    std::unique_ptr<RdpTransport> transport;
    RdpSecurity security;  // inactive unless standard security encrypts
    ChannelIds ids;
    std::uint32_t share_id = 0;
    std::uint32_t selected_protocol = 0;
    ChannelTable channels;
    std::uint16_t input_flags = 0x0001;
    std::uint16_t desktop_width = 0, desktop_height = 0;
    bool refresh_rect_supported = false;
    bool suppress_output_supported = false;
    bool frame_acknowledge = false;
    std::uint32_t fastpath_reassembly_limit = 0;
    std::unique_ptr<BulkContext> bulk;
    std::optional<std::string> fingerprint;  // of the TLS certificate
};

// The display name of one selected protocol bit, "UNKNOWN" otherwise.
const char* protocol_name(std::uint32_t protocol);

// The Confirm Active of a Demand Active: the connection and every later
// reactivation derive it alike.
ClientCapabilityConfig confirm_active_config(const ServerCapabilitySets& caps, const RdpSettings& settings,
                                             std::uint16_t user_channel_id);

class RdpSessionFactory {
public:
    RdpSessionFactory(OpenStepSink sink, std::shared_ptr<AuthGate> gate,
                      std::shared_ptr<NlaAuthenticator> nla = nullptr)
        : sink_(std::move(sink)), gate_(std::move(gate)), nla_(std::move(nla)) {}

    Task<RdpConnection> handshake(const RdpSettings& settings);

    // A failing sink loses the step; the open goes on.
    Task<void> emit_open_step(std::uint16_t step_type, float progress, std::optional<json::Value> data = std::nullopt);
    // Reports `error` as a failure step and hands it back for the caller to throw.
    Task<RdpProtocolError> fail(RdpProtocolError error, std::uint16_t step_type, float progress);

    // Credential prompts: any answer ends them; the caller re-reads the row.
    Task<void> prompt_input(std::uint16_t step_type);
    Task<void> prompt_password_retry(std::string last_error);

    // The I/O-channel framing of the connection phases.
    static Task<void> send_channel(RdpTransport& t, const ChannelIds& ids, ByteView payload);
    static Task<void> send_share(RdpTransport& t, const ChannelIds& ids, RdpSecurity& sec, std::uint16_t flags,
                                 ByteView payload);
    // `limit`: how long one read may wait for the server.
    static Task<Bytes> read_share_payload(RdpTransport& t, const ChannelIds& ids, RdpSecurity& sec, BulkContext& bulk,
                                          std::chrono::seconds limit, const std::string& host, std::uint16_t port);
    // True once the server's Font Map arrived; throws on a non-zero Set Error Info.
    static bool inspect_data_pdu(ReadCursor& share_data, BulkContext& bulk);

private:
    struct Attempt;
    // The user's verdict on an untrusted certificate: a failure text, or
    // nothing when it was trusted (once or always) and the handshake restarts.
    Task<std::optional<std::string>> settle_untrusted(const RdpSettings& s, std::string fingerprint,
                                                      std::optional<entity::known_host::Model> row);
    Task<SshAuthAnswer> ask(std::uint16_t step_type, float progress, std::string request_id, json::Value data);

    OpenStepSink sink_;
    std::shared_ptr<AuthGate> gate_;
    std::shared_ptr<NlaAuthenticator> nla_;
};

}  // namespace velmora::rdp
