#include "core/api/resp_fatal.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace velmora {

using nlohmann::ordered_json;

std::string to_json_text(const RespFatalError& value) {
    ordered_json j;
    j["kind"] = value.kind;
    j["message"] = value.message;
    return j.dump();
}

std::string to_json_text(const RespRunMarker& value) {
    ordered_json j;
    j["pid"] = value.pid;
    j["version"] = value.version;
    j["startedAt"] = value.started_at;
    return j.dump();
}

RespRunMarker parse_run_marker(std::string_view text) {
    auto j = ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) throw Error("expected value");
    if (!j.is_object()) throw Error("invalid type: expected struct RespRunMarker");
    auto field = [&](const char* key) -> const ordered_json& {
        auto it = j.find(key);
        if (it == j.end()) throw Error(std::string("missing field `") + key + "`");
        return *it;
    };
    RespRunMarker out;
    auto& pid = field("pid");
    if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > UINT32_MAX) throw Error("invalid type for field `pid`");
    out.pid = pid.get<std::uint32_t>();
    auto& version = field("version");
    if (!version.is_string()) throw Error("invalid type for field `version`");
    out.version = version.get<std::string>();
    auto& started = field("startedAt");
    if (!started.is_number_integer() ||
        (started.is_number_unsigned() && started.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        throw Error("invalid type for field `startedAt`");
    out.started_at = started.get<std::int64_t>();
    return out;
}

}  // namespace velmora
