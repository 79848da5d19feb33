#include "app/control/control_ai_chat_2_project.hpp"

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<>> AiChat2ProjectController::set(ReqAiChat2ProjectSet req) const {
    co_return co_await result_of(get_service().set_project(std::move(req.chat_id), std::move(req.project_id)));
}

asio::awaitable<ResultModel<>> AiChat2ProjectController::unset(std::string chat_id) const {
    co_return co_await result_of(get_service().unset(std::move(chat_id)));
}

ResultModel<std::vector<AiChat2ProjectController::Model>> AiChat2ProjectController::list() const {
    return ResultModel<std::vector<Model>>::ok(get_service().list());
}

VELMORA_COMPONENT(AiChat2ProjectController, 450, [](AppRegistry& app) {
    return std::make_shared<AiChat2ProjectController>(app.require<AiChat2ProjectService>());
});

namespace {
using C = AiChat2ProjectController;

void ai_chat_2_project_routes(http::RouteSet& set) {
    crud_routes<C>(set, kSelectAll);
    set.post("/set", http::with_json<ReqAiChat2ProjectSet>([](http::Request& req, ReqAiChat2ProjectSet body) {
                 return controller_of<C>(req)->set(std::move(body));
             }));
    set.post("/unset/{chat_id}", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->unset(std::string(req.param("chat_id")));
             }));
    set.get("/list", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::envelope(controller_of<C>(req)->list());
    });
}
}  // namespace

VELMORA_ROUTES("/ai_chat_2_project", ai_chat_2_project_routes);

}  // namespace velmora
