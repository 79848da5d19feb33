// The file manager's routes beside the socket channel: the local-disk side's
// id, drags out of the window, copy and paste, and a device's account names.
#include "app/control/control_component.hpp"
#include "core/api/terminal_records.hpp"
#include "core/json/codec_impl.hpp"
#include "core/system_info.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "remote/sftp/service_sftp_drag.hpp"

namespace velmora {

class SftpController : public Controller {
public:
    SftpController(std::shared_ptr<HandleSftp> handle, std::shared_ptr<SftpService> service,
                   std::shared_ptr<SftpDragService> drag)
        : handle_(std::move(handle)), service_(std::move(service)), drag_(std::move(drag)) {}
    std::string_view name() const override { return "SftpController"; }

    ResultModel<std::string> local_client_transfer_id() const {
        return ResultModel<std::string>::ok(handle_->local_client_transfer_id());
    }
    ResultModel<> start_drag(ReqSftpStartDrag req) const {
        return ResultModel<>::from_result([&] { drag_->start_drag(std::move(req.paths)); });
    }
    ResultModel<> start_remote_drag(ReqSftpStartRemoteDrag req) const {
        RespSftpRemoteDrag drag{std::move(req.session_id),        std::move(req.names),
                                std::move(req.source_path),       std::move(req.client_transfer_id),
                                handle_->local_client_transfer_id(), req.screen_x,
                                req.screen_y};
        return ResultModel<>::from_result([&] { drag_->start_remote_drag(std::move(drag)); });
    }
    ResultModel<> set_file_copy(RespSftpFileCopy req) const {
        drag_->set_file_copy(std::move(req));
        return ResultModel<>::ok();
    }
    ResultModel<> set_file_paste(RespSftpFilePaste req) const {
        drag_->set_file_paste(std::move(req));
        return ResultModel<>::ok();
    }
    ResultModel<SshIdentityMaps> identity_map(const std::string& device_id) const {
        return ResultModel<SshIdentityMaps>::ok(service_->get_identity_maps(device_id).value_or(SshIdentityMaps{}));
    }

private:
    std::shared_ptr<HandleSftp> handle_;
    std::shared_ptr<SftpService> service_;
    std::shared_ptr<SftpDragService> drag_;
};

VELMORA_COMPONENT(SftpController, 420, [](AppRegistry& app) {
    return std::make_shared<SftpController>(app.require<HandleSftp>(), app.require<SftpService>(),
                                            app.require<SftpDragService>());
});

namespace {

void sftp_routes(http::RouteSet& set) {
    set.get("/local_client_transfer_id", http::enveloped([](http::Request& req) {
        return ready(controller_of<SftpController>(req)->local_client_transfer_id());
    }));
    set.post("/drag/start", http::with_json<ReqSftpStartDrag>([](http::Request& req, ReqSftpStartDrag body) {
        return ready(controller_of<SftpController>(req)->start_drag(std::move(body)));
    }));
    set.post("/drag/start_remote",
             http::with_json<ReqSftpStartRemoteDrag>([](http::Request& req, ReqSftpStartRemoteDrag body) {
                 return ready(controller_of<SftpController>(req)->start_remote_drag(std::move(body)));
             }));
    set.post("/file_copy", http::with_json<RespSftpFileCopy>([](http::Request& req, RespSftpFileCopy body) {
        return ready(controller_of<SftpController>(req)->set_file_copy(std::move(body)));
    }));
    set.post("/file_paste", http::with_json<RespSftpFilePaste>([](http::Request& req, RespSftpFilePaste body) {
        return ready(controller_of<SftpController>(req)->set_file_paste(std::move(body)));
    }));
    set.get("/identity/map/{device_id}", http::enveloped([](http::Request& req) {
        return ready(controller_of<SftpController>(req)->identity_map(std::string(req.param("device_id"))));
    }));
}

}  // namespace

VELMORA_ROUTES("/sftp", sftp_routes);

}  // namespace velmora

