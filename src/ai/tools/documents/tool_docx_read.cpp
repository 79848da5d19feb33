/*
 * Turns local Word files into Markdown and returns a window of lines from each. A call is resolved
 * into a list of specs, which are read in turn; each path is checked, the file is opened once, and
 * the derived store is asked for its Markdown, with a conversion callback to produce it. That
 * callback writes a temporary copy, has pandoc convert it and removes it again. The full text
 * stays in the store, and the requested window is cut from it afterwards, so paging needs no
 * window-specific conversion.
 */
#include "ai/tools/documents/tool_docx_read.hpp"

#include <fmt/format.h>

#include <exception>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/derived/derived_store.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/documents/document/opened_source.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/documents/document/read_in_turn.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(DocxReadSpec, (offset, limit, path))
VELMORA_JSON(ToolDocxReadArgs, (path, offset, limit, files, refresh))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::DocxReadSpec);
VELMORA_JSON_IMPL(velmora::ToolDocxReadArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Raises an execution error for the tool call. Being noreturn, it can end resolve_specs() without
// a return value after it.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

}  // namespace

// A non-empty files list takes precedence, and the single path, offset and limit are then ignored.
// An empty list counts as absent and falls through to path.
std::vector<DocxReadSpec> ToolDocxRead::resolve_specs(const Args& args) {
    if (args.files && !args.files->empty()) {
        if (args.files->size() > kMaxFiles) fail(fmt::format("too many files: {} exceeds {}", args.files->size(), kMaxFiles));
        return *args.files;
    }
    if (args.path && !utf8_util::trim(*args.path).empty()) return {DocxReadSpec{args.offset, args.limit, *args.path}};
    fail("path is empty (single file), or pass files=[...] for batch");
}

// Checks by name, from the cheapest up: blank, absolute, permitted by the guard, existing,
// regular, and last the extension. The path comes back unchanged, with links not resolved.
fs::path ToolDocxRead::resolve_path(std::string_view path) {
    if (utf8_util::trim(path).empty()) fail("path is empty");
    const fs::path p{std::string(path)};
    if (!p.is_absolute()) fail(fmt::format("path must be absolute: {}", path));
    PathGuard::ensure_readable(p);
    std::error_code ec;
    // Follows links, so a link to a regular file passes the test below. The extension is still
    // taken from the name that was given.
    const auto status = fs::status(p, ec);
    if (ec || !fs::exists(status)) fail(fmt::format("file not found: {}", path));
    if (!fs::is_regular_file(status)) fail(fmt::format("not a file: {}", path));
    // Compared in lower case, so REPORT.DOCX is accepted.
    if (utf8_util::to_lower(p.extension().string()) != ".docx") fail(fmt::format("not a docx file: {}", path));
    return p;
}

std::string ToolDocxRead::window_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
    std::string out;
    std::uint64_t index = 0;
    std::size_t pos = 0;
    // Stops at the end of the window, so the rest of a long text isn't scanned. With offset 2 and
    // limit 2, "a\nb\nc\nd\n" gives "c\nd". A final line feed doesn't count as starting another
    // line, and an offset past the end gives an empty string.
    while (pos < text.size() && index < offset + limit) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (index >= offset) {
            // Tests the index rather than whether out is empty: a window that begins with blank
            // lines would otherwise lose their line breaks.
            if (index > offset) out += '\n';
            out += line;
        }
        ++index;
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out;
}

awaitable<std::string> ToolDocxRead::read_one(const DocxReadSpec& spec, bool refresh, const AiRunContext& run) const {
    const fs::path path = resolve_path(spec.path);
    // Opened once and judged by its descriptor; the stamp and the conversion
    // read that file, so a link flipped after the checks by name reads nothing else.
    const auto file = open_document_source(path, spec.path, kMaxBytes, [&](const std::string& cause) {
        return fmt::format("read {}: {}", spec.path, cause);
    });
    const fs::path source = file->proc_path();
    const std::uint64_t offset = spec.offset.value_or(0);
    // An unset limit becomes kWindow, 0 is raised to 1 and 5000 is cut to 2000.
    const std::uint64_t limit = std::min(std::max<std::uint64_t>(spec.limit.value_or(kWindow), 1), kMaxWindow);
    const fs::path dir = DerivedStore::dir_for(DerivedStore::file_key(path));
    // Captures by value because the callback is moved into the store call. The shared file handle
    // keeps the opened file available for as long as the callback exists.
    DerivedStore::Convert convert = [this, file, dir, path]() -> DerivedStore::Task<std::string> {
        // pandoc opens names in a process of its own: it converts a copy of the opened file.
        const fs::path copy = dir / fmt::format(".source-{}.docx", id_factory::uuid());
        std::function<std::optional<std::string>()> make_copy = [&]() -> std::optional<std::string> {
            std::error_code ec;
            // The error code isn't examined here: if the directory can't be made, opening the copy
            // fails and the check after the write reports it.
            fs::create_directories(dir, ec);
            std::string error;
            auto bytes = file->read_capped(kMaxBytes, error);
            if (!bytes) return fmt::format("read {}: {}", path.string(), error);
            std::ofstream out(copy, std::ios::binary | std::ios::trunc);
            out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
            out.close();
            // Tested after close(), so a failure to flush the last bytes counts too, as does a
            // failed open.
            if (!out) return fmt::format("write {}: cannot write the file", copy.string());
            return std::nullopt;
        };
        auto drop_copy = [&] {
            std::error_code ec;
            fs::remove(copy, ec);
        };
        // File copying runs through runtime::blocking rather than directly in the coroutine. A
        // failure may leave a partial copy, so it is dropped before the throw.
        if (auto failed = co_await runtime::blocking(make_copy)) {
            drop_copy();
            throw AiToolError::execution(*failed);
        }
        // The exception is held until the copy is gone, so success and failure share one removal.
        std::exception_ptr failed;
        std::string text;
        try {
            text = co_await converter_->docx_to_markdown(copy, dir);
        } catch (...) {
            failed = std::current_exception();
        }
        drop_copy();
        if (failed) std::rethrow_exception(failed);
        co_return text;
    };
    std::optional<std::pair<Derived, std::string>> doc;
    std::optional<std::string> failure;
    try {
        // The document is filed under the path the user gave, while the bytes come from source,
        // the already opened file.
        doc = co_await store_->ensure_file_document_with(path, DerivedKind::Docx, refresh, std::move(convert), source);
    } catch (const AiToolError& e) {
        failure = e.text();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Past this point doc has a value, so it is dereferenced below without a test.
    if (failure) fail(*failure);
    // A request that belongs to no chat still gets its text; just the record of the material is
    // left out.
    if (auto chat = sessions_->chat_id(run.req_id)) co_await store_->record_material(*chat, doc->first);
    const fs::path root = DerivedStore::root();
    co_return fmt::format("{}\n\n{}", doc->first.header(root), window_lines(doc->second, offset, limit));
}

awaitable<std::string> ToolDocxRead::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    const std::vector<DocxReadSpec> specs = resolve_specs(args);
    const bool refresh = args.refresh.value_or(false);
    // Holds references to refresh and run, which stay alive because the batch is awaited inside
    // this coroutine.
    auto one = [&](const DocxReadSpec& spec) { return read_one(spec, refresh, run); };
    const AiToolError cancelled = AiToolError::cancelled("docx_read batch cancelled");
    WrapItems items = co_await read_in_turn(specs, run.cancel, cancelled, one);
    publish_items(ctx, std::move(items));
    // The results have already been handed over through publish_items(), so the return value stays
    // empty.
    co_return std::string();
}

// The limits in this text (200, 2000 and 8) are written out by hand and must be changed together
// with kWindow, kMaxWindow and kMaxFiles.
std::string ToolDocxRead::description() const {
    return "读取本应用所在宿主机上的 Word .docx 文件，用 pandoc 转成 Markdown：标题、列表、表格、粗体/斜体、段内换行都按原文档"
           "结构保留，图片抽到派生目录并以相对路径引用。可用 offset（0-based 行号）和 limit（默认 200 行，最大 2000）分段读取。"
           "要读多份 docx 时一次传 files 数组（最多 8 个，每项可各自指定 offset/limit，顺序读取，按 ===== 路径 ===== "
           "分段返回，单个失败不影响其余），不要一个个来回调用。首次读取会把整份 Markdown 保存为派生全文（返回开头给出路径），"
           "之后翻页、用 code_search/code_semantic 找内容可直接对那个路径操作；文件内容变了自动重新转换，也可传 refresh=true "
           "强制。首次使用会自动下载 pandoc（几十 MB）。";
}

kiln_agent::Value ToolDocxRead::parameters() const {
    using nlohmann::json;
    // Shared by the top-level properties and the entries of files, so both describe the window in
    // the same words.
    const json offset = {{"type", "integer"}, {"description", "起始行号 0-based，默认 0"}};
    const json limit = {{"type", "integer"}, {"description", "最多返回行数，默认 200，最大 2000"}};
    // No field is required at the top level, because either path or files will do; resolve_specs()
    // rejects a call with neither.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "单个 .docx 文件绝对路径。与 files 二选一"}}},
          {"offset", offset},
          {"limit", limit},
          {"files",
           {{"type", "array"},
            {"maxItems", 8},
            {"description", "批量读取时传数组，最多 8 个；与单个参数二选一。refresh 对每个文件同样生效"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", ".docx 文件绝对路径"}}}, {"offset", offset}, {"limit", limit}}},
              {"required", {"path"}}}}}},
          {"refresh", {{"type", "boolean"}, {"description", "true 忽略已保存的全文重新转换；默认 false"}}}}},
    });
}

kiln_agent::DynamicTool ToolDocxRead::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolDocxRead::start() {
    // Registers a copy of this object. Its members are shared pointers, so the copy works with the
    // same store, converter and sessions.
    manager_->register_tool(std::make_shared<ToolDocxRead>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolDocxRead, 200, [](AppRegistry& app) {
    return std::make_shared<ToolDocxRead>(app.require<ToolManager>(), app.require<DerivedStore>(),
                                          app.require<PandocConverter>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
