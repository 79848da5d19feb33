// Entity of table `session_record`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::session_record {

// Describes one row as typed fields: four texts, two 32-bit numbers for width and height, and
// three 64-bit numbers for times and size.
VELMORA_ENTITY(Model, "session_record",
    (std::string, id)
    (std::string, device_name)
    (std::string, protocol)
    (std::string, file_name)
    (std::int32_t, width)
    (std::int32_t, height)
    (std::int64_t, started_at)
    (std::int64_t, ended_at)
    (std::int64_t, size_bytes));

}  // namespace velmora::entity::session_record
