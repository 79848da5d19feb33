// Controller of "/ai_mcp_server": the generic select, select_all and
// insert_batch; checked saves that the pool follows, the trial of an unsaved
// row, the live state and tools of the servers, the reconnect of one, and
// the market of ready-made servers. A save, a trial or an install here is
// the user's own (AiMcpServerService::saved_by_user).
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_mcp_server.hpp"

namespace velmora {

class AiMcpServerController : public BaseControl<AiMcpServerService> {
public:
    using BaseControl::BaseControl;
    using PromptSnapshot = AiMcpServerService::PromptSnapshot;
    std::string_view name() const override { return "AiMcpServerController"; }

    // A save's answer: the saved row, or the id of the row whose name it took.
    struct Saved {
        std::optional<Row> row;
        std::string holder;
    };
    Task<ResultModel<Saved>> insert(Model row) const;
    Task<ResultModel<Saved>> update(Model row) const;
    Task<ResultModel<>> delete_by_id(std::string id) const;
    Task<ResultModel<RespAiMcpServerTools>> probe(Model row) const;
    Task<ResultModel<std::vector<RespAiMcpServerRuntime>>> list_runtime() const;
    Task<ResultModel<RespAiMcpServerRuntime>> reconnect(std::string id) const;
    Task<ResultModel<RespAiMcpServerTools>> tools(std::string id) const;
    Task<ResultModel<RespAiMcpServerTools>> connected_tools() const;
    Task<ResultModel<std::vector<PromptSnapshot>>> prompts() const;
    Task<ResultModel<std::vector<McpMarketItem>>> market_list() const;
    Task<ResultModel<Row>> market_install(ReqMcpMarketInstall req) const;
};

void json_write(json::Writer& w, const AiMcpServerController::Saved& s);

}  // namespace velmora
