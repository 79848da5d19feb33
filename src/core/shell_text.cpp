/*
 * Turns raw shell output into valid UTF-8 through utf8_util.
 */
#include "core/shell_text.hpp"

#include "core/utf8_util.hpp"

namespace velmora::shell_text {

std::string decode_shell_bytes(std::string_view bytes) { return utf8_util::to_lossy(bytes); }

}  // namespace velmora::shell_text
