// The connection's network-level authentication step done by our CredSSP
// client with the session's credentials.
#pragma once

#include "remote/rdp/client_session_factory.hpp"

namespace velmora::rdp::auth {

class CredsspAuthenticator final : public NlaAuthenticator {
public:
    Task<void> authenticate(RdpTransport& transport, const RdpSettings& settings, std::uint32_t selected_protocol,
                            ByteView server_public_key) override;
};

}  // namespace velmora::rdp::auth
