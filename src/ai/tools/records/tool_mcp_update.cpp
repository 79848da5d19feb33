#include "ai/tools/records/tool_mcp_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tuple>

#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_ai_mcp_server.hpp"
#include "ai/tools/support/gated_call.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolMcpUpdateArgs,
             (id, name, transport, enabled, command, args, env, url, headers, timeout_secs, internal_call_id))
VELMORA_JSON_OPTIONS(ToolMcpUpdateArgs, o) { o.rename("internal_call_id", "__internal_call_id").defaults({"enabled"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolMcpUpdateArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

std::string ToolMcpUpdate::description() const {
    return "修改本应用一条已有的 MCP 服务。先用 select_all_mcp 查到 id，再传 id 与新的 name / transport / command / args / "
           "env / url / headers / enabled 覆盖。仅在用户明确要求修改本应用 MCP 时使用。执行前会请求用户确认。";
}

kiln_agent::Value ToolMcpUpdate::parameters() const {
    auto text = [](const char* d) { return njson{{"type", "string"}, {"description", d}}; };
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"id", text("要修改的 MCP id（用 select_all_mcp 查到）")},
          {"name", text("MCP 服务名")},
          {"transport", {{"type", "integer"}, {"description", "0=stdio，1=http"}}},
          {"enabled", {{"type", "boolean"}, {"default", true}, {"description", "是否启用，默认 true"}}},
          {"command", text("stdio 启动命令")},
          {"args", text("stdio 参数，JSON 字符串数组")},
          {"env", text("stdio 环境变量，JSON 字符串对象")},
          {"url", text("http 传输的 URL")},
          {"headers", text("http 请求头，JSON 字符串对象")},
          {"timeout_secs", {{"type", "integer"}, {"description", "工具超时秒数"}}}}},
        {"required", {"id", "name", "transport"}},
    });
}

awaitable<std::string> ToolMcpUpdate::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    const std::string call_id = gated_call::call_id_of(args.internal_call_id);
    njson shown = json::to_value(args).raw();
    co_await parts_.approve(run, call_id, kName, std::move(shown),
                            "修改后该 stdio 服务由助手重启，在沙箱中运行，不能打开 Unix 域套接字"
                            "（会话总线、tmux、代理、容器引擎等）；用户在设置中亲自保存后才可以");

    std::optional<entity::ai_mcp_server::Model> row;
    std::optional<std::string> failure;
    try {
        auto stored = co_await parts_.servers->find_by_id(args.id);
        if (stored) row = *stored->read();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    if (!row) throw AiToolError::execution(fmt::format("mcp not found: {}", args.id));
    const auto runs = [](const entity::ai_mcp_server::Model& r) { return std::make_tuple(r.transport, r.command, r.args, r.env); };
    const auto before = runs(*row);
    row->name = args.name;
    row->transport = args.transport;
    row->enabled = args.enabled;
    row->command = std::move(args.command);
    row->args = std::move(args.args);
    row->url = std::move(args.url);
    row->timeout_secs = args.timeout_secs;
    // The listing hides these two, so a call that leaves them out keeps them.
    if (args.env) row->env = std::move(args.env);
    if (args.headers) row->headers = std::move(args.headers);
    // What it runs is the assistant's now, until the user saves the row again.
    if (runs(*row) != before) row->user_saved_at.reset();
    try {
        co_await parts_.servers->update_server(std::move(*row), McpStarter::Model);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    co_return co_await parts_.refreshed(run, ctx, fmt::format("已更新 MCP：{}", args.name));
}

kiln_agent::DynamicTool ToolMcpUpdate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolMcpUpdate::start() {
    parts_.manager->register_tool(std::make_shared<ToolMcpUpdate>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolMcpUpdate, 200, [](AppRegistry& app) {
    return std::make_shared<ToolMcpUpdate>(mcp_change::Parts::from(app));
});

}  // namespace velmora
