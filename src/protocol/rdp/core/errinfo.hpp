// English descriptions of the server's Set Error Info codes.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::rdp::errinfo {

// "<description> (errorInfo=0x0000abcd)".
std::string describe(std::uint32_t code);

}  // namespace velmora::rdp::errinfo
