#include "remote/rdp/auth/credssp_authenticator.hpp"

#include "remote/rdp/auth/nla.hpp"

namespace velmora::rdp::auth {

Task<void> CredsspAuthenticator::authenticate(RdpTransport& transport, const RdpSettings& settings,
                                              std::uint32_t selected_protocol, ByteView server_public_key) {
    // Copied before the first suspension: the caller's views need not outlive it.
    NlaInputs inputs{settings.host, settings.domain, settings.username, settings.password};
    Bytes key(server_public_key.begin(), server_public_key.end());
    co_await auth::authenticate(transport.stream(), std::move(inputs), std::move(key), selected_protocol);
}

}  // namespace velmora::rdp::auth
