// What the tools over a chat's background tasks share: their components, their
// registration and output, the chat of the calling run and the task look-up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ai/task/task_registry.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ChatSessionCacheManager;
class ToolManager;

namespace task_tools {

// The chat of the run's request; throws "unknown req_id: {}".
std::string chat_of(const ChatSessionCacheManager& sessions, const AiRunContext& run);
// The chat's task; throws "task_id={} is not among this chat's background tasks".
TaskEntryRef require_task(const TaskRegistry& tasks, const std::string& chat_id, const std::string& task_id);
// Leaves the text as the call's one output item and gives it back.
std::string publish(kiln_agent::ToolContext& ctx, std::string text);

}  // namespace task_tools

// `Derived` brings kName, kId, Args, description(), parameters() and
// run(Args, run, chat id, ctx) giving the result text.
template <class Derived>
class TaskToolBase : public ToolBase, public BaseApp {
public:
    TaskToolBase(std::shared_ptr<ToolManager> manager, std::shared_ptr<const TaskRegistry> tasks,
                 std::shared_ptr<const ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)), tasks_(std::move(tasks)), sessions_(std::move(sessions)) {}

    std::int16_t tool_id() const override { return Derived::kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;
    boost::asio::awaitable<void> start() override;

    // Derived::Args, as the wrapper hands it over.
    template <class Args>
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

protected:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const TaskRegistry> tasks_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
