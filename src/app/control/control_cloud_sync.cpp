/*
 * Passes the three sync requests, status, prepare and apply, to the sync service and wraps each
 * result in an envelope. The routes decode the JSON bodies and call the controller found from the
 * request.
 */
#include "app/control/control_cloud_sync.hpp"

namespace velmora {

CloudSyncController::Task<ResultModel<RespCloudSyncStatus>> CloudSyncController::status() const {
    return result_of(sync_.status());
}

CloudSyncController::Task<ResultModel<RespCloudSyncPrepare>> CloudSyncController::prepare(ReqCloudSyncPrepare req) const {
    // This is a plain function, not a coroutine: req is gone once the awaitable is returned, so
    // the password is moved on into the call.
    return result_of(sync_.prepare(req.op, std::move(req.password)));
}

CloudSyncController::Task<ResultModel<>> CloudSyncController::apply(ReqCloudSyncApply req) const {
    return result_of(sync_.apply(req.op, std::move(req.password), std::move(req.choices)));
}

VELMORA_COMPONENT(CloudSyncController, 420, [](AppRegistry& app) {
    // The constructor takes a reference and copies the service, hence the dereference.
    return std::make_shared<CloudSyncController>(*app.require<CloudSyncService>());
});

namespace {

void cloud_sync_routes(http::RouteSet& set) {
    set.get("/status", http::enveloped([](http::Request& req) {
        return controller_of<CloudSyncController>(req)->status();
    }));
    set.post("/prepare", http::with_json<ReqCloudSyncPrepare>([](http::Request& req, ReqCloudSyncPrepare body) {
        return controller_of<CloudSyncController>(req)->prepare(std::move(body));
    }));
    set.post("/apply", http::with_json<ReqCloudSyncApply>([](http::Request& req, ReqCloudSyncApply body) {
        return controller_of<CloudSyncController>(req)->apply(std::move(body));
    }));
}

}  // namespace

VELMORA_ROUTES("/cloud_sync", cloud_sync_routes);

}  // namespace velmora
