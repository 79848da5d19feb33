// The envelopes of the socket channel: inbound messages, outbound events with
// a JSON payload, and outbound events whose payload travels as a binary
// attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace velmora {

// Inbound: {"type", "session_id", "payload"} or [type, session_id, payload].
// An absent or null payload is no payload. A message read from text keeps
// its payload as that text instead of a tree: each handle reads its record
// from the text once (as_payload), and no tree is built on the way.
struct ReqSocketContext {
    std::int16_t type = 0;
    std::string session_id;
    std::optional<json::Value> payload;
    std::string payload_text = {};  // JSON text in place of `payload` (empty: none)
};
VELMORA_JSON(ReqSocketContext, (type, session_id, payload))

// The payload as a tree, whichever form it came in; none when absent.
std::optional<json::Value> payload_tree(const ReqSocketContext& msg);

// Outbound, written with the keys "type", "session_id", "payload" in this
// order; the payload is null when absent.
struct RespSocketContext {
    std::int16_t type = 0;
    std::string session_id;
    std::optional<json::Value> payload;
};
VELMORA_JSON(RespSocketContext, (type, session_id, payload))

// Outbound with a byte payload: the socket layer sends the bytes as the
// event's only attachment and writes the attachment placeholder in their place.
struct RespSocketBinContext {
    std::int16_t type = 0;
    std::string session_id;
    std::string payload;
};

// The payload wrapper of every inbound message: {"data": record}, or [record].
template <class T>
struct WsBase {
    T data{};
    VELMORA_JSON_CLASS(WsBase, (data))
};

// Decodes the inbound envelope from the JSON text of a "msg" event's
// argument; throws json::DecodeError (a repeated key included).
ReqSocketContext decode_req_socket_context(std::string_view event_data_json);
// Compact text of an outbound envelope.
std::string to_text(const RespSocketContext& msg);

}  // namespace velmora
