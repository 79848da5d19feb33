// The model row of a settings role (vision, image generation): the cloud id
// handed down by the account service or the user's local choice, with one
// settings refresh when the cloud id is missing and one cloud-list refresh
// when the id names no known row.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/entity/ai_provide.hpp"
#include "core/entity/config.hpp"

namespace velmora {

class ConfigService;
class AiProvideService;

namespace role_provide {

struct Role {
    std::optional<std::string> (*id_of)(const entity::config::Model&);
    bool (*use_cloud)(const entity::config::Model&);
    std::string_view no_cloud_model;
    std::string_view no_local_model;
    std::string_view unknown_model;  // followed by the id
};

// The settings row, refreshed once from the account service when the role
// wants the cloud model and has none. Throws AiToolError (execution).
boost::asio::awaitable<entity::config::Model> select_config(const ConfigService& config, const Role& role);
// The role's model row (a copy). Throws Error with the text the caller shows.
boost::asio::awaitable<entity::ai_provide::Model> resolve(const ConfigService& config, const AiProvideService& provides,
                                                          const Role& role);

}  // namespace role_provide
}  // namespace velmora
