/*
 * Checks a complete task list, renders it as numbered text and stores that text for the running
 * request. call() runs validate() first, so a bad list raises an error before anything is stored.
 * The same text then goes to the session cache and to the published items, while the coroutine
 * itself returns an empty string.
 */
#include "ai/tools/conversation/tool_todo_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(TodoItem, (content, status))
VELMORA_JSON(ToolTodoWriteArgs, (todos))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::TodoItem);
VELMORA_JSON_IMPL(velmora::ToolTodoWriteArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {
// validate() compares a status with these exactly, so "Pending" is refused. parameters() builds
// its enum from this array, but description() repeats the names by hand.
constexpr std::array<std::string_view, 4> kStatuses = {"pending", "in_progress", "completed", "cancelled"};
}  // namespace

std::string ToolTodoWrite::description() const {
    return "维护本会话的任务清单。多步骤任务开始前先列出计划；每完成一步立即把该项标为 completed 并提交更新，再继续下一步。"
           "todos 是全量清单，每次都要提交完整列表。status 只能是 pending、in_progress、completed、cancelled，"
           "同一时间至多一项 in_progress。content 语言遵循 [输出语言]。此工具只记录与展示，不执行任何操作。";
}

kiln_agent::Value ToolTodoWrite::parameters() const {
    const njson item = {
        {"type", "object"},
        {"properties",
         {{"content", {{"type", "string"}, {"description", "任务内容，一句话，语言遵循 [输出语言]"}}},
          {"status", {{"type", "string"}, {"enum", kStatuses}, {"description", "任务状态"}}}}},
        {"required", {"content", "status"}},
    };
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties", {{"todos", {{"type", "array"}, {"items", item}, {"description", "全量任务清单，按执行顺序排列"}}}}},
        {"required", {"todos"}},
    });
}

// Stops at the first problem and checks the list's size before its items. 50 items pass and 51 do
// not; content made up of white space counts as empty.
std::optional<std::string> ToolTodoWrite::validate(const std::vector<TodoItem>& items) {
    if (items.empty()) return "todos is empty";
    if (items.size() > kMaxItems) return fmt::format("too many todos: {} exceeds limit {}", items.size(), kMaxItems);
    for (const auto& item : items) {
        if (utf8_util::trim(item.content).empty()) return "todo content is empty";
        if (std::find(kStatuses.begin(), kStatuses.end(), item.status) == kStatuses.end()) {
            return fmt::format("invalid todo status: {}", item.status);
        }
    }
    return std::nullopt;
}

// Expects a list that validate() accepted. A first item " a " with status pending becomes the line
// "1. [pending] a".
std::string ToolTodoWrite::render(const std::vector<TodoItem>& items) {
    std::string out = "任务清单已更新：";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += fmt::format("\n{}. [{}] {}", i + 1, items[i].status, utf8_util::trim(items[i].content));
    }
    return out;
}

awaitable<std::string> ToolTodoWrite::call(Args args, kiln_agent::ToolContext& ctx) const {
    if (auto failure = validate(args.todos)) throw AiToolError::execution(std::move(*failure));
    std::string text = render(args.todos);
    // Without a run context there is no request id to store the list under, so the snapshot is
    // skipped and the item is still published. This has to come before the next statement, which
    // moves text away.
    if (const AiRunContext* run = run_context_of(ctx)) sessions_->set_todo_snapshot(run->req_id, text);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, std::move(text))});
    co_return std::string();
}

kiln_agent::DynamicTool ToolTodoWrite::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolTodoWrite::start() {
    manager_->register_tool(std::make_shared<ToolTodoWrite>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolTodoWrite, 200, [](AppRegistry& app) {
    return std::make_shared<ToolTodoWrite>(app.require<ToolManager>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
