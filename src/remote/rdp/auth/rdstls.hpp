// RDSTLS authentication of a redirected or reconnecting client, inside TLS.
#pragma once

#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/credssp/rdstls.hpp"

namespace velmora::rdp::auth {

// Every failure, a refusal by the server included, comes out with kind Authentication.
Task<void> authenticate_rdstls(RdpStream& stream, rdstls::RdstlsSettings settings);

}  // namespace velmora::rdp::auth
