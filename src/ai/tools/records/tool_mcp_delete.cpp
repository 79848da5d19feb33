#include "ai/tools/records/tool_mcp_delete.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
VELMORA_JSON(ToolMcpDeleteArgs, (id, internal_call_id))
VELMORA_JSON_OPTIONS(ToolMcpDeleteArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolMcpDeleteArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

std::string ToolMcpDelete::description() const {
    return "删除本应用一条已有的 MCP 服务。先用 select_all_mcp 查到 id，再传 id 删除。仅在用户明确要求删除本应用 MCP "
           "时使用。执行前会请求用户确认。";
}

kiln_agent::Value ToolMcpDelete::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties", {{"id", {{"type", "string"}, {"description", "要删除的 MCP id（用 select_all_mcp 查到）"}}}}},
        {"required", {"id"}},
    });
}

awaitable<std::string> ToolMcpDelete::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    const std::string call_id = gated_call::call_id_of(args.internal_call_id);
    njson shown = json::to_value(args).raw();
    co_await parts_.approve(run, call_id, kName, std::move(shown), {});
    std::optional<std::string> failure;
    try {
        co_await parts_.servers->delete_server(args.id, McpStarter::Model);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    co_return co_await parts_.refreshed(run, ctx, fmt::format("已删除 MCP：{}", args.id));
}

kiln_agent::DynamicTool ToolMcpDelete::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolMcpDelete::start() {
    parts_.manager->register_tool(std::make_shared<ToolMcpDelete>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolMcpDelete, 200, [](AppRegistry& app) {
    return std::make_shared<ToolMcpDelete>(mcp_change::Parts::from(app));
});

}  // namespace velmora
