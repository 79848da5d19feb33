#include "app/control/control_config.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "collect/alert/alert_evaluator.hpp"
#include "collect/job/job_scheduler.hpp"
#include "core/api/req_config.hpp"
#include "core/entity/config_ops.hpp"
#include "core/error.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(ConfigController, ConfigService, "/config", kAllCrudRoutes);

namespace {

template <class Req>
void section(http::RouteSet& set, const char* path) {
    set.post(path, http::with_json<Req>([](http::Request& req, Req body) {
        return controller_of<ConfigController>(req)->save(std::move(body));
    }));
}

// Notify settings that could never send are refused before anything is
// written: a webhook kind outside 1..4 (0 only while the webhook is off, the
// default row's kind) and a webhook address that is not http or https
// (40022 unreadable, 40023 another scheme).
void check_notify(const ReqSaveNotify& req) {
    if (req.webhook_kind < 0 || req.webhook_kind > 4 || (req.webhook_enabled && req.webhook_kind == 0)) {
        throw Error("webhookKind: unknown webhook kind: " + std::to_string(req.webhook_kind));
    }
    auto url = entity::config::trim_option(req.webhook_url);
    if (!url) return;
    const auto invalid = [] {
        return BizError(static_cast<std::int32_t>(ResultCode::UrlInvalid), "webhookUrl: not a web address").to_error();
    };
    auto scheme_end = url->find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) throw invalid();
    std::string scheme = url->substr(0, scheme_end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") {
        throw BizError(static_cast<std::int32_t>(ResultCode::UrlSchemeInvalid),
                       "webhookUrl: a webhook is http or https, not " + scheme)
            .to_error();
    }
    const auto host_at = scheme_end + 3;
    if (host_at >= url->size() || (*url)[host_at] == '/' || url->find_first_of(" \t\r\n") != std::string::npos) {
        throw invalid();
    }
}

void notify_route(http::RouteSet& set) {
    set.post("/save_notify", http::with_json<ReqSaveNotify>(
                                 [](http::Request& req, ReqSaveNotify body) -> boost::asio::awaitable<ResultModel<>> {
                                     try {
                                         check_notify(body);
                                     } catch (...) {
                                         co_return ResultModel<>::failure(result_failure_current());
                                     }
                                     co_return co_await controller_of<ConfigController>(req)->save(std::move(body));
                                 }));
}

// A section whose saved values reach a running component at once.
template <class Req, class Apply>
void section_applied(http::RouteSet& set, const char* path, Apply apply) {
    set.post(path, http::with_json<Req>([apply](http::Request& req, Req body) -> boost::asio::awaitable<ResultModel<>> {
        auto saved = co_await controller_of<ConfigController>(req)->save(std::move(body));
        if (saved.code == 200) co_await apply(*req.registry);
        co_return saved;
    }));
}

void job_collect_route(http::RouteSet& set) {
    section_applied<ReqSaveJobCollect>(set, "/save_job_collect", [](AppRegistry& app) -> boost::asio::awaitable<void> {
        if (auto scheduler = app.get<JobScheduler>()) co_await scheduler->apply_parallelism();
    });
}

void job_alert_route(http::RouteSet& set) {
    section_applied<ReqSaveJobAlert>(set, "/save_job_alert", [](AppRegistry& app) -> boost::asio::awaitable<void> {
        if (auto evaluator = app.get<AlertEvaluator>()) evaluator->apply_retention();
        co_return;
    });
}

void section_routes(http::RouteSet& set) {
    section<ReqSaveRoleModel>(set, "/save_role_model");
    section<ReqSaveSuggest>(set, "/save_suggest");
    section<ReqSaveAuditPolicy>(set, "/save_audit_policy");
    section<ReqSaveCodeIndex>(set, "/save_code_index");
    job_alert_route(set);
    job_collect_route(set);
    section<ReqSaveJobDiscover>(set, "/save_job_discover");
    section<ReqSaveJobSshPool>(set, "/save_job_ssh_pool");
    section<ReqSaveSystem>(set, "/save_system");
    notify_route(set);
    section<ReqSaveCloseAction>(set, "/save_close_action");
}

}  // namespace

VELMORA_ROUTES("/config", section_routes);

}  // namespace velmora
