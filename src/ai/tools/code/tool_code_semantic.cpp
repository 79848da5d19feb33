/*
 * Answers a question by comparing its embedding with the chunks of one or more code indexes. run
 * picks the targets, brings their indexes up to date, embeds the query, searches and renders;
 * search_existing takes the shorter path through indexes that already cover the root and builds
 * nothing. Both meet in search_targets, which pools the hits of the targets, and in render, which
 * expects them sorted best first. The query vector and the dimension passed to the search come
 * from the same resolved embedding target. Failures of the stages in run end as AiToolError, but
 * trouble with progress output is just logged.
 */
#include "ai/tools/code/tool_code_semantic.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>

#include "ai/code_index/embed_client.hpp"
#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/walker.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// The call id travels in JSON as __internal_call_id. parameters() leaves it out, so the schema
// does not offer it to the model.
VELMORA_JSON(ToolCodeSemanticArgs, (root, query, top_k, rebuild, internal_call_id))
VELMORA_JSON_OPTIONS(ToolCodeSemanticArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolCodeSemanticArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using code_index::semantic::ChunkRow;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// The total order of IEEE floats as a signed key.
std::int32_t total_order_key(float f) {
    // Non-negative floats already sort correctly as integers. Negative ones sort backwards, so
    // their lower 31 bits are flipped: -1.0 (0xBF800000) becomes 0xC07FFFFF and -2.0 (0xC0000000)
    // becomes 0xBFFFFFFF, which is smaller. NaN gets a fixed place too, where a plain float
    // comparison would break the ordering that the sort relies on.
    auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// Compares part by part without touching the disk, so "/a/b/" equals "/a/./b". Links and ".." are
// not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
    std::vector<std::string> x, y;
    for (const auto& c : a) if (!c.empty() && c != ".") x.push_back(c.native());
    for (const auto& c : b) if (!c.empty() && c != ".") y.push_back(c.native());
    return x == y;
}

std::string trailing_slashes_off(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The live output of one call: the build's stages as JSON lines on its card.
struct Progress {
    std::shared_ptr<const ToolCallChunkPush> push;
    std::optional<std::string> call_id;
    // Borrowed, not owned: the context must outlive the run. Null turns progress off and has no
    // other effect on the run.
    const AiRunContext* run = nullptr;

    // Exceptions from encoding and from pushing both end here, so a card that cannot be updated
    // does not abort an index build.
    void emit(const code_index::IndexStage& stage) const {
        if (!run || !call_id || !push) return;
        std::string text;
        try {
            // The line break ends each stage, so the pieces stay separable once they are appended
            // to one output.
            text = code_index::stage_json(stage).dump() + "\n";
        } catch (const std::exception& e) {
            spdlog::warn("[ai] 编码进度失败 error={}", detailed(e));
            return;
        }
        try {
            push->push_for_device(*run, *call_id, std::string(ToolCodeSemantic::kName), std::nullopt, std::move(text));
        } catch (const std::exception& e) {
            spdlog::warn("[ai] 推送进度失败 call_id={} error={}", *call_id, detailed(e));
        }
    }
};

}  // namespace

// Targets are searched one after another, each for up to k hits, because the best k overall may
// all lie in a single target. With k=2, scores 0.9 and 0.4 from the first and 0.7 from the second
// leave 0.9 and 0.7.
awaitable<std::vector<ToolCodeSemantic::Hit>> ToolCodeSemantic::search_targets(std::vector<Target> targets,
                                                                              std::vector<float> query, std::size_t k,
                                                                              std::uint32_t dim, bool for_run) const {
    std::vector<Hit> out;
    for (const auto& target : targets) {
        const fs::path dir = CodeIndexBuilder::index_dir(fs::path(target.dir));
        std::optional<std::string> prefix = target.prefix;
        // The job holds its own copies, including the query vector, which is needed again for the
        // next target.
        std::function<code_index::ScopedSearch()> search = [dir, dim, query, k, prefix] {
            return code_index::search_index_scoped(dir, dim, query, k, prefix);
        };
        code_index::ScopedSearch found;
        std::optional<std::string> scheduling;
        try {
            // An Error passes through unchanged. Other exceptions are kept as text and thrown
            // below, as AiToolError for the tool's run or as a plain Error for the lookup.
            found = co_await runtime::blocking(search);
        } catch (const Error&) {
            throw;
        } catch (const std::exception& e) {
            scheduling = e.what();
        }
        if (scheduling) {
            if (for_run) fail(fmt::format("failed to schedule search: {}", *scheduling));
            throw Error(*scheduling);
        }
        for (const auto& [at, score] : found.hits) {
            // A hit carries a position in found.rows and a score. Positions outside the rows are
            // dropped.
            if (at < found.rows.size()) out.emplace_back(score, found.rows[at]);
        }
    }
    // The sort must be stable: equal scores then keep the order in which the targets were
    // searched.
    std::stable_sort(out.begin(), out.end(),
                     [](const Hit& a, const Hit& b) { return total_order_key(a.first) > total_order_key(b.first); });
    if (out.size() > k) out.resize(k);
    co_return out;
}

awaitable<std::optional<std::string>> ToolCodeSemantic::search_existing(fs::path root, std::string query,
                                                                        std::size_t k) const {
    // No covering index means no lookup, and this is settled before anything is embedded.
    // ensure_index is not called on this path, so the answer reflects the indexes as they stand.
    const auto targets = co_await builder_->resolve_scope(root.string());
    if (targets.empty()) co_return std::nullopt;
    const EmbedTarget target = co_await builder_->resolve_target();
    std::vector<std::string> texts;
    texts.push_back(std::move(query));
    auto vectors = co_await code_index::embed_client::embed_all(std::move(texts), target.provide, target.batch_size, nullptr);
    if (vectors.empty()) co_return std::nullopt;
    auto hits = co_await search_targets(targets, std::move(vectors.front()), k, target.dim, false);
    if (hits.empty()) co_return std::nullopt;
    // Zero encoded chunks and reused=true make the header say that existing indexes served the
    // lookup.
    co_return render(root, targets, hits, 0, true);
}

// Writes a header, notes on reused indexes, the hits grouped by file and, for two or more files, a
// ready file_read call covering them all.
std::string ToolCodeSemantic::render(const fs::path& root, const std::vector<Target>& targets,
                                     const std::vector<Hit>& hits, std::uint64_t encoded, bool reused) {
    std::string out = fmt::format("[code_semantic] {} (命中 {} 条, 本次新编码 {} 块)\n", root.string(), hits.size(), encoded);
    if (reused) {
        for (const auto& t : targets) {
            // A prefix means the index is wider than the root and the search was narrowed to that
            // part. Without one, a note appears only if the indexed folder differs from the root,
            // to say that whatever lies outside it was not searched.
            if (t.prefix) {
                out += fmt::format("(复用已建索引 {} 并收窄到 {})\n", t.dir, trailing_slashes_off(*t.prefix));
            } else if (!same_path(fs::path(t.dir), root)) {
                out += fmt::format("(复用已建索引 {}; 该目录以外未纳入索引)\n", t.dir);
            }
        }
    }
    std::vector<std::string> order;
    // Runs parallel to order: groups[g] holds the hits of file order[g]. The pointers lead into
    // hits, which must stay unchanged while this runs. As hits arrive best first, files appear in
    // the order of their best hit.
    std::vector<std::vector<const Hit*>> groups;
    for (const auto& h : hits) {
        auto at = std::find(order.begin(), order.end(), h.second.path);
        if (at == order.end()) {
            order.push_back(h.second.path);
            groups.emplace_back();
            // push_back may have moved the storage, so the iterator is taken afresh.
            at = order.end() - 1;
        }
        groups[static_cast<std::size_t>(at - order.begin())].push_back(&h);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        out += order[g] + "\n";
        for (const Hit* h : groups[g]) {
            fmt::format_to(std::back_inserter(out), "  {}-{} {} score={:.3f}\n    {}\n", h->second.start_line,
                           h->second.end_line, h->second.symbol, h->first, h->second.preview);
        }
    }
    if (groups.size() >= 2) {
        const std::string base = targets.empty() ? root.string() : targets.front().dir;
        std::vector<std::string> entries;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            std::uint64_t first = groups[g].front()->second.start_line;
            std::uint64_t last = groups[g].front()->second.end_line;
            for (const Hit* h : groups[g]) {
                first = std::min(first, h->second.start_line);
                last = std::max(last, h->second.end_line);
            }
            const std::uint64_t offset = first > 21 ? first - 20 : 1;
            const std::uint64_t span = last + 21 > offset ? last + 21 - offset : 0;
            entries.push_back(fmt::format(R"({{"path":"{}","offset":{},"limit":{}}})", order[g], offset,
                                          std::max<std::uint64_t>(span, 60)));
        }
        out += fmt::format("\n要看实现, 直接一次读完全部 {} 个文件, 不要两个两个地读:\nfile_read root=\"{}\" files=[{}]\n",
                           groups.size(), base, fmt::join(entries, ","));
    }
    return out;
}

// Cheap checks of the query and root come before any index work. The context is used for progress
// alone and may be null.
awaitable<std::string> ToolCodeSemantic::run(Args args, const AiRunContext* run) const {
    const std::string query(utf8_util::trim(args.query));
    if (query.empty()) fail("query is empty");
    const Progress progress{push_, args.internal_call_id, run};
    fs::path root;
    try {
        root = code_index::walker::resolve_search_root(args.root);
    } catch (const Error& e) {
        fail(e.message());
    }
    const bool rebuild = args.rebuild.value_or(false);
    std::optional<std::string> failure;
    std::vector<Target> targets;
    bool reused = false;
    std::uint64_t encoded = 0;
    std::vector<Hit> hits;
    try {
        auto scope = co_await builder_->resolve_scope(root.string());
        // rebuild=true passes over the covering folders even when there are some, and makes the
        // root itself the target, with no prefix.
        if (!scope.empty() && !rebuild) {
            targets = std::move(scope);
            reused = true;
        } else {
            // A folder of its own is held to the rules of configured folders.
            std::error_code ec;
            // A single file skips this check. With the error code passed in, a path whose status
            // cannot be read counts as no directory instead of throwing.
            if (fs::is_directory(root, ec)) code_index::index_guard::validate_index_dir(root.string());
            targets = {Target{root.string(), std::nullopt}};
        }
        for (const auto& t : targets) {
            // The sink refers to the local progress object, which stays alive in this coroutine's
            // frame while the build is awaited.
            CodeIndexBuilder::Progress sink = [&progress](const code_index::IndexStage& s) { progress.emit(s); };
            // Reused folders go through this as well, so changes since the last build are picked
            // up before the search. The sum is the number of newly encoded chunks shown in the
            // header.
            encoded += co_await builder_->ensure_index(fs::path(t.dir), sink, rebuild);
        }
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) fail(std::move(*failure));
    EmbedTarget target;
    try {
        target = co_await builder_->resolve_target();
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) fail(std::move(*failure));
    std::vector<code_index::embed_client::Vector> vectors;
    try {
        std::vector<std::string> texts;
        texts.push_back(query);
        vectors = co_await code_index::embed_client::embed_all(std::move(texts), target.provide, target.batch_size, nullptr);
    } catch (const std::exception& e) {
        failure = fmt::format("failed to embed query: {}", detailed(e));
    }
    if (failure) fail(std::move(*failure));
    if (vectors.empty()) fail("query embedding returned empty");
    // A missing top_k gives 20, 0 is raised to 1 and 500 is cut to 50.
    const std::size_t k = static_cast<std::size_t>(std::clamp<std::uint64_t>(args.top_k.value_or(kDefaultTopK), 1, kMaxTopK));
    try {
        hits = co_await search_targets(targets, std::move(vectors.front()), k, target.dim, true);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) fail(std::move(*failure));
    if (hits.empty()) co_return fmt::format("[code_semantic] {}\n(no matches)", root.string());
    co_return render(root, targets, hits, encoded, reused);
}

std::string ToolCodeSemantic::description() const {
    return "对本机代码或长文档做语义检索：用一句自然语言描述你要找的东西，直接返回最相关的位置（路径:起止行 + 符号名 + 片段 + "
           "相似度）。**面对陌生项目、概念性问题（某机制在哪实现、某流程怎么走、按什么规律组织、文档里怎么说的）时这是首选工具**，"
           "一次调用就能拿到跨模块的候选位置，不必先建目录图再逐个翻。确切的符号名、报错原文、字面量才用 code_search。root "
           "可以是仓库目录、其中任意子目录，也可以直接给单个大文件（一份长文档/长日志里定位内容就这么用）。索引以设置里配置的目录为单位，"
           "在后台建好并随文件改动自动更新；只要 root 落在这些目录之内或之上，都直接复用现成索引、一块都不重编，是秒级的，"
           "所以不必先找仓库根再查，想查哪层就传哪层。只有完全在配置范围之外的目录，首次调用才需要现建。多查几次几乎没有额外成本，"
           "不要因为怕慢而回避它。命中后用 file_read 读完整实现。";
}

kiln_agent::Value ToolCodeSemantic::parameters() const {
    using nlohmann::json;
    // The 20 and 50 in the top_k text are typed out, so they have to be changed together with
    // kDefaultTopK and kMaxTopK.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"root", {{"type", "string"}, {"description", "绝对路径：仓库/项目根目录，或单个大文件（只索引这一个文件，秒级）"}}},
          {"query", {{"type", "string"}, {"description", "自然语言描述要找什么，如「上下文超限时触发压缩的判定逻辑」"}}},
          {"top_k", {{"type", "integer"}, {"description", "返回条数，默认 20，上限 50"}}},
          {"rebuild", {{"type", "boolean"}, {"description", "强制重建索引，仅在用户明确说明代码已大改时传 true"}}}}},
        {"required", {"root", "query"}},
    });
}

// The text is both published as an item without a title and returned.
awaitable<std::string> ToolCodeSemantic::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::string text = co_await run(std::move(args), run_context_of(ctx));
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolCodeSemantic::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolCodeSemantic::start() {
    // Registers a copy that shares the builder and the push service with this object.
    manager_->register_tool(std::make_shared<ToolCodeSemantic>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolCodeSemantic, 200, [](AppRegistry& app) {
    return std::make_shared<ToolCodeSemantic>(app.require<ToolManager>(), app.require<CodeIndexBuilder>(),
                                              app.require<ToolCallChunkPush>());
});

}  // namespace velmora
