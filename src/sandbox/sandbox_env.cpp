#include "sandbox/sandbox_env.hpp"

#include <cstdlib>
#include <string>

namespace velmora::sandbox_env {

namespace {

// `item` is one of the comma (and space) separated entries of `list`.
bool listed(std::string_view list, std::string_view item, std::string_view separators) {
    while (!list.empty()) {
        const auto end = list.find_first_of(separators);
        if (list.substr(0, end) == item) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
        while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
    }
    return false;
}

// The mark `m` in the upper-cased `name`, word by word (the words of a
// mark's exception pass: AUTH in AUTHOR), outside its excepted names.
bool marked(const SecretMark& m, std::string_view name) {
    if (listed(m.except, name, ",")) return false;
    switch (m.match) {
        case Match::EndsWith: return name.ends_with(m.text);
        case Match::Contains:
        case Match::Word: break;
    }
    for (std::string_view rest = name; !rest.empty();) {
        const auto end = rest.find('_');
        const auto word = rest.substr(0, end);
        const bool hit = m.match == Match::Word ? word == m.text : word.find(m.text) != std::string_view::npos;
        if (hit && !listed(m.except, word, ",")) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

bool kept(std::string_view name) {
    const char* list = std::getenv(std::string(kKeepSetting).c_str());
    return list && listed(list, name, ", \t");
}

}  // namespace

bool names_a_secret(std::string_view name) {
    std::string upper(name);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const auto& m : kSecretMarks) {
        if (marked(m, upper)) return true;
    }
    return false;
}

bool carries_credentials(std::string_view value) {
    for (auto at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
        auto authority = value.substr(at + 3);
        authority = authority.substr(0, authority.find_first_of("/?# \t,;"));
        const auto user_end = authority.rfind('@');
        if (user_end != std::string_view::npos && authority.substr(0, user_end).find(':') != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool inherited(std::string_view name, std::string_view value) {
    if (!name.starts_with("VELMORA_") && !names_a_secret(name) && !carries_credentials(value)) return true;
    return !name.empty() && kept(name);
}

}  // namespace velmora::sandbox_env
