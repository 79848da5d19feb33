// Skill extraction: a chat's history and/or the user's notes become one
// reusable skill (name, description, procedure, sort) written by the skill
// agent, which may read the bound chat and search or fetch pages. Each run
// is registered under the caller's task id, where it can be cancelled. The
// skill goes back to the caller; nothing is stored here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/base_app.hpp"
#include "base/sync.hpp"
#include "core/entity/ai_provide.hpp"
#include "core/entity/ai_skill.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/tools/tool_base.hpp"
#include "kiln/agent/agent.hpp"

namespace velmora {

class AiChatItemService;
class AiProvideService;
class ConfigService;
class ToolManager;

class FlowAgentSkill : public BaseApp {
public:
    using Skill = entity::ai_skill::Model;
    using Request = entity::ai_skill::ReqGenerateSkill;
    static constexpr std::uint64_t kMaxTurns = 100;
    static constexpr std::string_view kEmpty = "（无）";
    static constexpr std::string_view kNoTools = "（当前无已注册 builtin 工具）";

    FlowAgentSkill(std::shared_ptr<const ToolManager> tools, std::shared_ptr<const ConfigService> config,
                   std::shared_ptr<const AiProvideService> provides, std::shared_ptr<const AiChatItemService> items);
    std::string_view name() const override { return "FlowAgentSkill"; }

    // 40060 for a blank id, 40061 when the id is already registered.
    CancelToken begin_task(const std::string& task_id) const;
    // 40062 when nothing runs under the id; else removes it and cancels it.
    void cancel_task(const std::string& task_id) const;
    // Removes the id if it is there; never cancels.
    void end_task(const std::string& task_id) const;
    static void ensure_not_cancelled(const CancelToken& token);

    // The skill read from the agent's answer (id empty). Throws 40002, 40063,
    // 40064, 40083, or the lookup's, the agent's or the run's own error. The
    // extraction runs as one task of its own, raced against `token`;
    // `at_end` runs once that task has ended, whatever its outcome.
    boost::asio::awaitable<Skill> extract(Request req, CancelToken token, std::function<void()> at_end = {}) const;
    boost::asio::awaitable<entity::ai_provide::Model> resolve_provide(std::string id) const;
    // "- {name}: {description}" of every registered tool, in registry order.
    std::string build_tool_catalog() const;
    // The user prompt's head as a request now sends it.
    std::string prompt_head(bool chat_bound) const;
    // chat_history bound to the chat (when given), web_fetch, web_search.
    std::vector<kiln_agent::DynamicTool> build_callable_tools(const std::optional<std::string>& chat_id) const;
    static std::string build_user_prompt(bool chat_bound, const std::optional<std::string>& key_points,
                                         const std::optional<std::string>& draft_name,
                                         const std::optional<std::string>& draft_description,
                                         const std::optional<std::string>& draft_content,
                                         const std::string& tool_catalog);
    // The prompt's two parts: the binding's notes and the catalogue, then the draft and notes.
    static std::string user_prompt_head(bool chat_bound, const std::string& tool_catalog);
    static std::string user_prompt_tail(const std::optional<std::string>& key_points,
                                        const std::optional<std::string>& draft_name,
                                        const std::optional<std::string>& draft_description,
                                        const std::optional<std::string>& draft_content);
    static std::string_view system_prompt();
    // The skill of an answer, or 40083 after a warning.
    static Skill parse_skill(std::string_view answer);
    static std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);

private:
    // The extraction itself, not raced against the cancel.
    boost::asio::awaitable<Skill> run_extract(Request req) const;

    // The running extractions by task id, split in shards so that requests
    // rarely wait on each other.
    struct Shard {
        std::mutex mu;
        std::unordered_map<std::string, CancelToken> tasks;
    };
    struct Tasks {
        std::array<Shard, 16> shards;
        Shard& of(const std::string& id);
    };

    // The catalogue and both prompt heads, made from one tool list. A tool
    // whose description varies has its line read again for each request:
    // `parts` are the kept catalogue text around those lines.
    struct Texts {
        ToolList tools;
        std::vector<ToolRef> varying;
        std::vector<std::string> parts;
        // Unbound, bound: each head up to the first varying line; while
        // nothing varies, the whole head.
        std::array<std::string, 2> leads;
        std::string catalog() const;
        // `before`, the head as it reads now and `after`, made in one allocation.
        std::string message(bool chat_bound, std::string_view before, std::string_view after) const;
    };
    struct TextCache {
        std::mutex mu;
        std::shared_ptr<const Texts> made;
    };
    std::shared_ptr<const Texts> texts() const;

    std::shared_ptr<const ToolManager> tools_;
    // web_fetch and web_search, in that order: they hold no state, so they are
    // wrapped once and copied into each agent.
    std::vector<kiln_agent::DynamicTool> web_tools_;
    std::shared_ptr<const ConfigService> config_;
    std::shared_ptr<const AiProvideService> provides_;
    std::shared_ptr<const AiChatItemService> items_;
    std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
    std::shared_ptr<TextCache> texts_ = std::make_shared<TextCache>();
    // The agent of a run bound to no chat: its tools are the same for every run.
    std::shared_ptr<const RowAgentCache> unbound_agents_ = std::make_shared<RowAgentCache>();
};

}  // namespace velmora
