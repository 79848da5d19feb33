/*
 * Sends one or more queries to the cloud search in a single request and cuts the one text it
 * returns into a section per query. `call` cleans the queries, waits for its cancel token, asks
 * the user, then races the request against the cancels of the call and the run. The order of the
 * queries must hold from request to wrap_search, which finds the sections by position. marker,
 * tool_cancel_of and done_text_of also serve the web fetch tool, so changing them affects both.
 */
#include "ai/tools/web/tool_web_search.hpp"
#include "core/race.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/support/abandonable.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/base_api.hpp"

namespace velmora {
// The call id travels as "__internal_call_id", a name `schema` does not offer to the model; `call`
// refuses arguments without it.
VELMORA_JSON(ToolWebSearchArgs, (query, queries, max_results, internal_call_id))
VELMORA_JSON_OPTIONS(ToolWebSearchArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolWebSearchArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {
// The queries are taken by value, so the coroutine owns them and holds no reference into `call`.
awaitable<std::optional<std::string>> search_text(std::vector<std::string> queries, std::uint8_t per_query) {
    co_return co_await ToolWebSearch::search_many(std::move(queries), per_query);
}
}  // namespace

// The limit of 5 and the section layout are written out here, while `schema` and `marker` hold the
// values in use; they must be changed together.
std::string ToolWebSearch::description() const {
    return "联网检索。按关键词找，返回若干条标题、网址和摘要。摘要已足以回答绝大多数问题，据此直接作答并附上网址即可；"
           "不要为了补全摘要而逐条去抓这些网页。要核实多个点时一次传 queries 数组（最多 5 条，并发执行，按 ===== 查询 "
           "===== 分段返回），不要一条条来回搜。只用于时效性信息、不确定的事实或用户点名要来源的场合；古典文学、历史、"
           "通用技术概念等稳定知识直接作答，不要搜。";
}

// The wording for `query` is a parameter, so the same schema can be offered with a different hint.
// Neither `query` nor `queries` is marked as required; resolve_queries checks that one has
// content.
kiln_agent::Value ToolWebSearch::schema(std::string_view query_description) {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", std::string(query_description)}}},
          {"queries",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"maxItems", kMaxQueries},
            {"description", "批量检索时传数组，最多 5 条，一次并发查完；与 query 二选一"}}},
          {"max_results", {{"type", "integer"}, {"description", "每条查询返回条数，默认 5，最多 10"}}}}},
    });
}

kiln_agent::Value ToolWebSearch::parameters() const {
    return schema("单条检索关键词；用陈述性的关键词组合，不要写成整句提问。与 queries 二选一");
}

std::vector<std::string> ToolWebSearch::resolve_queries(const Args& args) {
    if (args.queries) {
        std::vector<std::string> out;
        for (const auto& q : *args.queries) {
            const auto trimmed = utf8_util::trim(q);
            // Blank entries are dropped before the limit is checked, so they do not count towards
            // it. When none is left, `query` is used instead: blanks plus the query "x" give just
            // "x".
            if (!trimmed.empty()) out.emplace_back(trimmed);
        }
        if (out.size() > kMaxQueries) {
            throw AiToolError::execution(fmt::format("too many queries: {} exceeds {}", out.size(), kMaxQueries));
        }
        if (!out.empty()) return out;
    }
    if (args.query) {
        const auto trimmed = utf8_util::trim(*args.query);
        if (!trimmed.empty()) return {std::string(trimmed)};
    }
    throw AiToolError::execution("query is empty (single search), or pass queries=[...] for batch");
}

std::uint8_t ToolWebSearch::results_per_query(const Args& args) {
    // Zero is treated like a missing value, and a number over the maximum is lowered to it rather
    // than refused.
    if (!args.max_results || *args.max_results == 0) return kDefaultResults;
    return std::min(*args.max_results, kMaxResults);
}

// Serves as the title of a section and as the text wrap_search looks for in the answer, so it must
// match what the service writes: the query "a" gives "===== a =====".
std::string ToolWebSearch::marker(std::string_view query) { return fmt::format("===== {} =====", query); }

awaitable<std::string> ToolWebSearch::search_many(std::vector<std::string> queries, std::uint8_t per_query) {
    // Tested before the request is built, so a missing login gets its own message and nothing is
    // sent.
    if (!BaseApiService::api_token()) throw AiToolError::execution("not logged in, web search is unavailable");
    njson body = {{"maxResults", per_query}};
    // A single query is sent as `query`, several as `queries`. wrap_search makes the same split by
    // count and expects markers only for several.
    if (queries.size() == 1) body["query"] = queries.front();
    else body["queries"] = queries;
    auto request = BaseApiService::api_post(kPath);
    request.json_body(body.dump()).with_timeout(std::chrono::seconds(60));
    std::optional<std::string> failure;
    try {
        co_return co_await BaseApiService::api_data<std::string>(std::move(request));
    } catch (const std::exception& e) {
        // Whatever standard exception the request raises leaves as an AiToolError, the one type
        // `guarded` in `call` catches.
        failure = detailed(e);
    }
    throw AiToolError::execution(fmt::format("cloud search failed: {}", *failure));
}

WrapItems ToolWebSearch::wrap_search(const std::vector<std::string>& queries, const std::string& text) {
    WrapItems items;
    if (queries.size() == 1) {
        items.push_back(WrapItem::wrap_item(marker(queries.front()), text));
        return items;
    }
    // End of the previous section, which is where the next marker has to start.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::string mark = marker(queries[i]);
        const std::size_t at = text.find(mark, pos);
        if (at == std::string::npos) {
            throw AiToolError::execution(fmt::format("search result missing section for query: {}", queries[i]));
        }
        // Can fail only for the first query, when text stands before its marker. Later rounds
        // start with `pos` at the marker the round before has found.
        if (at != pos) {
            throw AiToolError::execution(fmt::format("search result misaligned before query: {}", queries[i]));
        }
        std::size_t begin = at + mark.size();
        // Drops the one line break after the marker; further ones belong to the section.
        if (begin < text.size() && text[begin] == '\n') ++begin;
        std::size_t end = text.size();
        if (i + 1 < queries.size()) {
            // A section runs up to the marker of the next query, the last one to the end. For
            // queries a and b, the answer "===== a =====", "X", "===== b =====", "Y" on four lines
            // has its second marker at 16, so the first section is bytes 14 and 15, "X" with its
            // line break, and the second is "Y".
            end = text.find(marker(queries[i + 1]), begin);
            if (end == std::string::npos) {
                throw AiToolError::execution(
                    fmt::format("search result missing section for query: {}", queries[i + 1]));
            }
        }
        items.push_back(WrapItem::wrap_item(mark, text.substr(begin, end - begin)));
        pos = end;
    }
    return items;
}

// The token may not be registered yet when the tool starts, so it is polled: up to 200 tries with
// 10 ms after each, about two seconds, then an error. A token already there is returned without
// waiting.
awaitable<CancelToken> tool_cancel_of(const ChatSessionCacheManager& sessions, const AiRunContext& run,
                                      const std::string& call_id) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (auto token = sessions.get_tool_cancel(run.req_id, run.run_id, call_id)) co_return *token;
        boost::asio::steady_timer timer(ex, std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    throw AiToolError::execution(
        fmt::format("tool cancel not found: req_id={} run_id={} call_id={}", run.req_id, run.run_id, call_id));
}

// Joins the sections for the done event: title "T" with text "x" gives both on lines of their own,
// and an untitled item gives its text alone.
std::string done_text_of(const WrapItems& items) {
    std::string out;
    for (const auto& item : items) {
        if (item.title) out += *item.title + "\n";
        out += item.text + "\n";
    }
    return out;
}

// Only sends the event; `call` publishes the item itself.
std::string ToolWebSearch::push_cancelled(const AiRunContext& run, const std::string& call_id) const {
    std::string text(kCancelled);
    done_->push_tool_call_done_event(run, call_id, text);
    return text;
}

awaitable<std::string> ToolWebSearch::call(Args args, kiln_agent::ToolContext& ctx) const {
    using namespace velmora::race_ops;
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    // Done before the wait for the token and the question, so unusable arguments fail at once.
    auto queries = resolve_queries(args);
    const CancellationToken run_cancel = run.cancel;
    auto token = co_await tool_cancel_of(*sessions_, run, call_id);
    const std::optional<CancellationToken> call_cancel = token;
    // The user is shown the cleaned queries that will be sent, with max_results as the model gave
    // it, before the cap.
    Args asked;
    if (queries.size() == 1) asked.query = queries.front();
    else asked.queries = queries;
    asked.max_results = args.max_results;
    co_await gate_->confirm_before_execute(run, call_id, std::string(kName), asked);

    const auto per_query = results_per_query(args);
    std::optional<std::string> text;
    std::optional<AiToolError> failure;
    // A cancel may have come while the question was open; in that case no request is started.
    if (!call_cancel->is_cancelled() && !run_cancel.is_cancelled()) {
        // Stores the error instead of throwing it out of the race, so the cancel check below comes
        // first and a cancelled call does not end as a failed search.
        auto guarded = [&]() -> awaitable<std::optional<std::string>> {
            try {
                // The queries are copied, not moved, because wrap_search needs them again.
                co_return co_await abandonable::detach(search_text(queries, per_query));
            } catch (const AiToolError& e) {
                failure = e;
            }
            co_return std::nullopt;
        };
        // The results follow the order of the operands, so index 2 means the search ended first,
        // with a text or with `failure` set.
        auto woke = co_await (call_cancel->wait() || run_cancel.wait() || guarded());
        if (woke.index() == 2) text = std::move(std::get<2>(woke));
    }
    // A cancel that is due wins over an answer that came with it.
    if (call_cancel->is_cancelled() || run_cancel.is_cancelled()) {
        std::string cancelled = push_cancelled(run, call_id);
        WrapItems items;
        items.push_back(WrapItem::wrap_item(std::nullopt, cancelled));
        publish_items(ctx, std::move(items));
        co_return cancelled;
    }
    // Past this line `text` has a value: no cancel is due and the search did not fail.
    if (failure) throw *failure;
    // Split before anything is sent, so an answer with missing markers throws without a done event
    // from here.
    auto items = wrap_search(queries, *text);
    // Reads the items before the next line moves them away.
    done_->push_tool_call_done_event(run, call_id, done_text_of(items));
    publish_items(ctx, std::move(items));
    co_return std::string();
}

kiln_agent::DynamicTool ToolWebSearch::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolWebSearch::start() {
    // The manager gets a copy that shares the same services through its pointers.
    manager_->register_tool(std::make_shared<ToolWebSearch>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolWebSearch, 200, [](AppRegistry& app) {
    return std::make_shared<ToolWebSearch>(app.require<ToolManager>(), app.require<ToolCallDonePush>(),
                                           app.require<ToolConflictManager>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
