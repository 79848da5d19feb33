// Entity of table `device`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::device {

VELMORA_ENTITY(Model, "device",
    (std::string, id)
    (std::string, name)
    (std::string, host)
    (std::int8_t, type)
    (std::int16_t, os_type)
    (std::optional<std::string>, profile)
    (std::int64_t, updated_at, NullDefault));

// Id of the local machine's in-memory row.
inline constexpr std::string_view kLocalId = "000000";
// The local machine, built in memory; never read from the table.
Model new_local();
// The row that device creation and import start from: a new id, type 1.
Model make_default();

}  // namespace velmora::entity::device
