#include "ai/flow/ref_tokens.hpp"

#include <optional>
#include <string>

#include "core/utf8_util.hpp"

namespace velmora::ref_tokens {

bool is_blank(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c != ' ' && (c < '\t' || c > '\r')) return false;
            ++pos;
            continue;
        }
        const auto step = utf8_util::decode_at(text, pos);
        if (!step.valid || !utf8_util::is_white_space(step.cp)) return false;
        pos += step.len;
    }
    return true;
}

std::vector<ReqRefToken> parse_ref_tokens(std::string_view text) {
    std::vector<ReqRefToken> out;
    std::optional<std::size_t> last_end;  // of the last accepted token, kept or dropped
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find("@[", pos);
        if (start == std::string_view::npos) break;
        const std::size_t close = text.find(']', start + 2);
        if (close == std::string_view::npos) break;
        const std::string_view inner = text.substr(start + 2, close - start - 2);
        pos = close + 1;
        const std::size_t colon = inner.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view id = utf8_util::trim(inner.substr(colon + 1));
        if (id.empty()) continue;
        const auto kind = ref_kind_from_key(inner.substr(0, colon));
        if (!kind) continue;
        const bool repeat = !out.empty() && out.back().kind == *kind && out.back().id == id && last_end &&
                            is_blank(text.substr(*last_end, start - *last_end));
        if (!repeat) out.push_back(ReqRefToken{*kind, std::string(id), pos});
        last_end = pos;
    }
    return out;
}

std::string_view resolve_token_tail(std::string_view text, std::size_t end) {
    if (end >= text.size()) return {};
    std::string_view rest = text.substr(end);
    const std::size_t nl = rest.find('\n');
    if (nl != std::string_view::npos) rest = rest.substr(0, nl);
    return utf8_util::trim(rest);
}

}  // namespace velmora::ref_tokens
