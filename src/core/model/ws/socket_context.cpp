#include "core/model/ws/socket_context.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqSocketContext);
VELMORA_JSON_IMPL(velmora::RespSocketContext);

namespace velmora {

ReqSocketContext decode_req_socket_context(std::string_view event_data_json) {
    return json::from_text<ReqSocketContext>(event_data_json);
}

std::string to_text(const RespSocketContext& msg) { return json::to_text(msg); }

}  // namespace velmora
