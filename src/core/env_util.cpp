/*
 * Merges two lists of environment pairs through a map keyed by name, so each name comes out once.
 */
#include "core/env_util.hpp"

#include <map>

namespace velmora {

std::vector<EnvPair> merge_env(const std::vector<EnvPair>& base, const std::vector<EnvPair>& extra) {
    std::map<std::string, std::string> merged;
    for (const auto& [name, value] : base) merged.insert_or_assign(name, value);
    // Goes in second to win: base A=1 with extra A=2 gives A=2. Within one list the last duplicate
    // wins too.
    for (const auto& [name, value] : extra) merged.insert_or_assign(name, value);
    return {merged.begin(), merged.end()};
}

}  // namespace velmora
