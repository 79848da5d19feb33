// "task": the main agent hands a self-contained piece of work to a sub-agent,
// a nested run of itself with a fresh context, a task message, a scope and
// guard hooks. The call waits through the coordinator: it returns the report,
// or the task id once the sub-agent has gone on in the background.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AgentMain;
class AgentService;
class AiTaskSession;
class ChatSessionCacheManager;
class SubagentToolPush;
class SystemInfoService;
class TaskCoordinator;
class TaskRegistry;
class ToolManager;

struct ToolTaskArgs {
    std::optional<std::string> title;
    std::string prompt;
    std::optional<std::vector<std::string>> scope;
    std::optional<std::string> internal_call_id;
};

class ToolTask : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "task";
    static constexpr std::int16_t kId = 42;
    static constexpr std::size_t kTraceLines = 60;
    static constexpr std::string_view kFollowUp = "材料已经够了。不要再调用任何工具，直接输出最终报告。";
    using Args = ToolTaskArgs;

    struct Parts {
        std::shared_ptr<const AgentMain> main;
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<const AgentService> agents;
        std::shared_ptr<const TaskRegistry> tasks;
        std::shared_ptr<const AiTaskSession> session;
        std::shared_ptr<const TaskCoordinator> coordinator;
        std::shared_ptr<const SubagentToolPush> push;
        std::shared_ptr<const SystemInfoService> system;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
    };

    explicit ToolTask(Parts parts) : p_(std::move(parts)) {}
    std::string_view name() const override { return "ToolTask"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    // How long a call waits for its sub-agent before it goes to the background.
    static std::uint64_t limit_secs();
    static void set_limit_secs_for_test(std::uint64_t secs);

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    Parts p_;
};

}  // namespace velmora
