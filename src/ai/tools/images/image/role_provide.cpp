/*
 * Turns a Role, a set of function pointers and error texts, into the database row of the model to
 * use. resolve calls select_config for the settings row, takes the id from it through the role,
 * and looks that id up among the known models. Each of the two steps may refresh its own source
 * once and then read again, so a stale local state costs one extra round trip and not an error.
 */
#include "ai/tools/images/image/role_provide.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/service/service_ai_provide.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "platform/service/service_config.hpp"

namespace velmora::role_provide {

using boost::asio::awaitable;

awaitable<entity::config::Model> select_config(const ConfigService& config, const Role& role) {
    auto row = co_await config.select_config();
    if (!row) throw AiToolError::execution("default config not found");
    // Only a missing cloud id triggers the refresh; an id that is present but unknown is left to
    // resolve. The id may still be missing afterwards, which resolve also checks.
    if (role.use_cloud(*row) && !role.id_of(*row)) {
        std::optional<std::string> failure;
        try {
            co_await config.refresh_system_config();
        } catch (const std::exception& e) {
            failure = detailed(e);
        }
        if (failure) throw AiToolError::execution(fmt::format("failed to refresh system config: {}", *failure));
        // The first row was read before the refresh, so it has to be read again to see a newly
        // delivered id.
        row = co_await config.select_config();
        if (!row) throw AiToolError::execution("default config not found");
    }
    co_return std::move(*row);
}

awaitable<entity::ai_provide::Model> resolve(const ConfigService& config, const AiProvideService& provides,
                                             const Role& role) {
    std::optional<entity::config::Model> row;
    std::optional<std::string> failure;
    try {
        row = co_await select_config(config, role);
    } catch (const AiToolError& e) {
        failure = e.text();
    }
    // Callers of resolve get Error for a settings failure too, with the AiToolError's text kept as
    // it was.
    if (failure) throw Error(*failure);
    const auto id = role.id_of(*row);
    if (!id) throw Error(std::string(role.use_cloud(*row) ? role.no_cloud_model : role.no_local_model));
    if (auto found = co_await provides.find_by_id(*id)) co_return found->get();
    std::optional<std::string> refresh_failure;
    try {
        co_await provides.refresh_cloud();
    } catch (const std::exception& e) {
        refresh_failure = loggable(e);
    }
    // A failed refresh is only logged, because the second lookup decides: if the id is still
    // unknown, the error names the id and not the refresh.
    if (refresh_failure) spdlog::warn("[ai] 刷新云端模型列表失败: {}", *refresh_failure);
    if (auto found = co_await provides.find_by_id(*id)) co_return found->get();
    throw Error(fmt::format("{}{}", role.unknown_model, *id));
}

}  // namespace velmora::role_provide
