/*
 * Runs one or several searches as a single request and publishes the answer split by query. Query
 * handling, schema and splitting are borrowed from ToolWebSearch.
 */
#include "ai/tools/suggest/tool_suggest_web_search.hpp"

#include "ai/tools/tool_out_wrap.hpp"

namespace velmora {

std::string ToolSuggestWebSearch::description() const {
    return "联网检索。由你根据 instruction 原意判断用户是否明确要求联网检索，不限语言；只有明确要求才调用，"
           "其余情况直接凭上下文给候选。要查多个写法或型号时一次传 queries（最多 5 条，并发执行，按 ===== 查询 ===== "
           "分段返回），禁止一条条来回搜。拿到摘要后立刻给出候选，不要再次检索。";
}

kiln_agent::Value ToolSuggestWebSearch::parameters() const {
    return ToolWebSearch::schema(
        "单条检索关键词；用陈述性的关键词组合（如「设备型号/系统 + 命令目的」），不要写成整句提问。与 queries 二选一");
}

boost::asio::awaitable<std::string> ToolSuggestWebSearch::call(Args args, kiln_agent::ToolContext& ctx) const {
    auto queries = ToolWebSearch::resolve_queries(args);
    const auto per_query = ToolWebSearch::results_per_query(args);
    const std::string text = co_await ToolWebSearch::search_many(queries, per_query);
    // wrap_search gets the same list that search_many was sent, so the sections and their queries
    // stay matched. The text leaves through the published items, hence the empty return.
    publish_items(ctx, ToolWebSearch::wrap_search(queries, text));
    co_return std::string();
}

kiln_agent::DynamicTool ToolSuggestWebSearch::as_kiln_tool() {
    return ToolBaseOutWrap::wrap(ToolSuggestWebSearch{}, 10000, nullptr, true);
}

}  // namespace velmora
