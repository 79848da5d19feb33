/*
 * Runs one file-system operation on a remote device for two tools that differ only in their
 * traits: one over SFTP with chmod, one over FTP without. call() checks the arguments, asks the
 * user unless the operation is a listing, borrows a pooled client and leaves the work to fs_ops,
 * whose JSON result is published as text. The order matters: nothing is asked about arguments that
 * fail the check, and no client is taken before the answer. The texts and the schema are built
 * from the same chmod flag.
 */
#include "ai/tools/remote/tool_sftp_fs.hpp"

#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec.hpp"
#include "core/utf8_util.hpp"
#include "remote/sftp/handle_sftp.hpp"

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

// Holds just the operations both twins share; description() appends "/chmod" for SFTP.
constexpr const char* kOps = "list/rename/delete/create";

// The texts of a twin: SFTP with chmod, FTP without.
njson fs_schema(bool sftp) {
    njson ops = {"list", "rename", "delete", "create"};
    // The enum has to agree with what fs_ops::validate() accepts for the same flag, or the model
    // is offered an operation that is then refused.
    if (sftp) ops.push_back("chmod");
    njson props = {
        {"device_id", {{"type", "string"}, {"description", sftp ? "已登记设备 id，不能是本机" : "已登记 FTP 设备 id，不能是本机"}}},
        {"op",
         {{"type", "string"},
          {"enum", ops},
          {"description", sftp ? "list 列目录；rename 重命名；delete 删除；create 新建文件或目录；chmod 改权限"
                               : "list 列目录；rename 重命名；delete 删除；create 新建文件或目录"}}},
        {"path",
         {{"type", "string"},
          {"description", sftp ? "远端绝对路径。list 为目录；delete/chmod 为单项目标或与 names 搭配的父目录；create "
                                 "为新建项路径或与 name 搭配的父目录"
                               : "远端绝对路径。list 为目录；delete 为单项目标或与 names 搭配的父目录；create "
                                 "为新建项路径或与 name 搭配的父目录"}}},
        {"name", {{"type", "string"}, {"description", "create 时的新文件/目录名，与 path 父目录搭配"}}},
        {"names",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", sftp ? "delete/chmod 同一目录下的多个名字，与 path 父目录搭配"
                               : "delete 同一目录下的多个名字，与 path 父目录搭配"}}},
        {"from", {{"type", "string"}, {"description", "rename 源绝对路径"}}},
        {"to", {{"type", "string"}, {"description", "rename 目标绝对路径"}}},
        {"kind", {{"type", "string"}, {"enum", {"file", "directory"}}, {"description", "create 必填"}}},
    };
    if (sftp) props["mode"] = {{"type", "integer"}, {"description", "chmod 必填，Unix 权限"}};
    // Only device_id and op are required here, since the need for the other fields depends on op:
    // rename takes from and to, create takes kind. The schema does not express this beyond the
    // descriptions.
    return njson{{"type", "object"}, {"required", {"device_id", "op"}}, {"properties", std::move(props)}};
}

}  // namespace

template <class Traits>
std::string ToolRemoteFs<Traits>::description() const {
    const bool sftp = Traits::kAllowChmod;
    std::string text = std::string("经 ") + (sftp ? "SFTP" : "FTP") + " 在已登记设备上做 " + kOps +
                       (sftp ? "/chmod" : "") +
                       "。须传 device_id（不能是本机）与 op。list：path 为远端目录绝对路径。rename：from/to "
                       "为绝对路径。delete：path 为要删项的绝对路径；同一目录多个用 path（父目录）+ names。create：path "
                       "为新建项绝对路径，或 path（父目录）+ name，kind 为 file 或 directory。";
    text += sftp ? "chmod：path 为绝对路径，或 path（父目录）+ names，mode 为权限。" : "FTP 不支持 chmod。";
    return text + "写操作会先请用户确认。";
}

template <class Traits>
kiln_agent::Value ToolRemoteFs<Traits>::parameters() const {
    return kiln_agent::Value(fs_schema(Traits::kAllowChmod));
}

// args is taken by value and stays whole until the last step, because the check, the question and
// the client lookup all read it before execute() consumes it.
template <class Traits>
awaitable<std::string> ToolRemoteFs<Traits>::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    // The approval gate ties its question to this id. It is demanded for a listing as well,
    // although that never reaches the gate.
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    // The check, the gate decision and the execution all use this one trimmed copy. Comparing
    // args.op itself would send " list " to the user for approval.
    const std::string op(utf8_util::trim(args.op));
    fs_ops::validate(op, args, Traits::kAllowChmod);
    if (op != "list") {
        // The question shows the arguments as written; equal ones give one fingerprint.
        Args asked = args;
        // The id belongs to this single call and is handed to the gate separately. Left inside, it
        // would make two otherwise equal requests differ.
        asked.internal_call_id.reset();
        co_await gate_->confirm_before_execute(run, call_id, std::string(kName), asked);
    }
    // The client is pooled under the request id, the key that on_stop() releases.
    auto lease = co_await pool_->get_or_open(run.req_id, std::string(utf8_util::trim(args.device_id)), Traits::kKind);
    // The last flag is the reverse of kAllowChmod, so it is true for the FTP twin and false for
    // SFTP.
    SessionClient side{lease.transfer(Traits::kKind), false, !Traits::kAllowChmod};
    njson result = co_await fs_ops::execute(op, side, std::move(args));
    std::string text;
    try {
        // dump() throws on strings that are not valid UTF-8, which a remote file name in an older
        // encoding can be. The catch turns that into a tool error.
        text = result.dump();
    } catch (const std::exception& e) {
        throw AiToolError::execution(e.what());
    }
    WrapItems items;
    // A single operation gives a single item, so it carries no title.
    items.push_back(WrapItem::wrap_item(std::nullopt, std::move(text)));
    publish_items(ctx, std::move(items));
    co_return std::string();
}

template <class Traits>
void ToolRemoteFs<Traits>::on_stop(const std::string& req_id) const {
    pool_->release(req_id);
}

template <class Traits>
kiln_agent::DynamicTool ToolRemoteFs<Traits>::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

template <class Traits>
awaitable<void> ToolRemoteFs<Traits>::start() {
    manager_->register_tool(std::make_shared<ToolRemoteFs<Traits>>(*this));
    co_return;
}

// The header declares both instantiations extern, and the member bodies exist only in this file. A
// further traits type needs its own line here, or its users fail to link.
template class ToolRemoteFs<SftpFsTraits>;
template class ToolRemoteFs<FtpFsTraits>;

namespace {
// Serves both twins, as their constructors take the same three services.
template <class Tool>
std::shared_ptr<Tool> install_fs_tool(AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto gate = app.require<ToolConflictManager>();
    return std::make_shared<Tool>(std::move(manager), std::move(gate), app.require<AgentRemoteClientPool>());
}
}  // namespace

VELMORA_COMPONENT(ToolSftpFs, 200, install_fs_tool<ToolSftpFs>);
VELMORA_COMPONENT(ToolFtpFs, 200, install_fs_tool<ToolFtpFs>);

}  // namespace velmora
