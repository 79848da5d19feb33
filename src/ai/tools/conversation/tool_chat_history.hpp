// "chat_history": conversation no longer in the context. On the request's
// own chat it reads only what lies before the hot memory; with another
// chat's id it pages through that chat in time order or searches it. The
// bound form is fixed to one chat and needs no running request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AiChatItemService;
class ChatSessionCacheManager;
class ToolCallDonePush;
class ToolManager;

struct ToolChatHistoryArgs {
    std::optional<std::string> chat_id;
    std::optional<std::string> scope;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> query;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolChatHistory : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "chat_history";
    static constexpr std::int16_t kId = 27;
    using Args = ToolChatHistoryArgs;

    ToolChatHistory(std::shared_ptr<const AiChatItemService> items, std::shared_ptr<const ToolCallDonePush> done,
                    std::shared_ptr<ToolManager> manager, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : items_(std::move(items)), done_(std::move(done)), manager_(std::move(manager)), sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolChatHistory"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The result for `own_chat` (the request's or the bound chat) with the
    // hot memory starting at `boundary`; throws AiToolError with its text.
    boost::asio::awaitable<std::string> query(std::string own_chat, std::optional<std::string> boundary,
                                              Args args) const;
    // The item id of the first remembered turn that has one.
    std::optional<std::string> memory_start_item_id(const std::string& req_id) const;
    // Pushes "cancelled" as the call's result and gives it back.
    std::string push_cancelled(const AiRunContext& run, const std::string& call_id) const;

private:
    std::shared_ptr<const AiChatItemService> items_;
    std::shared_ptr<const ToolCallDonePush> done_;
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

// The same tool fixed to one chat, for agents that run outside a chat request.
class ToolChatHistoryBound {
public:
    static constexpr std::string_view kName = ToolChatHistory::kName;
    using Args = ToolChatHistoryArgs;

    ToolChatHistoryBound(ToolChatHistory tool, std::string chat_id) : tool_(std::move(tool)), chat_id_(std::move(chat_id)) {}

    std::string description() const { return tool_.description(); }
    kiln_agent::Value parameters() const { return tool_.parameters(); }
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;
    // Wrapped within the tool's budget; it reports to no chat.
    kiln_agent::DynamicTool as_kiln_tool() const;

private:
    ToolChatHistory tool_;
    std::string chat_id_;
};

}  // namespace velmora
