#include "app/control/control_ai_chat_item.hpp"

#include "app/http/router.hpp"

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<std::vector<AiChatItemController::Row>>> AiChatItemController::select_by_chat_id(
    std::string chat_id) const {
    co_return co_await result_of(get_service().select_by_chat_id(std::move(chat_id)));
}

ResultModel<std::optional<std::string>> AiChatItemController::is_running(const std::string& chat_id) const {
    return ResultModel<std::optional<std::string>>::ok(sessions_->get_req_id_by_chat_id(chat_id));
}

asio::awaitable<ResultModel<std::vector<std::string>>> AiChatItemController::search_chat_ids(std::string q) const {
    co_return co_await result_of(get_service().search_chat_ids(std::move(q)));
}

asio::awaitable<ResultModel<ContextUsage>> AiChatItemController::context_usage(std::string chat_id,
                                                                              std::string provide_id) const {
    co_return co_await result_of(usage_->usage(std::move(chat_id), std::move(provide_id)));
}

VELMORA_COMPONENT(AiChatItemController, 450, [](AppRegistry& app) {
    auto service = app.require<AiChatItemService>();
    auto sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<AiChatItemController>(std::move(service), std::move(sessions),
                                                  app.require<ContextUsageService>());
});

namespace {
using C = AiChatItemController;

// The value of `key` in a query string ("+" is a space); absent is empty,
// none when it does not decode.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
            for (auto& ch : value) {
                if (ch == '+') ch = ' ';
            }
            return http::percent_decode(value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::string();
}

void ai_chat_item_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.get("/select_by_chat_id/{chat_id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->select_by_chat_id(std::string(req.param("chat_id")));
            }));
    set.get("/is_running/{chat_id}", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::envelope(controller_of<C>(req)->is_running(std::string(req.param("chat_id"))));
    });
    set.get("/context_usage/{chat_id}/{provide_id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->context_usage(std::string(req.param("chat_id")),
                                                            std::string(req.param("provide_id")));
            }));
    set.get("/search_chat_ids", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto q = query_value(req.query, "q");
        if (!q) co_return http::Response::text(400, "Invalid URL: cannot decode query parameter q");
        co_return http::envelope(co_await controller_of<C>(req)->search_chat_ids(std::move(*q)));
    });
}
}  // namespace

VELMORA_ROUTES("/ai_chat_item", ai_chat_item_routes);

}  // namespace velmora
