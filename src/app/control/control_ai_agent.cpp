#include "app/control/control_ai_agent.hpp"

#include <filesystem>

#include "ai/agent/agent_build.hpp"
#include "ai/flow/flow_agent_skill.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "base/runtime.hpp"
#include "core/base64_util.hpp"
#include "core/file_bytes.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {
bool copy_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}
}  // namespace

asio::awaitable<ResultModel<RespAgentImageData>> AiAgentController::image_read(ReqAgentImageRead req) const {
    auto read = [](std::string path) -> asio::awaitable<RespAgentImageData> {
        auto image = resolve_chat_image(path);
        std::function<std::optional<std::string>()> load = [file = image.path] { return file_bytes(file); };
        auto bytes = co_await runtime::blocking(std::move(load));
        if (!bytes) throw to_error(ResultCode::ChatImagePathRefused);
        co_return RespAgentImageData{base64_util::encode(*bytes), std::move(image.media_type)};
    };
    co_return co_await result_of(read(std::move(req.path)));
}

asio::awaitable<ResultModel<>> AiAgentController::image_save(ReqAgentImageSave req) const {
    auto save = [](std::string path, std::string target) -> asio::awaitable<void> {
        auto image = resolve_chat_image(path);
        std::filesystem::path to(std::string(utf8_util::trim(target)));
        if (to.empty()) throw to_error(ResultCode::ChatImageSaveFailed);
        std::function<bool()> copy = [from = image.path, to] { return copy_over(from, to); };
        if (!co_await runtime::blocking(std::move(copy))) throw to_error(ResultCode::ChatImageSaveFailed);
    };
    co_return co_await result_of(save(std::move(req.path), std::move(req.target)));
}

VELMORA_COMPONENT(AiAgentController, 450, [](AppRegistry& app) {
    return std::make_shared<AiAgentController>(app.require<WakeBus>(), app.require<ShellDaemonPush>(),
                                               app.require<LocalShellRegistry>());
});

namespace {
using C = AiAgentController;
using Skill = entity::ai_skill::Model;

asio::awaitable<ResultModel<Skill>> generate_skill(std::shared_ptr<const FlowAgentSkill> flow,
                                                   entity::ai_skill::ReqGenerateSkill req) {
    std::optional<CancelToken> token;
    try {
        token = flow->begin_task(req.task_id);
    } catch (...) {
        co_return ResultModel<Skill>::failure(result_failure_current());
    }
    // The extraction's own task gives the task id back once it ends, also
    // when the client has left before the answer.
    auto release = [flow, id = req.task_id] { flow->end_task(id); };
    co_return co_await result_of(flow->extract(std::move(req), std::move(*token), std::move(release)));
}

void ai_agent_routes(http::RouteSet& set) {
    set.post("/image/read", http::with_json<ReqAgentImageRead>([](http::Request& req, ReqAgentImageRead body) {
                 return controller_of<C>(req)->image_read(std::move(body));
             }));
    set.post("/image/save", http::with_json<ReqAgentImageSave>([](http::Request& req, ReqAgentImageSave body) {
                 return controller_of<C>(req)->image_save(std::move(body));
             }));
    set.get("/shell_daemon/{chat_id}", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::envelope(controller_of<C>(req)->shell_daemon_list(std::string(req.param("chat_id"))));
    });
    set.post("/generate_skill", http::with_json<entity::ai_skill::ReqGenerateSkill>(
                                    [](http::Request& req, entity::ai_skill::ReqGenerateSkill body) {
                                        return generate_skill(req.registry->require<FlowAgentSkill>(), std::move(body));
                                    }));
    set.post("/cancel_generate_skill",
             http::with_json<ReqCancelGenerateSkill>([](http::Request& req, ReqCancelGenerateSkill body) {
                 auto agents = req.registry->require<AgentService>();
                 return ready(ResultModel<>::from_result([&] { agents->cancel_generate_skill(body.task_id); }));
             }));
    set.post("/shell_daemon/stop", http::with_json<ReqShellDaemonStop>([](http::Request& req, ReqShellDaemonStop body) {
                 return ready(controller_of<C>(req)->shell_daemon_stop(body));
             }));
}
}  // namespace

VELMORA_ROUTES("/ai_agent", ai_agent_routes);

}  // namespace velmora
