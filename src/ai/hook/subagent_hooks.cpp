/*
 * Keeps a sub-agent's tool calls inside its directories and stops wasteful code searches. The
 * scope guard collects the paths a call names, lets it pass if none lies outside, and otherwise
 * tries to narrow the search root before it refuses. Two search hooks share their trackers under a
 * mutex: one counts single-file searches for the same keywords, the other learns from results
 * which keywords had no hits and filters later calls by that. Arguments that do not parse as JSON
 * pass through these hooks untouched. SubagentRunAddon::install puts the hooks on the stack
 * together with the progress hook.
 */
#include "ai/hook/subagent_hooks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "ai/agent/role_output.hpp"
#include "core/utf8_util.hpp"
#include "kiln/core/tool.hpp"

namespace velmora {

namespace ka = kiln_agent;
using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

// Swaps one byte for one byte, so offsets into the text stay valid; narrow_to_scope relies on this
// when it cuts a prefix.
std::string slashes(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

// The result is a view into `s`, so the caller's text must outlive it.
std::string_view without_trailing(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// The pointer leads into `obj` and holds as long as that member is neither changed nor erased. A
// missing key and a value of another type both give null.
const std::string* string_at(const njson& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Valid JSON of any type gives a value, even `null`, so callers still have to check for an object
// before looking up members.
std::optional<njson> parse_json(std::string_view text) {
    auto v = njson::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The arguments of a code search; none for another tool or arguments that do not parse.
std::optional<njson> code_search_args(std::string_view tool, std::string_view arguments) {
    if (tool != "code_search") return std::nullopt;
    return parse_json(arguments);
}

}  // namespace

// ---- scope rules

namespace scope_rules {

std::string normalize(std::string_view path) {
    std::string s = slashes(utf8_util::trim(path));
    while (!s.empty() && s.back() == '/') s.pop_back();
    return utf8_util::to_lower(s);
}

// Needs three characters for the drive form: `C:/` and `C:\x` qualify, `C:` does not.
bool is_absolute(std::string_view path) {
    return (!path.empty() && path[0] == '/') || (path.size() >= 3 && path[1] == ':');
}

// Trailing slashes of the root are dropped first, so `/src/` and `a.cpp` give `/src/a.cpp`.
// Without a root a relative path stays relative, and the scope guard then does not judge it.
std::string join(const std::optional<std::string>& root, std::string_view rel) {
    if (is_absolute(rel) || !root) return std::string(rel);
    return std::string(without_trailing(*root, "/")) + "/" + std::string(rel);
}

bool outside(const std::vector<std::string>& scopes, std::string_view path) {
    const std::string p = normalize(path);
    for (const auto& s : scopes) {
        const std::string n = normalize(s);
        // The added slash makes the match end at a directory border: scope `/src/app` covers
        // `/src/app/x` but not `/src/app2`. A scope of `/` normalizes to empty text, so the prefix
        // is then `/` and fits every path that starts with a slash.
        if (p == n || p.starts_with(n + "/")) return false;
    }
    return true;
}

// Lists what a call would touch, with `path`, `files` and `edits` entries resolved against `root`.
// Members of an unexpected type are passed over, and the paths are returned as written, not
// normalized.
std::vector<std::string> touched_paths(const njson& args) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    std::optional<std::string> root;
    if (const auto* r = string_at(args, "root")) root = *r;
    if (const auto* p = string_at(args, "path")) out.push_back(join(root, *p));
    if (const auto* c = string_at(args, "cwd")) out.push_back(*c);
    if (const auto* c = string_at(args, "command")) {
        for (auto& p : shell_readonly::absolute_paths(*c)) out.push_back(std::move(p));
    }
    for (const char* key : {"files", "edits"}) {
        auto it = args.find(key);
        if (it == args.end() || !it->is_array()) continue;
        for (const auto& e : *it) {
            if (!e.is_object()) continue;
            if (const auto* p = string_at(e, "path")) out.push_back(join(root, *p));
        }
    }
    // The root counts as touched just when nothing more exact was named. With root `/repo` and
    // path `src/a.cpp` the answer is `/repo/src/a.cpp` alone, so a wide root does not by itself
    // put a precise call out of scope.
    if (out.empty() && root) out.push_back(*root);
    return out;
}

std::optional<njson> narrow_to_scope(std::string_view tool, const std::vector<std::string>& scopes, const njson& args) {
    if (tool != "code_search" && tool != "code_symbol" && tool != "code_map" && tool != "code_semantic") {
        return std::nullopt;
    }
    // Entries in `path` and `files` are read relative to the root, so moving the root would make
    // them mean other files.
    if (!args.is_object() || args.contains("path") || args.contains("files")) return std::nullopt;
    const auto* root = string_at(args, "root");
    if (!root) return std::nullopt;
    const std::string prefix = normalize(*root) + "/";
    std::vector<const std::string*> below;
    for (const auto& s : scopes) {
        // The prefix ends in a slash, so a scope equal to the root itself is not counted as below
        // it.
        if (normalize(s).starts_with(prefix)) below.push_back(&s);
    }
    if (below.empty()) return std::nullopt;
    njson out = args;
    if (below.size() == 1) {
        out["root"] = *below[0];
        return out;
    }
    // Several scopes can be expressed here just through a glob, which is set for code_search
    // alone; for the other tools the caller falls back to refusing.
    if (tool != "code_search") return std::nullopt;
    // Counts the root without trailing separators plus one separator: `/repo/` gives 6, and
    // `/repo/a` cut at 6 leaves `a`. The cut is made in the trimmed spelling rather than the
    // lower-cased one, so the glob keeps the scope's own case.
    const std::size_t cut = without_trailing(utf8_util::trim(*root), "/\\").size() + 1;
    std::vector<std::string> rel;
    for (const auto* s : below) {
        const std::string t = slashes(utf8_util::trim(*s));
        rel.push_back(t.size() > cut ? t.substr(cut) : std::string());
    }
    // The doubled braces are fmt escapes for literal ones. A glob already present in the arguments
    // is replaced.
    out["glob"] = fmt::format("{{{}}}/**", fmt::join(rel, ","));
    return out;
}

std::vector<std::string> directories_of(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& raw : paths) {
        std::string p(without_trailing(utf8_util::trim(raw), "/\\"));
        if (p.empty()) continue;
        std::error_code ec;
        // The error_code overload does not throw on a file system error; a path that cannot be
        // examined is treated as not being a regular file and kept whole.
        if (std::filesystem::is_regular_file(p, ec)) {
            const auto sep = p.find_last_of("/\\");
            // A file directly under `/` keeps its full path, as cutting at position 0 would leave
            // nothing.
            if (sep != std::string::npos && sep != 0) p.resize(sep);
        }
        // Duplicates are found by normalized form, while the first spelling met is the one
        // returned, so input order is kept.
        if (seen.insert(normalize(p)).second) out.push_back(std::move(p));
    }
    return out;
}

// Compares the paths part by part without regard to case and rebuilds the shared start in the
// spelling of the first: `/repo/src/a` and `/repo/SRC/b` give `/repo/src`. A single path comes
// back without its trailing separators.
std::optional<std::string> common_ancestor(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    auto split = [](std::string_view path) {
        std::vector<std::string> parts;
        std::string_view s = without_trailing(utf8_util::trim(path), "/\\");
        std::size_t start = 0;
        // Runs one step past the end so that the last part is stored too; the size test comes
        // first and keeps `s[i]` from being read there. A leading slash yields an empty first
        // part, which puts the slash back when the parts are joined.
        for (std::size_t i = 0; i <= s.size(); ++i) {
            if (i == s.size() || s[i] == '/' || s[i] == '\\') {
                parts.emplace_back(s.substr(start, i - start));
                start = i + 1;
            }
        }
        return parts;
    };
    const std::vector<std::string> first = split(paths[0]);
    std::size_t shared = first.size();
    for (std::size_t k = 1; k < paths.size(); ++k) {
        const std::vector<std::string> other = split(paths[k]);
        std::size_t n = 0;
        while (n < shared && n < other.size() && utf8_util::to_lower(first[n]) == utf8_util::to_lower(other[n])) ++n;
        // `shared` can just shrink from path to path, so it stays a valid index bound for `first`.
        shared = n;
    }
    if (shared == 0) return std::nullopt;
    // Backslashes are used for the result just when the first path has no forward slash at all.
    const bool back = paths[0].find('\\') != std::string::npos && paths[0].find('/') == std::string::npos;
    std::string out;
    for (std::size_t i = 0; i < shared; ++i) {
        if (i) out += back ? '\\' : '/';
        out += first[i];
    }
    return out;
}

}  // namespace scope_rules

// ---- command paths

namespace shell_readonly {

// Splits at white space outside quotes and leaves the quote characters in the token: `cat "/a b"`
// gives `cat` and `"/a b"`. An unclosed quote runs to the end of the text, and a backslash has no
// special meaning.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string token;
    bool open = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Steps by code point rather than byte, so white space beyond ASCII also separates tokens.
        const auto step = utf8_util::decode_at(text, i);
        const std::string_view ch = text.substr(i, step.len);
        i += step.len;
        if (quote) {
            token += ch;
            if (ch.size() == 1 && ch[0] == quote) quote = 0;
            continue;
        }
        if (utf8_util::is_white_space(step.cp)) {
            if (open) out.push_back(std::move(token));
            // A moved-from string has unspecified content, so it is cleared before the next token
            // is built.
            token.clear();
            open = false;
            continue;
        }
        if (ch == "\"" || ch == "'") quote = ch[0];
        token += ch;
        open = true;
    }
    if (open) out.push_back(std::move(token));
    return out;
}

std::vector<std::string> absolute_paths(std::string_view command) {
    std::vector<std::string> out;
    for (const auto& token : tokenize(command)) {
        std::string_view t = token;
        constexpr std::string_view trim_chars = "\"'(),;";
        while (!t.empty() && trim_chars.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
        t = without_trailing(t, trim_chars);
        // Looks behind the first `=` so that option values are seen: `--out=/tmp/x;` loses the
        // semicolon above and then yields `/tmp/x`.
        if (const auto eq = t.find('='); eq != std::string_view::npos) t = t.substr(eq + 1);
        const bool drive = t.size() >= 3 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) &&
                           t[1] == ':' && (t[2] == '/' || t[2] == '\\');
        // A lone `/` and anything starting with `//` are left out.
        const bool rooted = t.size() >= 2 && t[0] == '/' && t[1] != '/';
        if (drive || rooted) out.emplace_back(t);
    }
    return out;
}

}  // namespace shell_readonly

// ---- search trackers

std::vector<std::string> queries_of(const njson& args) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    // An array under `queries` wins even if it is empty: `{"queries":["a",1],"query":"b"}` gives
    // just `a`, because the non-string is dropped and `query` is not consulted.
    if (auto it = args.find("queries"); it != args.end() && it->is_array()) {
        for (const auto& q : *it) {
            if (q.is_string()) out.push_back(q.get<std::string>());
        }
        return out;
    }
    if (const auto* q = string_at(args, "query")) out.push_back(*q);
    return out;
}

// Judges by the name alone, without looking at the disk: the last component must contain a dot but
// not begin with one. `src/a.cpp` counts as a file; `src`, `.github` and `Makefile` do not.
bool is_single_file(std::string_view root) {
    const std::string r = utf8_util::to_lower(utf8_util::trim(root));
    const auto sep = r.find_last_of("/\\");
    const std::string_view last = sep == std::string::npos ? std::string_view(r) : std::string_view(r).substr(sep + 1);
    return last.find('.') != std::string_view::npos && !last.starts_with('.');
}

namespace {

std::string location_of(const njson& args) {
    const auto* root = args.is_object() ? string_at(args, "root") : nullptr;
    // A search without a root is booked under the empty location, which counts like any other.
    if (!root) return {};
    return utf8_util::to_lower(slashes(utf8_util::trim(*root)));
}

}  // namespace

void NoMatchTracker::record(const njson& args, std::string_view result) {
    const std::string location = location_of(args);
    const std::vector<std::string> keywords = queries_of(args);
    if (keywords.size() == 1) {
        // With one keyword the marker may stand anywhere in the result, as there is no question
        // which keyword it belongs to.
        if (result.find("(no matches)") != std::string_view::npos) locations_[keywords[0]].insert(location);
        return;
    }
    if (keywords.empty()) return;
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto nl = result.find('\n', start);
        lines.push_back(result.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // With several keywords each section is read as a header line followed by its first line, and
    // just a section whose first line is the marker is booked. Stopping one line early keeps
    // `lines[i + 1]` in range.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].starts_with("## ")) continue;
        std::string_view header = lines[i].substr(3);
        // Cuts at the last ` (`, so a keyword with a bracket of its own survives: `f (x) (0)`
        // leaves `f (x)`.
        if (const auto paren = header.rfind(" ("); paren != std::string_view::npos) header = header.substr(0, paren);
        header = utf8_util::trim(header);
        if (utf8_util::trim(lines[i + 1]) != "(no matches)") continue;
        for (const auto& k : keywords) {
            if (k == header) locations_[k].insert(location);
        }
    }
}

// Drops a keyword once it has missed in two locations. If `foo` has missed under `/a` and `/b`,
// queries `foo` and `bar` are rewritten to `bar`; `foo` alone is blocked. With nothing to drop,
// monostate tells the caller to leave the call alone.
NoMatchTracker::Filtered NoMatchTracker::filter(const njson& args) const {
    const std::vector<std::string> keywords = queries_of(args);
    std::vector<std::string> dropped, remaining;
    for (const auto& k : keywords) {
        auto it = locations_.find(k);
        (it != locations_.end() && it->second.size() >= 2 ? dropped : remaining).push_back(k);
    }
    if (dropped.empty()) return std::monostate{};
    if (remaining.empty()) return Block{std::move(dropped)};
    njson out = args;
    // The remaining keywords go back as an array, even when just one is left, so the
    // single-keyword member is removed.
    out.erase("query");
    out["queries"] = remaining;
    return Rewrite{std::move(out), std::move(dropped)};
}

std::optional<std::vector<std::string>> FanoutTracker::observe(const njson& args) {
    if (!args.is_object()) return std::nullopt;
    const auto* root = string_at(args, "root");
    if (!root || !is_single_file(*root)) return std::nullopt;
    std::vector<std::string> keywords;
    if (auto it = args.find("queries"); it != args.end() && it->is_array()) {
        keywords = queries_of(args);
        if (keywords.empty()) return std::nullopt;
    } else if (const auto* q = string_at(args, "query")) {
        keywords.push_back(*q);
    } else {
        return std::nullopt;
    }
    const auto* glob = string_at(args, "glob");
    // Control characters serve as separators, so the keywords `a` and `b` do not share a key with
    // `ab`. A missing glob is the same as an empty one, while a different keyword order makes a
    // different key.
    const std::string key = fmt::format("{}\u0001{}", fmt::join(keywords, "\u0002"), glob ? *glob : std::string());
    auto& files = files_[key];
    files.insert(slashes(*root));
    // The first two files pass; the third returns all files gathered so far, the current one
    // included. Nothing is removed afterwards, so further files under the same key are reported as
    // well.
    if (files.size() < 3) return std::nullopt;
    return std::vector<std::string>(files.begin(), files.end());
}

// ---- hooks

awaitable<ka::ToolCallAction> ScopeGuardHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    // A missing or empty scope means no restriction; outside() would otherwise report every path
    // for an empty list.
    if (!scope_ || scope_->empty()) co_return ka::ToolCallAction::cont();
    auto args = parse_json(v.arguments);
    if (!args) co_return ka::ToolCallAction::cont();
    std::vector<std::string> out;
    for (auto& p : scope_rules::touched_paths(*args)) {
        if (scope_rules::is_absolute(p) && scope_rules::outside(*scope_, p)) out.push_back(std::move(p));
    }
    if (out.empty()) co_return ka::ToolCallAction::cont();
    // Narrowing is tried before refusing, which saves the model a turn when its root merely lies
    // above the scope.
    if (auto narrowed = scope_rules::narrow_to_scope(v.name, *scope_, *args)) {
        // Refers into `narrowed`, so it has to be logged before the value is moved into the
        // rewrite.
        const njson& shown = narrowed->contains("glob") ? (*narrowed)["glob"] : (*narrowed)["root"];
        spdlog::info("[ai] 检索 root 在范围上层, 已收窄 tool={} root={} -> {}", v.name, (*args)["root"].dump(),
                     shown.dump());
        co_return ka::ToolCallAction::rewrite(kiln_core::Value(std::move(*narrowed)));
    }
    spdlog::warn("[ai] 拦截越界调查 tool={} outside={}", v.name, debug_list(out));
    co_return ka::ToolCallAction::reject(fmt::format(
        "tool `{}` accessed paths outside the scope of this investigation: {}. This investigation is limited to these "
        "directories: {}. Narrow root/path to the allowed scope and retry; do not browse modules outside the scope. If "
        "it truly cannot be found within scope, conclude from what you have found.",
        v.name, fmt::join(out, ", "), fmt::join(*scope_, ", ")));
}

awaitable<ka::ToolCallAction> SearchFanoutHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    auto args = code_search_args(v.name, v.arguments);
    if (!args) co_return ka::ToolCallAction::cont();
    std::optional<std::vector<std::string>> files;
    {
        std::lock_guard lk(tracker_->mu);
        // The lock covers just the tracker; the returned list is a copy, so logging and formatting
        // run without it.
        files = tracker_->value.observe(*args);
    }
    if (!files) co_return ka::ToolCallAction::cont();
    spdlog::warn("[ai] 拦截逐文件搜索 files={}", files->size());
    std::vector<std::string> shown;
    for (const auto& f : *files) shown.push_back(fmt::format("{{\"path\": \"{}\", \"limit\": 400}}", f));
    co_return ka::ToolCallAction::reject(fmt::format(
        "not executed: you are searching single files one by one with the same regex, which uses code_search as "
        "file_read and costs a turn per file. Read these files in one batch to get their full content instead of "
        "searching again: file_read files=[{}]. Then answer from what you read; code_search is only for finding things "
        "in a directory when you do not know which file they are in.",
        fmt::join(shown, ", ")));
}

awaitable<ka::ToolCallAction> SearchNoMatchHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    auto args = code_search_args(v.name, v.arguments);
    if (!args) co_return ka::ToolCallAction::cont();
    NoMatchTracker::Filtered f;
    {
        std::lock_guard lk(tracker_->mu);
        // Judges by the results recorded up to now; a search still running has not added its
        // misses yet.
        f = tracker_->value.filter(*args);
    }
    if (auto* r = std::get_if<NoMatchTracker::Rewrite>(&f)) {
        spdlog::warn("[ai] 剔除已知无命中的关键字 dropped={}", debug_list(r->dropped));
        co_return ka::ToolCallAction::rewrite(kiln_core::Value(std::move(r->arguments)));
    }
    if (auto* b = std::get_if<NoMatchTracker::Block>(&f)) {
        spdlog::warn("[ai] 拦截全部已知无命中的检索 dropped={}", debug_list(b->dropped));
        std::vector<std::string> quoted;
        for (const auto& k : b->dropped) quoted.push_back("`" + k + "`");
        co_return ka::ToolCallAction::reject(fmt::format(
            "not executed: {} have already been searched in several locations with no hits; they are not in the code "
            "within this investigation's scope, and searching other directories will not help. If these are names "
            "mentioned in the prompt, state in the report that the symbol was not found within scope; if you are "
            "looking for a concept, ask code_semantic a natural-language question about the directory instead.",
            fmt::join(quoted, ", ")));
    }
    co_return ka::ToolCallAction::cont();
}

// Feeds the tracker that on_tool_call reads. A result that is not exactly one text item teaches
// nothing, and the result itself passes on unchanged.
awaitable<ka::ToolResultAction> SearchNoMatchHook::on_tool_result(ka::HookContext&, const ka::ToolResultView& v) {
    if (v.content.size() != 1) co_return ka::ToolResultAction::cont();
    const auto* text = std::get_if<kiln_core::Text>(&v.content[0]);
    auto args = code_search_args(v.name, v.arguments);
    if (!text || !args) co_return ka::ToolResultAction::cont();
    {
        std::lock_guard lk(tracker_->mu);
        tracker_->value.record(*args, text->text);
    }
    co_return ka::ToolResultAction::cont();
}

// The scope is copied into a constant vector, so later changes to the addon's own list do not
// reach a guard already installed. An empty scope still installs the guard, which then lets each
// call through.
void SubagentRunAddon::install(ka::HookStack& stack) const {
    stack.push(ScopeGuardHook(std::make_shared<const std::vector<std::string>>(scope)));
    stack.push(SearchFanoutHook(fanout));
    stack.push(SearchNoMatchHook(nomatch));
    stack.push(TaskProgressHook(entry));
}

}  // namespace velmora
