#include "collect/collector/impl/collector_telnet.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/collector/impl/collector_ssh.hpp"
#include "collect/collector/pool/telnet_anchor_pool.hpp"
#include "collect/parser/parser_value.hpp"
#include "core/error.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_device.hpp"
#include "remote/telnet/shell/telnet_shell_context.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {
// The error's whole message: a NUL the device sent shows as "\0" instead of
// ending the text there.
std::string whole_text(const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    const std::string_view text = err ? std::string_view(err->message()) : std::string_view(e.what());
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out.push_back(c);
        }
    }
    return out;
}
}  // namespace

asio::awaitable<void> CollectorTelnet::start() {
    agent_->register_collector(std::make_shared<CollectorTelnet>(*this));
    co_return;
}

IndicatorArgTemplate CollectorTelnet::get_arg_template() const {
    return {"telnet-script", 1, "job.indicator.arg.telnet.script", 2};
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorTelnet::collection(const CollectContext& ctx) const {
    co_return co_await collect(ctx, false);
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorTelnet::collection_manual(const CollectContext& ctx) const {
    co_return co_await collect(ctx, true);
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorTelnet::collect(const CollectContext& ctx, bool manual) const {
    auto command = ctx.script();
    if (!command) throw Error("this indicator has no Telnet command configured");
    const auto device_id = ctx.device_id();
    std::optional<TelnetTarget> target;
    std::optional<std::string> unavailable;
    try {
        target = co_await resolve_telnet_shell_context(device_id, *devices_, *configs_);
    } catch (const std::exception& e) {
        unavailable = whole_text(e);
    }
    if (unavailable) throw Error(fmt::format("device Telnet config unavailable: {}", *unavailable));
    const auto limit = co_await exec_time_limit(*config_);

    std::optional<std::string> output;
    std::optional<std::string> failure;
    try {
        output = co_await pool_->exec(*target, *command, limit, manual);
        if (!output) {
            spdlog::debug("[telnet] job_id={} skipped, 设备 telnet 并发名额已满", ctx.job_id());
            co_return std::vector<JobIndicatorValue>{};
        }
    } catch (const std::exception& e) {
        failure = whole_text(e);
    }
    auto sample = output ? build_value(ctx, std::nullopt, *output)
                         : ctx.new_value(std::nullopt, false,
                                         fmt::format("could not connect to device or command failed: {}", *failure));
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[telnet] job_id={} device={} success={} value={}", ctx.job_id(), device_id, sample.success,
                      debug_value(sample.value));
    }
    std::vector<JobIndicatorValue> out;
    out.push_back(std::move(sample));
    co_return out;
}

VELMORA_COMPONENT(CollectorTelnet, 200, [](AppRegistry& app) {
    return std::make_shared<CollectorTelnet>(app.require<DeviceService>(), app.require<ConfigTelnetService>(),
                                             app.require<ConfigService>(), app.require<AgentCollector>(),
                                             app.require<TelnetAnchorPool>());
});

}  // namespace velmora
