#include "ai/tools/remote/tool_telnet_shell_batch.hpp"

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
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"

namespace velmora {
VELMORA_JSON(ToolTelnetShellBatchArgs, (device_ids, command, title, internal_call_id))
VELMORA_JSON_OPTIONS(ToolTelnetShellBatchArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolTelnetShellBatchArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

struct TelnetRun {
    ToolTelnetShellBatch::Parts parts;
    BatchCall call;
    std::string command;
};

// The lease is held until the command has ended: the pool keeps the shell
// while it is in use, and a second call of the request on the device waits
// on the shell's own lock for its turn.
awaitable<RespAiSshBatchItem> run_command(std::shared_ptr<const TelnetRun> run, AgentRemoteClientPool::Lease lease,
                                          std::string device_id, std::string name, std::string host) {
    const auto& p = run->parts;
    auto shell = lease.telnet();
    auto push = p.chunks->build_device_chunk_callback(run->call.run, run->call.call_id,
                                                      std::string(ToolTelnetShellBatch::kName), device_id);
    auto on_chunk = std::make_shared<std::function<awaitable<void>(std::string)>>(std::move(push));
    std::optional<std::string> output;
    std::optional<std::string> failure;
    try {
        output = co_await shell->exec(run->command, p.exec_timeout, std::move(on_chunk));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    lease.reset();
    if (failure) co_return failed_item(std::move(device_id), std::move(name), std::move(host), std::move(*failure));
    RespAiSshBatchItem row;
    row.ok = true;
    row.name = std::move(name);
    row.host = std::move(host);
    row.output = utf8_util::trim(*output).empty() ? std::string(ToolTelnetShellBatch::kNoOutput) : std::move(*output);
    row.device_id = std::move(device_id);
    co_return row;
}

awaitable<RespAiSshBatchItem> run_device(std::shared_ptr<const TelnetRun> run, std::string device_id) {
    const auto& p = run->parts;
    std::pair<std::string, std::string> label;
    std::optional<std::string> failure;
    try {
        label = co_await device_label(*p.devices, device_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return failed_item(std::move(device_id), "", "", std::move(*failure));
    auto [name, host] = std::move(label);
    std::optional<AgentRemoteClientPool::Lease> lease;
    try {
        lease = co_await p.pool->get_or_open(run->call.run->req_id, device_id, kClientTelnet);
        if (lease->kind() != kClientTelnet) failure = std::string(AgentRemoteClientPool::kKindMismatch);
    } catch (const AiToolError& e) {
        failure = e.text();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return failed_item(std::move(device_id), std::move(name), std::move(host), std::move(*failure));
    auto command = run_command(run, std::move(*lease), device_id, name, host);
    auto row = co_await race_tokens(std::move(command), run->call.call_cancel, run->call.run_cancel);
    if (!row) co_return cancelled_item(std::move(device_id), std::move(name), std::move(host));
    co_return std::move(*row);
}

}  // namespace

std::string ToolTelnetShellBatch::description() const {
    return fmt::format(
        "在一台或多台已登记的 Telnet 设备上执行同一条（或同一段多行，在每台的同一条连接上串行执行）命令，面向不支持 SSH "
        "的交换机、路由器等网络设备；整批一次确认，按机汇总回显，单机连接/登录失败不影响其余设备。目标必须是已配置 Telnet "
        "的已登记设备 device_id（由引用注入中的 group/设备展开，最多 {} 台，不接受 group_id），它们不是本应用所在宿主机；"
        "同时支持 SSH 的设备优先 ssh_shell_exec_batch。Telnet "
        "没有结束信号与退出码，靠提示符判定命令结束，成败要自己从回显判断（\"% Invalid input\"、\"Error:\"、\"Unrecognized "
        "command\" 即失败）。命令必须非交互：\"--More--\" 分页会自动续翻，但 \"[Y/N]\" "
        "这类确认无法应答会等到超时，请改用带免确认参数的写法；禁止不会自动退出的命令（如不带 count 的 "
        "ping）。某台打开失败后短时间内不要再对它重试，除非用户明确要求或已变更网络与认证配置。",
        kDeviceBatchLimit);
}

kiln_agent::Value ToolTelnetShellBatch::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"title",
           {{"type", "string"},
            {"description", "这条命令在做什么的短标题，语言遵循 [输出语言]。界面上用它标识这一条，长命令不至于只能看到被截断的开头"}}},
          {"device_ids",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "已登记且配置了 Telnet 的设备 id 列表（一台也传数组）；由引用目标展开，不要传 group_id；会去重保序"}}},
          {"command",
           {{"type", "string"},
            {"description", "在所有目标设备上执行的命令；多行表示多条命令，在每台设备的同一条连接上按顺序串行执行。必须非交互且能自行结束"}}}}},
        {"required", {"device_ids", "command"}},
    });
}

awaitable<std::string> ToolTelnetShellBatch::call(Args args, kiln_agent::ToolContext& ctx) const {
    auto call = check_batch_call(ctx, args.internal_call_id, args.command, args.device_ids, *p_.sessions);
    Args shown{call.device_ids, args.command, args.title, std::nullopt};
    co_await p_.gate->confirm_before_execute(*call.run, call.call_id, std::string(kName), shown);

    auto run = std::make_shared<const TelnetRun>(TelnetRun{p_, call, std::move(args.command)});
    DeviceOperation operation = [run](std::string device_id) { return run_device(run, std::move(device_id)); };
    auto rows = co_await run_device_batch(call.device_ids, kConcurrency, call.call_cancel, call.run_cancel,
                                          std::move(operation));
    finish_batch_call(ctx, call, rows, *p_.done);
    co_return std::string();
}

void ToolTelnetShellBatch::on_stop(const std::string& req_id) const { p_.pool->release(req_id); }

kiln_agent::DynamicTool ToolTelnetShellBatch::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolTelnetShellBatch::start() {
    p_.manager->register_tool(std::make_shared<ToolTelnetShellBatch>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolTelnetShellBatch, 200, [](AppRegistry& app) {
    ToolTelnetShellBatch::Parts p;
    p.manager = app.require<ToolManager>();
    p.devices = app.require<DeviceService>();
    p.done = app.require<ToolCallDonePush>();
    p.chunks = app.require<ToolCallChunkPush>();
    p.gate = app.require<ToolConflictManager>();
    p.pool = app.require<AgentRemoteClientPool>();
    p.sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<ToolTelnetShellBatch>(std::move(p));
});

}  // namespace velmora
