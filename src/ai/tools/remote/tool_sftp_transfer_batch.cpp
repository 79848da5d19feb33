#include "ai/tools/remote/tool_sftp_transfer_batch.hpp"
#include "core/race.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "ai/tools/remote/batch_call.hpp"
#include "ai/tools/remote/device_batch.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/remote/sftp_paths.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/folder_at.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device.hpp"
#include "remote/sftp/client_transfer_local.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/transfer_engine.hpp"

namespace velmora {
VELMORA_JSON(ToolSftpTransferBatchArgs, (local_path, remote_path, device_ids, force_overwrite, direction, internal_call_id))
VELMORA_JSON_OPTIONS(ToolSftpTransferBatchArgs, o) {
    o.rename("internal_call_id", "__internal_call_id").defaults({"force_overwrite", "direction"});
}
VELMORA_JSON(ToolFtpTransferBatchArgs, (local_path, remote_path, device_ids, force_overwrite, direction, internal_call_id))
VELMORA_JSON_OPTIONS(ToolFtpTransferBatchArgs, o) {
    o.rename("internal_call_id", "__internal_call_id").defaults({"force_overwrite", "direction"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolSftpTransferBatchArgs);
VELMORA_JSON_IMPL(velmora::ToolFtpTransferBatchArgs);

namespace velmora {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using njson = nlohmann::json;

std::string device_download_dir(std::string_view base, std::string_view device_name, std::string_view device_id) {
    std::string segment(device_name);
    for (auto& c : segment) {
        const auto b = static_cast<unsigned char>(c);
        const bool kept = b >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_';
        if (!kept) c = '_';
    }
    // A name of dots only would climb out of (or stay in) the base folder.
    const bool blank = segment.find_first_not_of('_') == std::string::npos;
    const bool dots = segment.find_first_not_of('.') == std::string::npos;
    if (blank || dots) segment = std::string(device_id);
    const fs::path dir = fs::path(std::string(base)) / segment;
    // Each missing folder made in the folder judged above it.
    const int made = folder_at::open(dir, true, [&](int above, const std::string& name) {
        PathGuard::ensure_writable_in(above, name, dir);
    });
    if (made < 0) {
        throw AiToolError::execution(
            fmt::format("create {}: {}", dir.string(), std::error_code(-made, std::generic_category()).message()));
    }
    ::close(made);
    return utf8_util::to_lossy(dir.string());
}

namespace {

// The local disk as the assistant may use it: every file read meets the
// read guard on the descriptor it opened, every path written the write guard,
// by name first and then by the folder's descriptor it is written in.
SessionClient guarded_local_client() {
    LocalTransferGuards guards;
    guards.read = [](const struct stat& st, const std::string& path) { PathGuard::ensure_readable(st, path); };
    guards.write = [](const std::string& path) { PathGuard::ensure_writable(path); };
    guards.write_in = [](int dir, const std::string& name, const std::string& path) {
        PathGuard::ensure_writable_in(dir, name, path);
    };
    guards.write_fd = [](int fd, const std::string& path) { PathGuard::ensure_writable(fd, path); };
    return SessionClient{std::make_shared<const ClientTransferLocal>(std::move(guards)), true, false};
}

template <class Traits>
struct TransferRun {
    typename ToolTransferBatch<Traits>::Parts parts;
    BatchCall call;
    typename Traits::Args args;
    bool per_device_dir = false;
};

// The device's events as live lines of the call's card; a failed push is dropped.
template <class Traits>
TransferCoreHooks progress_hooks(std::shared_ptr<const TransferRun<Traits>> run, std::string device_id) {
    TransferCoreHooks hooks;
    hooks.on_event = [run, device_id](RespEventSftp ev) -> awaitable<void> {
        auto line = sftp_paths::format_progress_event(ev);
        if (!line) co_return;
        try {
            run->parts.chunks->push_for_device(*run->call.run, run->call.call_id, std::string(Traits::kName), device_id,
                                               std::move(*line));
        } catch (const std::exception&) {
        }
        co_return;
    };
    return hooks;
}

// Cancels the copy's session once either token fires, then waits to be
// ended by the copy itself, which unwinds through the engine's clean-up.
awaitable<void> cancel_on_tokens(CancelToken call_cancel, CancelToken run_cancel, std::shared_ptr<CancelSession> copy) {
    using namespace velmora::race_ops;
    auto call_wait = call_cancel.wait();
    auto run_wait = run_cancel.wait();
    co_await (std::move(call_wait) || std::move(run_wait));
    copy->cancel();
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// The copy's failure text, or none when it finished.
awaitable<std::optional<std::string>> copy_failure(const SessionClient& source, const SessionClient& target,
                                                   TransferCoreInput input, bool force,
                                                   std::shared_ptr<CancelSession> cancel, TransferCoreHooks hooks) {
    try {
        co_await execute_transfer_core(source, target, std::move(input), force, std::move(cancel), hooks);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

template <class Traits>
awaitable<RespAiSshBatchItem> run_device(std::shared_ptr<const TransferRun<Traits>> run, std::string device_id) {
    const auto& p = run->parts;
    const auto& a = run->args;
    std::optional<std::string> failure;
    std::string name, host;
    try {
        std::tie(name, host) = co_await device_label(*p.devices, device_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return failed_item(std::move(device_id), "", "", std::move(*failure));

    // The lease keeps the client out of the pool's eviction while it copies.
    AgentRemoteClientPool::Lease lease;
    SessionClient remote;
    try {
        lease = co_await p.pool->get_or_open(run->call.run->req_id, device_id, Traits::kKind);
        remote = SessionClient{lease.transfer(Traits::kKind), false, Traits::kFtp};
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return failed_item(std::move(device_id), std::move(name), std::move(host), std::move(*failure));

    const SessionClient local = guarded_local_client();
    TransferCoreInput input;
    std::string summary;
    try {
        if (a.direction == 0) {
            auto [parent, entry] = sftp_paths::resolve_local_upload(a.local_path);
            input.names = {std::move(entry)};
            input.source_path = std::move(parent);
            input.target_path = a.remote_path;
            summary = fmt::format("uploaded {} -> {}:{}", a.local_path, name, a.remote_path);
        } else {
            auto [parent, entry] = sftp_paths::resolve_remote_source(a.remote_path);
            input.names = {std::move(entry)};
            input.source_path = std::move(parent);
            // The checked folder: untrimmed, a blank in front would make it
            // a path relative to the program's working folder.
            const auto base = sftp_paths::resolve_local_download_target(a.local_path);
            input.target_path = run->per_device_dir ? device_download_dir(base, name, device_id) : base;
            summary = fmt::format("downloaded {}:{} -> {}", name, a.remote_path, input.target_path);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return failed_item(std::move(device_id), std::move(name), std::move(host), std::move(*failure));
    input.transfer_id = id_factory::uuid();
    input.client_transfer_id = p.files->local_client_transfer_id();

    using namespace velmora::race_ops;
    auto cancel = CancelSession::create();
    const bool upload = a.direction == 0;
    auto copy = copy_failure(upload ? local : remote, upload ? remote : local, std::move(input), a.force_overwrite,
                             cancel, progress_hooks<Traits>(run, device_id));
    auto watch = cancel_on_tokens(run->call.call_cancel, run->call.run_cancel, cancel);
    auto raced = co_await (std::move(copy) || std::move(watch));
    auto copied = std::get<0>(std::move(raced));
    // A copy that finished counts, whatever fired meanwhile.
    if (!copied) {
        RespAiSshBatchItem row;
        row.ok = true;
        row.name = std::move(name);
        row.host = std::move(host);
        row.output = std::move(summary);
        row.device_id = std::move(device_id);
        co_return row;
    }
    if (cancel->is_cancelled()) co_return cancelled_item(std::move(device_id), std::move(name), std::move(host));
    co_return failed_item(std::move(device_id), std::move(name), std::move(host), std::move(*copied));
}

njson transfer_schema(bool ftp) {
    auto prop = [](const char* type, const char* description) {
        return njson{{"type", type}, {"description", description}};
    };
    return njson{
        {"type", "object"},
        {"required", {"device_ids", "local_path", "remote_path"}},
        {"properties",
         {{"device_ids",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", ftp ? "已登记 FTP 设备 id 列表（一台也传数组）；由引用目标展开，不要传 group_id；会去重保序"
                                : "已登记设备 id 列表（一台也传数组）；由引用目标展开，不要传 group_id；会去重保序"}}},
          {"direction", prop("integer", "0=上传(本地→各设备，默认)，1=下载(各设备→本地)")},
          {"force_overwrite", prop("boolean", "是否强制覆盖目标侧已存在文件；默认 false，冲突的那台会报错")},
          {"local_path",
           prop("string", "宿主机本地绝对路径。上传：源文件/目录；下载：已存在的目标目录（每台设备一个子目录）")},
          {"remote_path", prop("string", "各设备上的远端绝对路径。上传：目标目录；下载：源文件/目录")}}},
    };
}

}  // namespace

template <class Traits>
std::string ToolTransferBatch<Traits>::description() const {
    const bool ftp = Traits::kFtp;
    return fmt::format(
        "经 {} 在宿主机与一台或多台已登记设备之间传输文件/目录。direction=0（默认）上传：把本地文件/目录下发到每台设备的 "
        "remote_path 目录；direction=1 下载：从每台设备取同一 remote_path 回本地 local_path 目录，多台时每台放进以设备名命名"
        "的子目录。整批一次确认，按机汇总成败，单机失败不影响其余设备。目标必须是已登记{}设备 device_id（由引用注入中的 group/"
        "设备展开，最多 {} 台，不接受 group_id），不能是本机。force_overwrite 默认 false：目标侧已存在同名文件的那台会报错，"
        "需再次调用并设为 true 才覆盖。",
        ftp ? "FTP" : "SFTP", ftp ? " FTP " : "", kDeviceBatchLimit);
}

template <class Traits>
kiln_agent::Value ToolTransferBatch<Traits>::parameters() const {
    return kiln_agent::Value(transfer_schema(Traits::kFtp));
}

template <class Traits>
awaitable<std::string> ToolTransferBatch<Traits>::call(Args args, kiln_agent::ToolContext& ctx) const {
    require_run_context(ctx);
    RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    auto ids = normalize_device_ids(args.device_ids);
    const auto direction = sftp_paths::resolve_direction(args.direction);
    if (direction == 1) {
        sftp_paths::resolve_local_download_target(args.local_path);
        sftp_paths::resolve_remote_source(args.remote_path);
    } else {
        sftp_paths::resolve_local_upload(args.local_path);
        if (utf8_util::trim(args.remote_path).empty()) throw AiToolError::execution("remote_path is empty");
        // A folder may be large: its walk stays off the workers.
        co_await runtime::blocking([&] { sftp_paths::check_upload_tree(args.local_path); });
    }
    CancelToken run_cancel = run->cancel;
    CancelToken call_cancel = require_tool_cancel(*p_.sessions, run->req_id, run->run_id, call_id);
    Args asked = args;
    asked.device_ids = ids;
    asked.internal_call_id.reset();
    co_await p_.gate->confirm_before_execute(*run, call_id, std::string(kName), asked);

    auto shared = std::make_shared<TransferRun<Traits>>();
    shared->parts = p_;
    shared->call = BatchCall{run, call_id, ids, call_cancel, run_cancel};
    shared->per_device_dir = ids.size() >= 2;
    shared->args = std::move(args);
    std::shared_ptr<const TransferRun<Traits>> batch = std::move(shared);
    DeviceOperation operation = [batch](std::string device_id) {
        return run_device<Traits>(batch, std::move(device_id));
    };
    auto rows = co_await run_device_batch(ids, kConcurrency, batch->call.call_cancel, batch->call.run_cancel,
                                          std::move(operation));
    finish_batch_call(ctx, batch->call, rows, *p_.done);
    co_return std::string();
}

template <class Traits>
void ToolTransferBatch<Traits>::on_stop(const std::string& req_id) const {
    p_.pool->release(req_id);
}

template <class Traits>
kiln_agent::DynamicTool ToolTransferBatch<Traits>::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

template <class Traits>
awaitable<void> ToolTransferBatch<Traits>::start() {
    p_.manager->register_tool(std::make_shared<ToolTransferBatch<Traits>>(*this));
    co_return;
}

template class ToolTransferBatch<SftpTransferTraits>;
template class ToolTransferBatch<FtpTransferTraits>;

namespace {
template <class Tool>
std::shared_ptr<Tool> install_transfer_tool(AppRegistry& app) {
    typename Tool::Parts p;
    p.files = app.require<HandleSftp>();
    p.manager = app.require<ToolManager>();
    p.devices = app.require<DeviceService>();
    p.done = app.require<ToolCallDonePush>();
    p.chunks = app.require<ToolCallChunkPush>();
    p.gate = app.require<ToolConflictManager>();
    p.pool = app.require<AgentRemoteClientPool>();
    p.sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<Tool>(std::move(p));
}
}  // namespace

VELMORA_COMPONENT(ToolSftpTransferBatch, 200, install_transfer_tool<ToolSftpTransferBatch>);
VELMORA_COMPONENT(ToolFtpTransferBatch, 200, install_transfer_tool<ToolFtpTransferBatch>);

}  // namespace velmora
