#include "app/control/control_file_edit.hpp"

#include "platform/service/service_file_edit.hpp"

namespace velmora {

FileEditController::Task<ResultModel<RespFileEditRead>> FileEditController::read(ReqFileEditRead req) const {
    return result_of(files_->read(std::move(req.path)));
}

FileEditController::Task<ResultModel<>> FileEditController::write(ReqFileEditWrite req) const {
    return result_of(files_->write(std::move(req)));
}

VELMORA_COMPONENT(FileEditController, 423, [](AppRegistry& app) {
    return std::make_shared<FileEditController>(app.require<FileEditService>());
});

namespace {

void file_edit_routes(http::RouteSet& set) {
    json_post<FileEditController, ReqFileEditRead>(set, "/read", &FileEditController::read);
    json_post<FileEditController, ReqFileEditWrite>(set, "/write", &FileEditController::write);
}

}  // namespace

VELMORA_ROUTES("/file_edit", file_edit_routes);

}  // namespace velmora
