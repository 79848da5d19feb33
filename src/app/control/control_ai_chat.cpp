#include "app/control/control_ai_chat.hpp"

#include <charconv>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<>> AiChatController::rename(ReqAiChatRename req) const {
    co_return co_await result_of(get_service().rename_by_user(std::move(req.id), std::move(req.title)));
}

asio::awaitable<ResultModel<>> AiChatController::touch(std::string id) const {
    co_return co_await result_of(get_service().touch(std::move(id)));
}

ResultModel<std::vector<AiChatController::Model>> AiChatController::select_by_type(std::int16_t type) const {
    if (type < 1 || type > 4) return ResultModel<std::vector<Model>>::failure(result_failure(to_error(ResultCode::ChatTypeInvalid)));
    return ResultModel<std::vector<Model>>::ok(get_service().list_by_type(static_cast<std::uint8_t>(type)));
}

asio::awaitable<ResultModel<>> AiChatController::revert(ReqAiChatRevert req) const {
    co_return co_await result_of(get_service().revert_from_item(std::move(req.chat_id), std::move(req.item_id)));
}

VELMORA_COMPONENT(AiChatController, 450, [](AppRegistry& app) {
    return std::make_shared<AiChatController>(app.require<AiChatService>());
});

namespace {
using C = AiChatController;

std::optional<std::int16_t> small_number(std::string_view text) {
    std::int16_t n = 0;
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

void ai_chat_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.post("/rename", http::with_json<ReqAiChatRename>([](http::Request& req, ReqAiChatRename body) {
                 return controller_of<C>(req)->rename(std::move(body));
             }));
    set.post("/touch/{id}", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->touch(std::string(req.param("id")));
             }));
    set.get("/select_by_type/{type}", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto type = small_number(req.param("type"));
        if (!type) co_return http::Response::text(400, "Invalid URL: type must be a 16-bit whole number");
        co_return http::envelope(controller_of<C>(req)->select_by_type(*type));
    });
    set.post("/revert", http::with_json<ReqAiChatRevert>([](http::Request& req, ReqAiChatRevert body) {
                 return controller_of<C>(req)->revert(std::move(body));
             }));
}
}  // namespace

VELMORA_ROUTES("/ai_chat", ai_chat_routes);

}  // namespace velmora
