// "todo_write": the main agent's task list for one request. Every call sends
// the whole list; the rendered text becomes the request's to-do snapshot,
// which the session-context hook shows the model before its later calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ChatSessionCacheManager;
class ToolManager;

struct TodoItem {
    std::string content;
    std::string status;
};

struct ToolTodoWriteArgs {
    std::vector<TodoItem> todos;
};

class ToolTodoWrite : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "todo_write";
    static constexpr std::int16_t kId = 41;
    static constexpr std::size_t kMaxItems = 50;
    using Args = ToolTodoWriteArgs;

    ToolTodoWrite(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)), sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolTodoWrite"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The first failure as its text; none for a list that may be kept.
    static std::optional<std::string> validate(const std::vector<TodoItem>& items);
    static std::string render(const std::vector<TodoItem>& items);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
