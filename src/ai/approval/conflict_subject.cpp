/*
 * Turns a tool call's JSON arguments into a ConflictSubject and builds its keys. from_args takes
 * the call id out first, then collects devices and commands, picks a display text, and last
 * digests what canonical writes, so two calls that differ in the call id alone get the same hash.
 * The key methods work only from the fields filled there. Since match_key contains that hash, a
 * change to what write_canonical writes changes the match keys as well.
 */
#include "ai/approval/conflict_subject.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/hash_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace {

using nlohmann::json;

bool non_blank(const json& v) { return v.is_string() && !utf8_util::trim(v.get_ref<const std::string&>()).empty(); }

// Invalid UTF-8 comes out as the replacement character; with the default handler dump would throw
// on it.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The recursion appends to one buffer: {"b":[1,2],"a":"x"} becomes {a:"x",b:[1,2]}.
void write_canonical(const json& v, std::string& out) {
    switch (v.type()) {
    case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (s.find("\r\n") == std::string::npos) {
            out += compact(v);
            break;
        }
        std::string lf;
        lf.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A CR goes only when an LF follows, so "a\r\nb" becomes "a\nb" while a lone CR stays.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
            lf += s[i];
        }
        out += compact(json(std::move(lf)));
        break;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& el : v) {
            if (!first) out += ',';
            first = false;
            write_canonical(el, out);
        }
        out += ']';
        break;
    }
    case json::value_t::object: {
        // Members of nlohmann's object are kept in key order already.
        out += '{';
        bool first = true;
        for (const auto& [key, el] : v.items()) {
            if (!first) out += ',';
            first = false;
            out += key;
            out += ':';
            write_canonical(el, out);
        }
        out += '}';
        break;
    }
    default:
        out += compact(v);
    }
}

// Taken by value, so the sort leaves the subject's own order alone; no ids give an empty string.
std::string sorted_devices(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return fmt::format("{}", fmt::join(ids, ","));
}

}  // namespace

std::string ConflictSubject::canonical(const json& value) {
    std::string out;
    write_canonical(value, out);
    return out;
}

ConflictSubject ConflictSubject::from_args(const json& given) {
    ConflictSubject s;
    const json* args = &given;
    // Declared out here because args may point to it until the end of the function.
    json stripped;
    if (given.is_object() && given.contains(kCallIdKey)) {
        stripped = given;
        stripped.erase(std::string(kCallIdKey));
        args = &stripped;
    }
    if (args->is_object()) {
        const auto& a = *args;
        // A non-empty device_id wins; device_ids is read only without one.
        if (auto it = a.find("device_id"); it != a.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            s.device_ids.push_back(it->get<std::string>());
        } else if (auto ids = a.find("device_ids"); ids != a.end() && ids->is_array()) {
            for (const auto& el : *ids)
                if (el.is_string() && !el.get_ref<const std::string&>().empty()) s.device_ids.push_back(el.get<std::string>());
        }
        bool from_list = false;
        if (auto list = a.find("commands"); list != a.end() && list->is_array()) {
            from_list = true;
            for (const auto& el : *list) {
                if (!el.is_object()) continue;
                if (auto c = el.find("command"); c != el.end() && non_blank(*c)) s.commands.push_back(c->get<std::string>());
            }
        } else if (auto c = a.find("command"); c != a.end() && non_blank(*c)) {
            s.commands.push_back(c->get<std::string>());
        }
        // Two or more listed commands are shown one per line; otherwise the first non-blank key
        // below supplies the text.
        if (from_list && s.commands.size() >= 2) {
            s.text = fmt::format("{}", fmt::join(s.commands, "\n"));
        } else {
            for (const char* key : {"command", "url", "path", "remote_path"}) {
                if (auto it = a.find(key); it != a.end() && non_blank(*it)) {
                    s.text = it->get<std::string>();
                    break;
                }
            }
        }
    }
    // Reached by non-object arguments too, so the text is not left empty.
    if (s.text.empty()) s.text = compact(*args);
    s.hash = hash_util::sha256_hex(canonical(*args));
    return s;
}

std::string ConflictSubject::session_prefix_key(std::string_view tool, const std::optional<std::string>& prefix) const {
    // With devices d2 and d1 and the prefix "git status", the tool t gives "t|d1,d2|git status";
    // without a prefix the last part is "*".
    return fmt::format("{}|{}|{}", tool, sorted_devices(device_ids), prefix ? std::string_view(*prefix) : "*");
}

std::string ConflictSubject::match_key(std::string_view tool) const {
    return fmt::format("{}|{}|{}", tool, sorted_devices(device_ids), hash);
}

std::vector<std::string> ConflictSubject::allow_device_ids() const {
    if (device_ids.empty()) return {std::string(kLocalDevice)};
    return device_ids;
}

}  // namespace velmora
