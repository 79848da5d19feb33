// The chat flow of one user turn: the turn's addon messages (machine status,
// time, referenced targets), the routing verdict (restored scene or router
// run), the chat title, scene, output language and goal, and the run of the
// direct-answer or the main agent through the stream runner. It keeps nothing
// itself: per-request state lives in the request's session entry and in the
// arguments.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "base/base_app.hpp"
#include "kiln/core/completion/message.hpp"
#include "platform/service/service_system_util.hpp"

namespace velmora {

class AgentMain;
class AgentRouter;
class AgentDirect;
class AiStreamRunner;
class AgentService;
class GroupService;
class DeviceService;
class ConfigService;
class McpClientPool;
class AiChatService;
class AiChatItemService;
class ChatSessionCacheManager;

class FlowAgentChat : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    using Messages = std::vector<kiln_core::Message>;

    // The components the flow works with, in lookup order.
    struct Parts {
        std::shared_ptr<AgentMain> main;
        std::shared_ptr<AgentRouter> router;
        std::shared_ptr<AgentDirect> direct;
        std::shared_ptr<AiStreamRunner> runner;
        std::shared_ptr<AgentService> agents;
        std::shared_ptr<GroupService> groups;
        std::shared_ptr<DeviceService> devices;
        std::shared_ptr<ConfigService> config;
        std::shared_ptr<McpClientPool> mcp;
        std::shared_ptr<AiChatService> chats;
        std::shared_ptr<AiChatItemService> items;
        std::shared_ptr<SystemInfoService> system;
        std::shared_ptr<ChatSessionCacheManager> sessions;
    };

    // Below this a gap since the last exchange is not mentioned.
    static constexpr std::int64_t kGapMinMs = 300000;
    // The router's share of the history.
    static constexpr std::size_t kRouterHistory = 12;

    // A role's agent built ahead of its run from a clone of the role, or the
    // error its build threw; neither while the build has not run.
    template <class Agent>
    struct BuiltAgent {
        std::shared_ptr<const Agent> clone;
        std::optional<kiln_agent::Agent> agent;
        std::exception_ptr error;
    };
    using BuiltRouter = BuiltAgent<AgentRouter>;
    using BuiltMain = BuiltAgent<AgentMain>;
    // What a turn settles before its addon messages: the scene it restores,
    // or else the router built while the status is still being read.
    struct Routing {
        std::optional<RouterDecision> restored;
        std::exception_ptr restore_error;
        std::shared_ptr<BuiltRouter> router;
    };

    explicit FlowAgentChat(Parts parts) : parts_(std::move(parts)) {}
    std::string_view name() const override { return "AgentFlow"; }

    // ---- what the chat service calls, once per turn, in this order

    // Restores the scene, or else builds the router. Throws nothing: `run`
    // meets what failed where it would have met it.
    Task<Routing> prepare_routing(std::string req_id) const;
    // Status, time and reference messages, each appended to the history and
    // to the returned list. A failing step throws its error, and the
    // messages appended before it are taken out of the history again.
    // `status`, when given, yields the status text begun earlier.
    Task<Messages> build_addon_messages(std::string req_id, std::string message,
                                        std::shared_ptr<SharedHistory> history,
                                        std::function<Task<std::string>()> status = {}) const;
    // One turn to its end. `addon` is the list the build returned: the
    // language message is appended to it (and the session's copy replaced);
    // the caller keeps it alive until the turn returns. Throws the error
    // that ended the turn. Without `routing`, it is prepared here.
    Task<void> run(std::string req_id, std::string prompt, std::vector<kiln_core::UserContent> images,
                   std::shared_ptr<SharedHistory> history, Messages& addon, CancellationToken cancel,
                   std::optional<Routing> routing = std::nullopt) const;
    // Every history message equal to one of `addon`, wherever it stands.
    static void remove_addon_messages(SharedHistory& history, const Messages& addon);

    // ---- steps of the turn

    // A scene kept for a continued request; throws "unknown scene task_kind: {}".
    std::optional<RouterDecision> restore_scene(const std::string& req_id) const;
    void emit_status(const std::string& req_id) const;
    // On a serving thread, the main agent's tools are bound and the agent
    // built while the router's request is out, where the thread would wait
    // idle; the slot holds the agent once built. None elsewhere.
    std::shared_ptr<BuiltMain> bind_main_beside_router(const std::string& req_id,
                                                       const boost::asio::any_io_executor& ex) const;
    // Always a decision: the router's, or the fallback after a failed run
    // (or build). `router`, when given, is the router built earlier.
    Task<RouterDecision> classify(std::string req_id, std::string prompt, Messages addon,
                                  std::shared_ptr<SharedHistory> history, CancellationToken cancel,
                                  std::shared_ptr<BuiltRouter> router = nullptr) const;
    Task<std::shared_ptr<BuiltRouter>> build_router(std::string req_id) const;
    Task<void> apply_title(std::string req_id, RouterDecision decision) const;
    // Throws "分流未给出 language req_id={}" for a decision without language.
    void apply_language(const std::string& req_id, SharedHistory& history, Messages& addon,
                        const RouterDecision& decision) const;
    void apply_goal(const std::string& req_id, SharedHistory& history, const RouterDecision& decision) const;

    // ---- addon steps

    // From the machine's facts when given (read beforehand), else read here.
    Task<std::string> build_status_message(std::optional<SystemInfoService::MachineFacts> facts = std::nullopt) const;
    Task<std::string> build_time_message(std::string req_id) const;
    Task<std::optional<std::string>> resolve_last_chat_gap(std::string req_id) const;
    static std::string format_gap(std::int64_t gap_ms);
    // The time text at `now_ms` in the process's local zone, without the gap line.
    static std::string format_time(std::int64_t now_ms);

    // The "[Current Goal]" message and its test.
    static kiln_core::Message goal_message(std::string_view goal);
    static bool is_goal_message(const kiln_core::Message& message);

    const Parts& parts() const { return parts_; }

private:
    // One run profile of the turn.
    struct Profile {
        AgentRole role;
        std::size_t max_turns;
        std::size_t tool_concurrency;
        AiRunFlags flags;
    };
    template <class Output, class Agent>
    Task<Output> run_agent_stream(std::shared_ptr<Agent> agent, Profile profile, std::string req_id,
                                  std::string prompt, std::vector<kiln_core::UserContent> images,
                                  std::shared_ptr<SharedHistory> history, Messages addon,
                                  CancellationToken cancel) const;
    // Never throws: a failed build is kept in the result.
    template <class Agent>
    static Task<BuiltAgent<Agent>> build_clone(std::shared_ptr<Agent> role, std::string req_id);
    // The run of an agent already built from `clone`.
    template <class Output, class Agent>
    Task<Output> run_built_stream(std::shared_ptr<const Agent> clone, kiln_agent::Agent built, Profile profile,
                                  std::string req_id, std::string prompt, std::vector<kiln_core::UserContent> images,
                                  std::shared_ptr<SharedHistory> history, Messages addon,
                                  CancellationToken cancel) const;
    Task<RouterDecision> fallback_decision() const;

    Parts parts_;
};

}  // namespace velmora
