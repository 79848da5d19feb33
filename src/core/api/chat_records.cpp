#include "core/api/chat_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"

VELMORA_JSON_IMPL(velmora::ReqAiChatRename);
VELMORA_JSON_IMPL(velmora::ReqAiChatRevert);

namespace velmora {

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
