/*
 * Provides two tools that let the model explore local code: a structure map and a symbol lookup.
 * Both calls take the same path: resolve the root, work out the folders to scan from the
 * configured index directories, then gather the symbols and render them on the blocking pool. The
 * finished text is published as an item and also returned to the model. Failures in resolving the
 * root, indexing or rendering reach the model as tool execution errors. Each tool registers itself
 * with the tool manager in `start`.
 */
#include "ai/tools/code/tool_code_map.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/code_index/index_scope.hpp"
#include "ai/code_index/render.hpp"
#include "ai/code_index/store.hpp"
#include "ai/code_index/walker.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {
// These names are the JSON keys of the arguments and must match the property names in each tool's
// `parameters`, or a value the model sends will not reach its field.
VELMORA_JSON(ToolCodeMapArgs, (root, focus, max_tokens))
VELMORA_JSON(ToolCodeSymbolArgs, (root, name, kind, offset))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolCodeMapArgs);
VELMORA_JSON_IMPL(velmora::ToolCodeSymbolArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Takes the resolver as a parameter because the tools differ: `code_map` uses one for search
// roots, as its root may be a single file, and `code_symbol` uses another. Whatever the resolver
// throws becomes a tool error with the same message.
template <class Resolve>
fs::path checked_root(Resolve resolve, const std::string& text) {
    std::optional<std::string> failure;
    try {
        return resolve(text);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    fail(std::move(*failure));
}

// Gathers the definitions of `bases` and renders them on the blocking pool;
// one item without a title, the same text returned.
template <class Render>
awaitable<std::string> index_job(const CodeIndexTools& parts, fs::path root, std::vector<fs::path> bases, Render render,
                                 kiln_agent::ToolContext& ctx) {
    // Written by the job on a pool thread through a reference. It lives in this coroutine's frame,
    // which stays in place while the co_await below is suspended.
    std::string error;
    std::function<std::optional<std::string>()> job = [index = parts.index, root, bases, render,
                                                       &error]() -> std::optional<std::string> {
        // Errors are caught inside the job and turned into an empty result plus a message, so the
        // check after the wait handles them together with a failure of the pool call itself.
        try {
            auto symbols = index->symbols_for_bases(root, bases);
            return render(root, *symbols);
        } catch (const std::exception& e) {
            error = e.what();
            return std::nullopt;
        }
    };
    std::optional<std::string> text;
    try {
        text = co_await runtime::blocking(job);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!text) fail(error);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, *text)});
    co_return std::move(*text);
}

}  // namespace

awaitable<std::vector<fs::path>> CodeIndexTools::bases_for(const fs::path& root) const {
    std::vector<std::string> dirs;
    try {
        // The configured directories just narrow the scan, so a failure to read them counts as
        // none configured and does not fail the tool.
        dirs = co_await config->select_index_dirs();
    } catch (const std::exception&) {
        dirs.clear();
    }
    const auto scope = code_index::index_scope::scope_from_dirs(root.string(), dirs);
    // A single file is read through its folder; the view keeps only the file.
    std::error_code ec;
    // With no scope, a root of /r/a.cpp gives the single base /r, while rendering still gets the
    // file as its root. The error code overload keeps a failed file check from throwing; it then
    // counts as not a file.
    if (scope.empty() && fs::is_regular_file(root, ec)) co_return std::vector<fs::path>{root.parent_path()};
    co_return code_index::index_scope::scan_bases(root, scope);
}

// ---- code_map

std::string ToolCodeMap::description() const {
    return "生成本机代码仓库的压缩结构地图。小仓库直接列每个文件的定义；大仓库自动降到目录视图，按目录给出文件数、定义数和代表性符号，"
           "用来先看清模块划分再决定往哪深入。改代码或排障前先用它建立全局视图。root 必须是本机绝对目录；远程代码先 "
           "sftp_transfer_batch 拉到本机再调用。";
}

kiln_agent::Value ToolCodeMap::parameters() const {
    using nlohmann::json;
    // The model reads these descriptions, so the default and the cap for `max_tokens` have to
    // agree with what `call` and the renderer apply.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"root", {{"type", "string"}, {"description", "绝对路径。可以是仓库/项目/子目录，也可以直接是单个文件（只列该文件的定义）"}}},
          {"focus", {{"type", "string"}, {"description", "可选，路径片段或符号名，命中的定义会优先排到前面"}}},
          {"max_tokens", {{"type", "integer"}, {"description", "地图体积预算，默认 2048，上限 4096"}}}}},
        {"required", {"root"}},
    });
}

awaitable<std::string> ToolCodeMap::call(Args args, kiln_agent::ToolContext& ctx) const {
    const fs::path root = checked_root(code_index::walker::resolve_search_root, args.root);
    auto bases = co_await parts_.bases_for(root);
    std::optional<std::uint64_t> budget = args.max_tokens;
    // A larger request is cut to the cap without an error. An omitted value stays empty and is
    // passed on as such, leaving the size to the renderer.
    if (budget) budget = std::min(*budget, kMaxBudget);
    // Focus and budget are captured by value because the closure is copied into the job and runs
    // on another thread. The view inside points into the closure's own string, which lasts for the
    // whole render call.
    auto render = [focus = args.focus, budget](const fs::path& r, const auto& symbols) {
        const auto view = focus ? std::optional<std::string_view>(*focus) : std::nullopt;
        return code_index::render::render_map(r, symbols, view, budget);
    };
    co_return co_await index_job(parts_, root, std::move(bases), render, ctx);
}

kiln_agent::DynamicTool ToolCodeMap::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolCodeMap::start() {
    // The manager gets a copy of this tool, so the registered object does not depend on the life
    // of this one.
    parts_.manager->register_tool(std::make_shared<ToolCodeMap>(*this));
    co_return;
}

// ---- code_symbol

std::string ToolCodeSymbol::description() const {
    return "按符号名查找本机仓库中的定义位置，并附带同文件内引用。名字支持子串匹配，精确命中排在前面，记不全名字也能查。每次最多 8 "
           "条定义，返回 total；total 大于本页时用 offset 继续翻，offset 默认 0。用于替代盲目翻文件猜函数在哪。";
}

kiln_agent::Value ToolCodeSymbol::parameters() const {
    using nlohmann::json;
    // Just `root` and `name` are required; `call` has to cope with `kind` and `offset` being
    // absent.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"root", {{"type", "string"}, {"description", "仓库/项目根目录绝对路径"}}},
          {"name", {{"type", "string"}, {"description", "符号名，如函数/结构体/类名"}}},
          {"kind", {{"type", "string"}, {"description", "可选过滤：function/struct/class/trait/method/type 等"}}},
          {"offset", {{"type", "integer"}, {"description", "从第几条定义开始，默认 0；每次 8 条，看 total 继续翻"}}}}},
        {"required", {"root", "name"}},
    });
}

awaitable<std::string> ToolCodeSymbol::call(Args args, kiln_agent::ToolContext& ctx) const {
    const fs::path root = checked_root(code_index::walker::resolve_root, args.root);
    auto bases = co_await parts_.bases_for(root);
    // A missing offset starts at the first definition. With the 8 per page named in the
    // description and a total of 20, the model asks for offsets 0, 8 and 16. An absent `kind` is
    // passed on as no filter.
    auto render = [name = args.name, kind = args.kind, offset = args.offset.value_or(0)](const fs::path& r,
                                                                                         const auto& symbols) {
        const auto view = kind ? std::optional<std::string_view>(*kind) : std::nullopt;
        return code_index::render::render_symbol(r, symbols, name, view, offset);
    };
    co_return co_await index_job(parts_, root, std::move(bases), render, ctx);
}

kiln_agent::DynamicTool ToolCodeSymbol::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolCodeSymbol::start() {
    parts_.manager->register_tool(std::make_shared<ToolCodeSymbol>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolCodeMap, 200, [](AppRegistry& app) {
    // The braces fill the parts in the order manager, index, config, which must follow the field
    // order of `CodeIndexTools`.
    return std::make_shared<ToolCodeMap>(
        CodeIndexTools{app.require<ToolManager>(), app.require<CodeIndex>(), app.require<ConfigService>()});
});
VELMORA_COMPONENT(ToolCodeSymbol, 200, [](AppRegistry& app) {
    return std::make_shared<ToolCodeSymbol>(
        CodeIndexTools{app.require<ToolManager>(), app.require<CodeIndex>(), app.require<ConfigService>()});
});

}  // namespace velmora
