#include "ai/tools/remote/tool_ssh_shell_batch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "ai/tools/remote/batch_call.hpp"
#include "ai/tools/remote/device_batch.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/ssh_open_failure.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ssh/client_session_factory.hpp"
#include "remote/ssh/ssh_shell_exec_core.hpp"

namespace velmora {
VELMORA_JSON(ToolSshShellBatchArgs, (device_ids, command, title, internal_call_id))
VELMORA_JSON_OPTIONS(ToolSshShellBatchArgs, o) {
    o.rename("internal_call_id", "__internal_call_id");
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolSshShellBatchArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

// What every device of one call shares; only read.
struct SshRun {
    ToolSshShellBatch::Parts parts;
    BatchCall call;
    std::string command;
};

awaitable<RespAiSshBatchItem> run_command(std::shared_ptr<const SshRun> run, std::shared_ptr<SshContext> context,
                                          std::string device_id, std::string name, std::string host) {
    const auto& p = run->parts;
    auto push = p.chunks->build_device_chunk_callback(run->call.run, run->call.call_id, std::string(ToolSshShellBatch::kName),
                                                      device_id);
    auto on_chunk = std::make_shared<std::function<awaitable<void>(std::string)>>(std::move(push));
    std::optional<SshExecResult> result;
    std::optional<std::string> failure;
    try {
        result = co_await ssh_shell_open_exec_close_raw(run->command, p.exec_timeout, std::move(context), p.factory,
                                                        std::move(on_chunk));
    } catch (const std::exception& e) {
        failure = open_failure_text(e);
    }
    if (failure) co_return failed_item(std::move(device_id), std::move(name), std::move(host), std::move(*failure));
    RespAiSshBatchItem row;
    row.ok = true;
    row.name = std::move(name);
    row.host = std::move(host);
    row.output = utf8_util::is_valid(result->output) ? std::move(result->output) : utf8_util::to_lossy(result->output);
    row.device_id = std::move(device_id);
    // A command that ended without an exit status has none, never 0.
    row.exit_code = result->exit_code;
    co_return row;
}

awaitable<RespAiSshBatchItem> run_device(std::shared_ptr<const SshRun> run, std::string device_id) {
    const auto& p = run->parts;
    std::shared_ptr<SshContext> context;
    std::optional<std::string> failure;
    try {
        context = co_await resolve_ssh_shell_context(device_id, p.devices, p.configs);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return failed_item(std::move(device_id), "", "", std::move(*failure));
    std::string name, host;
    {
        auto d = context->device.read();
        name = d->name;
        host = d->host;
    }
    // The pooled client keeps the device's login open for the request; the
    // command runs on a channel of its own over that connection.
    try {
        auto lease = co_await p.pool->get_or_open(run->call.run->req_id, device_id, kClientSshShell);
        if (lease.kind() != kClientSshShell) failure = std::string(AgentRemoteClientPool::kKindMismatch);
    } catch (const AiToolError& e) {
        failure = e.text();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return failed_item(std::move(device_id), std::move(name), std::move(host), std::move(*failure));
    auto command = run_command(run, std::move(context), device_id, name, host);
    auto row = co_await race_tokens(std::move(command), run->call.call_cancel, run->call.run_cancel);
    if (!row) co_return cancelled_item(std::move(device_id), std::move(name), std::move(host));
    co_return std::move(*row);
}

}  // namespace

std::string ToolSshShellBatch::description() const {
    return fmt::format(
        "在一台或多台已登记设备上通过 SSH 执行同一条非交互命令（支持多行脚本），整批一次确认，按机返回 exit_code "
        "与回显，单机连接/执行失败不影响其余设备。目标必须是已登记设备的 device_id（由引用注入中的 group/设备展开，最多 {} "
        "台，不接受 group_id），它们不是本应用所在宿主机，名称或 host "
        "再像本机也不得改用本地执行工具；设备的终端与系统类型以设备自身为准。各机命令不同时分多次调用。"
        "命令必须能在有限时间内自行结束，禁止不会自动退出的命令。首次连接会做 SSH "
        "登录，可能因网络、认证、主机密钥失败；某台打开失败后短时间内不要再对它重试，除非用户明确要求或已变更网络与认证配置。",
        kDeviceBatchLimit);
}

kiln_agent::Value ToolSshShellBatch::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"device_ids",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "已登记设备 id 列表（一台也传数组）；由引用目标展开，不要传 group_id；会去重保序"}}},
          {"command",
           {{"type", "string"},
            {"description", "在所有目标设备上执行的同一条非交互命令或脚本；必须能在有限时间内自行结束"}}},
          {"title",
           {{"type", "string"},
            {"description", "这条命令在做什么的短标题，语言遵循 [输出语言]。界面上用它标识这一条，长命令不至于只能看到被截断的开头"}}}}},
        {"required", {"device_ids", "command"}},
    });
}

awaitable<std::string> ToolSshShellBatch::call(Args args, kiln_agent::ToolContext& ctx) const {
    auto call = check_batch_call(ctx, args.internal_call_id, args.command, args.device_ids, *p_.sessions);
    Args shown{call.device_ids, args.command, args.title, std::nullopt};
    co_await p_.gate->confirm_before_execute(*call.run, call.call_id, std::string(kName), shown);

    auto run = std::make_shared<const SshRun>(SshRun{p_, call, std::move(args.command)});
    DeviceOperation operation = [run](std::string device_id) { return run_device(run, std::move(device_id)); };
    auto rows = co_await run_device_batch(call.device_ids, kConcurrency, call.call_cancel, call.run_cancel,
                                          std::move(operation));
    finish_batch_call(ctx, call, rows, *p_.done);
    co_return std::string();
}

void ToolSshShellBatch::on_stop(const std::string& req_id) const { p_.pool->release(req_id); }

kiln_agent::DynamicTool ToolSshShellBatch::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSshShellBatch::start() {
    p_.manager->register_tool(std::make_shared<ToolSshShellBatch>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSshShellBatch, 200, [](AppRegistry& app) {
    ToolSshShellBatch::Parts p;
    p.manager = app.require<ToolManager>();
    p.devices = app.require<DeviceService>();
    p.configs = app.require<ConfigSshService>();
    p.done = app.require<ToolCallDonePush>();
    p.chunks = app.require<ToolCallChunkPush>();
    p.gate = app.require<ToolConflictManager>();
    p.pool = app.require<AgentRemoteClientPool>();
    p.sessions = app.require<ChatSessionCacheManager>();
    p.factory = app.require<ClientSessionFactory>();
    return std::make_shared<ToolSshShellBatch>(std::move(p));
});

}  // namespace velmora
