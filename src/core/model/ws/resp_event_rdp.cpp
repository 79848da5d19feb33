/*
 * Turns the text variants of an RDP event into JSON by probing one alternative after another;
 * Opened, Closed and the two binary variants fall through to nullopt.
 */
#include "core/model/ws/resp_event_rdp.hpp"

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"

namespace velmora {

std::optional<json::Value> RespEventRdp::payload() const {
    if (auto* e = std::get_if<Error>(&kind)) return json::Value(nlohmann::json(e->text));
    if (auto* s = std::get_if<OpenStep>(&kind)) return json::to_value(s->step);
    if (auto* d = std::get_if<DesktopSize>(&kind)) return json::to_value(d->size);
    if (auto* b = std::get_if<NetworkBars>(&kind)) return json::Value(nlohmann::json(b->bars));
    return std::nullopt;
}

}  // namespace velmora
