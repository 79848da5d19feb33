/*
 * Replaces text in remote files over SFTP, in a plan phase and a write phase with the user's
 * approval between them. resolve_edits() brings the single and the batch form into one list, and
 * plan_edits() applies it in memory, giving one plan per file with its old and new text. Only
 * after the approval does call() write the plans one by one through write_plan(), each under a
 * lock on its device and path. The files that were written are then recorded as changes, even when
 * a later one failed.
 */
#include "ai/tools/remote/tool_sftp_search_replace.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <variant>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_ai_file_change.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "ai/tools/edit/edit_replace.hpp"
#include "ai/tools/remote/remote_file.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// start_line is not an input: plan_edits() fills it in for the approval question. It is left out
// of the JSON while unset, as for an edit that creates or overwrites a file.
VELMORA_JSON(SftpEditSpec, (path, old_string, new_string, replace_all, device_id, start_line))
VELMORA_JSON_OPTIONS(SftpEditSpec, o) { o.defaults({"replace_all"}).omit_none({"start_line"}); }
VELMORA_JSON(ToolSftpSearchReplaceArgs, (replace_all, path, device_id, old_string, new_string, edits, internal_call_id))
VELMORA_JSON_OPTIONS(ToolSftpSearchReplaceArgs, o) {
    o.rename("internal_call_id", "__internal_call_id").defaults({"replace_all"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::SftpEditSpec);
VELMORA_JSON_IMPL(velmora::ToolSftpSearchReplaceArgs);

namespace velmora {

using boost::asio::awaitable;
using remote_file::fail;

// A non-empty edits array wins, and the top-level path and strings are then ignored. In both forms
// each edit leaves with its device id set, which plan_edits() relies on when it dereferences the
// id unchecked.
std::vector<SftpEditSpec> ToolSftpSearchReplace::resolve_edits(const Args& args) {
    std::vector<SftpEditSpec> out;
    if (args.edits && !args.edits->empty()) {
        if (args.edits->size() > kMaxEdits) fail(fmt::format("too many edits: {} exceeds {}", args.edits->size(), kMaxEdits));
        for (const auto& item : *args.edits) {
            SftpEditSpec edit = item;
            edit.path = remote_file::resolve_remote_path(item.path);
            edit.device_id = remote_file::resolve_device_id(item.device_id, args.device_id, edit.path);
            // Clears a value sent by the caller, so the question can show only a line found in the
            // real text.
            edit.start_line.reset();
            out.push_back(std::move(edit));
        }
        return out;
    }
    auto device = remote_file::resolve_device_id(std::nullopt, args.device_id, args.path.value_or(""));
    if (!args.path || utf8_util::trim(*args.path).empty()) fail("path is empty, or pass edits=[...] for batch");
    auto path = remote_file::resolve_remote_path(utf8_util::trim(*args.path));
    // An empty new_string is valid and deletes the match, so only a missing one is refused. A
    // missing old_string counts as empty, which means create or overwrite.
    if (!args.new_string) fail("new_string is required");
    out.push_back(SftpEditSpec{std::move(path), args.old_string.value_or(""), *args.new_string, args.replace_all,
                               std::move(device), std::nullopt});
    return out;
}

// Edits to the same file share one plan and build on each other: the second searches the text the
// first produced. Any failure throws while all changes are still in memory. edits is a reference
// because start_line is written back into it, so the caller's vector must outlive the await.
awaitable<std::vector<ToolSftpSearchReplace::FilePlan>> ToolSftpSearchReplace::plan_edits(
    std::vector<SftpEditSpec>& edits, std::string req_id) const {
    std::vector<FilePlan> plans;
    for (auto& edit : edits) {
        // Line endings are evened out before the comparison, so changing "a\r\nb" to "a\nb" is
        // refused as no change. Two empty strings are equal as well, so this tool cannot create an
        // empty file.
        if (edit_replace::crlf_to_lf(edit.old_string) == edit_replace::crlf_to_lf(edit.new_string)) {
            fail(fmt::format("new_string must differ from old_string: {}", edit.path));
        }
        const std::string& device = *edit.device_id;
        auto lease = co_await pool_->get_or_open_sftp(req_id, device);
        const auto client = lease.transfer(kClientSftp);
        // A plain search is enough for so short a list. If nothing matches, at equals
        // plans.size(), which is the index the new plan gets from push_back below.
        std::size_t at = 0;
        while (at < plans.size() && !(plans[at].device_id == device && plans[at].path == edit.path)) ++at;
        const bool planned = at < plans.size();
        const std::string key = fmt::format("{}:{}", device, edit.path);
        if (!edit.old_string.empty()) {
            if (!planned) {
                auto text = co_await remote_file::read_text(*client, edit.path);
                // The text goes in twice: once as the working copy that edits change, once as the
                // previous content, which stays as read.
                plans.push_back(FilePlan{edit.path, key, text, device, text, 0, false});
            }
            FilePlan& plan = plans[at];
            // Has to come before the edit is applied, since the match may be gone afterwards. The
            // line refers to the text as earlier edits left it: if one of them added two lines
            // further up, the number is two higher than in the remote file.
            edit.start_line = edit_replace::first_match_line(plan.text, edit.old_string);
            auto applied =
                edit_replace::apply_one(plan.text, plan.lock_key, edit.old_string, edit.new_string, edit.replace_all);
            // apply_one() gives either an error message or the new text. A message ends the whole
            // batch, not just this edit.
            if (auto* message = std::get_if<std::string>(&applied)) fail(std::move(*message));
            auto& done = std::get<edit_replace::Applied>(applied);
            plan.text = std::move(done.text);
            // Edits of one file add up: replacing 1, 1 and 4 places reports 6.
            plan.count += done.count;
            continue;
        }
        std::optional<std::string> previous;
        // For a file already in the plan, the original content is kept, not the text changed in
        // memory, because the change record needs what the device held before the call.
        if (planned) previous = plans[at].previous;
        else previous = co_await remote_file::read_existing(*client, edit.path);
        // No earlier content means the file is new. This stays true when a later edit of the batch
        // overwrites a file the batch itself creates.
        const bool created = !previous;
        // The new text takes the place of everything planned so far for this file, so the count
        // starts again at 1.
        FilePlan plan{edit.path, key, edit.new_string, device, std::move(previous), 1, created};
        if (planned) plans[at] = std::move(plan);
        else plans.push_back(std::move(plan));
    }
    co_return plans;
}

awaitable<void> ToolSftpSearchReplace::write_plan(const FilePlan& plan, const std::string& req_id) const {
    // Held until the remote file is closed, so a revert or another call's
    // write of the same file waits.
    auto held = co_await manager_->lock_path(plan.lock_key);
    // lease and client are declared after the lock and so are destroyed before it when the
    // coroutine ends.
    auto lease = co_await pool_->get_or_open_sftp(req_id, plan.device_id);
    const auto client = lease.transfer(kClientSftp);
    co_await remote_file::write_text(*client, plan.path, plan.text);
}

awaitable<std::string> ToolSftpSearchReplace::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    std::vector<SftpEditSpec> edits = resolve_edits(args);
    // Planning comes before the question, so the user is never asked about a batch whose edits do
    // not match.
    std::vector<FilePlan> plans = co_await plan_edits(edits, run.req_id);

    // The question is always in the batch form, even for a single edit, and carries resolved
    // paths, device ids and line numbers. The edits can be moved into it because the plans hold
    // their own texts.
    Args asked;
    asked.device_id = args.device_id;
    asked.edits = std::move(edits);
    co_await gate_->confirm_before_execute(run, call_id, std::string(kName), asked);

    WrapItems items;
    std::vector<AiFileChangeService::Change> written;
    // The files written before a failing one keep their rows.
    std::exception_ptr stopped;
    for (auto& plan : plans) {
        try {
            co_await write_plan(plan, run.req_id);
        } catch (...) {
            // A co_await is not allowed inside a handler, and the files already written must still
            // be recorded, so the exception is kept for later. With three plans and a failure in
            // the second, the first is recorded and the third is never started.
            stopped = std::current_exception();
        }
        if (stopped) break;
        std::string summary = plan.created ? fmt::format("created file {}", plan.path)
                                           : fmt::format("replaced {} occurrence(s) in {}", plan.count, plan.path);
        items.push_back(WrapItem::wrap_item(fmt::format("===== {} =====", plan.lock_key), std::move(summary)));
        // The plan is done with: its texts move into the record uncopied.
        written.push_back(AiFileChangeService::Change::of(plan.path, std::move(plan.text), std::move(plan.previous),
                                                          plan.device_id));
    }
    // Recording is optional and is skipped without a change service. A failure here is only
    // logged, since the remote files are already changed and an error would suggest that they were
    // not.
    if (changes_) {
        std::optional<std::string> failure;
        try {
            co_await changes_->record(run.req_id, std::move(written));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) spdlog::warn("[file] 记录变更失败 error={}", *failure);
    }
    // Comes after the recording and before publishing: a stopped batch reports its error, and the
    // summaries of the files that were written are dropped.
    if (stopped) std::rethrow_exception(stopped);
    publish_items(ctx, std::move(items));
    co_return std::string();
}

std::string ToolSftpSearchReplace::description() const {
    return "经 SFTP 在已登记设备上精确替换文本文件中的字符串。**改动多处时一次传 edits 数组，不要一处一次来回调用**：一次最多 "
           "20 处，可跨多个文件、可跨设备，同一文件的多处按给定顺序应用、只写一次，整批只请求一次用户确认。改动都在内存里算完并全部"
           "校验通过才写入，任何一处 old_string 失配则整批不写入，不会留下改了一半的代码。须传 device_id（不能是本机）；批量时各项"
           "可各自指定 device_id，缺则用顶层的。path 必须是远端绝对路径。编辑前应先用 sftp_file_read 读取原文（可用它的 files "
           "批量读）。old_string 必须与文件中内容完全一致（不要包含 sftp_file_read 返回的 LINE_NUMBER→ 前缀）。默认 old_string "
           "只能匹配一处；多处匹配时请扩大上下文使其唯一，或将 replace_all 设为 true。old_string 为空时表示新建或整文件覆盖写入。";
}

// The limit of 20 is written out here and in description(), while resolve_edits() enforces
// kMaxEdits, so they must change together. start_line is missing from the schema on purpose, as
// any value sent would be cleared.
kiln_agent::Value ToolSftpSearchReplace::parameters() const {
    using nlohmann::json;
    // These three fragments are used both at the top level and inside edits, which keeps the two
    // forms described alike.
    const json old_text = {{"type", "string"}, {"description", "要被替换的原文；空字符串表示新建文件或整文件覆盖"}};
    const json new_text = {{"type", "string"}, {"description", "替换后的新文本；必须与 old_string 不同"}};
    const json all = {{"type", "boolean"}, {"description", "是否替换全部匹配；默认 false，此时 old_string 必须唯一"}};
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"device_id", {{"type", "string"}, {"description", "已登记设备 id（不能是本机）；批量时作为各项缺省的 device_id"}}},
          {"edits",
           {{"type", "array"},
            {"maxItems", 20},
            {"description", "批量改动，一次最多 20 处，可跨文件、可跨设备。改多处优先用它，省掉逐处调用的往返与逐条确认"},
            {"items",
             {{"type", "object"},
              {"required", {"path", "old_string", "new_string"}},
              {"properties",
               {{"device_id", {{"type", "string"}, {"description", "该项所在设备 id；不传则用顶层 device_id"}}},
                {"path", {{"type", "string"}, {"description", "远端文件绝对路径"}}},
                {"old_string", old_text},
                {"new_string", new_text},
                {"replace_all", all}}}}}}},
          {"path", {{"type", "string"}, {"description", "单处改动的远端文件绝对路径。与 edits 二选一"}}},
          {"old_string", old_text},
          {"new_string", new_text},
          {"replace_all", all}}},
    });
}

// Gives back the clients that planning and writing opened under this request id.
void ToolSftpSearchReplace::on_stop(const std::string& req_id) const { pool_->release(req_id); }

kiln_agent::DynamicTool ToolSftpSearchReplace::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSftpSearchReplace::start() {
    // The registered copy shares the gate, the pool and the change service with this object.
    manager_->register_tool(std::make_shared<ToolSftpSearchReplace>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSftpSearchReplace, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto gate = app.require<ToolConflictManager>();
    auto pool = app.require<AgentRemoteClientPool>();
    return std::make_shared<ToolSftpSearchReplace>(std::move(manager), std::move(gate), std::move(pool),
                                                   app.require<AiFileChangeService>());
});

}  // namespace velmora
