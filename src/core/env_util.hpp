// Environment variables of spawned shells.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora {

using EnvPair = std::pair<std::string, std::string>;

// The base pairs overridden by the extra ones, one pair per name (the order
// of the result is unspecified).
std::vector<EnvPair> merge_env(const std::vector<EnvPair>& base, const std::vector<EnvPair>& extra);

}  // namespace velmora
