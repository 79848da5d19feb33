// Headless SSH command shells over HTTP, and the remote command history that
// the SSH terminal loaded for a device.
#include <algorithm>

#include "app/control/control_component.hpp"
#include "core/api/terminal_records.hpp"
#include "remote/ssh/service_ssh.hpp"
#include "remote/ssh/service_ssh_shell.hpp"

namespace velmora {

class SshShellController : public Controller {
public:
    explicit SshShellController(std::shared_ptr<SshShellService> shells) : shells_(std::move(shells)) {}
    std::string_view name() const override { return "SshShellController"; }

    boost::asio::awaitable<ResultModel<>> open(ReqSshShellOpen req) const {
        co_return co_await result_of(shells_->open(std::move(req.session_id), std::move(req.device_id)));
    }
    boost::asio::awaitable<ResultModel<RespSshShellExec>> exec(ReqSshShellExec req) const {
        if (req.exec_timeout_seconds == 0) co_return ResultModel<RespSshShellExec>::from_error(to_error(ResultCode::ExecTimeoutZero));
        // Beyond this the clock cannot represent the limit; nobody waits longer.
        auto seconds = std::min<std::uint64_t>(req.exec_timeout_seconds, 100ull * 365 * 24 * 3600);
        auto run = [](std::shared_ptr<SshShellService> shells, ReqSshShellExec r,
                      std::chrono::seconds limit) -> boost::asio::awaitable<RespSshShellExec> {
            auto result = co_await shells->exec(std::move(r.session_id), std::move(r.command), limit);
            co_return RespSshShellExec{result.exit_code, std::move(result.output)};
        };
        co_return co_await result_of(run(shells_, std::move(req), std::chrono::seconds(seconds)));
    }
    boost::asio::awaitable<ResultModel<>> close(ReqSshShellClose req) const {
        co_await shells_->close(std::move(req.session_id));
        co_return ResultModel<>::ok();
    }

private:
    std::shared_ptr<SshShellService> shells_;
};

class SshController : public Controller {
public:
    explicit SshController(std::shared_ptr<SshService> ssh) : ssh_(std::move(ssh)) {}
    std::string_view name() const override { return "SshController"; }

    ResultModel<std::vector<std::string>> cmd_history(const std::string& device_id) const {
        return ResultModel<std::vector<std::string>>::ok(ssh_->get_history(device_id).value_or(std::vector<std::string>{}));
    }

private:
    std::shared_ptr<SshService> ssh_;
};

VELMORA_COMPONENT(SshShellController, 420, [](AppRegistry& app) {
    return std::make_shared<SshShellController>(app.require<SshShellService>());
});
VELMORA_COMPONENT(SshController, 420, [](AppRegistry& app) {
    return std::make_shared<SshController>(app.require<SshService>());
});

namespace {

void ssh_routes(http::RouteSet& set) {
    set.post("/shell/open", http::with_json<ReqSshShellOpen>([](http::Request& req, ReqSshShellOpen body) {
        return controller_of<SshShellController>(req)->open(std::move(body));
    }));
    set.post("/shell/exec", http::with_json<ReqSshShellExec>([](http::Request& req, ReqSshShellExec body) {
        return controller_of<SshShellController>(req)->exec(std::move(body));
    }));
    set.post("/shell/close", http::with_json<ReqSshShellClose>([](http::Request& req, ReqSshShellClose body) {
        return controller_of<SshShellController>(req)->close(std::move(body));
    }));
    set.get("/cmd/history/{device_id}", http::enveloped([](http::Request& req) {
        return ready(controller_of<SshController>(req)->cmd_history(std::string(req.param("device_id"))));
    }));
}

}  // namespace

VELMORA_ROUTES("/ssh", ssh_routes);

}  // namespace velmora
