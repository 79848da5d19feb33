#include "app/control/control_ai_mcp_server.hpp"

namespace velmora {

namespace asio = boost::asio;
using C = AiMcpServerController;

namespace {

template <class F>
asio::awaitable<RespAiMcpServerTools> tools_of(F list) {
    RespAiMcpServerTools out;
    out.tools = list();
    co_return out;
}

// The save's envelope; a name in use also carries the id of its row as `data`.
asio::awaitable<ResultModel<C::Saved>> saved(asio::awaitable<C::Row> save) {
    std::optional<ResultFailure> failure;
    std::optional<std::string> holder;
    C::Saved out;
    try {
        out.row = co_await std::move(save);
    } catch (const std::exception& e) {
        failure = result_failure(e);
        if (const BizError* biz = find_biz_error(e); biz && biz->code == static_cast<std::int32_t>(ResultCode::RowExists)) {
            holder = biz->message;
        }
    }
    if (!failure) co_return ResultModel<C::Saved>::ok(std::move(out));
    auto answer = ResultModel<C::Saved>::failure(std::move(*failure));
    if (holder) answer.data = C::Saved{std::nullopt, std::move(*holder)};
    co_return answer;
}

}  // namespace

void json_write(json::Writer& w, const C::Saved& s) {
    if (s.row) json::write(w, *s.row);
    else w.string(s.holder);
}

asio::awaitable<ResultModel<C::Saved>> C::insert(Model row) const {
    co_return co_await saved(
        get_service().create_server(AiMcpServerService::saved_by_user(std::move(row)), McpStarter::User));
}

asio::awaitable<ResultModel<C::Saved>> C::update(Model row) const {
    co_return co_await saved(
        get_service().update_server(AiMcpServerService::saved_by_user(std::move(row)), McpStarter::User));
}

asio::awaitable<ResultModel<>> C::delete_by_id(std::string id) const {
    co_return co_await result_of(get_service().delete_server(std::move(id), McpStarter::User));
}

asio::awaitable<ResultModel<RespAiMcpServerTools>> C::probe(Model row) const {
    auto listed = [](const AiMcpServerService& service, Model row) -> asio::awaitable<RespAiMcpServerTools> {
        // Awaited first: an await inside a braced initialiser miscompiles here.
        auto tools = co_await service.probe(std::move(row));
        RespAiMcpServerTools out;
        out.tools = std::move(tools);
        co_return out;
    };
    co_return co_await result_of(listed(get_service(), AiMcpServerService::saved_by_user(std::move(row))));
}

asio::awaitable<ResultModel<std::vector<RespAiMcpServerRuntime>>> C::list_runtime() const {
    co_return co_await result_of(get_service().list_runtime());
}

asio::awaitable<ResultModel<RespAiMcpServerRuntime>> C::reconnect(std::string id) const {
    co_return co_await result_of(get_service().reconnect(std::move(id)));
}

asio::awaitable<ResultModel<RespAiMcpServerTools>> C::tools(std::string id) const {
    const auto& service = get_service();
    co_return co_await result_of(tools_of([&] { return service.list_tools(id); }));
}

asio::awaitable<ResultModel<RespAiMcpServerTools>> C::connected_tools() const {
    const auto& service = get_service();
    co_return co_await result_of(tools_of([&] { return service.list_connected_tools(); }));
}

asio::awaitable<ResultModel<std::vector<C::PromptSnapshot>>> C::prompts() const {
    auto listed = [](const AiMcpServerService& service) -> asio::awaitable<std::vector<PromptSnapshot>> {
        co_return service.list_prompts();
    };
    co_return co_await result_of(listed(get_service()));
}

asio::awaitable<ResultModel<std::vector<McpMarketItem>>> C::market_list() const {
    co_return co_await result_of(AiMcpServerService::fetch_market());
}

asio::awaitable<ResultModel<C::Row>> C::market_install(ReqMcpMarketInstall req) const {
    co_return co_await result_of(get_service().install_from_market(std::move(req.market_id), std::move(req.env)));
}

VELMORA_COMPONENT(AiMcpServerController, 450, [](AppRegistry& app) {
    return std::make_shared<AiMcpServerController>(app.require<AiMcpServerService>());
});

namespace {

void ai_mcp_server_routes(http::RouteSet& set) {
    // insert, update and delete are the checked saves of this controller.
    crud_routes<C>(set, kSelect | kSelectAll | kInsertBatch);
    auto controller = [](http::Request& req) { return controller_of<C>(req); };
    set.post("/insert", http::with_json<C::Model>([=](http::Request& req, C::Model row) {
                 return controller(req)->insert(std::move(row));
             }));
    set.post("/update", http::with_json<C::Model>([=](http::Request& req, C::Model row) {
                 return controller(req)->update(std::move(row));
             }));
    set.del("/delete/{id}", http::enveloped([=](http::Request& req) {
                return controller(req)->delete_by_id(std::string(req.param("id")));
            }));
    set.post("/probe", http::with_json<C::Model>([=](http::Request& req, C::Model row) {
                 return controller(req)->probe(std::move(row));
             }));
    set.get("/list_runtime", http::enveloped([=](http::Request& req) { return controller(req)->list_runtime(); }));
    set.post("/{id}/reconnect", http::enveloped([=](http::Request& req) {
                 return controller(req)->reconnect(std::string(req.param("id")));
             }));
    set.get("/{id}/tools", http::enveloped([=](http::Request& req) {
                return controller(req)->tools(std::string(req.param("id")));
            }));
    set.get("/tools", http::enveloped([=](http::Request& req) { return controller(req)->connected_tools(); }));
    set.get("/prompts", http::enveloped([=](http::Request& req) { return controller(req)->prompts(); }));
    set.get("/market/list", http::enveloped([=](http::Request& req) { return controller(req)->market_list(); }));
    set.post("/market/install",
             http::with_json<ReqMcpMarketInstall>([=](http::Request& req, ReqMcpMarketInstall body) {
                 return controller(req)->market_install(std::move(body));
             }));
}

}  // namespace

VELMORA_ROUTES("/ai_mcp_server", ai_mcp_server_routes);

}  // namespace velmora
