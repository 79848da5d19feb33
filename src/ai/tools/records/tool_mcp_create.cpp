#include "ai/tools/records/tool_mcp_create.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/service/service_ai_mcp_server.hpp"
#include "ai/tools/support/gated_call.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolMcpCreateArgs,
             (name, transport, sort, enabled, command, args, env, url, headers, timeout_secs, internal_call_id))
VELMORA_JSON_OPTIONS(ToolMcpCreateArgs, o) {
    o.rename("internal_call_id", "__internal_call_id").defaults({"sort", "enabled"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolMcpCreateArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace mcp_change {

namespace {

bool plain_word(std::string_view item) {
    if (item.empty()) return false;
    for (unsigned char c : item) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos || c >= 0x80;
        if (!safe) return false;
    }
    return true;
}

std::string shell_quoted(std::string_view item) {
    if (plain_word(item)) return std::string(item);
    std::string out = "'";
    for (char c : item) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::string launch_line(std::string_view command, const std::optional<std::string>& args) {
    std::string line(utf8_util::trim(command));
    if (!args) return line;
    const auto items = njson::parse(*args, nullptr, false);
    if (!items.is_array()) return line;
    for (const auto& item : items) {
        if (!item.is_string()) return std::string(utf8_util::trim(command));
        line += ' ';
        line += shell_quoted(item.get<std::string>());
    }
    return line;
}

Parts Parts::from(AppRegistry& app) {
    return Parts{app.require<ToolManager>(), app.require<ToolActivationStore>(), app.require<AiMcpServerService>(),
                 app.require<ToolConflictManager>()};
}

awaitable<void> Parts::approve(const AiRunContext& run, const std::string& call_id, std::string_view tool,
                               njson shown, std::string_view note) const {
    shown["__internal_call_id"] = nullptr;
    if (shown.value("transport", -1) == 0) shown["sandbox"] = note;
    // What the pool will start is what the command rules and the user judge.
    if (shown.contains("command") && shown["command"].is_string()) {
        std::optional<std::string> args;
        if (shown.contains("args") && shown["args"].is_string()) args = shown["args"].get<std::string>();
        shown["command"] = launch_line(shown["command"].get<std::string>(), args);
    }
    co_await gate->confirm_value(run, call_id, std::string(tool), json::Value(std::move(shown)));
}

awaitable<std::string> Parts::refreshed(const AiRunContext& run, kiln_agent::ToolContext& ctx, std::string text) const {
    co_await activation->refresh_mcp(run.req_id);
    co_return gated_call::publish_text(ctx, std::move(text));
}

}  // namespace mcp_change

std::string ToolMcpCreate::description() const {
    return "把一条 MCP 服务写入本应用（Velmora）的 ai_mcp_server。name 服务名；transport 0=stdio、1=http；stdio 必填 "
           "command，http 必填 url；args/env/headers 为 JSON 字符串（args 是字符串数组，env/headers 是字符串对象）。"
           "仅在用户明确要求给本应用新增 MCP 时使用，禁止改 Claude/Cursor 配置，禁止用 shell_exec 当安装。执行前会请求用户确认。";
}

kiln_agent::Value ToolMcpCreate::parameters() const {
    auto text = [](const char* d) { return njson{{"type", "string"}, {"description", d}}; };
    const std::string args_text = std::string("stdio 参数，JSON 字符串数组，例如 ") + njson({"-y", "@scope/pkg"}).dump();
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"name", text("MCP 服务名")},
          {"transport", {{"type", "integer"}, {"description", "0=stdio，1=http"}}},
          {"enabled", {{"type", "boolean"}, {"description", "是否启用，默认 true"}, {"default", true}}},
          {"sort", {{"type", "integer"}, {"description", "排序，默认 100"}, {"default", 100}}},
          {"command", text("stdio 启动命令，如 npx / uvx / 可执行文件")},
          {"args", {{"type", "string"}, {"description", args_text}}},
          {"env", text("stdio 环境变量，JSON 字符串对象")},
          {"url", text("http 传输的 URL")},
          {"headers", text("http 请求头，JSON 字符串对象")},
          {"timeout_secs", {{"type", "integer"}, {"description", "工具超时秒数，不传则用默认"}}}}},
        {"required", {"name", "transport"}},
    });
}

awaitable<std::string> ToolMcpCreate::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    const std::string call_id = gated_call::call_id_of(args.internal_call_id);
    njson shown = json::to_value(args).raw();
    co_await parts_.approve(run, call_id, kName, std::move(shown),
                            "助手写入的 stdio 服务在沙箱中运行，不能打开 Unix 域套接字（会话总线、tmux、代理、容器引擎等）；"
                            "用户在设置中亲自保存后才可以");

    entity::ai_mcp_server::Model row;
    row.name = args.name;
    row.transport = args.transport;
    row.sort = args.sort;
    row.enabled = args.enabled;
    row.command = std::move(args.command);
    row.args = std::move(args.args);
    row.env = std::move(args.env);
    row.url = std::move(args.url);
    row.headers = std::move(args.headers);
    row.timeout_secs = args.timeout_secs;
    std::optional<std::string> failure;
    try {
        co_await parts_.servers->create_server(std::move(row), McpStarter::Model);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    co_return co_await parts_.refreshed(run, ctx, fmt::format("已创建 MCP：{}", args.name));
}

kiln_agent::DynamicTool ToolMcpCreate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolMcpCreate::start() {
    parts_.manager->register_tool(std::make_shared<ToolMcpCreate>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolMcpCreate, 200, [](AppRegistry& app) {
    return std::make_shared<ToolMcpCreate>(mcp_change::Parts::from(app));
});

}  // namespace velmora
