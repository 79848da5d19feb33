// Entity of table `account_token`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::account_token {

VELMORA_ENTITY(Model, "account_token",
    (std::string, id)
    (std::string, token, Secret));

}  // namespace velmora::entity::account_token
