// The CredSSP client of network-level authentication: NTLM through our own
// provider, Kerberos through GSSAPI, the public-key binding of protocol
// versions 2 to 6 and the delegated password credentials. A domain asks for
// Kerberos only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "protocol/rdp/credssp/tsrequest.hpp"

namespace velmora::rdp::credssp {

inline constexpr std::uint32_t kClientVersion = 6;

class CredsspClient;

struct ClientDeleter {
    void operator()(CredsspClient* c) const noexcept;
};
using ClientPtr = std::unique_ptr<CredsspClient, ClientDeleter>;

// "TERMSRV/{host}".
std::string service_principal_name(std::string_view host);

// kind Authentication on a user name the provider refuses.
ClientPtr new_client(std::string_view host, std::optional<std::string_view> domain, std::string_view user,
                     std::string_view password, std::string_view workstation, Bytes server_public_key);

struct Step {
    bool final = false;  // the TSRequest is the last one; nothing is read after it
    TsRequest request;
};

// One step of the exchange with the TSRequest received last (nullopt at the
// start); kind Authentication on every failure.
Step process(CredsspClient& client, const std::optional<TsRequest>& received);

// True for a domain account: `process` then talks to the KDC and may block.
bool uses_kerberos(const CredsspClient& client) noexcept;

std::string describe_early_user_auth(std::uint32_t code);

}  // namespace velmora::rdp::credssp
