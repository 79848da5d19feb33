// The account's cloud model endpoints, shared by the whole process. The
// provider service fills the list; the account token is their key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/entity/ai_provide.hpp"
#include "core/shared.hpp"

namespace velmora::cloud_provide {

using Entry = Shared<entity::ai_provide::Model>;
using List = Shared<std::vector<Entry>>;

// The one list; callers take its lock themselves.
const List& cloud_list();

// Gives every entry the account's current token (none after sign-out).
void update_cloud_key(const std::optional<std::string>& key);

}  // namespace velmora::cloud_provide
