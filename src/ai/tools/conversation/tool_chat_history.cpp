/*
 * Reads a chat's stored items and renders them as text for the model. query does the work for both
 * tool forms: another chat is paged or searched whole, while the request's own chat is cut at the
 * first remembered turn so that text already in the context isn't returned again.
 * ToolChatHistory::call wraps query in a race against two cancellation tokens and reports the
 * outcome to the chat. ToolChatHistoryBound::call awaits query directly with a fixed chat and no
 * boundary.
 */
#include "ai/tools/conversation/tool_chat_history.hpp"
#include "core/race.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/memory/chat_item_format.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolChatHistoryArgs, (chat_id, scope, limit, offset, query, internal_call_id))
VELMORA_JSON_OPTIONS(ToolChatHistoryArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolChatHistoryArgs);

namespace velmora {

using boost::asio::awaitable;
using namespace velmora::race_ops;
using njson = nlohmann::json;
using Item = entity::ai_chat_item::Model;

namespace {

// The page values serve the time-ordered view of another chat; the other scopes share kScopeMax as
// their ceiling.
constexpr std::uint64_t kPageDefault = 40, kPageMax = 200, kScopeMax = 100;

std::uint64_t default_limit(ChatHistoryScope::Value scope) {
    switch (scope) {
        case ChatHistoryScope::RecentAi: return 5;
        case ChatHistoryScope::Search: return 8;
        default: return 30;
    }
}

// A missing limit takes the fallback, and the result stays within 1 and max: for a page, a limit
// of 0 becomes 1, none becomes 40 and 500 becomes 200.
std::size_t clamp_limit(const std::optional<std::uint64_t>& given, std::uint64_t fallback, std::uint64_t max) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(given.value_or(fallback), 1, max));
}

// Copies the whole chat into memory; paging and filtering happen afterwards on this vector.
awaitable<std::vector<Item>> load(const AiChatItemService& service, const std::string& chat_id) {
    std::vector<Item> out;
    for (const auto& row : co_await service.select_by_chat_id(chat_id)) out.push_back(row.get());
    co_return out;
}

// A query's text or its failure: a branch of the cancellation race must not
// throw, or the race would wait for a token that never fires.
struct Settled {
    std::string text;
    std::optional<AiToolError> error;
};

// An AiToolError is kept as it is, and other standard exceptions become execution errors with
// their message. call throws the stored error again once the race is over.
awaitable<Settled> settled(awaitable<std::string> query) {
    Settled out;
    try {
        out.text = co_await std::move(query);
    } catch (const AiToolError& e) {
        out.error = e;
    } catch (const std::exception& e) {
        out.error = AiToolError::execution(e.what());
    }
    co_return out;
}

}  // namespace

std::string ToolChatHistory::description() const {
    return "查询会话历史（含用户消息、助手终稿、工具调用的入参与返回）。不传 chat_id 查当前会话中早于热记忆(当前上下文)的部分："
           "上下文里已有的内容不会返回、也不需要查，只在需要找回被截断的更早事实时使用，越久远的信息优先 scope=user 回溯用户原话，"
           "助手长文与工具输出用 scope=search 按需检索。传 chat_id 可查另一个会话（用户会把要接续的对话 id 发给你）："
           "默认 scope=page 按时间顺序分页返回全部内容，用 offset/limit 翻页、按返回里的 of 总数判断是否读完，读完再动手；"
           "也可对该会话用 user/search/recent_ai/all。";
}

kiln_agent::Value ToolChatHistory::parameters() const {
    auto prop = [](const char* type, const char* text) { return njson{{"type", type}, {"description", text}}; };
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"chat_id", prop("string", "要查询的会话 id；不传或等于当前会话时查当前会话的更早历史")},
          {"scope", prop("string", "user（当前会话默认，只查用户输入，回溯需求首选）| search（关键字检索，找回早前的路径/脚本/包名等事实，须配 query）| "
                                   "recent_ai（助手/工具）| all（用户 + 少量 AI）| page（按时间顺序分页读全部，传了 chat_id 时的默认值）")},
          {"limit", prop("integer", "最多返回条数；user/all 默认 30，search 默认 8（命中数），recent_ai 默认 5，page 默认 40 上限 200")},
          {"offset", prop("integer", "scope=page 的起始行（从 0 开始），配合返回里的 showing lines a-b of z 翻页")},
          {"query", prop("string", "关键字，空格分隔多个词（先取全部命中，无结果再退化为任一命中）；scope=search 时必填")}}},
    });
}

// Turns without an item id are passed over, so the boundary may lie later than the first
// remembered turn. With no id at all there is no boundary, and query then searches the whole chat.
std::optional<std::string> ToolChatHistory::memory_start_item_id(const std::string& req_id) const {
    for (auto& turn : sessions_->turns(req_id)) {
        if (!turn.item_id.empty()) return std::move(turn.item_id);
    }
    return std::nullopt;
}

awaitable<std::string> ToolChatHistory::query(std::string own_chat, std::optional<std::string> boundary, Args args) const {
    const std::string target = args.chat_id ? std::string(utf8_util::trim(*args.chat_id)) : std::string();
    // A blank chat_id, or the chat's own id, falls through to the branch below, so naming the
    // current chat can't get round the cut at the hot memory.
    if (!target.empty() && target != utf8_util::trim(own_chat)) {
        auto items = co_await load(*items_, target);
        if (items.empty()) throw AiToolError::execution(fmt::format("chat not found or has no history: chat_id={}", target));
        std::string rendered;
        // "page" is handled here, before ChatHistoryScope::parse, because it has its own renderer,
        // offset and limits. It is also the default when another chat is named without a scope.
        if (!args.scope || *args.scope == "page") {
            rendered = render_chat_history_page(items, static_cast<std::size_t>(args.offset.value_or(0)),
                                                clamp_limit(args.limit, kPageDefault, kPageMax));
        } else {
            const auto scope = ChatHistoryScope::parse(*args.scope);
            rendered = render_chat_history(items, scope, clamp_limit(args.limit, default_limit(scope), kScopeMax), args.query);
        }
        co_return fmt::format("[chat_history chat_id={}]\n{}", target, rendered);
    }

    const auto scope = ChatHistoryScope::parse(args.scope.value_or("user"));
    // Checked before the items are loaded, so a search without words costs no database read.
    if (scope == ChatHistoryScope::Search && (!args.query || utf8_util::trim(*args.query).empty())) {
        throw AiToolError::execution("query is required when scope=search");
    }
    const std::size_t limit = clamp_limit(args.limit, default_limit(scope), kScopeMax);
    auto items = co_await load(*items_, own_chat);
    const auto at = boundary ? std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == *boundary; })
                             : items.end();
    // Without a boundary, or with one whose item isn't among the stored rows, nothing can be cut
    // off and the full history is rendered.
    if (at == items.end()) co_return render_chat_history(items, scope, limit, args.query);
    // The time is copied out before the loop below moves items away, since at points into that
    // same vector.
    const std::int64_t hot_from = at->timestamp;
    std::vector<Item> older;
    for (auto& item : items) {
        // The comparison is strict, so items that share the boundary's timestamp count as hot.
        // With times 10, 20, 20, 30 and the boundary at 20, only the item at 10 is kept.
        if (item.timestamp < hot_from) older.push_back(std::move(item));
    }
    // Telling the model outright that nothing older exists keeps it from repeating the call with
    // other scopes or words.
    if (older.empty()) {
        co_return std::string(
            "[chat_history] hot memory already covers the entire history of this chat: anything not in the context is "
            "not in the history either; do not call this tool again.");
    }
    // Moving elements out leaves the size of items unchanged, so it still gives the total: the
    // example above reads 1/4.
    co_return fmt::format("[chat_history] 仅包含热记忆之前的更早历史({}/{} 条参与检索, 上下文已有的部分不重复返回)\n{}",
                          older.size(), items.size(), render_chat_history(older, scope, limit, args.query));
}

// Cancellation is reported as an ordinary result, not an exception, so the call's card is closed
// with a done event too.
std::string ToolChatHistory::push_cancelled(const AiRunContext& run, const std::string& call_id) const {
    std::string text = "cancelled";
    done_->push_tool_call_done_event(run, call_id, text);
    return text;
}

awaitable<std::string> ToolChatHistory::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    // Copied because args is moved into the query below, while the id is still needed to report
    // the result.
    const std::string call_id = *args.internal_call_id;
    const CancellationToken request = run.cancel;
    // The runner registers the call's token when it reads the call from the
    // stream, which a quick call can outrun: the request's token still holds.
    const auto own = sessions_->get_tool_cancel(run.req_id, run.run_id, call_id);
    const auto chat_id = sessions_->chat_id(run.req_id);
    if (!chat_id) throw AiToolError::execution("unknown req_id: " + run.req_id);
    auto boundary = memory_start_item_id(run.req_id);

    // When no token is registered yet, a fresh one that nobody cancels stands in, so the race
    // keeps its three branches and the answer keeps index 2.
    const CancellationToken call_token = own ? *own : CancellationToken{};
    auto answer = settled(query(*chat_id, std::move(boundary), std::move(args)));
    // The branch order fixes the indexes: 0 for the call's token, 1 for the request's, 2 for the
    // answer. Reordering them means changing the index test and the std::get below.
    auto raced = co_await (call_token.wait() || request.wait() || std::move(answer));
    // A cancellation wins over an answer that is ready at the same time.
    if (call_token.is_cancelled() || request.is_cancelled() || raced.index() != 2) co_return push_cancelled(run, call_id);
    Settled done = std::get<2>(std::move(raced));
    // Thrown before the done event and the published item, so a failed query sends neither from
    // here.
    if (done.error) throw *done.error;
    std::string text = std::move(done.text);
    done_->push_tool_call_done_event(run, call_id, text);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolChatHistory::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// With no boundary the whole bound chat is open to search. Errors from query pass straight to the
// caller, and no done event is pushed because there is no chat request to report to.
awaitable<std::string> ToolChatHistoryBound::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::string text = co_await tool_.query(chat_id_, std::nullopt, std::move(args));
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolChatHistoryBound::as_kiln_tool() const {
    // The null argument takes the place of the done push; the token budget and the long-running
    // flag come from the inner tool, so both forms behave alike there.
    return ToolBaseOutWrap::wrap(*this, tool_.max_result_tokens(), nullptr, tool_.long_running());
}

awaitable<void> ToolChatHistory::start() {
    // Registers a copy that shares the same services through its pointers.
    manager_->register_tool(std::make_shared<ToolChatHistory>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolChatHistory, 200, [](AppRegistry& app) {
    return std::make_shared<ToolChatHistory>(app.require<AiChatItemService>(), app.require<ToolCallDonePush>(),
                                             app.require<ToolManager>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
