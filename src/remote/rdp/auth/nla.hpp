// Network-level authentication of one RDP connection: the CredSSP exchange
// over the TLS stream and, for HYBRID_EX, the early user authorization result.
// The connection sequence passes everything in; nothing is kept afterwards.
#pragma once

#include <string>

#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/core/x224.hpp"

namespace velmora::rdp::auth {

// The workstation name every client sends.
inline constexpr const char* kWorkstation = "velmora";

struct NlaInputs {
    std::string host;
    std::string domain;  // empty: NTLM; otherwise Kerberos only
    std::string username;
    std::string password;
};

// CredSSP with the server's PKCS#1 public key from the TLS certificate. Every
// failure, transport errors included, comes out with kind Authentication.
Task<void> authenticate(RdpStream& stream, NlaInputs inputs, Bytes public_key, std::uint32_t selected_protocol);

}  // namespace velmora::rdp::auth
