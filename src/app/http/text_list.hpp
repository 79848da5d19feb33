/*
 * Cuts comma-joined text into views of the caller's buffer, valid only while that buffer lives,
 * with spaces kept.
 */
#pragma once

#include <string_view>
#include <vector>

namespace velmora::http {

// Splits a comma-joined list, dropping empty pieces.
inline std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        // Without a comma, `npos` makes this the whole remaining text.
        auto piece = text.substr(0, comma);
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace velmora::http
