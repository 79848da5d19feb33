// "ask_user": the main agent puts one to five questions with prepared options
// to the user. The call shows them in the chat, closes its card at once and
// ends the round (the run's own finish token); the answer arrives later as
// the user message of a new round, worded by `render_answer`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/json/value.hpp"
#include "core/model/ws/req_payload.hpp"

namespace velmora {

class AgentService;
class ChatSessionCacheManager;
class ToolManager;

struct AskUserOption {
    std::string id;
    std::string label;
};

struct AskUserQuestion {
    std::string id;
    std::string prompt;
    std::vector<AskUserOption> options;
    bool allow_multiple = false;
};

struct ToolAskUserArgs {
    std::vector<AskUserQuestion> questions;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolAskUser : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "ask_user";
    static constexpr std::int16_t kId = 47;
    static constexpr std::size_t kMaxQuestions = 5;
    static constexpr std::string_view kResult =
        "已向用户展示问题，本轮到此结束。用户的回答会以新消息发来；若用户直接发送了其他内容，视为不作答，按新内容继续。";
    using Args = ToolAskUserArgs;

    ToolAskUser(std::shared_ptr<ToolManager> manager, std::shared_ptr<const AgentService> agents,
                std::shared_ptr<const ToolCallDonePush> done, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)), agents_(std::move(agents)), done_(std::move(done)), sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolAskUser"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The first failure as its text; none when the questions may be asked.
    static std::optional<std::string> validate(const Args& args);
    // The questions as the question event carries them (allow_multiple always written).
    static nlohmann::json questions_json(const std::vector<AskUserQuestion>& questions);
    void emit_question(const AiRunContext& run, const std::string& call_id, nlohmann::json questions) const;
    // The next user message from the stored questions and the user's answer;
    // throws "question {} has no answer", "question {} answer is empty" or
    // the JSON reader's error.
    static std::string render_answer(const json::Value& questions, const std::vector<AgentQuestionAnswerItem>& answers);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const ToolCallDonePush> done_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
