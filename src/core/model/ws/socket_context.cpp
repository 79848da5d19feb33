#include "core/model/ws/socket_context.hpp"

#include "core/json/codec_impl.hpp"

namespace velmora::ws_text {

// A payload read as the JSON text it is.
struct PayloadText {
    std::string text;
};
void json_read(json::Reader& r, PayloadText& v) { r.read_text(v.text); }
void json_write(json::Writer& w, const PayloadText& v) {
    if (w.takes_text()) w.text(v.text);
    else w.value(json::Value::parse(v.text));
}

// The inbound envelope with its payload kept as text (named as the record,
// which decode errors name).
struct ReqSocketContext {
    std::int16_t type = 0;
    std::string session_id;
    std::optional<PayloadText> payload;
};
VELMORA_JSON(ReqSocketContext, (type, session_id, payload))

}  // namespace velmora::ws_text

VELMORA_JSON_IMPL(velmora::ReqSocketContext);
VELMORA_JSON_IMPL(velmora::RespSocketContext);
VELMORA_JSON_IMPL(velmora::ws_text::ReqSocketContext);

namespace velmora {

ReqSocketContext decode_req_socket_context(std::string_view event_data_json) {
    auto read = json::from_text<ws_text::ReqSocketContext>(event_data_json);
    ReqSocketContext msg{read.type, std::move(read.session_id), std::nullopt, {}};
    if (read.payload) msg.payload_text = std::move(read.payload->text);
    return msg;
}

std::optional<json::Value> payload_tree(const ReqSocketContext& msg) {
    if (!msg.payload_text.empty()) return json::Value::parse(msg.payload_text);
    return msg.payload;
}

std::string to_text(const RespSocketContext& msg) { return json::to_text(msg); }

}  // namespace velmora
