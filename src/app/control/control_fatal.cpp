// The fatal page's commands as routes: without a window they are the only way
// to learn why start-up stopped and to recover a lost master key. The gate
// lets them through once start-up has stopped for good.
#include "app/control/control_component.hpp"
#include "core/json/codec_impl.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/fatal.hpp"

namespace velmora {

struct ReqRecoverMasterKey {
    std::string phrase;
};
VELMORA_JSON(ReqRecoverMasterKey, (phrase))

}  // namespace velmora

VELMORA_JSON_IMPL(velmora::ReqRecoverMasterKey);

namespace velmora {
namespace {

void fatal_routes(http::RouteSet& set) {
    // The fatal page's record, or null while start-up has not failed.
    set.get("/fatal_error", http::enveloped([](http::Request&) {
        return ready(ResultModel<std::optional<RespFatalError>>::ok(fatal_page::fatal_error()));
    }));
    // Imports the phrase and restarts; refused unless start-up failed, so no
    // local caller can swap the key of a running system.
    set.post("/recover_master_key", http::with_json<ReqRecoverMasterKey>([](http::Request& req, ReqRecoverMasterKey body) {
        auto shell = req.registry ? req.registry->get<DesktopShell>() : nullptr;
        std::optional<std::string> failure;
        if (!fatal_page::fatal_error()) failure = "start-up has not failed: there is nothing to recover";
        else if (!shell) failure = "no desktop shell to restart the application";
        else failure = fatal_page::recover_master_key(*shell, body.phrase);
        if (failure) return ready(ResultModel<>::failure(ResultFailure{500, std::move(failure)}));
        return ready(ResultModel<>::ok());
    }));
}

}  // namespace

VELMORA_ROUTES("/system", fatal_routes);

}  // namespace velmora
