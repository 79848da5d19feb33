/*
 * Puts the model's questions to the user and later turns the stored questions and the answers into
 * text for the model. call checks the arguments, sends the question event through the agent
 * service, cancels the run's stop token and then reports its fixed result both as a done event and
 * as a published item. It doesn't wait for the user, so nothing here holds the questions between
 * the two halves: render_answer gets them back as JSON and has to read what questions_json wrote.
 * The two must therefore keep the same field names.
 */
#include "ai/tools/conversation/tool_ask_user.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// The id is what an answer refers to, while the label is what render_answer puts into the text.
VELMORA_JSON(AskUserOption, (id, label))
VELMORA_JSON(AskUserQuestion, (id, prompt, options, allow_multiple))
VELMORA_JSON_OPTIONS(AskUserQuestion, o) { o.defaults({"options", "allow_multiple"}); }
// The renamed key is absent from parameters(), so the model isn't told about it; call refuses to
// go on without it.
VELMORA_JSON(ToolAskUserArgs, (questions, internal_call_id))
VELMORA_JSON_OPTIONS(ToolAskUserArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::AskUserOption);
VELMORA_JSON_IMPL(velmora::AskUserQuestion);
VELMORA_JSON_IMPL(velmora::ToolAskUserArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

// This text is read by the model. It says that the round ends after the call, which matches the
// stop token cancelled in call.
std::string ToolAskUser::description() const {
    return "向用户提问。当缺少只有用户才能提供的关键信息、或需要用户在多个可行方案中做决定时使用；能自行查证的问题不要问。"
           "调用后本轮立即结束，用户的回答会以新消息发来。每个问题给出候选项，把推荐项放第一个；用户可以单选/多选，"
           "也可以手动补充说明或跳过。";
}

kiln_agent::Value ToolAskUser::parameters() const {
    const njson option = {
        {"type", "object"},
        {"properties",
         {{"id", {{"type", "string"}, {"description", "选项唯一标识，如 a"}}},
          {"label", {{"type", "string"}, {"description", "选项展示文本，语言遵循 [输出语言]"}}}}},
        {"required", {"id", "label"}},
    };
    // Built from the option schema above. allow_multiple is left out of the required list because
    // the JSON reader has a default for it.
    const njson question = {
        {"type", "object"},
        {"properties",
         {{"id", {{"type", "string"}, {"description", "问题唯一标识，如 q1"}}},
          {"prompt", {{"type", "string"}, {"description", "问题内容，语言遵循 [输出语言]"}}},
          {"options",
           {{"type", "array"},
            {"items", option},
            {"description", "候选项，至少 2 个；推荐项放第一个并在文本末尾标注（推荐）；每项 label 语言遵循 [输出语言]"}}},
          {"allow_multiple", {{"type", "boolean"}, {"description", "是否允许多选，默认 false"}}}}},
        {"required", {"id", "prompt", "options"}},
    };
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties", {{"questions", {{"type", "array"}, {"items", question}, {"description", "问题列表，最多 5 个"}}}}},
        {"required", {"questions"}},
    });
}

// Checks run in order and the first failure is returned, so a list that is too long is reported
// before a blank id inside it. Ids and prompts made of white space count as empty.
std::optional<std::string> ToolAskUser::validate(const Args& args) {
    if (args.questions.empty()) return "questions is empty";
    if (args.questions.size() > kMaxQuestions) return fmt::format("questions allows at most {} entries", kMaxQuestions);
    for (const auto& q : args.questions) {
        if (utf8_util::trim(q.id).empty()) return "question id is empty";
        if (utf8_util::trim(q.prompt).empty()) return "question prompt is empty";
    }
    return std::nullopt;
}

// Starting from explicit arrays matters: a question without options is written with [] and not
// null, and an empty question list is [] too.
njson ToolAskUser::questions_json(const std::vector<AskUserQuestion>& questions) {
    njson out = njson::array();
    for (const auto& q : questions) {
        njson options = njson::array();
        for (const auto& o : q.options) options.push_back({{"id", o.id}, {"label", o.label}});
        out.push_back({{"id", q.id}, {"prompt", q.prompt}, {"options", std::move(options)},
                       {"allow_multiple", q.allow_multiple}});
    }
    return out;
}

// An unknown request is logged and skipped without an exception, so call still ends the round and
// returns its result even though no question event went out.
void ToolAskUser::emit_question(const AiRunContext& run, const std::string& call_id, njson questions) const {
    auto chat_id = sessions_->chat_id(run.req_id);
    if (!chat_id) {
        spdlog::warn("[ai] 推送提问事件失败：未知 req_id={}", run.req_id);
        return;
    }
    // The item id ties the event to the tool call's own chat item; it is looked up by request and
    // call id and handed on as found.
    auto item_id = sessions_->get_tool_item_id(run.req_id, call_id);
    RespAgentQuestion q;
    q.head.req_id = run.req_id;
    q.run_id = run.run_id;
    q.call_id = call_id;
    q.tool_id = std::string(kName);
    q.questions = json::Value(std::move(questions));
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::Question, std::move(q)), std::move(*chat_id),
                                 std::nullopt, std::move(item_id));
}

awaitable<std::string> ToolAskUser::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    // Validation comes before the first side effect, so a refused call shows no questions and
    // leaves the round running, and the model receives the failure text.
    if (auto failure = validate(args)) throw AiToolError::execution(std::move(*failure));
    emit_question(run, *args.internal_call_id, questions_json(args.questions));
    // The run's own token: the round ends at its next model call, the request goes on.
    run.stop.cancel();
    std::string text(kResult);
    done_->push_tool_call_done_event(run, *args.internal_call_id, text);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

// Walks the questions in the order they were asked, not the order of the answers, and fails on the
// first one left without usable content. An answer whose question id was never asked has no effect
// on the text.
std::string ToolAskUser::render_answer(const json::Value& questions, const std::vector<AgentQuestionAnswerItem>& answers) {
    const auto asked = json::from_value<std::vector<AskUserQuestion>>(questions);
    std::string out = "[用户回答] 以下是用户对 ask_user 提问的作答，按此继续：";
    for (const auto& q : asked) {
        const auto item = std::find_if(answers.begin(), answers.end(),
                                       [&](const AgentQuestionAnswerItem& a) { return a.question_id == q.id; });
        if (item == answers.end()) throw Error(fmt::format("question {} has no answer", q.id));
        std::vector<std::string> parts;
        // Looping over the offered options gives labels in their offered order and drops ids that
        // were not offered. With options a "Red" and b "Blue", chosen ids [b, a] and the text "
        // soon ", the parts are Red, Blue, soon.
        for (const auto& o : q.options) {
            if (std::find(item->option_ids.begin(), item->option_ids.end(), o.id) != item->option_ids.end()) {
                parts.push_back(o.label);
            }
        }
        if (item->text) {
            const auto text = utf8_util::trim(*item->text);
            if (!text.empty()) parts.emplace_back(text);
        }
        // Reached when no chosen id matches an option and the text is missing or blank, so a
        // skipped question needs some text to pass.
        if (parts.empty()) throw Error(fmt::format("question {} answer is empty", q.id));
        out += fmt::format("\n{}：{}", q.prompt, fmt::join(parts, "、"));
    }
    return out;
}

kiln_agent::DynamicTool ToolAskUser::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolAskUser::start() {
    // The manager gets a copy of this object; its members are shared pointers, so both use the
    // same services.
    manager_->register_tool(std::make_shared<ToolAskUser>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolAskUser, 200, [](AppRegistry& app) {
    return std::make_shared<ToolAskUser>(app.require<ToolManager>(), app.require<AgentService>(),
                                         app.require<ToolCallDonePush>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
