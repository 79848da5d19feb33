// UTF-16LE text of the channel PDUs.
#pragma once

#include <optional>
#include <string>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::channel {

// The little-endian units of `bytes` up to the first 0 unit (all when none),
// as UTF-8. Strict: nothing on an unpaired surrogate. An odd last byte is not
// looked at.
std::optional<std::string> utf16_to_utf8(ByteView bytes);

// Lossy form: unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(ByteView bytes);

// Number of UTF-16 units of a UTF-8 text.
std::size_t utf16_units(std::string_view text);

}  // namespace velmora::rdp::channel
