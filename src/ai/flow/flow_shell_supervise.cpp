#include "ai/flow/flow_shell_supervise.hpp"

#include <fmt/format.h>

#include "ai/agent/prompts.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "kiln/agent/drive.hpp"

namespace velmora {

std::string FlowShellSupervise::decide_prompt(const AiRunContext& run, const ShellProcessView& entry,
                                              const SuperviseRound& round) const {
    std::optional<std::string> goal;
    if (auto scene = sessions_->scene(run.req_id)) goal = scene->goal;
    return AgentSupervise::build_user_prompt(entry, round.terminal_kind, round.round, round.seen_bytes, kTailLines,
                                             run.prompt, goal);
}

boost::asio::awaitable<ShellSuperviseDecision> FlowShellSupervise::decide(std::shared_ptr<AiRunContext> run,
                                                                          const ShellProcessView& entry,
                                                                          SuperviseRound round) const {
    const std::string question = decide_prompt(*run, entry, round);
    const auto session = sessions_->get(run->req_id);
    if (!session) throw Error(fmt::format("unknown req_id: {}", run->req_id));
    const auto agent = agents_->get(session->light_provide(),
                                    [&](const entity::ai_provide::Model& row) { return supervise_->build_ai_agent(row); });
    const auto language = prompts::output_language_addon_text(run->addon_messages);
    if (!language) throw Error("output language addon is missing");

    auto runner = kiln_agent::AgentRunner::from_agent(*agent, kiln_core::Message::user(fmt::format("{}\n\n{}", *language, question)));
    // The supervisor's tools act on the same chat request.
    kiln_agent::ToolContext tools;
    tools.insert(RunContextRef(run));
    runner.max_turns(kMaxTurns).tool_concurrency(4).tool_context(std::move(tools));
    const std::string answer = co_await kiln_agent::PromptRequest(std::move(runner)).send();
    auto decision = AgentSupervise::parse_decision(answer);
    if (!decision) throw Error("supervise model returned no parseable decision");
    co_return *decision;
}

VELMORA_COMPONENT(FlowShellSupervise, 200, [](AppRegistry& app) {
    auto supervise = app.require<AgentSupervise>();
    return std::make_shared<FlowShellSupervise>(std::move(supervise), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
