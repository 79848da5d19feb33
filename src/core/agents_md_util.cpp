#include "core/agents_md_util.hpp"

#include "core/file_bytes.hpp"
#include "core/utf8_util.hpp"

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

std::optional<std::pair<std::string, std::string>> discover_agents_md(const std::filesystem::path& start) {
    for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
        const std::filesystem::path file = dir / "AGENTS.md";
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) {
            auto bytes = file_bytes(file.string());
            if (bytes && utf8_util::is_valid(*bytes)) {
                return std::make_pair(utf8_util::to_lossy(file.string()), clamp_bytes(std::move(*bytes)));
            }
        }
        if (dir.empty() || dir == dir.parent_path()) return std::nullopt;
    }
}

}  // namespace velmora::agents_md_util
