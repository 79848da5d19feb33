/*
 * Carries one web fetch from its arguments to the published sections. `call` settles the targets,
 * finds which of them lack a usable snapshot, lets `confirm` clear those with the user or the
 * trusted list, then runs fetch_one on one target after another. A target that cannot be resolved,
 * downloaded, read or saved becomes an error section and the batch goes on, while a cancel ends
 * the call and discards the sections gathered so far. The snapshot store links the two phases,
 * which look up the same key and variant.
 */
#include "ai/tools/web/tool_web_fetch.hpp"
#include "core/race.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/derived/derived_store.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "ai/tools/web/fetch_url.hpp"
#include "ai/tools/web/tool_web_search.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/entity/config_ops.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"

VELMORA_JSON_IMPL(velmora::ToolWebFetchArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

std::string error_section(std::string_view text) { return fmt::format("<error> {}", text); }

// The first three hosts of the default trusted list the description names.
constexpr std::string_view kTrustedSites = "developer.mozilla.org、docs.python.org、learn.microsoft.com";

}  // namespace

// What stays the same for the targets of one call. `run` and `args` are references held by the
// coroutine `call`, so this must not outlive it.
struct ToolWebFetch::Call {
    const AiRunContext& run;
    std::string call_id;
    CancellationToken call_cancel;
    CancellationToken run_cancel;
    const Args& args;
    // When none, fetch_one records no material for the page.
    std::optional<std::string> chat_id;

    // Either token is enough: one belongs to this tool call, the other to the whole run.
    bool cancelled() const { return call_cancel.is_cancelled() || run_cancel.is_cancelled(); }
};

// Only the trusted sites are filled in. The limit of 8 and the one hour are written out in the
// text, so they must be changed together with kMaxUrls and kSnapshotSecs. As a format string, it
// needs literal braces doubled.
std::string ToolWebFetch::description() const {
    return fmt::format(
        "通过 HTTP GET 获取指定 URL 的文本内容。要抓多个网址时一次传 urls 数组（最多 8 个，顺序抓取，按 ===== 网址 ===== "
        "分段返回，单个失败不影响其余），不要一个个来回调用。http 会自动升级为 https。不支持需要登录的私有页面。HTML "
        "页面默认只返回抽取后的正文（标题 + 去掉标签/脚本的文字）；要看网站技术信息（框架、脚本、meta、接口地址）传 "
        "raw=true 拿源码。默认返回开头和结尾各一段并省略中间；要看中间就传 offset/limit 按行取（返回里会给出总行数和下一页 "
        "offset）。抓到的内容会保存为快照文件（返回开头给出路径，一小时内同一网址直接复用，不再抓取），全文用 file_read "
        "读该路径；要拿最新内容传 refresh=true。只在用户明确要求读某个网址、或必须拿到页面原文才能完成任务时用；禁止为补全 "
        "web_search 摘要而逐条抓取搜索结果里的网址——电商与内容平台普遍有反爬，这么做只会连续拿到 "
        "403。抓取失败后不要换同一站点的其他网址重试，直接用摘要作答或向用户说明。执行前会请求用户确认（{} "
        "等常见公开文档站点免确认）。",
        kTrustedSites);
}

// Nothing is marked as required, because `url` and `urls` are alternatives; resolve_targets
// enforces that one of them is given. The internal call id is not listed, as the run adds it.
kiln_agent::Value ToolWebFetch::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"url", {{"type", "string"}, {"description", "要抓取的单个 URL（https）。与 urls 二选一"}}},
          {"urls",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"maxItems", kMaxUrls},
            {"description", "批量抓取时传数组，最多 8 个；与单个参数二选一。raw/offset/limit/refresh 对每个网址同样生效"}}},
          {"raw",
           {{"type", "boolean"},
            {"description", "true 返回原始 HTML 源码（分析技术栈、脚本、meta、接口时用）；默认 false 只返回抽取的正文"}}},
          {"offset",
           {{"type", "integer"}, {"description", "从第几行开始返回（1 起算）。不传则返回开头和结尾各一段并省略中间"}}},
          {"limit", {{"type", "integer"}, {"description", "从 offset 起最多返回多少行，默认 200；返回超出预算时会提示缩小"}}},
          {"refresh", {{"type", "boolean"}, {"description", "true 忽略一小时内的快照重新抓取；默认 false"}}}}},
    });
}

std::pair<std::vector<std::string>, bool> ToolWebFetch::resolve_targets(const Args& args) {
    // A non-empty `urls` wins over `url`, and an empty list falls through to it. Entries are
    // trimmed but blank ones are kept, so the sections match the given list one to one. Nine
    // entries throw instead of being cut to eight.
    if (args.urls && !args.urls->empty()) {
        if (args.urls->size() > kMaxUrls) {
            throw AiToolError::execution(fmt::format("too many urls: {} exceeds {}", args.urls->size(), kMaxUrls));
        }
        std::vector<std::string> out;
        for (const auto& u : *args.urls) out.emplace_back(utf8_util::trim(u));
        return {std::move(out), true};
    }
    if (args.url) {
        const auto trimmed = utf8_util::trim(*args.url);
        if (!trimmed.empty()) return {{std::string(trimmed)}, false};
    }
    throw AiToolError::execution("url is empty (single fetch), or pass urls=[...] for batch");
}

// Must use the same key, variant and lookup arguments as fetch_one, or the user would be asked
// about the wrong set of pages. A store that throws counts as not cached, which leans towards
// asking.
bool ToolWebFetch::is_cached(const std::string& address, bool raw, bool refresh) const {
    if (refresh) return false;
    try {
        return store_->lookup(DerivedStore::web_key(address, raw), kVariant, std::nullopt, false).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

awaitable<void> ToolWebFetch::confirm(const AiRunContext& run, const std::string& call_id, const Args& args,
                                      bool batch, const std::vector<std::string>& pending) const {
    // Nothing to download means neither a question nor an auto-allowed record.
    if (pending.empty()) co_return;
    // What the gate gets to see: only the form of target that resolve_targets chose, so a `url`
    // ignored beside `urls` does not appear. A batch is shown as the full list, including pages
    // that have a snapshot.
    Args asked;
    if (batch) asked.urls = args.urls;
    else asked.url = args.url;
    asked.offset = args.offset;
    asked.limit = args.limit;
    asked.raw = args.raw;
    std::vector<std::string> trusted;
    try {
        if (auto row = co_await config_->select_config()) trusted = entity::config::resolve_web_fetch_trusted_hosts(*row);
    } catch (const std::exception&) {
        trusted.clear();  // unreadable settings trust nobody
    }
    // One address off the list is enough to ask about the whole call; the trust test covers the
    // pending ones alone, since the others need no download.
    bool all_trusted = true;
    for (const auto& address : pending) {
        fetch_url::Address parsed;
        try {
            parsed = fetch_url::resolve_url(address);
        } catch (const AiToolError&) {
            all_trusted = false;
            break;
        }
        all_trusted = all_trusted && fetch_url::is_trusted_url(parsed, trusted);
    }
    if (all_trusted) {
        gate_->record_auto_allowed(run, call_id, std::string(kName), asked);
        co_return;
    }
    // The result is not examined: a normal return lets `call` go on to the downloads.
    co_await gate_->confirm_before_execute(run, call_id, std::string(kName), asked);
}

awaitable<std::optional<std::string>> ToolWebFetch::fetch_one(const Call& call, const std::string& target) const {
    using namespace velmora::race_ops;
    // Checked before each target, so a cancel during a batch stops it before the next lookup or
    // download.
    if (call.cancelled()) co_return std::nullopt;
    const bool raw = call.args.raw.value_or(false);
    const bool refresh = call.args.refresh.value_or(false);
    std::optional<std::string> failure;
    fetch_url::Address address;
    std::string key;
    std::filesystem::path root;
    std::optional<Derived> found;
    try {
        address = fetch_url::resolve_url(target);
        key = DerivedStore::web_key(address.text, raw);
        root = DerivedStore::root();
        // With refresh the lookup is skipped and `found` stays empty, which leads to the download
        // branch below.
        if (!refresh) found = store_->lookup(key, kVariant, std::nullopt, false);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) co_return error_section(*failure);

    std::string text;
    if (found) {
        try {
            text = DerivedStore::read_content(*found);
        } catch (const std::exception& e) {
            failure = detailed(e);
        }
        if (failure) co_return error_section(*failure);
    } else {
        // The download raced against both cancels; a cancel ready with it wins.
        auto download = [&]() -> awaitable<std::variant<std::string, AiToolError>> {
            // Exceptions are turned into a value, so the race yields an outcome and a failed
            // download becomes this target's section instead of ending the batch.
            std::optional<AiToolError> error;
            try {
                co_return co_await fetch_url::fetch_url(address, raw);
            } catch (const AiToolError& e) {
                error = e;
            } catch (const std::exception& e) {
                error = AiToolError::execution(detailed(e));
            }
            co_return std::move(*error);
        };
        auto woke = co_await (call.call_cancel.wait() || call.run_cancel.wait() || download());
        // Indexes 0 and 1 are the two cancel waits and 2 is the download; std::get<2> below
        // depends on that order.
        if (call.cancelled() || woke.index() != 2) co_return std::nullopt;
        auto outcome = std::move(std::get<2>(woke));
        if (auto* e = std::get_if<AiToolError>(&outcome)) co_return error_section(e->text());
        DerivedInput input;
        input.kind = DerivedKind::Web;
        input.source = address.text;
        input.ttl_secs = kSnapshotSecs;
        text = std::move(std::get<std::string>(outcome));
        // A copy, because `text` is still needed for the window after the snapshot has taken its
        // content.
        input.content = text;
        try {
            // From here `found` is set as it is after a snapshot hit, and the shared code below
            // dereferences it on both paths.
            found = store_->save(key, kVariant, std::move(input));
        } catch (const std::exception& e) {
            failure = fmt::format("failed to save web snapshot: {}", detailed(e));
        }
        if (failure) co_return error_section(*failure);
    }
    // Reused and new snapshots are both recorded, and before the window is cut, so a refused
    // offset or limit does not prevent it.
    if (call.chat_id) co_await store_->record_material(*call.chat_id, *found);
    std::string window;
    try {
        // The window is cut from the full text while the snapshot keeps all of it, so asking for
        // other lines within the hour needs no new download.
        window = fetch_url::present(std::move(text), call.args.offset, call.args.limit);
    } catch (const AiToolError& e) {
        failure = e.text();
    }
    if (failure) co_return error_section(*failure);
    co_return fmt::format("{}\n\n{}", found->header(root), window);
}

// Sends the cancel text three ways: as the done event, as one untitled item and as the return
// value.
std::string ToolWebFetch::push_cancelled(const AiRunContext& run, const std::string& call_id,
                                         kiln_agent::ToolContext& ctx) const {
    std::string text(kCancelled);
    done_->push_tool_call_done_event(run, call_id, text);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    return text;
}

awaitable<std::string> ToolWebFetch::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    // tool_cancel_of returns a token or throws, so the optional has a value when it is
    // dereferenced below.
    const std::optional<CancellationToken> call_cancel = co_await tool_cancel_of(*sessions_, run, call_id);
    auto [targets, batch] = resolve_targets(args);
    auto chat_id = sessions_->chat_id(run.req_id);
    const Call call{run, call_id, *call_cancel, run.cancel, args, std::move(chat_id)};

    const bool raw = args.raw.value_or(false);
    const bool refresh = args.refresh.value_or(false);
    std::vector<std::string> pending;
    for (const auto& target : targets) {
        try {
            auto address = fetch_url::resolve_url(target);
            // The lookup uses the resolved address, but the target is kept as given. With a new
            // address listed twice, both entries are pending, yet the second fetch can reuse what
            // the first one saved, unless refresh is set.
            if (!is_cached(address.text, raw, refresh)) pending.push_back(target);
        } catch (const AiToolError&) {
            // Refused addresses get their error section; they are never asked about.
        }
    }
    // One question for the whole call, settled before the first download starts.
    co_await confirm(run, call_id, args, batch, pending);

    WrapItems items;
    // Awaited one by one, so the sections come in the order of the targets.
    for (const auto& target : targets) {
        auto section = co_await fetch_one(call, target);
        if (!section) co_return push_cancelled(run, call_id, ctx);
        items.push_back(WrapItem::wrap_item(ToolWebSearch::marker(target), std::move(*section)));
    }
    // The done text must be built before the next line moves the items away.
    done_->push_tool_call_done_event(run, call_id, done_text_of(items));
    publish_items(ctx, std::move(items));
    // Empty because the sections have already gone out through publish_items.
    co_return std::string();
}

kiln_agent::DynamicTool ToolWebFetch::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolWebFetch::start() {
    // Registers a copy; its members are shared pointers, so both objects use the same services.
    manager_->register_tool(std::make_shared<ToolWebFetch>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolWebFetch, 200, [](AppRegistry& app) {
    return std::make_shared<ToolWebFetch>(app.require<ToolManager>(), app.require<ConfigService>(),
                                          app.require<ToolCallDonePush>(), app.require<ToolConflictManager>(),
                                          app.require<ChatSessionCacheManager>(), app.require<DerivedStore>());
});

}  // namespace velmora
