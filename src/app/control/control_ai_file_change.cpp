#include "app/control/control_ai_file_change.hpp"

namespace velmora {

namespace asio = boost::asio;
using C = AiFileChangeController;

asio::awaitable<ResultModel<>> C::accept(ReqAiFileChangeAction req) const {
    co_return co_await result_of(
        get_service().accept(std::move(req.chat_id), std::move(req.device_id), std::move(req.path)));
}

asio::awaitable<ResultModel<>> C::revert(ReqAiFileChangeAction req) const {
    co_return co_await result_of(
        get_service().revert(std::move(req.chat_id), std::move(req.device_id), std::move(req.path)));
}

asio::awaitable<ResultModel<std::vector<RespAiFileChangeView>>> C::select_view_by_chat_id(std::string chat_id) const {
    co_return co_await result_of(get_service().list_view(std::move(chat_id)));
}

VELMORA_COMPONENT(AiFileChangeController, 450, [](AppRegistry& app) {
    return std::make_shared<AiFileChangeController>(app.require<AiFileChangeService>());
});

namespace {

void ai_file_change_routes(http::RouteSet& set) {
    crud_routes<C>(set, kSelect | kSelectAll);
    set.post("/accept", http::with_json<ReqAiFileChangeAction>([](http::Request& req, ReqAiFileChangeAction body) {
                 return controller_of<C>(req)->accept(std::move(body));
             }));
    set.post("/revert", http::with_json<ReqAiFileChangeAction>([](http::Request& req, ReqAiFileChangeAction body) {
                 return controller_of<C>(req)->revert(std::move(body));
             }));
    set.get("/select_view_by_chat_id/{chat_id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->select_view_by_chat_id(std::string(req.param("chat_id")));
            }));
}
}  // namespace

VELMORA_ROUTES("/ai_file_change", ai_file_change_routes);

}  // namespace velmora
