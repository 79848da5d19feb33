#include "platform/service/service_command_allow.hpp"

#include <unordered_set>

#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace {

// Device, tool and hash, each after its length: no two triples share a key.
std::string triple_key(std::string_view device_id, std::string_view tool_id, std::string_view command_hash) {
    std::string key;
    key.reserve(device_id.size() + tool_id.size() + command_hash.size() + 24);
    for (auto part : {device_id, tool_id, command_hash}) {
        key += std::to_string(part.size());
        key += '\0';
        key += part;
    }
    return key;
}

}  // namespace

struct CommandAllowService::Index {
    std::unordered_set<std::string> triples;
};

std::shared_ptr<const CommandAllowService::Index> CommandAllowService::index() const {
    const auto& map = dao()->cache_map();
    return index_.get(map, [&] {
        Index made;
        map.for_each([&](const std::string&, const CommandAllowDao::Row& row) {
            auto g = row.read();
            made.triples.insert(triple_key(g->device_id, g->tool_id, g->command_hash));
        });
        return made;
    });
}

bool CommandAllowService::is_allowed(std::string_view device_id, std::string_view tool_id,
                                     std::string_view command_hash) const {
    return index()->triples.contains(triple_key(device_id, tool_id, command_hash));
}

std::string CommandAllowService::build_preview(std::string_view text) {
    const std::string_view trimmed = utf8_util::trim(text);
    std::size_t pos = 0;
    for (std::size_t n = 0; pos < trimmed.size(); ++n) {
        if (n == kPreviewChars) return std::string(trimmed.substr(0, pos)) + "\u2026";
        pos += utf8_util::decode_at(trimmed, pos).len;
    }
    return std::string(trimmed);
}

std::optional<dao_unit::Step> CommandAllowService::remember_step(std::string device_id, std::string tool_id,
                                                                 std::string command_hash,
                                                                 std::string_view text) const {
    if (dao()->exists(device_id, tool_id, command_hash)) return std::nullopt;
    Model row;
    row.tool_id = std::move(tool_id);
    row.device_id = std::move(device_id);
    row.command_hash = std::move(command_hash);
    row.command_preview = build_preview(text);
    row.trusted_at = time_util::now_millis();
    return dao_unit::insert_row(*dao(), std::move(row));
}

CommandAllowService::Task<void> CommandAllowService::remember(std::string device_id, std::string tool_id,
                                                              std::string command_hash, std::string text) const {
    auto step = remember_step(std::move(device_id), std::move(tool_id), std::move(command_hash), text);
    if (!step) co_return;
    std::vector<dao_unit::Step> steps;
    steps.push_back(std::move(*step));
    co_await dao_unit::run(conn(), std::move(steps));
}

CommandAllowService::Task<void> CommandAllowService::delete_by_device_id(std::string device_id) const {
    co_await dao_unit::delete_by_device_id_now(*dao(), std::move(device_id));
}

VELMORA_SERVICE_COMPONENT(CommandAllowService, CommandAllowDao);
VELMORA_AI_CRUD_OVER(CommandAllowService, 27);

}  // namespace velmora
