/*
 * Serves the project requests: writes go through the service's own create, rename and remove,
 * while single rows and the full table are read by the generic routes. The three writes are
 * awaited through result_of, which makes the envelope; the ordered list is a plain call answered
 * at once.
 */
#include "app/control/control_ai_project.hpp"

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<AiProjectController::Row>> AiProjectController::create(ReqAiProjectCreate req) const {
    co_return co_await result_of(get_service().create(std::move(req.name)));
}

asio::awaitable<ResultModel<>> AiProjectController::rename(ReqAiProjectRename req) const {
    co_return co_await result_of(get_service().rename(std::move(req.id), std::move(req.name)));
}

asio::awaitable<ResultModel<>> AiProjectController::remove(std::string id) const {
    co_return co_await result_of(get_service().remove(std::move(id)));
}

// Nothing here suspends, so the envelope is returned directly and the "/list" handler turns it
// into a response.
ResultModel<std::vector<AiProjectController::Model>> AiProjectController::list() const {
    return ResultModel<std::vector<Model>>::ok(get_service().list());
}

VELMORA_COMPONENT(AiProjectController, 450, [](AppRegistry& app) {
    return std::make_shared<AiProjectController>(app.require<AiProjectService>());
});

namespace {
using C = AiProjectController;

void ai_project_routes(http::RouteSet& set) {
    // Only the two reads are generic. Adding kDelete would register "/delete/{id}" a second time
    // with delete_by_id, beside the route below that calls remove.
    crud_routes<C>(set, kSelect | kSelectAll);
    set.post("/create", http::with_json<ReqAiProjectCreate>([](http::Request& req, ReqAiProjectCreate body) {
                 return controller_of<C>(req)->create(std::move(body));
             }));
    set.post("/rename", http::with_json<ReqAiProjectRename>([](http::Request& req, ReqAiProjectRename body) {
                 return controller_of<C>(req)->rename(std::move(body));
             }));
    set.del("/delete/{id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->remove(std::string(req.param("id")));
            }));
    // http::enveloped is used for handlers that return an awaitable; this one is its own coroutine
    // and wraps the finished list.
    set.get("/list", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::envelope(controller_of<C>(req)->list());
    });
}
}  // namespace

VELMORA_ROUTES("/ai_project", ai_project_routes);

}  // namespace velmora
