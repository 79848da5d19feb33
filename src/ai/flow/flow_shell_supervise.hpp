// Answers one supervision question about a local command that has not ended:
// the command's state and the chat's request become a prompt, the supervise
// role runs on the session's light model with the process tools, and its
// answer becomes the decision.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ai/agent/role_output.hpp"
#include "ai/provide/provide_factory.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AiRunContext;
class ChatSessionCacheManager;

// What the prompt reports about one round.
struct SuperviseRound {
    std::uint64_t round = 0;
    std::string terminal_kind;
    std::uint64_t seen_bytes = 0;  // output length at the previous decision
};

class FlowShellSupervise : public BaseApp {
public:
    static constexpr std::size_t kTailLines = 60;
    static constexpr std::uint64_t kMaxTurns = 6;

    FlowShellSupervise(std::shared_ptr<const AgentSupervise> supervise,
                       std::shared_ptr<const ChatSessionCacheManager> sessions)
        : supervise_(std::move(supervise)), sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "FlowShellSupervise"; }

    // The round's question: the request's goal and text, then the command's state.
    std::string decide_prompt(const AiRunContext& run, const ShellProcessView& entry, const SuperviseRound& round) const;
    // Throws Error: "unknown req_id: {}", "output language addon is missing",
    // the model's own failure, or "supervise model returned no parseable decision".
    boost::asio::awaitable<ShellSuperviseDecision> decide(std::shared_ptr<AiRunContext> run,
                                                          const ShellProcessView& entry, SuperviseRound round) const;

private:
    std::shared_ptr<const AgentSupervise> supervise_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    std::shared_ptr<const RowAgentCache> agents_ = std::make_shared<RowAgentCache>();
};

}  // namespace velmora
