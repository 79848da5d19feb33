#include "collect/collector/impl/collector_ssh.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/collector/pool/ssh_anchor_pool.hpp"
#include "collect/parser/parser_value.hpp"
#include "core/error.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ssh/ssh_shell_exec_core.hpp"

namespace asio = boost::asio;

namespace velmora {

asio::awaitable<std::chrono::seconds> exec_time_limit(const ConfigService& config) {
    auto row = co_await config.select_config();
    if (row && row->job_exec_timeout_secs >= 1) co_return std::chrono::seconds(row->job_exec_timeout_secs);
    co_return CollectorSsh::kDefaultExecLimit;
}

std::string debug_value(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

asio::awaitable<void> CollectorSsh::start() {
    agent_->register_collector(std::make_shared<CollectorSsh>(*this));
    co_return;
}

IndicatorArgTemplate CollectorSsh::get_arg_template() const {
    return {"ssh-script", 1, "job.indicator.arg.ssh.script", 1};
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorSsh::collection(const CollectContext& ctx) const {
    auto command = ctx.script();
    if (!command) throw Error("this indicator has no SSH command configured");
    const auto device_id = ctx.device_id();
    std::shared_ptr<SshContext> context;
    std::optional<std::string> unavailable;
    try {
        context = co_await resolve_ssh_shell_context(device_id, devices_, configs_);
    } catch (const std::exception& e) {
        unavailable = e.what();
    }
    if (unavailable) throw Error(fmt::format("device SSH config unavailable: {}", *unavailable));

    if (auto key = SshAnchorPool::client_key(*context)) co_await pool_->touch(*key, context);
    const auto limit = co_await exec_time_limit(*config_);

    std::optional<SshShellExecResult> result;
    std::optional<std::string> failure;
    try {
        result = co_await ssh_shell_open_exec_close(*command, limit, context, factory_);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    auto sample = result ? build_value(ctx, result->exit_code, result->output)
                         : ctx.new_value(std::nullopt, false,
                                         fmt::format("could not connect to device or command failed: {}", *failure));
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[ssh] job_id={} device={} success={} value={}", ctx.job_id(), device_id, sample.success,
                      debug_value(sample.value));
    }
    std::vector<JobIndicatorValue> out;
    out.push_back(std::move(sample));
    co_return out;
}

VELMORA_COMPONENT(CollectorSsh, 200, [](AppRegistry& app) {
    return std::make_shared<CollectorSsh>(app.require<DeviceService>(), app.require<ConfigService>(),
                                          app.require<AgentCollector>(), app.require<SshAnchorPool>(),
                                          app.require<ConfigSshService>(), app.require<ClientSessionFactory>());
});

}  // namespace velmora
