#include "core/agents_md_util.hpp"

namespace velmora::agents_md_util {

std::string clamp_bytes(std::string text) {
    if (text.size() <= kMaxBytes) return text;
    std::size_t cut = kMaxBytes;
    // Back to the first byte of a character cut in two.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n…（内容过长已截断）";
    return text;
}

}  // namespace velmora::agents_md_util
