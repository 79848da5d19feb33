#include "remote/telnet/telnet_types.hpp"

#include "core/json/codec.hpp"
#include "core/json/format.hpp"
#include "core/model/ws/resp_event.hpp"

namespace velmora {

std::string RespEventTelnet::payload_json() const {
    std::string out;
    std::visit(
        [&out](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Text>) {
                json::format::append_quoted(out, k.text);
            } else if constexpr (std::is_same_v<K, Output>) {
                append_bytes_json(out, k.bytes);
            } else if constexpr (std::is_same_v<K, Step>) {
                out = json::to_text(k.step);
            } else if constexpr (std::is_same_v<K, OsType>) {
                out = std::to_string(k.code);
            } else {
                out = "null";
            }
        },
        kind);
    return out;
}

}  // namespace velmora
