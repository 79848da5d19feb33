/*
 * Reads and writes the zero-terminated JSON messages of the Azure AD sign-in. Both readers go
 * through one parsing helper, which cuts the text at the terminator, checks its encoding and turns
 * parser exceptions into protocol errors. They then insist on one member of the right type, while
 * other members are ignored.
 */
#include "protocol/rdp/credssp/aad.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/utf8_util.hpp"

namespace velmora::rdp::aad {

namespace {

nlohmann::json parse_json(ByteView message) {
    // Without a zero byte the whole message is the text; anything after the first one is ignored.
    auto end = std::find(message.begin(), message.end(), std::uint8_t(0));
    std::string_view text(reinterpret_cast<const char*>(message.data()), std::size_t(end - message.begin()));
    // Checked ahead of the parser so that broken text is reported as an Encoding error, not as a
    // Protocol error.
    std::size_t bad = utf8_util::first_invalid(text);
    if (bad != std::string_view::npos)
        fail(RdpError::Encoding, "aad message is not UTF-8: invalid utf-8 sequence of 1 bytes from index {}", bad);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        fail(RdpError::Protocol, "failed to parse aad message: {}", e.what());
    }
}

}  // namespace

std::string parse_server_nonce(ByteView message) {
    auto j = parse_json(message);
    if (!j.is_object()) fail(RdpError::Protocol, "aad message is missing ts_nonce");
    auto it = j.find("ts_nonce");
    if (it == j.end() || !it->is_string()) fail(RdpError::Protocol, "aad message is missing ts_nonce");
    return it->get<std::string>();
}

Bytes build_authentication_request(std::string_view assertion) {
    // Written by the JSON writer: a token of base64url and dots comes out
    // unchanged, anything else cannot add members.
    std::string text = nlohmann::json{{"rdp_assertion", std::string(assertion)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

void parse_authentication_result(ByteView message) {
    auto j = parse_json(message);
    const nlohmann::json* v = nullptr;
    if (j.is_object()) {
        auto it = j.find("authentication_result");
        // Points into `j`, which therefore has to stay alive until the value is read.
        if (it != j.end()) v = &*it;
    }
    // An unsigned value above the signed maximum, such as 2^63, would turn negative in the
    // conversion below, so it counts as missing; so does a fraction like 0.0.
    if (!v || !v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
        fail(RdpError::Protocol, "aad message is missing authentication_result");
    std::int64_t result = v->get<std::int64_t>();
    if (result != 0) fail(RdpError::Rejected, "Azure AD authentication failed: authentication_result={}", result);
}

}  // namespace velmora::rdp::aad
