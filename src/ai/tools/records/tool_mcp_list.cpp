#include "ai/tools/records/tool_mcp_list.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "ai/service/service_ai_mcp_server.hpp"
#include "ai/tools/records/record_list.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/query_page.hpp"
#include "core/entity/json_form.hpp"
#include "core/entity/sensitive.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolMcpListArgs, (page_number, page_size, keyword))
VELMORA_JSON_OPTIONS(ToolMcpListArgs, o) { o.defaults({"page_number", "page_size"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolMcpListArgs);
VELMORA_JSON_IMPL(velmora::QueryPage<velmora::RespAiMcpServerRuntime>);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

std::string ToolMcpList::description() const {
    return "查询本应用已保存的 MCP 服务列表（含运行状态），支持分页。关键字：服务 id 精确匹配，名称模糊匹配（大小写不敏感）；"
           "不传则列出全部。每条含 server（PO）、connected、tool_count、last_error。connected=false 时 last_error "
           "是启动失败原因，按该原文用 mcp_update 改配置后再查。创建或修改后必须再调本工具确认是否连上。改前先用本工具查到 "
           "id，再用 mcp_create / mcp_update / mcp_delete。分页字段：total 为全量匹配数（不受分页影响），page_number 从 0 "
           "开始，page_size 为每页条数，rows 为当前页数据；total > page_size 时递增 page_number 继续查。";
}

kiln_agent::Value ToolMcpList::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"keyword",
           {{"type", "string"},
            {"description", "可选关键字，空格分隔多个词。服务 id 仅精确匹配；名称大小写不敏感部分匹配；命中越多越靠前。"
                            "不传则列出全部。"}}},
          {"page_number", {{"type", "integer"}, {"default", 0}, {"description", "页码，从 0 开始，默认 0。"}}},
          {"page_size",
           {{"type", "integer"},
            {"default", 5},
            {"description", "每页条数，默认 5，上限 20。total 大于 page_size 时需翻页查询。"}}}}},
    });
}

awaitable<std::string> ToolMcpList::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::optional<std::vector<RespAiMcpServerRuntime>> all;
    std::optional<std::string> failure;
    try {
        all = co_await servers_->list_runtime();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    // The environment and headers are stored encrypted and never shown.
    for (auto& r : *all) r.server = entity::for_ai(std::move(r.server));

    const auto order = record_list::ranked(*all, record_list::fold(device_search::words(args.keyword)),
                                           [](const RespAiMcpServerRuntime& r, const std::vector<record_list::Word>& w) {
                                               auto name = utf8_util::to_lower(r.server.name);
                                               return std::pair{record_list::hits(w, r.server.id, {name}), std::move(name)};
                                           });
    auto page = record_list::page<RespAiMcpServerRuntime>(order, args.page_number, device_search::page_size(args.page_size),
                                                          [&](std::size_t i) { return std::move((*all)[i]); });
    co_return record_list::publish(ctx, page);
}

kiln_agent::DynamicTool ToolMcpList::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolMcpList::start() {
    manager_->register_tool(std::make_shared<ToolMcpList>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolMcpList, 200, [](AppRegistry& app) {
    return std::make_shared<ToolMcpList>(app.require<ToolManager>(), app.require<AiMcpServerService>());
});

}  // namespace velmora
