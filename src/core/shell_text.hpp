// Terminal output bytes as text.
#pragma once

#include <string>
#include <string_view>

namespace velmora::shell_text {

// Valid UTF-8 comes back unchanged; each ill-formed sequence becomes U+FFFD.
std::string decode_shell_bytes(std::string_view bytes);

}  // namespace velmora::shell_text
