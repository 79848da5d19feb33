// The merge of one synchronised table: local rows against the cloud copy's,
// settled by the user's choices, and the JSON equality that finds conflicts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/server/account_records.hpp"

namespace velmora::cloud_sync {

// side by (sync type, row id): 1 keeps the local row, 2 the cloud row.
using ChoiceMap = std::map<std::pair<std::int8_t, std::string>, std::int8_t, std::less<>>;

// The choices as a map, the later of two for one row winning; a side other
// than 1 or 2 fails with 40033.
ChoiceMap choice_map(const std::vector<CloudSyncChoice>& choices);

// Deep equality: objects by key set whatever the order, arrays in order,
// integers (signed or unsigned) by value, floats by value, and an integer
// never equals a float.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// With the cloud unchanged since the last sync the local rows win outright;
// otherwise the union by id: cloud ids in cloud order, then ids only local,
// a row on both sides that differs taken from the side chosen for it (40033
// without a choice). The skip-id row is never part of the result.
std::vector<nlohmann::json> build_merged(std::int8_t code, const std::optional<std::string>& skip,
                                         const std::vector<nlohmann::json>& cloud,
                                         const std::vector<nlohmann::json>& local,
                                         const ChoiceMap& choices, bool cloud_unchanged);

}  // namespace velmora::cloud_sync
