#include "core/json_util.hpp"

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace velmora::json_util {
namespace {

// Index of the closing quote of the string that opens at `open`, or npos
// when the text ends first.
std::size_t string_end(std::string_view t, std::size_t open) {
    for (std::size_t p = open + 1; p < t.size(); ++p) {
        if (t[p] == '\\') ++p;
        else if (t[p] == '"') return p;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string>> parse_string_array_prefix(std::string_view text,
                                                                  const std::vector<std::string>& keys) {
    std::size_t at = std::string_view::npos;
    for (const auto& key : keys) {
        at = text.find(key);
        if (at != std::string_view::npos) break;
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) return std::nullopt;

    std::vector<std::string> items;
    std::size_t i = open + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            ++i;
        } else if (c == '"') {
            // A cut-off or invalid string ends the reading with what was collected.
            const std::size_t end = string_end(text, i);
            if (end == std::string_view::npos) return items;
            try {
                items.push_back(json::from_text<std::string>(text.substr(i, end + 1 - i)));
            } catch (const Error&) {
                return items;
            }
            i = end + 1;
        } else {
            if (c == ']' || !items.empty()) return items;
            return std::nullopt;
        }
    }
    return items;
}

}  // namespace velmora::json_util
