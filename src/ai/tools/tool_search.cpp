/*
 * Ranks a request's deferred tools against a keyword query, activates the best ones for the chat
 * and answers with their names, one per line. call() trims and lowercases the query, terms()
 * splits it, score() rates each deferred tool, and the sorted hits are cut to the limit. When
 * nothing scores, the answer lists the deferred names instead and nothing is activated. The
 * catalog is looked up by request id but activation goes by chat id, so both lookups have to
 * succeed before scoring starts.
 */
#include "ai/tools/tool_search.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolToolSearchArgs, (query, limit))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolToolSearchArgs);

namespace velmora {

using boost::asio::awaitable;

namespace {

constexpr std::uint64_t kDefaultLimit = 8;
constexpr std::uint64_t kMaxLimit = 20;

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

bool is_separator(char32_t cp) { return utf8_util::is_white_space(cp) || cp == U',' || cp == U'\uFF0C' || cp == U'/'; }

}  // namespace

std::vector<std::string> ToolToolSearch::terms(std::string_view normalised) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Consecutive separators leave empty pieces, which are dropped: "a, b" is flushed at the
    // comma, at the space and at the end, and gives just "a" and "b".
    auto flush = [&](std::size_t end) {
        auto piece = utf8_util::trim(normalised.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
    };
    for (std::size_t pos = 0; pos < normalised.size();) {
        const auto step = utf8_util::decode_at(normalised, pos);
        if (is_separator(step.cp)) {
            flush(pos);
            // A separator may take several bytes, three for the fullwidth comma, so the next piece
            // starts after its whole length.
            start = pos + step.len;
        }
        pos += step.len;
    }
    flush(normalised.size());
    return out;
}

// Adds up plain substring hits. The tool's texts are lowercased here; the query and its terms must
// be lowercase already. For the query "word", a tool named "export_word" whose description
// contains "word" gets 20 + 10 + 3 = 33. Zero means no match.
std::uint64_t ToolToolSearch::score(const DeferredTool& tool, std::string_view normalised,
                                    const std::vector<std::string>& terms) {
    const std::string name = utf8_util::to_lower(tool.name);
    const std::string description = utf8_util::to_lower(tool.description);
    std::uint64_t total = 0;
    if (name.find(normalised) != std::string::npos) total += 20;
    for (const auto& term : terms) {
        if (name.find(term) != std::string::npos) total += 10;
        if (description.find(term) != std::string::npos) total += 3;
        for (std::size_t pos = 0; pos < term.size();) {
            const auto step = utf8_util::decode_at(term, pos);
            // Text written without spaces stays one long term, so its non-ASCII characters also
            // count singly: "导出文档" against a description that has just "导出" misses as a term but
            // still earns 2.
            if (step.cp >= 128 && description.find(term.substr(pos, step.len)) != std::string::npos) total += 1;
            pos += step.len;
        }
    }
    return total;
}

std::string ToolToolSearch::description() const {
    return "按关键词检索当前未直接提供的工具（上下文里「可检索工具」列出的那些，以及 MCP "
           "服务的全部工具）。命中的工具从下一轮起可以直接调用。query "
           "写你要做的事或工具名关键词，中英文都可以；一次可以查多个词，用空格分开。不要猜测未列出的工具名。";
}

kiln_agent::Value ToolToolSearch::parameters() const {
    return kiln_agent::Value(nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"query",
           {{"type", "string"}, {"description", "检索关键词，如「导出 Word」「截图」「代码符号」或工具名片段"}}},
          {"limit", {{"type", "integer"}, {"description", "最多返回多少个工具，默认 8"}}}}},
        {"required", {"query"}},
    });
}

awaitable<std::string> ToolToolSearch::call(Args args, kiln_agent::ToolContext& ctx) const {
    const std::string_view trimmed = utf8_util::trim(args.query);
    const std::string normalised = utf8_util::to_lower(trimmed);
    // An empty string is found in every name, so without this check each tool would get 20 points.
    if (normalised.empty()) fail("query must not be empty");
    const AiRunContext& run = require_run_context(ctx);
    const auto chat_id = sessions_->chat_id(run.req_id);
    if (!chat_id) fail(fmt::format("unknown req_id: {}", run.req_id));
    const auto catalog = activation_->catalog(run.req_id);
    if (!catalog) fail(fmt::format("tool catalog unavailable for req_id={}", run.req_id));
    // A missing limit becomes 8, 0 becomes 1 and 50 becomes 20.
    const std::uint64_t count = std::clamp<std::uint64_t>(args.limit.value_or(kDefaultLimit), 1, kMaxLimit);

    const auto pieces = terms(normalised);
    // The pointers refer into the catalog's own list, which must stay in place until the names are
    // copied out below.
    std::vector<std::pair<std::uint64_t, const DeferredTool*>> hits;
    for (const auto& tool : catalog->deferred) {
        if (auto s = score(tool, normalised, pieces); s > 0) hits.emplace_back(s, &tool);
    }
    // Equal scores are ordered by name, so which of two differently named tools survives the cut
    // does not depend on catalog order.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->name < b.second->name;
    });
    if (hits.size() > count) hits.resize(count);

    std::string text;
    if (hits.empty()) {
        std::vector<std::string_view> all;
        for (const auto& tool : catalog->deferred) all.push_back(tool.name);
        text = fmt::format("no tool matched \"{}\"; available deferred tools: {}", trimmed, fmt::join(all, ", "));
    } else {
        std::vector<std::string> names;
        for (const auto& [s, tool] : hits) names.push_back(tool->name);
        activation_->activate(*chat_id, names);
        text = fmt::format("{}", fmt::join(names, "\n"));
    }
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

void ToolToolSearch::on_stop(const std::string& req_id) const { activation_->forget_req(req_id); }

kiln_agent::DynamicTool ToolToolSearch::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolToolSearch::start() {
    // The manager gets a copy of this component, which shares the same stores through its
    // pointers.
    manager_->register_tool(std::make_shared<ToolToolSearch>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolToolSearch, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto activation = app.require<ToolActivationStore>();
    return std::make_shared<ToolToolSearch>(std::move(manager), std::move(activation),
                                            app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
