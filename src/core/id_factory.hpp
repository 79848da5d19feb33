// Row ids.
#pragma once

#include <string>

namespace velmora::id_factory {

// A new row id: the first 21 lower-case hex digits of a random (version 4) UUID.
std::string uuid();

}  // namespace velmora::id_factory
