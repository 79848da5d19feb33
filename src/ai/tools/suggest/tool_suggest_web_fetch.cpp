/*
 * Downloads one page for a suggestion flow and hands its text over as a single titled item. The
 * tool holds no state, so as_kiln_tool() wraps a fresh instance with the flow's output limit.
 */
#include "ai/tools/suggest/tool_suggest_web_fetch.hpp"

#include <nlohmann/json.hpp>

#include "ai/tools/tool_out_wrap.hpp"
#include "ai/tools/web/fetch_url.hpp"
#include "ai/tools/web/tool_web_search.hpp"

namespace velmora {

std::string ToolSuggestWebFetch::description() const {
    return "通过 HTTP GET 获取指定 URL 的文本内容。http 会自动升级为 https。不支持需要登录的私有页面。长页面会被截断。"
           "很多站点有反爬虫机制，抓取可能被拦截（如 403/人机验证），失败后不要对同一站点反复换址重试，改用 web_search "
           "摘要或向用户说明。";
}

kiln_agent::Value ToolSuggestWebFetch::parameters() const {
    return kiln_agent::Value(nlohmann::json{
        {"type", "object"},
        {"properties", {{"url", {{"type", "string"}, {"description", "要抓取的 URL（https）"}}}}},
        {"required", {"url"}},
    });
}

boost::asio::awaitable<std::string> ToolSuggestWebFetch::call(Args args, kiln_agent::ToolContext& ctx) const {
    // A missing `url` is passed on as an empty string, which leaves the verdict to resolve_url.
    auto address = fetch_url::resolve_url(args.url.value_or(""));
    // The title must be taken before `address` is moved into the download.
    std::string title = ToolWebSearch::marker(address.text);
    std::string text = co_await fetch_url::fetch_url(std::move(address), false);
    WrapItems items;
    items.push_back(WrapItem::wrap_item(std::move(title), std::move(text)));
    publish_items(ctx, std::move(items));
    // The page has already gone out through publish_items, so the direct result stays empty.
    co_return std::string();
}

kiln_agent::DynamicTool ToolSuggestWebFetch::as_kiln_tool() {
    return ToolBaseOutWrap::wrap(ToolSuggestWebFetch{}, 10000, nullptr, false);
}

}  // namespace velmora
