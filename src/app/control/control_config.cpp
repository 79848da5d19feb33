#include "app/control/control_config.hpp"

#include "core/api/req_config.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(ConfigController, ConfigService, "/config", kAllCrudRoutes);

namespace {

template <class Req>
void section(http::RouteSet& set, const char* path) {
    set.post(path, http::with_json<Req>([](http::Request& req, Req body) {
        return controller_of<ConfigController>(req)->save(std::move(body));
    }));
}

void section_routes(http::RouteSet& set) {
    section<ReqSaveRoleModel>(set, "/save_role_model");
    section<ReqSaveSuggest>(set, "/save_suggest");
    section<ReqSaveAuditPolicy>(set, "/save_audit_policy");
    section<ReqSaveCodeIndex>(set, "/save_code_index");
    section<ReqSaveJobAlert>(set, "/save_job_alert");
    section<ReqSaveJobCollect>(set, "/save_job_collect");
    section<ReqSaveJobDiscover>(set, "/save_job_discover");
    section<ReqSaveJobSshPool>(set, "/save_job_ssh_pool");
    section<ReqSaveSystem>(set, "/save_system");
    section<ReqSaveNotify>(set, "/save_notify");
    section<ReqSaveCloseAction>(set, "/save_close_action");
}

}  // namespace

VELMORA_ROUTES("/config", section_routes);

}  // namespace velmora
