// The connection's network-level authentication step with the session's
// settings: CredSSP for HYBRID and HYBRID_EX, else the Azure AD sign-in for
// RDSAAD, else RDSTLS.
#pragma once

#include "remote/rdp/auth/aad.hpp"
#include "remote/rdp/client_session_factory.hpp"

namespace velmora::rdp::auth {

class CredsspAuthenticator final : public NlaAuthenticator {
public:
    // `aad`: where the Azure AD sign-in goes (its authority and resource
    // hosts); client id, tenant and host come from each connection's settings.
    explicit CredsspAuthenticator(AadSettings aad = {}, BrowserOpener open = nullptr)
        : aad_(std::move(aad)), open_(std::move(open)) {}

    Task<void> authenticate(RdpTransport& transport, const RdpSettings& settings, std::uint32_t selected_protocol,
                            ByteView server_public_key) override;

private:
    AadSettings aad_;
    BrowserOpener open_;
};

}  // namespace velmora::rdp::auth
