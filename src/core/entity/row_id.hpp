// New row ids for rows inserted without one.
#pragma once

#include <string>

namespace velmora::entity {

// 21 lowercase hexadecimal characters of a random (version 4) UUID.
std::string new_row_id();

}  // namespace velmora::entity
