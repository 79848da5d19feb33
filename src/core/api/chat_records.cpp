#include "core/api/chat_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"

VELMORA_JSON_IMPL(velmora::ReqAiChatRename);
VELMORA_JSON_IMPL(velmora::ReqAiChatRevert);
VELMORA_JSON_IMPL(velmora::ReqRefDevice);
VELMORA_JSON_IMPL(velmora::ReqRefGroup);
VELMORA_JSON_IMPL(velmora::ReqRefPath);
VELMORA_JSON_IMPL(velmora::ReqRefMcpServer);
VELMORA_JSON_IMPL(velmora::ReqRefTargets);

namespace velmora {

std::optional<ReqRefKind> ref_kind_from_key(std::string_view key) noexcept {
    static constexpr std::pair<std::string_view, ReqRefKind> kKeys[] = {
        {"device", ReqRefKind::Device},       {"group", ReqRefKind::Group},     {"localpath", ReqRefKind::LocalPath},
        {"skill", ReqRefKind::Skill},         {"mcpprompt", ReqRefKind::McpPrompt}, {"mcptool", ReqRefKind::McpTool},
        {"mcpserver", ReqRefKind::McpServer},
    };
    for (const auto& [k, kind] : kKeys) {
        if (k == key) return kind;
    }
    return std::nullopt;
}

ReqChatContext ReqChatContext::from_payload(ReqChatContextPayload payload) {
    ReqChatContext out;
    out.message = std::move(payload.message);
    out.ai_chat_id = std::move(payload.ai_chat_id);
    out.ai_provide_id = std::move(payload.ai_provide_id);
    out.images = std::move(payload.images);
    if (payload.thinking_level) {
        auto level = utf8_util::trim(*payload.thinking_level);
        if (!level.empty()) out.thinking_level = std::string(level);
    }
    const auto code = static_cast<std::uint8_t>(payload.confirm_mode);
    out.confirm_mode = code <= 2 ? static_cast<ConfirmMode>(code) : ConfirmMode::Manual;
    return out;
}

}  // namespace velmora
