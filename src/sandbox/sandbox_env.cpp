#include "sandbox/sandbox_env.hpp"

#include <fnmatch.h>

#include <cstdlib>
#include <string>

namespace velmora::sandbox_env {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Where one part of a value ends: a list's separators, quotes, brackets, white space.
bool gap(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '\v': case '\f': case ',': case ';': case '"': case '\'':
        case '`': case '<': case '>': case '(': case ')': case '|':
            return true;
        default:
            return false;
    }
}

// Named by the keeping setting; the program's own settings by their whole name only, never by a pattern.
bool kept(std::string_view name) {
    const char* list = std::getenv(std::string(kKeepSetting).c_str());
    if (!list) return false;
    const std::string whole(name);
    const bool own = whole.starts_with("VELMORA_");
    for (std::string_view rest = list; !rest.empty();) {
        const auto end = rest.find_first_of(", \t");
        const std::string pattern(rest.substr(0, end));
        if (!pattern.empty() && (own ? pattern == whole : ::fnmatch(pattern.c_str(), whole.c_str(), 0) == 0)) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// `scheme://` followed, before the part's end, by an `@`: user information,
// with a colon or without (`https://ghp_…@host`), a password holding `/` too.
bool url_with_user(std::string_view v) {
    for (auto at = v.find("://"); at != std::string_view::npos; at = v.find("://", at + 3)) {
        for (auto i = at + 3; i < v.size() && !gap(v[i]); ++i) {
            if (v[i] == '@') return true;
            if (v.substr(i, 3) == "://") break;
        }
    }
    return false;
}

// A part `user[:password]@host[:port][/…]` with no scheme, as a proxy is often given.
bool bare_user_at_host(std::string_view part) {
    if (part.find("://") != std::string_view::npos) return false;
    const auto at = part.find('@');
    if (at == std::string_view::npos) return false;
    const auto user = part.substr(0, part.substr(0, at).find(':'));
    if (user.empty() || user.find('/') != std::string_view::npos) return false;
    auto host = part.substr(at + 1);
    host = host.substr(0, host.find('/'));
    if (host.empty()) return false;
    for (char c : host) {
        if (!alnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') return false;
    }
    return true;
}

bool bare_user_in(std::string_view v) {
    for (std::size_t i = 0; i < v.size();) {
        while (i < v.size() && gap(v[i])) ++i;
        auto end = i;
        while (end < v.size() && !gap(v[end])) ++end;
        if (end > i && bare_user_at_host(v.substr(i, end - i))) return true;
        i = end;
    }
    return false;
}

// A `name=` (`name = `, a quoted `"name":` too) whose name (its dotted and
// dashed run, lower-cased) ends in a word that holds a secret: `password=`,
// `AccountKey=`, `private_token=`, `-Djavax.net.ssl.trustStorePassword=`; and
// an `Authorization:` header.
bool secret_parameter(std::string_view v) {
    // `key` covers `AccountKey=`, `apikey=`, `?access_key=`.
    static constexpr std::string_view kWords[] = {"password", "passwd",    "pwd", "pass",      "passphrase",
                                                  "token",    "secret",    "key", "signature", "sig",
                                                  "credential"};
    std::string low(v);
    for (auto& c : low) c = lower(c);
    if (low.find("authorization:") != std::string::npos) return true;
    for (auto eq = low.find_first_of("=:"); eq != std::string::npos; eq = low.find_first_of("=:", eq + 1)) {
        auto end = eq;
        while (end > 0 && (low[end - 1] == ' ' || low[end - 1] == '\t')) --end;
        if (low[eq] == ':') {
            // Only a quoted key: a colon also parts a PATH's folders.
            if (end == 0 || low[end - 1] != '"') continue;
            --end;
        }
        auto start = end;
        while (start > 0 && (alnum(low[start - 1]) || low[start - 1] == '_' || low[start - 1] == '.' || low[start - 1] == '-')) {
            --start;
        }
        const std::string_view name(low.data() + start, end - start);
        for (auto w : kWords) {
            if (name.ends_with(w)) return true;
        }
    }
    return false;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// `%XX` decoded once.
std::string percent_decoded(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
            out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// A token on its own: a run of 16 or more letters and digits holding both
// (`ghp_…`, a registry's key in a path), as no word or version number is.
bool token_word(std::string_view part) {
    std::size_t run = 0;
    bool letter = false, digit = false;
    for (std::size_t i = 0; i <= part.size(); ++i) {
        const char c = i < part.size() ? part[i] : '\0';
        if (alnum(c)) {
            ++run;
            letter = letter || !(c >= '0' && c <= '9');
            digit = digit || (c >= '0' && c <= '9');
            continue;
        }
        if (run >= 16 && letter && digit) return true;
        run = 0;
        letter = digit = false;
    }
    return false;
}

// A token among the folders of an address's path (`https://host/TOKEN/simple/`).
bool token_in_url_path(std::string_view v) {
    for (auto at = v.find("://"); at != std::string_view::npos; at = v.find("://", at + 3)) {
        auto i = at + 3;
        while (i < v.size() && !gap(v[i]) && v[i] != '/') ++i;  // the host
        while (i < v.size() && v[i] == '/') {
            auto end = ++i;
            while (end < v.size() && !gap(v[end]) && v[end] != '/' && v[end] != '?' && v[end] != '#') ++end;
            if (token_word(v.substr(i, end - i))) return true;
            i = end;
        }
    }
    return false;
}

// The parts of `v` between its gaps and the characters of `more`.
template <class F>
bool any_part(std::string_view v, std::string_view more, F&& f) {
    for (std::size_t i = 0; i < v.size();) {
        auto end = i;
        while (end < v.size() && !gap(v[end]) && more.find(v[end]) == std::string_view::npos) ++end;
        if (end > i && f(v.substr(i, end - i))) return true;
        i = end + 1;
    }
    return false;
}

// `user:password` alone, no host after it: a word, one colon, and what no
// port or folder list is (`proxy:3128`, `src:lib` pass).
bool bare_user_password(std::string_view part) {
    const auto colon = part.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == part.size()) return false;
    const auto user = part.substr(0, colon), pass = part.substr(colon + 1);
    if (pass.find(':') != std::string_view::npos || part.find('/') != std::string_view::npos) return false;
    for (char c : user) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    bool digits = true, plain = true;
    for (char c : pass) {
        digits = digits && c >= '0' && c <= '9';
        plain = plain && alnum(c) && !(c >= '0' && c <= '9');
    }
    return !digits && !(plain && pass.size() < 8);
}

// A key in PEM form, however it is wrapped.
bool private_key(std::string_view v) {
    std::string low(v);
    for (auto& c : low) c = lower(c);
    return low.find("-----begin") != std::string::npos && low.find("private key") != std::string::npos;
}

// A value of folders: each of its `:`-separated parts empty or a folder's name.
bool folders(std::string_view v) {
    for (std::size_t i = 0; i <= v.size();) {
        auto end = v.find(':', i);
        if (end == std::string_view::npos) end = v.size();
        const auto part = v.substr(i, end - i);
        if (!part.empty() && part.find('/') == std::string_view::npos && part != "." && part != ".." && part != "~") {
            return false;
        }
        i = end + 1;
    }
    return true;
}

// A setting's name that holds a secret's word: `NPM_CONFIG__AUTHTOKEN`, `NPM_CONFIG_KEY`.
bool names_a_secret(std::string_view rest) {
    for (std::string_view word : {"AUTH", "TOKEN", "PASS", "SECRET", "KEY"}) {
        if (rest.find(word) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool passes_by_name(std::string_view name, std::string_view value) {
    std::string up(name);
    for (auto& c : up) c = upper(c);
    if (up.starts_with("VELMORA_")) return false;
    const std::string_view whole(up);
    for (const auto& row : kPassing) {
        switch (row.match) {
            case Match::Name:
                if (whole == row.text) return true;
                break;
            case Match::Prefix:
                if (whole.starts_with(row.text) && !names_a_secret(whole.substr(row.text.size()))) return true;
                break;
            case Match::Suffix:
            case Match::Folders:
                // `VAULT_TOKEN_PATH`, `API_KEY_PREFIX`: a secret's word before the ending.
                if (!whole.ends_with(row.text) || names_a_secret(whole.substr(0, whole.size() - row.text.size()))) break;
                if (row.match == Match::Suffix || folders(value)) return true;
                break;
        }
    }
    return false;
}

bool carries_credentials(std::string_view value) {
    // Encoded again and again, a value says the same to what decodes it.
    std::string v(value);
    for (int round = 0; round < 4; ++round) {
        if (url_with_user(v) || bare_user_in(v) || secret_parameter(v) || token_in_url_path(v) || private_key(v) ||
            any_part(v, "", bare_user_password) ||
            any_part(v, ":", [](std::string_view part) { return part.find('/') == std::string_view::npos && token_word(part); })) {
            return true;
        }
        auto next = percent_decoded(v);
        if (next == v) break;
        v = std::move(next);
    }
    return false;
}

bool inherited(std::string_view name, std::string_view value) {
    if (!name.empty() && kept(name)) return true;
    return passes_by_name(name, value) && !carries_credentials(value);
}

}  // namespace velmora::sandbox_env
