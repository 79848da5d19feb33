/*
 * Turns the arguments into a list of expressions, has the walker search for them all in one
 * blocking job, and shapes each group of hits into its own item. Groups and queries are paired by
 * position, so the order set by resolve_queries carries through to the output. When every group is
 * empty, call asks the semantic tool once and hangs its answer on the last item. The result leaves
 * through publish_items, and the string that call returns is empty. Errors from the root or the
 * walk become AiToolError, while an error from the fallback is swallowed.
 */
#include "ai/tools/code/tool_code_search.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/code_index/render.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolCodeSearchArgs, (root, query, queries, glob, max_matches))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolCodeSearchArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using code_index::walker::SearchHit;

namespace {
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }
}  // namespace

// The batch comes first, then the single query, unless the batch already holds the same trimmed
// text. With queries=[" foo ", ""] and query="foo" the result is just "foo".
std::vector<std::string> ToolCodeSearch::resolve_queries(const Args& args) {
    std::vector<std::string> out;
    if (args.queries) {
        for (const auto& q : *args.queries) {
            const std::string_view t = utf8_util::trim(q);
            if (!t.empty()) out.emplace_back(t);
        }
    }
    if (args.query) {
        const std::string t(utf8_util::trim(*args.query));
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    if (out.empty()) fail("query is empty: pass query=\"...\" or queries=[\"...\"]");
    // The limit counts what is left after blanks are dropped: 12 entries of which 3 are blank pass
    // as 9.
    if (out.size() > kMaxQueries) fail(fmt::format("too many queries: {} exceeds {}", out.size(), kMaxQueries));
    return out;
}

// Hits are counted one by one but files through a set, so hits in a.cpp, a.cpp and b.cpp read "3
// matches in 2 files". Without hits the title stays the bare query.
WrapItem ToolCodeSearch::wrap_query(const fs::path& root, const std::string& query, const std::vector<SearchHit>& hits) {
    std::string title = "## " + query;
    if (!hits.empty()) {
        std::set<std::string> files;
        for (const auto& h : hits) files.insert(h.path);
        title = fmt::format("## {} ({} matches in {} files)", query, hits.size(), files.size());
    }
    return WrapItem::wrap_item(std::move(title), code_index::render::render_group(root, hits));
}

awaitable<std::string> ToolCodeSearch::semantic_fallback(fs::path root, std::vector<std::string> queries) const {
    std::optional<std::string> found;
    std::optional<std::string> failure;
    try {
        // The queries are joined into one text, so ["lock", "retry"] costs a single lookup for
        // "lock retry".
        found = co_await semantic_->search_existing(root, fmt::format("{}", fmt::join(queries, " ")), kFallbackK);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    // An empty string here leaves the caller with its plain sections, so a failed lookup does not
    // turn a finished search into an error.
    if (failure) {
        spdlog::warn("[ai] 语义兜底失败 root={} error={}", root.string(), *failure);
        co_return std::string();
    }
    if (found) {
        co_return "\nno exact matches. Below are the semantically closest locations in the same scope (the index was "
                  "already built, so this was a free lookup); if this is what you were looking for, read them directly "
                  "instead of re-searching the same keywords in another directory:\n" +
            *found;
    }
    co_return std::string(
        "\nno exact matches, and no semantic index is available for this scope. These names are probably not in this "
        "scope: if they are symbols mentioned in the prompt, just state in the report that they were not found; if you "
        "are looking for a concept, ask code_semantic a natural-language question about the directory.\n");
}

awaitable<std::string> ToolCodeSearch::call(Args args, kiln_agent::ToolContext& ctx) const {
    const std::vector<std::string> queries = resolve_queries(args);
    fs::path root;
    std::optional<std::string> failure;
    try {
        root = code_index::walker::resolve_search_root(args.root);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) fail(std::move(*failure));
    std::optional<std::int64_t> limit;
    if (args.max_matches) {
        // The cap comes before the cast: the largest unsigned value would become -1 as a signed
        // one, but is held to 1073741824 instead.
        limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*args.max_matches, 1u << 30));
    }
    std::optional<std::string> glob = args.glob;
    // The job owns copies of its inputs, and the string_view handed to the walker points into the
    // job's own glob, which lives as long as the job does.
    std::function<std::vector<std::vector<SearchHit>>()> search = [root, queries, glob, limit] {
        return code_index::walker::search_files_multi(
            root, queries, glob ? std::optional<std::string_view>(*glob) : std::nullopt, limit);
    };
    std::vector<std::vector<SearchHit>> groups;
    try {
        groups = co_await runtime::blocking(search);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) fail(std::move(*failure));
    // The loop below indexes groups by query position, so unequal sizes must stop here.
    if (groups.size() != queries.size()) fail(fmt::format("search groups {} != queries {}", groups.size(), queries.size()));
    // One hit for one query is enough to skip the fallback.
    const bool any = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return !g.empty(); });
    std::string fallback;
    if (!any) fallback = co_await semantic_fallback(root, queries);
    WrapItems items;
    for (std::size_t i = 0; i < queries.size(); ++i) items.push_back(wrap_query(root, queries[i], groups[i]));
    // back() is valid because resolve_queries throws rather than return an empty list.
    items.back().text += fallback;
    publish_items(ctx, std::move(items));
    co_return std::string();
}

std::string ToolCodeSearch::description() const {
    return "在本机代码仓库里按正则/文本检索，返回 path:line:text，命中行上下各带 3 "
           "行上下文（缩进带行号），看清签名、调用方式、注解通常到此为止，不需要再 file_read 一趟去看同一处。尊重 "
           ".gitignore。每个文件最多返回 3 条，让结果铺开到更多文件而不是堆在一个文件里。**要查多个关键字时一次传 queries "
           "数组，不要一个个来回调用**：只遍历目录树一遍、每个文件只读一次，结果按关键字分组（## 关键字 "
           "段落）返回，比逐个搜快且省往返。每个关键字有各自的命中额度。用于按关键词、报错信息定位，再决定读哪些文件；接着可以把结果里的 "
           "path 和行号填进 file_read 的 files 批量取实现。";
}

kiln_agent::Value ToolCodeSearch::parameters() const {
    using nlohmann::json;
    // The schema requires just the root. A call with neither query nor queries passes it and is
    // stopped by resolve_queries.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"root", {{"type", "string"}, {"description", "绝对路径。可以是仓库/项目/子目录，也可以直接是单个文件（只在该文件里搜）"}}},
          {"queries",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "多关键字批量检索，结果按关键字分组。查多个词优先用它，只走一遍目录树"}}},
          {"query", {{"type", "string"}, {"description", "单个正则表达式或关键字。与 queries 二选一"}}},
          {"glob", {{"type", "string"}, {"description", "可选文件过滤，如 **/*.rs 或 src/**/*.ts"}}},
          {"max_matches", {{"type", "integer"}, {"description", "每个关键字最多返回条数，默认 50，上限 200"}}}}},
        {"required", {"root"}},
    });
}

kiln_agent::DynamicTool ToolCodeSearch::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolCodeSearch::start() {
    // The manager gets a copy of this object, which shares the same manager and semantic tool
    // through its pointers.
    manager_->register_tool(std::make_shared<ToolCodeSearch>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolCodeSearch, 200, [](AppRegistry& app) {
    return std::make_shared<ToolCodeSearch>(app.require<ToolManager>(), app.require<ToolCodeSemantic>());
});

}  // namespace velmora
