/*
 * Sorts routes into two tables and finds the handler for a request. Paths without parameters go
 * into a hash map keyed by the whole path; the rest become segment lists, kept with the most
 * literal ones first. A lookup tries the map, then walks the patterns, and the first path that
 * fits decides the outcome, even if it lacks the method. Matches point at handlers stored in these
 * tables, so routes must not be added while a match is in use.
 */
#include "app/http/router.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/hash_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora::http {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    // The pieces are views into `path`, which must outlive them. A trailing slash yields an empty
    // last segment: "/a/" gives "a" and "", and "/" gives one empty segment.
    std::size_t start = 1;  // paths begin with '/'
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 =
        // 65, "A". A "+" stays a plus.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hash_util::hex_digit_value(text[i + 1]);
        int lo = hash_util::hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string allow_header(const std::vector<Method>& methods) {
    std::string out;
    for (auto method : methods) {
        if (!out.empty()) out += ", ";
        out += method_name(method);
    }
    return out;
}

Router::Router(const std::vector<RouteSet>& sets) {
    for (auto& set : sets) {
        for (auto& route : set.routes()) add(route);
    }
}

void Router::add(Route route) {
    if (route.path.empty() || route.path.front() != '/') {
        throw Error("route path must begin with '/': " + route.path);
    }
    auto segments = split_path(route.path);
    bool has_param = std::any_of(segments.begin(), segments.end(), is_param);
    auto duplicate = [&](auto& handlers) {
        for (auto& [method, _] : handlers) {
            if (method == route.method) {
                throw Error("route registered twice: " + std::string(method_name(method)) + " " + route.path);
            }
        }
    };
    if (!has_param) {
        auto& handlers = exact_[route.path];
        duplicate(handlers);
        handlers.emplace_back(route.method, std::move(route.handler));
        return;
    }
    // Owned copies, since the views point into `route.path`, which ends with this call.
    std::vector<std::string> owned(segments.begin(), segments.end());
    for (auto& pattern : patterns_) {
        // Segments are compared as text, parameter names included.
        if (pattern.segments == owned) {
            duplicate(pattern.handlers);
            pattern.handlers.emplace_back(route.method, std::move(route.handler));
            return;
        }
    }
    PatternRoute pattern;
    // For "/device/select/{id}" this is 2.
    pattern.static_count = static_cast<std::size_t>(std::count_if(segments.begin(), segments.end(),
                                                                  [](auto s) { return !is_param(s); }));
    pattern.segments = std::move(owned);
    pattern.handlers.emplace_back(route.method, std::move(route.handler));
    patterns_.push_back(std::move(pattern));
    // More literal segments first, so "/a/list" wins over "/a/{id}" style overlaps.
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const PatternRoute& a, const PatternRoute& b) { return a.static_count > b.static_count; });
}

Router::Match Router::match(Request& req) const {
    auto pick = [&](const std::vector<std::pair<Method, Handler>>& handlers) -> Match {
        const Handler* get = nullptr;
        bool has_head = false;
        for (auto& [method, handler] : handlers) {
            if (method == req.method) return {Outcome::found, &handler, {}};
            if (method == Method::get) get = &handler;
            has_head = has_head || method == Method::head;
        }
        // Reached only when HEAD has no handler of its own, as the loop above returns that one
        // first.
        if (req.method == Method::head && get) return {Outcome::found, get, {}};
        Match refused{Outcome::no_method, nullptr, {}};
        for (auto& [method, _] : handlers) {
            refused.allowed.push_back(method);
            // GET and POST give "GET, HEAD, POST"; a HEAD registered itself is not listed twice.
            if (method == Method::get && !has_head) refused.allowed.push_back(Method::head);
        }
        return refused;
    };
    // The path is compared as sent, with escapes undecoded.
    if (auto it = exact_.find(req.path); it != exact_.end()) return pick(it->second);
    if (patterns_.empty()) return {};

    auto segments = split_path(req.path);
    for (auto& pattern : patterns_) {
        if (pattern.segments.size() != segments.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < segments.size() && same; ++i) {
            auto& p = pattern.segments[i];
            // A parameter needs at least one character, so "/device/select/" does not match
            // "/device/select/{id}".
            same = is_param(p) ? !segments[i].empty() : p == segments[i];
        }
        if (!same) continue;
        auto found = pick(pattern.handlers);
        if (found.outcome != Outcome::found) return found;
        // Cleared only once path and method fit; after `bad_param` the parameters decoded so far
        // remain.
        req.params.clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            auto& p = pattern.segments[i];
            if (!is_param(p)) continue;
            // Decoding comes after splitting, so "%2F" puts a slash in the value without adding a
            // segment.
            auto decoded = percent_decode(segments[i]);
            // Ids are text: raw bytes would reach the services and their logs.
            if (!decoded || !utf8_util::is_valid(*decoded)) return {Outcome::bad_param, nullptr, {}};
            // Drops the braces: "{id}" is stored under "id".
            req.params.emplace_back(std::string_view(p).substr(1, p.size() - 2), std::move(*decoded));
        }
        return found;
    }
    return {};
}

}  // namespace velmora::http
