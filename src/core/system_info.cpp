/*
 * Writes the host snapshot and the account name maps as JSON, the maps by hand and the other
 * records through the JSON macros.
 */
#include "core/system_info.hpp"

#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora {

void json_write(json::Writer& w, const SshIdentityMaps& maps) {
    auto write_map = [&](std::string_view key, const std::unordered_map<std::uint32_t, std::string>& m) {
        w.key(key);
        w.begin_object();
        for (const auto& [id, name] : m) {
            // JSON keys are strings, so id 0 is written as "0".
            w.key(std::to_string(id));
            w.string(name);
        }
        w.end_object();
    };
    w.begin_object();
    write_map("uidToName", maps.uid_to_name);
    write_map("gidToName", maps.gid_to_name);
    w.end_object();
}

}  // namespace velmora

VELMORA_JSON_IMPL(velmora::RespPlatformInfo);
VELMORA_JSON_IMPL(velmora::SystemInfo);
