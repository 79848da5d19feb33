#include "ai/tools/files/tool_search_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_ai_file_change.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/files/tool_file_read.hpp"
#include "ai/tools/edit/edit_replace.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/when_all.hpp"
#include "base/system/app_registry.hpp"
#include "core/agents_md_util.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/file_io.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(FileEditSpec, (path, old_string, new_string, replace_all, start_line))
VELMORA_JSON_OPTIONS(FileEditSpec, o) { o.defaults({"path", "replace_all"}).omit_none({"start_line"}); }
VELMORA_JSON(ToolSearchReplaceArgs, (replace_all, root, path, old_string, new_string, edits, internal_call_id))
VELMORA_JSON_OPTIONS(ToolSearchReplaceArgs, o) {
    o.rename("internal_call_id", "__internal_call_id")
        .defaults({"replace_all"})
        .omit_none({"path", "old_string", "new_string", "internal_call_id"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::FileEditSpec);
VELMORA_JSON_IMPL(velmora::ToolSearchReplaceArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string display_of(const fs::path& p) { return utf8_util::to_lossy(p.native()); }

// Two spellings of one file: equal components, "." and empty ones left out.
std::vector<std::string> components_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (c.empty() || c == ".") continue;
        out.push_back(c.native());
    }
    return out;
}

// The file as it is now: absent when missing, its bytes (at most one past the
// cap) otherwise, or none when it cannot be read.
struct Current {
    bool exists = false;
    std::optional<std::string> bytes;
};

Current current_of(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return {};
    std::string error;
    return Current{true, local_file::read_capped(path, ToolSearchReplace::kMaxBytes, error)};
}

}  // namespace

std::vector<FileEditSpec> ToolSearchReplace::resolve_edits(const Args& args) {
    const std::string_view top = args.path ? utf8_util::trim(*args.path) : std::string_view{};
    if (args.edits && !args.edits->empty()) {
        if (args.edits->size() > kMaxEdits) fail(fmt::format("too many edits: {} exceeds {}", args.edits->size(), kMaxEdits));
        std::vector<FileEditSpec> edits = *args.edits;
        for (std::size_t i = 0; i < edits.size(); ++i) {
            if (!utf8_util::trim(edits[i].path).empty()) continue;
            if (top.empty()) {
                fail(fmt::format("search_replace: edits[{}] 缺 path。每项写自己的 path, 或者整批都改同一个文件时在顶层传一次 path",
                                 i));
            }
            edits[i].path = std::string(top);
        }
        return edits;
    }
    if (top.empty()) fail("search_replace: 单处改动要传 path, 多处改动传 edits=[...]");
    if (!args.new_string) fail("search_replace: 缺 new_string");
    return {FileEditSpec{*args.path, args.old_string.value_or(""), *args.new_string, args.replace_all, std::nullopt}};
}

fs::path ToolSearchReplace::resolve_path(const std::optional<std::string>& root, std::string_view path) {
    return local_file::resolve_under(root, path, "path must be absolute, ~ is not expanded");
}

awaitable<std::optional<std::string>> ToolSearchReplace::read_existing(fs::path path) {
    const std::string shown = display_of(path);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) co_return std::nullopt;
    if (ec) fail(fmt::format("{}: {}", shown, ec.message()));
    if (!fs::is_regular_file(status)) fail(fmt::format("not a file: {}", shown));
    const auto size = fs::file_size(path, ec);
    if (ec) fail(fmt::format("{}: {}", shown, ec.message()));
    const std::string too_large = fmt::format("file too large (max {} bytes): {}", kMaxBytes, shown);
    if (size > kMaxBytes) fail(too_large);
    std::string error;
    bool valid = false;
    // Checked off the workers too: the files of a batch are read side by side.
    std::function<std::optional<std::string>()> read = [&]() {
        auto bytes = local_file::read_capped(path, kMaxBytes, error);
        valid = bytes && bytes->size() <= kMaxBytes && utf8_util::is_valid(*bytes);
        return bytes;
    };
    auto bytes = co_await runtime::blocking(read);
    if (!bytes) fail(fmt::format("{}: {}", shown, error));
    if (bytes->size() > kMaxBytes) fail(too_large);
    if (!valid) fail(fmt::format("file is not valid UTF-8, only UTF-8 is supported: {}", shown));
    co_return std::move(*bytes);
}

awaitable<std::vector<FilePlan>> ToolSearchReplace::plan_edits(std::optional<std::string> root,
                                                               std::vector<FileEditSpec>& edits) {
    // Every file the planning reads, read at once up front: each one under
    // the path of its first edit, up to the first edit whose path is refused.
    struct Read {
        fs::path path;
        std::vector<std::string> key;
        std::optional<std::string> text;
        std::exception_ptr error;
    };
    std::vector<Read> reads;
    for (const auto& edit : edits) {
        fs::path p;
        try {
            p = resolve_path(root, edit.path);
            PathGuard::ensure_writable(p);
        } catch (...) {
            break;
        }
        auto key = components_of(p);
        if (std::none_of(reads.begin(), reads.end(), [&](const Read& r) { return r.key == key; })) {
            Read r;
            r.path = std::move(p);
            r.key = std::move(key);
            reads.push_back(std::move(r));
        }
    }
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<WhenAllTask> tasks;
    tasks.reserve(reads.size());
    for (auto& r : reads) {
        auto one = [](Read& r) -> awaitable<void> {
            try {
                r.text = co_await read_existing(r.path);
            } catch (...) {
                r.error = std::current_exception();
            }
        };
        tasks.push_back(WhenAllTask{executor, one(r)});
    }
    co_await when_all(std::move(tasks));
    // What read_existing gave for the file, read now when it was not read above.
    auto existing = [&reads](const fs::path& p, const std::vector<std::string>& key) -> awaitable<std::optional<std::string>> {
        for (auto& r : reads) {
            if (r.key != key) continue;
            if (r.error) std::rethrow_exception(r.error);
            co_return std::move(r.text);
        }
        co_return co_await read_existing(p);
    };

    std::vector<FilePlan> plans;
    std::vector<std::vector<std::string>> keys;
    for (auto& edit : edits) {
        const fs::path p = resolve_path(root, edit.path);
        PathGuard::ensure_writable(p);
        const std::string d = display_of(p);
        if (edit_replace::crlf_to_lf(edit.old_string) == edit_replace::crlf_to_lf(edit.new_string)) {
            fail(fmt::format("new_string must differ from old_string: {}", d));
        }
        const auto key = components_of(p);
        std::size_t at = 0;
        while (at < keys.size() && keys[at] != key) ++at;
        const bool planned = at < keys.size();
        if (!edit.old_string.empty()) {
            if (!planned) {
                auto text = co_await existing(p, key);
                if (!text) fail(fmt::format("file not found: {}", d));
                plans.push_back(FilePlan{d, p, text, *text, 0, false});
                keys.push_back(key);
            }
            FilePlan& plan = plans[at];
            edit.start_line = edit_replace::first_match_line(plan.content, edit.old_string);
            auto applied = edit_replace::apply_one(plan.content, plan.display, edit.old_string, edit.new_string,
                                                   edit.replace_all);
            if (auto* message = std::get_if<std::string>(&applied)) fail(std::move(*message));
            auto& done = std::get<edit_replace::Applied>(applied);
            if (done.text.size() > kMaxResult) {
                fail(fmt::format("edit result too large (max {} bytes): {}", kMaxResult, plan.display));
            }
            plan.content = std::move(done.text);
            plan.replacements += done.count;
            continue;
        }
        std::optional<std::string> before;
        if (planned) before = plans[at].before;
        else before = co_await existing(p, key);
        if (edit.new_string.size() > kMaxResult) {
            fail(fmt::format("edit result too large (max {} bytes): {}", kMaxResult, d));
        }
        const bool created = !before;
        FilePlan plan{d, p, std::move(before), edit.new_string, 0, created};
        if (planned) {
            plans[at] = std::move(plan);
        } else {
            plans.push_back(std::move(plan));
            keys.push_back(key);
        }
    }
    co_return plans;
}

void ToolSearchReplace::write_atomic(const fs::path& path, std::string_view content, std::optional<std::uint32_t> mode) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) fail(fmt::format("path has no parent directory: {}", display_of(path)));
    const fs::path file = path.filename();
    if (file.empty()) fail(fmt::format("path has no file name: {}", display_of(path)));
    const fs::path tmp = temp_beside(path);
    const std::string tmp_shown = display_of(tmp);
    // In the folder judged by its descriptor: swapped for a link after the
    // checks by name, it is still the folder written to. Missing folders are
    // made each in a folder judged above it.
    const auto target = GuardedWrite::at(path, true);
    // A stale temporary of an earlier crash goes; a folder of that name is left alone and fails the open.
    const auto failed = replace_through_at(target.dir(), target.name().c_str(), tmp.filename().c_str(), content, 0666,
                                           mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt);
    if (!failed) return;
    if (failed->step == ReplaceFailure::Step::Rename) {
        fail(fmt::format("{} -> {}: {}", tmp_shown, display_of(path), sys_text(failed->err)));
    }
    fail(fmt::format("{}: {}", tmp_shown, sys_text(failed->err)));
}

awaitable<std::string> ToolSearchReplace::commit(const FilePlan& plan) const {
    auto held = co_await manager_->lock_path(ToolManager::local_path_key(plan.path));
    std::function<std::string()> write = [&plan]() -> std::string {
        // Another writer may have changed the file while the user was asked.
        const Current now = current_of(plan.path);
        if (now.exists != plan.before.has_value() || (plan.before && now.bytes != plan.before)) {
            fail(fmt::format("file changed since it was read: {}; re-run file_read and retry", plan.display));
        }
        if (plan.created) {
            write_atomic(plan.path, plan.content, std::nullopt);
            return fmt::format("created file {}", plan.display);
        }
        struct stat st {};
        if (::stat(plan.path.c_str(), &st) != 0) fail(fmt::format("{}: {}", plan.display, sys_text(errno)));
        write_atomic(plan.path, plan.content, static_cast<std::uint32_t>(st.st_mode & 07777));
        if (plan.replacements > 0) return fmt::format("replaced {} occurrence(s) in {}", plan.replacements, plan.display);
        return fmt::format("overwrote {}", plan.display);
    };
    co_return co_await runtime::blocking(write);
}

std::string ToolSearchReplace::description() const {
    return "在本应用所在宿主机上精确替换文件中的字符串。**改动多处时一次传 edits 数组，不要一处一次来回调用**：一次最多 20 "
           "处，可跨多个文件，同一文件的多处按给定顺序应用、只写一次盘，整批只请求一次用户确认。改动都在内存里算完并全部校验通过才落盘，"
           "任何一处 old_string 失配则整批不写入，不会留下改了一半的代码。同目录下的文件可配合 root：root 传公共根目录，edits "
           "里各项只写相对路径。整批都改同一个文件时，顶层传一次 path 即可，edits 里不用每项重复写。编辑前应先用 file_read "
           "读取原文（可用它的 files 批量读）。old_string 必须与文件中内容完全一致（不要包含 file_read 返回的 LINE_NUMBER→ "
           "前缀）。默认 old_string 只能匹配一处；多处匹配时请扩大上下文使其唯一，或将 replace_all 设为 true。old_string "
           "为空时表示新建或整文件覆盖写入。";
}

kiln_agent::Value ToolSearchReplace::parameters() const {
    using nlohmann::json;
    const json old_text = {{"type", "string"}, {"description", "要被替换的原文；空字符串表示新建文件或整文件覆盖"}};
    const json new_text = {{"type", "string"}, {"description", "替换后的新文本；必须与 old_string 不同"}};
    const json all = {{"type", "boolean"}, {"description", "是否替换全部匹配；默认 false，此时 old_string 必须唯一"}};
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"root", {{"type", "string"}, {"description", "公共根目录绝对路径。给了它，edits 各项就只写相对路径"}}},
          {"edits",
           {{"type", "array"},
            {"maxItems", 20},
            {"description", "批量改动，一次最多 20 处，可跨文件。改多处优先用它，省掉逐处调用的往返与逐条确认"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"path",
                 {{"type", "string"},
                  {"description",
                   "文件路径。给了 root 就是相对 root 的路径，否则要绝对路径；整批都改同一个文件时可以省略，改在顶层传一次 path"}}},
                {"old_string", old_text},
                {"new_string", new_text},
                {"replace_all", all}}},
              {"required", {"old_string", "new_string"}}}}}},
          {"path",
           {{"type", "string"},
            {"description", "单处改动的文件路径；也可以和 edits 一起传，作为 edits 里没写 path 的那些项的共同文件"}}},
          {"old_string", old_text},
          {"new_string", new_text},
          {"replace_all", all}}},
    });
}

awaitable<std::string> ToolSearchReplace::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    std::vector<FileEditSpec> edits = resolve_edits(args);
    std::vector<FilePlan> plans = co_await plan_edits(args.root, edits);

    Args asked;
    asked.root = args.root;
    asked.edits = edits;
    co_await gate_->confirm_before_execute(run, call_id, std::string(kName), asked);

    WrapItems items;
    // The files written before a failing one keep their rows. Each written
    // file's change is recorded beside the next file's write: the recorder
    // takes whatever has been written since its last insert, in order, and
    // ends only once the writes have stopped and every change is in.
    struct Written {
        std::mutex mutex;
        std::vector<AiFileChangeService::Change> queue;
        bool closed = false;
        Notify signal;
    } written;
    auto hand = [&written](std::optional<AiFileChangeService::Change> change) {
        {
            std::lock_guard lock(written.mutex);
            if (change) written.queue.push_back(std::move(*change));
            else written.closed = true;
        }
        written.signal.notify_all();
    };
    std::exception_ptr stopped;
    auto write_each = [&]() -> awaitable<void> {
        for (auto& plan : plans) {
            const fs::path folder = plan.path.parent_path();
            std::function<std::optional<std::pair<std::string, std::string>>()> discover = [folder] {
                return agents_md_util::discover_agents_md(folder);
            };
            if (auto doc = co_await runtime::blocking(discover); doc && sessions_) {
                sessions_->add_agents_doc(run.req_id, std::move(doc->first), std::move(doc->second));
            }
            std::string outcome;
            try {
                outcome = co_await commit(plan);
            } catch (...) {
                stopped = std::current_exception();
            }
            if (stopped) break;
            items.push_back(WrapItem::wrap_item(fmt::format("===== {} =====", plan.display), std::move(outcome)));
            // The texts are written: the row takes them.
            hand(AiFileChangeService::Change::of(std::move(plan.display), std::move(plan.content),
                                                 std::move(plan.before), std::nullopt));
        }
    };
    auto write_all = [&]() -> awaitable<void> {
        try {
            co_await write_each();
        } catch (...) {
            stopped = std::current_exception();
        }
        // Also when cut short: the recorder waits for this.
        hand(std::nullopt);
    };
    auto record_all = [&]() -> awaitable<void> {
        const std::function<bool()> due = [&written] {
            std::lock_guard lock(written.mutex);
            return written.closed || !written.queue.empty();
        };
        const std::vector<CancelToken> none;
        for (bool last = false; !last;) {
            co_await wait_until(written.signal, due, none, std::chrono::steady_clock::time_point::max());
            std::vector<AiFileChangeService::Change> batch;
            {
                std::lock_guard lock(written.mutex);
                batch.swap(written.queue);
                last = written.closed;
            }
            if (changes_ && !batch.empty()) co_await changes_->record(run.req_id, std::move(batch));
        }
    };
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<WhenAllTask> tasks;
    tasks.push_back(WhenAllTask{executor, write_all()});
    tasks.push_back(WhenAllTask{executor, record_all()});
    const auto failures = co_await when_all(std::move(tasks));
    if (stopped) std::rethrow_exception(stopped);
    if (!failures.empty()) std::rethrow_exception(failures.front());
    publish_items(ctx, std::move(items));
    co_return std::string();
}

kiln_agent::DynamicTool ToolSearchReplace::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSearchReplace::start() {
    manager_->register_tool(std::make_shared<ToolSearchReplace>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSearchReplace, 200, [](AppRegistry& app) {
    return std::make_shared<ToolSearchReplace>(app.require<ToolManager>(), app.require<ToolConflictManager>(),
                                               app.require<AiFileChangeService>(),
                                               app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
