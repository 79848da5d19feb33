// The DER messages of the CredSSP exchange: TSRequest, TSCredentials with
// TSPasswordCreds, and the SPNEGO tokens that carry a mechanism's token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::credssp {

// The largest TSRequest accepted, the same bound the transport reads with.
inline constexpr std::size_t kMaxTsRequest = (1u << 20) + 6;

struct TsRequest {
    std::uint32_t version = 6;
    std::vector<Bytes> nego_tokens;
    std::optional<Bytes> auth_info;
    std::optional<Bytes> pub_key_auth;
    std::optional<std::uint32_t> error_code;
    std::optional<Bytes> client_nonce;
};

// Failures carry kind Encoding.
Bytes encode_tsrequest(const TsRequest& req);
TsRequest decode_tsrequest(ByteView der);

// TSCredentials of credential type 1 holding TSPasswordCreds (UTF-16LE texts).
Bytes encode_password_credentials(std::string_view domain, std::string_view user, std::string_view password);

namespace spnego {

// 1.3.6.1.4.1.311.2.2.10 and 1.2.840.113554.1.2.2, DER-encoded with their tag.
extern const Bytes kNtlmOid;
extern const Bytes kKerberosOid;

// The first token: NegTokenInit offering `mech` with its first token.
Bytes encode_init(ByteView mech_oid, ByteView mech_token);
// Later tokens: NegTokenResp with the response token and an optional MIC.
Bytes encode_response(ByteView mech_token, ByteView mic);

struct Response {
    std::optional<std::uint8_t> neg_state;  // 0 accept-completed, 1 accept-incomplete, 2 reject
    Bytes supported_mech;
    Bytes response_token;
    Bytes mech_list_mic;
};
// Failures carry kind Authentication.
Response decode_response(ByteView token);

}  // namespace spnego

}  // namespace velmora::rdp::credssp
