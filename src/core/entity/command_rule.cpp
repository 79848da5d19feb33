#include "core/entity/command_rule.hpp"

#include <nlohmann/json.hpp>

#include <clocale>
#include <cwctype>
#include <locale>

namespace velmora::entity::command_rule {

namespace {

// Full Unicode lowercasing of UTF-8 text; bytes that do not decode are kept.
std::string lower(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1f, len = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0f, len = 3;
        } else if ((c >> 3) == 30) {
            cp = c & 0x07, len = 4;
        } else {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + len > s.size()) {
            out.append(s, i, std::string::npos);
            break;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        static const std::locale utf8 = [] {
            try {
                return std::locale("C.UTF-8");
            } catch (...) {
                return std::locale::classic();
            }
        }();
        cp = static_cast<char32_t>(std::tolower(static_cast<wchar_t>(cp), utf8));
        if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        i += len;
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> pattern_tokens(const Model& rule) {
    auto json = nlohmann::json::parse(rule.pattern, nullptr, false);
    if (json.is_discarded() || !json.is_array() || json.empty()) return std::nullopt;
    std::vector<std::vector<std::string>> positions;
    for (auto& el : json) {
        if (el.is_string()) {
            positions.push_back({lower(el.get<std::string>())});
        } else if (el.is_array()) {
            std::vector<std::string> alts;
            for (auto& a : el)
                if (a.is_string()) alts.push_back(lower(a.get<std::string>()));
            if (alts.empty()) return std::nullopt;
            positions.push_back(std::move(alts));
        } else {
            return std::nullopt;
        }
    }
    return positions;
}

}  // namespace velmora::entity::command_rule
