/*
 * Reports on indexed folders, rebuilds one, or replaces the configured list. Replacing runs in a
 * fixed order: limit check, screening, storing the accepted folders, then reloading the index
 * service. A failed store ends the request before the reload.
 */
#include "app/control/control_code_index.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/code_index/index_guard.hpp"
#include "ai/service/service_code_index.hpp"
#include "core/error.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace asio = boost::asio;
using C = CodeIndexController;

asio::awaitable<ResultModel<std::vector<IndexDirStatus>>> C::status() const {
    co_return co_await result_of(service_->status());
}

ResultModel<> C::rebuild(const ReqRebuildIndexDir& req) const {
    return ResultModel<>::from_result([&] { service_->rebuild(req.dir); });
}

// A list of exactly kMaxIndexDirs entries passes; one more is refused before anything is screened
// or stored.
asio::awaitable<ResultModel<std::vector<std::string>>> C::save_dirs(ReqSaveIndexDirs req) const {
    using Answer = ResultModel<std::vector<std::string>>;
    // Counted as sent: blank and repeated entries too.
    if (req.dirs.size() > code_index::index_guard::kMaxIndexDirs)
        co_return Answer::from_error(Error(fmt::format("at most {} index directories can be configured",
                                                       code_index::index_guard::kMaxIndexDirs)));
    auto screened = co_await service_->screen_dirs(std::move(req.dirs));
    std::optional<std::string> failure;
    try {
        // Only the accepted folders are stored; the errors of the others wait in screened for the
        // answer.
        co_await config_->save_index_dirs(screened.accepted);
    } catch (const std::exception& e) {
        // A business error too answers 500 with its text ("code=40024 message=").
        spdlog::error("[result] error={}", loggable(e));
        failure = report(e);
    }
    if (failure) co_return Answer::failure(ResultFailure{500, std::move(failure)});
    co_await service_->reload();
    // The envelope is OK even when folders were turned down, so a caller has to read the returned
    // texts to learn of them.
    co_return Answer::ok(std::move(screened.errors));
}

VELMORA_COMPONENT(CodeIndexController, 900, [](AppRegistry& app) {
    return std::make_shared<CodeIndexController>(app.require<ConfigService>(), app.require<CodeIndexService>());
});

namespace {

void code_index_routes(http::RouteSet& set) {
    set.get("/status", no_input<C>(&C::status));
    set.post("/rebuild", http::with_json<ReqRebuildIndexDir>([](http::Request& req, ReqRebuildIndexDir body) {
                 // rebuild returns a finished envelope, not an awaitable, and ready() adapts it
                 // for the handler.
                 return ready(controller_of<C>(req)->rebuild(body));
             }));
    json_post<C, ReqSaveIndexDirs>(set, "/save_dirs", &C::save_dirs);
}

}  // namespace

VELMORA_ROUTES("/code_index", code_index_routes);

}  // namespace velmora
