// Controller of "/ai_chat_item": the generic routes, a chat's items, whether
// a request of the chat runs, the chats found by keyword and how full a
// chat's context is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/service/service_ai_chat_item.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/context_usage.hpp"
#include "app/control/control_base.hpp"

namespace velmora {

class AiChatItemController : public BaseControl<AiChatItemService> {
public:
    AiChatItemController(std::shared_ptr<AiChatItemService> service, std::shared_ptr<ChatSessionCacheManager> sessions,
                         std::shared_ptr<const ContextUsageService> usage)
        : BaseControl(std::move(service)), sessions_(std::move(sessions)), usage_(std::move(usage)) {}
    std::string_view name() const override { return "AiChatItemController"; }

    Task<ResultModel<std::vector<Row>>> select_by_chat_id(std::string chat_id) const;
    // The running request's id, or null.
    ResultModel<std::optional<std::string>> is_running(const std::string& chat_id) const;
    Task<ResultModel<std::vector<std::string>>> search_chat_ids(std::string q) const;
    // How full the chat's context is; `provide_id` "-" names no provider.
    Task<ResultModel<ContextUsage>> context_usage(std::string chat_id, std::string provide_id) const;

private:
    std::shared_ptr<ChatSessionCacheManager> sessions_;
    std::shared_ptr<const ContextUsageService> usage_;
};

}  // namespace velmora
