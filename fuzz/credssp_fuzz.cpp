// The NTLM CHALLENGE, TSRequest and SPNEGO parsers on hostile bytes, and an
// AUTHENTICATE built over every CHALLENGE that parses. Only RdpProtocolError
// may leave them.
#include <cstdint>

#include "protocol/rdp/credssp/ntlm.hpp"
#include "protocol/rdp/credssp/tsrequest.hpp"

using namespace velmora::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView in(data + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0: {
            auto c = ntlm::parse_challenge(in);
            ntlm::AuthenticateInput a{"user", "", "velmora", {}, {}, {}, 0};
            ntlm::build_authenticate(a, c, {}, in);
            break;
        }
        case 1: credssp::encode_tsrequest(credssp::decode_tsrequest(in)); break;
        case 2: credssp::spnego::decode_response(in); break;
        }
    } catch (const RdpProtocolError&) {
    }
    return 0;
}
