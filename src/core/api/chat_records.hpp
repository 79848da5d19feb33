// Records of the assistant's chats: the request of one chat round, and the
// bodies of the chat routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/model/ws/req_payload.hpp"

namespace velmora {

// The request of one chat round, shared read-only by everything the round runs.
struct ReqChatContext {
    std::string message;
    std::string ai_chat_id;
    std::string ai_provide_id;
    std::vector<ReqChatImage> images;
    std::optional<std::string> thinking_level;  // trimmed, never empty
    std::int16_t origin = 0;                    // 0 typed in the interface
    ConfirmMode confirm_mode = ConfirmMode::Manual;

    // A blank thinking level gives none; a mode code other than 0..2 gives Manual.
    static ReqChatContext from_payload(ReqChatContextPayload payload);
};

struct ReqAiChatRename {
    std::string id;
    std::string title;
};
VELMORA_JSON(ReqAiChatRename, (id, title))

struct ReqAiChatRevert {
    std::string chat_id;
    std::string item_id;
};
VELMORA_JSON(ReqAiChatRevert, (chat_id, item_id))
VELMORA_JSON_OPTIONS(ReqAiChatRevert, o) { o.camel_case(); }

}  // namespace velmora
