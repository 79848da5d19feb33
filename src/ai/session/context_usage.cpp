/*
 * Estimates what a chat's context holds, part by part, and adds the parts up. usage() reads a
 * running round's entry when the chat has one and otherwise loads the stored memory, then prices
 * prompt, tools, MCP tools and summary the same way for both. Only the stored path suspends the
 * coroutine.
 */
#include "ai/session/context_usage.hpp"

#include <nlohmann/json.hpp>

#include "ai/agent/role_prompts.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_collect.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/token_util.hpp"

VELMORA_JSON_IMPL(velmora::ContextUsage);

namespace velmora {

namespace {

// A stored message that is no message the model reads counts as its JSON text.
std::uint64_t stored_messages_tokens(const std::vector<nlohmann::json>& stored) {
    std::vector<kiln_core::Message> messages;
    std::uint64_t odd = 0;
    for (const auto& m : stored) {
        // Each message is decoded on its own, so one that fails does not cost the others their
        // proper estimate.
        try {
            messages.push_back(json::from_value<kiln_core::Message>(json::Value(m)));
        } catch (const std::exception&) {
            odd += token_util::estimate_text_tokens(m.dump());
        }
    }
    return AiChatMemoryService::estimate_messages_tokens(messages) + odd;
}

}  // namespace

// Name, description and the parameters' JSON text are estimated apart and added. Own tools and MCP
// tools both go through here, so their figures compare.
std::uint64_t ContextUsageService::definition_tokens(const kiln_core::ToolDefinition& d) {
    return token_util::estimate_text_tokens(d.name) + token_util::estimate_text_tokens(d.description) +
           token_util::estimate_text_tokens(d.parameters.dump());
}

boost::asio::awaitable<ContextUsage> ContextUsageService::usage(std::string chat_id, std::string provide_id) const {
    ContextUsage u;
    // Reported beside the estimate and not added to the total; 0 when nothing was recorded.
    u.measured = sessions_->context_tokens(chat_id);
    std::shared_ptr<ChatSessionCacheEntry> entry;
    // The round may end between the two look-ups. The entry is then null and the stored memory is
    // used.
    if (auto req = sessions_->get_req_id_by_chat_id(chat_id)) entry = sessions_->get(*req);
    std::string summary;
    // Stays 0 without a running round, and the main prompt is then rendered for 0.
    std::int32_t mode = 0;
    ToolList tools;
    if (entry) {
        u.live = true;
        u.conversation = AiChatMemoryService::estimate_messages_tokens(entry->messages_without_addon());
        auto view = entry->live_view();
        summary = std::move(view.summary);
        u.token_limit = view.token_limit;
        mode = static_cast<std::int32_t>(view.confirm_mode);
        tools = std::move(view.tools);
        entry.reset();
    } else {
        auto memory = co_await memory_->load(chat_id);
        summary = std::move(memory.summary);
        u.conversation = stored_messages_tokens(memory.messages());
        // Without a provider the limit stays 0. A running round ignores `provide_id` and uses its
        // own limit.
        if (!provide_id.empty() && provide_id != "-") {
            if (auto row = co_await provides_->find_by_id(provide_id)) {
                try {
                    // Only a failure to work out the limit is turned into 0; an error from the
                    // look-up above reaches the caller.
                    u.token_limit = provides_->resolve_token_limit(row->get());
                } catch (const std::exception&) {
                    u.token_limit = 0;
                }
            }
        }
        for (auto& t : tools_->tools()) {
            if (t->serves(0)) tools.push_back(std::move(t));
        }
    }
    u.system_prompt = token_util::estimate_text_tokens(prompts::render_main_prompt(mode));
    for (const auto& t : tools) {
        // Deferred tools are left out of the count. The tool is built with a null argument just to
        // read its definition.
        if (!t->deferred()) u.tool_definitions += definition_tokens(t->as_kiln_tool(nullptr).definition());
    }
    for (const auto& t : mcp_->collect_kiln_tools()) u.mcp_tools += definition_tokens(t.definition());
    u.summary = token_util::estimate_text_tokens(summary);
    // Example: 3000 for tools, 1200 prompt, 500 MCP, 300 summary and 5000 conversation give 10000.
    u.total = u.tool_definitions + u.system_prompt + u.mcp_tools + u.summary + u.conversation;
    co_return u;
}

VELMORA_COMPONENT(ContextUsageService, 200, [](AppRegistry& app) {
    auto tools = app.require<ToolManager>();
    auto mcp = app.require<McpToolSource>();
    auto provides = app.require<AiProvideService>();
    auto memory = app.require<AiChatMemoryService>();
    return std::make_shared<ContextUsageService>(std::move(tools), std::move(mcp), std::move(provides),
                                                 std::move(memory), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
