/*
 * Walks source trees in parallel under gitignore-style rules and delivers file lists with stamps,
 * a size probe or regex line hits. A walk first takes a permit from a process-wide thread budget,
 * then its workers share a queue of folders: each folder is read whole, its ignore files become a
 * node linked to its parent's, and the surviving subfolders go back on the queue. Files are judged
 * by name, then by rules, and only then by stat. Collecting walks keep one listing per folder and
 * join them in path order afterwards; the others hand files to a callback that runs on several
 * threads at once.
 */
#include "ai/code_index/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "ai/shared/path_guard.hpp"
#include "core/error.hpp"
#include "core/file_bytes.hpp"
#include "core/utf8_util.hpp"
#include "remote/telnet/prompt/pcre.hpp"

namespace velmora::code_index::walker {

// ---------------------------------------------------------------- budget

WalkBudget::WalkBudget(std::size_t total, std::chrono::milliseconds wait)
    : total_(total == 0 ? 4 : total), wait_(wait), available_(total_) {}

// One budget shared by the whole process, created at first use. When the platform reports zero
// hardware threads, the constructor takes 4 instead.
WalkBudget& WalkBudget::process() {
    static WalkBudget budget(std::thread::hardware_concurrency());
    return budget;
}

std::size_t WalkBudget::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

// Moves the turn past tickets whose waiters have timed out. Needs `mu_` held, and must follow each
// step of `serving_`; otherwise the queue would stand at a number nobody waits for.
void WalkBudget::skip_abandoned() {
    while (abandoned_.erase(serving_)) ++serving_;
}

// Grants threads in order of arrival. A caller that waits past the deadline still gets a permit
// for one thread, so a walk is slowed by a busy machine but not refused.
WalkBudget::Permit WalkBudget::acquire() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
        if (serving_ == ticket && available_ > 0) {
            // A quarter of the total, cut to what is free and to 8: a total of 16 gives 4 threads,
            // 64 gives 8, and 16 with only 2 free gives 2. Totals below 4 give 1, since the
            // quarter would round down to zero.
            std::size_t threads = total_ < 4 ? 1 : std::min({total_ / 4, available_, std::size_t(8)});
            available_ -= threads;
            ++serving_;
            skip_abandoned();
            // The next ticket may be able to start at once with what is left, and the condition
            // variable cannot wake that one waiter specifically, so they are all woken to check.
            cv_.notify_all();
            return Permit(this, threads, threads);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // If the turn is already here it has to be passed on by hand, since no later grant
            // would do it.
            if (serving_ == ticket) {
                ++serving_;
                skip_abandoned();
            } else {
                // Not our turn yet: the turn must not stop at a ticket nobody waits on.
                abandoned_.insert(ticket);
            }
            cv_.notify_all();
            // One thread is granted but zero are recorded as taken, so the destructor gives
            // nothing back that was not subtracted.
            return Permit(this, 1, 0);
        }
        cv_.wait_until(lock, deadline);
    }
}

void WalkBudget::release(std::size_t taken) {
    if (taken == 0) return;
    std::lock_guard lock(mu_);
    // Capped at the total, so the free count cannot exceed the budget.
    available_ = std::min(total_, available_ + taken);
    cv_.notify_all();
}

WalkBudget::Permit::Permit(Permit&& other) noexcept
    : budget_(other.budget_), threads_(other.threads_), taken_(other.taken_) {
    // The moved-from permit no longer owes anything; without this both destructors would return
    // the same threads.
    other.taken_ = 0;
}

WalkBudget::Permit::~Permit() {
    if (budget_ && taken_ > 0) budget_->release(taken_);
}

WalkPermit walk_permit() { return WalkBudget::process().acquire(); }

// ---------------------------------------------------------------- gitignore rules

namespace {

// git's wildmatch with WM_PATHNAME: "*" and "?" stop at "/", "**" between
// slashes spans folders. `p` has been checked by `check_pattern`.
bool wildmatch(std::string_view p, std::string_view t) {
    // Walks both strings with one index each and recurses only at stars, where several lengths
    // have to be tried.
    std::size_t pi = 0, ti = 0;
    while (pi < p.size()) {
        char c = p[pi];
        if (c == '*') {
            bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
            if (dbl) {
                std::size_t after = pi + 2;
                while (after < p.size() && p[after] == '*') ++after;
                // The double star spans folders only as a whole path component. In "a**b" it
                // touches other characters and falls through to the single star below.
                bool at_start = pi == 0 || p[pi - 1] == '/';
                bool at_end = after == p.size() || p[after] == '/';
                if (at_start && at_end) {
                    if (after == p.size()) return true;  // "**" at the end: everything below
                    // "**/": zero or more whole folders.
                    std::string_view rest = p.substr(after + 1);
                    std::size_t from = ti;
                    for (;;) {
                        if (wildmatch(rest, t.substr(from))) return true;
                        auto slash = t.find('/', from);
                        if (slash == std::string_view::npos) return false;
                        from = slash + 1;
                    }
                }
                pi = after - 1;  // a plain "*"
            }
            std::string_view rest = p.substr(pi + 1);
            // A star at the very end takes the remainder if that holds no slash, without trying
            // lengths one by one.
            if (rest.empty()) return t.find('/', ti) == std::string_view::npos;
            for (std::size_t k = ti; k <= t.size(); ++k) {
                if (wildmatch(rest, t.substr(k))) return true;
                if (k < t.size() && t[k] == '/') return false;
            }
            return false;
        }
        // Past this point the pattern needs a real character; only stars can match at the end of
        // the text.
        if (ti >= t.size()) return false;
        if (c == '?') {
            if (t[ti] == '/') return false;
            ++pi, ++ti;
            continue;
        }
        if (c == '[') {
            char ch = t[ti];
            // A class does not match a slash, not even a negated one such as "[!a]".
            if (ch == '/') return false;
            std::size_t k = pi + 1;
            bool negate = k < p.size() && (p[k] == '!' || p[k] == '^');
            if (negate) ++k;
            bool found = false;
            bool first = true;
            // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a".
            while (k < p.size() && (first || p[k] != ']')) {
                first = false;
                char lo = p[k];
                if (lo == '\\' && k + 1 < p.size()) lo = p[++k];
                char hi = lo;
                if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
                    hi = p[k + 2];
                    // The increment steps over the backslash first, so `k + 2` then addresses the
                    // escaped character. In "[a-\]]" `k` goes from 1 to 2 and the upper end is the
                    // "]" at 4.
                    if (hi == '\\' && k + 3 < p.size()) hi = p[++k + 2];
                    k += 2;
                }
                // Compared as unsigned bytes, so bytes above 127 sort after ASCII whether or not
                // plain char is signed.
                if (static_cast<unsigned char>(ch) >= static_cast<unsigned char>(lo) &&
                    static_cast<unsigned char>(ch) <= static_cast<unsigned char>(hi))
                    found = true;
                ++k;
            }
            // Covers both failures at once: not found in a plain class, or found in a negated one.
            if (found == negate) return false;
            pi = k + 1;
            ++ti;
            continue;
        }
        if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
        if (t[ti] != c) return false;
        ++pi, ++ti;
    }
    // The pattern is used up; it matches only if the text is too, so "a" does not match "ab".
    return ti == t.size();
}

// Throws for a pattern that cannot match as written.
void check_pattern(std::string_view p) {
    // Skips escapes and classes the way `wildmatch` reads them. That function relies on this
    // check: an unclosed class would otherwise run to the end of the pattern and count as closed.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            if (i + 1 == p.size()) throw Error("trailing backslash");
            ++i;
        } else if (p[i] == '[') {
            std::size_t k = i + 1;
            if (k < p.size() && (p[k] == '!' || p[k] == '^')) ++k;
            // A "]" directly after the opening or the negation is a member, not the end, so "[]"
            // is reported as unclosed.
            if (k < p.size() && p[k] == ']') ++k;
            while (k < p.size() && p[k] != ']') {
                if (p[k] == '\\') ++k;
                ++k;
            }
            if (k >= p.size()) throw Error("unclosed character class");
            i = k;
        }
    }
}

// The backslash counts as a wildcard too: an escaped name must be unescaped by `wildmatch` and
// cannot be compared literally.
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The longest run of plain characters of a pattern made of plain characters,
// "*", "?" and "/": every path it matches contains that run. Empty for
// patterns with classes or escapes.
std::string required_run(std::string_view p) {
    if (p.find_first_of("[\\") != std::string_view::npos) return {};
    std::string_view best;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '*' && p[i] != '?' && p[i] != '/') continue;
        // For "*.generated.*" the runs are empty, ".generated." and empty, so ".generated." is
        // kept.
        if (i - start > best.size()) best = p.substr(start, i - start);
        start = i + 1;
    }
    return std::string(best);
}

}  // namespace

// One parsed rule, reduced where possible to a plain string comparison. Exact, Suffix and Prefix
// avoid `wildmatch`; Glob first looks for a run that has to be present.
struct IgnoreMatcher::Rule {
    enum class Kind { Exact, Suffix, Prefix, Glob };
    std::string pattern;  // without "!", leading "/" and trailing "/"
    std::string literal;  // Exact, Suffix, Prefix
    std::string needle;   // Glob: a run every match contains
    Kind kind = Kind::Glob;
    bool negate = false;
    bool dir_only = false;
    bool basename = false;  // no "/" inside: matched against the last component

    bool matches(std::string_view rel, std::string_view name, bool is_dir) const {
        // A folder rule matches the folder itself and not the files below it. They are left out
        // because the walk does not enter an ignored folder.
        if (dir_only && !is_dir) return false;
        std::string_view subject = basename ? name : rel;
        switch (kind) {
        case Kind::Exact: return subject == literal;
        // Used only for names without a slash, where a leading star can match any characters, so
        // comparing the end is enough.
        case Kind::Suffix: return subject.size() >= literal.size() && subject.ends_with(literal);
        case Kind::Prefix: return subject.starts_with(literal);
        case Kind::Glob:
            // The search for the run is a cheap rejection; the full match is still needed when it
            // is found.
            return (needle.empty() || subject.find(needle) != std::string_view::npos) && wildmatch(pattern, subject);
        }
        return false;
    }
};

namespace {

// Turns one line of an ignore file into a rule, or nothing for blanks and comments. The steps
// depend on their order: negation, then the folder mark, then the test for an inner slash, each
// working on what the previous one left. Throws for a malformed pattern.
std::optional<IgnoreMatcher::Rule> parse_rule(std::string_view line) {
    // Files with CRLF endings are split at the line feed alone, which leaves the carriage return
    // here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    // Trailing blanks go unless escaped.
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
        // Counts the backslashes before the blank: an odd number means the blank itself is escaped
        // and stays, an even number means they escape each other and the blank goes.
        std::size_t bs = 0;
        for (std::size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++bs;
        if (bs % 2 == 1) break;
        --end;
    }
    line = line.substr(0, end);
    if (line.empty()) return std::nullopt;
    IgnoreMatcher::Rule r;
    if (line.front() == '!') {
        r.negate = true;
        line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
        // Only the escape is removed, so the line stands for a name that really starts with "!" or
        // "#".
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
        r.dir_only = true;
        while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    // Reached by lines such as "!" or "/", which hold no name once their marks are gone.
    if (line.empty()) return std::nullopt;
    check_pattern(line);
    // Tested after the trailing slash is gone, so "build/" still counts as a bare name and matches
    // at any depth.
    r.basename = line.find('/') == std::string_view::npos;
    // The leading slash has done its work by making the rule path-bound: "/build" becomes "build"
    // compared with the whole relative path, so it matches at the top but not as "a/build".
    if (!r.basename && line.front() == '/') line.remove_prefix(1);
    // A leading "**/" before a plain name matches that name at any depth.
    if (!r.basename && line.starts_with("**/") && line.find('/', 3) == std::string_view::npos) {
        line.remove_prefix(3);
        r.basename = true;
    }
    r.pattern = std::string(line);
    if (r.basename) {
        std::string_view body = line;
        if (!has_wildcard(body)) {
            r.kind = IgnoreMatcher::Rule::Kind::Exact;
            r.literal = r.pattern;
        } else if (body.front() == '*' && !has_wildcard(body.substr(1))) {
            // The star is alone at the front, as in "*.min.js", which leaves ".min.js" to compare
            // with the end of the name. "*_test.*" has a second star and stays a Glob.
            r.kind = IgnoreMatcher::Rule::Kind::Suffix;
            r.literal = std::string(body.substr(1));
        } else if (body.back() == '*' && !has_wildcard(body.substr(0, body.size() - 1))) {
            r.kind = IgnoreMatcher::Rule::Kind::Prefix;
            r.literal = std::string(body.substr(0, body.size() - 1));
        }
    } else if (!has_wildcard(line)) {
        r.kind = IgnoreMatcher::Rule::Kind::Exact;
        r.literal = r.pattern;
    }
    if (r.kind == IgnoreMatcher::Rule::Kind::Glob) r.needle = required_run(r.pattern);
    return r;
}

}  // namespace

// Files the rule under the narrowest index that can find it. Appending the ids in rising order is
// what lets `matched` scan each list from the back and stop early.
void IgnoreMatcher::add(std::string_view line) {
    auto r = parse_rule(line);
    if (!r) return;
    const auto id = static_cast<std::uint32_t>(rules_.size());
    // A name ending in a suffix that holds a "." has that suffix's last extension.
    const auto dot = r->literal.rfind('.');
    // "*.min.js" is stored under "js", and "app.min.js" is looked up by its own last extension
    // "js". Suffixes without a dot, prefixes, globs and rules with a path have no such key and are
    // tried for every name.
    if (r->basename && r->kind == Rule::Kind::Exact) by_name_[r->literal].push_back(id);
    else if (r->basename && r->kind == Rule::Kind::Suffix && dot != std::string::npos)
        by_extension_[r->literal.substr(dot + 1)].push_back(id);
    else others_.push_back(id);
    rules_.push_back(std::move(*r));
}

// For rules read from disk: a malformed line is dropped and the lines after it still count.
void IgnoreMatcher::add_lenient(std::string_view line) {
    try {
        add(line);
    } catch (const Error&) {
    }
}

IgnoreMatcher::Match IgnoreMatcher::matched(std::string_view rel, std::string_view name, bool is_dir) const {
    // The last matching rule decides: the highest matching index among the candidates.
    std::int64_t last = -1;
    // Stops as soon as the ids are no higher than the best match so far, since an earlier rule
    // cannot override a later one.
    auto scan = [&](const std::vector<std::uint32_t>& ids) {
        for (auto it = ids.rbegin(); it != ids.rend() && static_cast<std::int64_t>(*it) > last; ++it) {
            if (rules_[*it].matches(rel, name, is_dir)) {
                last = *it;
                return;
            }
        }
    };
    // With "*.js" as rule 0 and "!keep.js" as rule 1, "keep.js" matches rule 1 by name; the
    // extension list then holds only id 0 and is not tested. The result is Whitelist.
    if (!by_name_.empty())
        if (auto it = by_name_.find(name); it != by_name_.end()) scan(it->second);
    if (!by_extension_.empty())
        if (auto dot = name.rfind('.'); dot != std::string_view::npos)
            if (auto it = by_extension_.find(name.substr(dot + 1)); it != by_extension_.end()) scan(it->second);
    scan(others_);
    if (last < 0) return Match::None;
    // Whitelist is kept apart from None because in layered ignore files it also ends the search in
    // weaker layers.
    return rules_[static_cast<std::size_t>(last)].negate ? Match::Whitelist : Match::Ignore;
}

// ---------------------------------------------------------------- index rules and languages

namespace {

// No rule here has an inner slash, so each applies at any depth. Those ending in "/" match folders
// only and leave a file of the same name alone.
constexpr std::string_view kBuiltinRules[] = {
    ".git/", ".svn/", ".hg/", ".bzr/", "_darcs/", ".idea/", ".vs/", ".vscode/", ".fleet/", ".history/", ".DS_Store",
    "node_modules/", "bower_components/", "jspm_packages/", ".pnpm-store/", ".yarn/", ".npm/", "dist/", "build/",
    "out/", ".next/", ".nuxt/", ".output/", ".svelte-kit/", ".astro/", ".docusaurus/", ".angular/", ".turbo/",
    ".parcel-cache/", ".cache/", ".vercel/", ".netlify/", "coverage/", ".nyc_output/", "storybook-static/",
    "*.min.js", "*.min.mjs", "*.min.css", "*.bundle.js", "*.chunk.js", "*.map", "package-lock.json",
    "pnpm-lock.yaml", "yarn.lock", "npm-shrinkwrap.json", "target/", "vendor/", "Cargo.lock", "__pycache__/",
    ".venv/", "venv/", "virtualenv/", "site-packages/", ".pytest_cache/", ".mypy_cache/", ".ruff_cache/", ".tox/",
    ".nox/", ".hypothesis/", ".ipynb_checkpoints/", "*.egg-info/", ".eggs/", "poetry.lock", "Pipfile.lock",
    "uv.lock", "bin/", "obj/", ".gradle/", ".mvn/", ".settings/", ".metals/", ".bloop/", "cmake-build-*/",
    "CMakeFiles/", "_build/", ".ccls-cache/", ".clangd/", "compile_commands.json", "_deps/", "packages/",
    ".nuget/", "packages.lock.json", "*.Designer.cs", "composer.lock", ".bundle/", "Gemfile.lock", "go.sum",
    "Pods/", "Carthage/", "DerivedData/", "*.xcodeproj/", "*.xcworkspace/", ".dart_tool/", ".pub-cache/",
    ".flutter-plugins*", ".cxx/", "elm-stuff/", "deps/", ".stack-work/", "dist-newstyle/", ".terraform/",
    ".serverless/", "*.pb.go", "*_pb2.py", "*_pb2_grpc.py", "*.g.dart", "*.freezed.dart", "*.generated.*",
    "*_generated.*", "generated/", "gen/", ".velmora-index/",
};
static_assert(std::size(kBuiltinRules) == 112);

constexpr std::string_view kSecretRules[] = {
    ".env", ".env.*", "*.pem", "*.key", "*.p12", "*.pfx", "*.jks", "*.keystore", "id_rsa*", "id_ed25519*",
    "credentials.json", "service-account*.json", "*.tfstate", "*.tfstate.backup", "secrets.*",
};
static_assert(std::size(kSecretRules) == 15);

// Added only when tests are excluded, and before the caller's patterns, so a later "!" pattern can
// bring one of these names back.
constexpr std::string_view kTestRules[] = {
    "tests/", "test/", "__tests__/", "__snapshots__/", "testdata/", "fixtures/",
    "*_test.*", "*.test.*", "*_tests.*", "*.spec.*", "*.snap",
};
static_assert(std::size(kTestRules) == 11);

struct LangEntry {
    std::string_view ext;
    std::string_view lang;
};

// Extensions that count for both the source walk and the index. The keys are lowercase because
// names are lowered before the lookup.
constexpr LangEntry kParseLanguages[] = {
    {"c", "c"}, {"h", "c"},
    {"cc", "cpp"}, {"cpp", "cpp"}, {"cxx", "cpp"}, {"hh", "cpp"}, {"hpp", "cpp"}, {"hxx", "cpp"}, {"cu", "cpp"},
    {"cuh", "cpp"},
    {"go", "go"}, {"rs", "rust"}, {"py", "python"}, {"pyw", "python"},
    {"js", "javascript"}, {"jsx", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"},
    {"ts", "typescript"}, {"tsx", "tsx"}, {"java", "java"}, {"rb", "ruby"}, {"rake", "ruby"}, {"php", "php"},
    {"lua", "lua"},
    {"sh", "bash"}, {"bash", "bash"}, {"zsh", "bash"}, {"ksh", "bash"}, {"bat", "bash"}, {"cmd", "bash"},
    {"ps1", "powershell"}, {"psm1", "powershell"}, {"psd1", "powershell"},
    {"json", "json"}, {"jsonc", "json"}, {"yaml", "yaml"}, {"yml", "yaml"}, {"toml", "toml"},
    {"tf", "hcl"}, {"tfvars", "hcl"}, {"hcl", "hcl"}, {"mk", "make"},
};

// Further extensions for the index alone, consulted only when the table above has no entry: a
// ".md" file can be indexed but is not listed by the source walk.
constexpr LangEntry kIndexKinds[] = {
    {"m", "objc"}, {"mm", "objc"}, {"r", "r"}, {"md", "markdown"}, {"mdx", "markdown"}, {"markdown", "markdown"},
    {"cs", "csharp"}, {"kt", "kotlin"}, {"kts", "kotlin"}, {"sc", "scala"}, {"scala", "scala"},
    {"ex", "elixir"}, {"exs", "elixir"}, {"hs", "haskell"}, {"jl", "julia"}, {"vue", "vue"},
    {"erl", "erlang"}, {"hrl", "erlang"}, {"sql", "sql"}, {"gql", "graphql"}, {"graphql", "graphql"},
    {"zig", "zig"}, {"nim", "nim"},
    {"ini", "config"}, {"cfg", "config"}, {"env", "config"}, {"conf", "config"}, {"properties", "config"},
    {"txt", "text"}, {"rst", "text"}, {"adoc", "text"}, {"dart", "dart"}, {"swift", "swift"}, {"proto", "proto"},
    {"svelte", "svelte"}, {"groovy", "groovy"}, {"gradle", "groovy"},
};

// Changes ASCII letters only, so the result does not depend on the locale and multi-byte
// characters stay intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The lowercased extension of a file name ("" without one, as for ".env").
std::string_view extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension. The result is a view into
    // `name`, and the lowering is left to the callers.
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::optional<std::string_view> lookup(const LangEntry* begin, const LangEntry* end, std::string_view ext) {
    for (auto* e = begin; e != end; ++e)
        if (e->ext == ext) return e->lang;
    return std::nullopt;
}

std::optional<std::string_view> parse_language_of_name(std::string_view raw) {
    if (!utf8_util::is_valid(raw)) return std::nullopt;
    // The lowered copy must live until the lookup is done, because the extension points into it.
    // The language returned points at the static table and may outlive it.
    auto name = ascii_lower(raw);
    if (name == "makefile" || name == "gnumakefile") return std::string_view("make");
    auto ext = extension_of(name);
    if (ext.empty()) return std::nullopt;
    return lookup(std::begin(kParseLanguages), std::end(kParseLanguages), ext);
}

std::optional<std::string_view> index_language_of_name(std::string_view raw) {
    // The parse table goes first, so a file has the same language in both walks whenever both
    // accept it.
    if (auto lang = parse_language_of_name(raw)) return lang;
    if (!utf8_util::is_valid(raw)) return std::nullopt;
    std::string name = ascii_lower(raw);
    auto ext = extension_of(name);
    if (ext.empty()) return std::nullopt;
    return lookup(std::begin(kIndexKinds), std::end(kIndexKinds), ext);
}

}  // namespace

std::optional<std::string_view> language_for_path(const fs::path& path) {
    return parse_language_of_name(path.filename().native());
}

std::optional<std::string_view> index_language_for_path(const fs::path& path) {
    return index_language_of_name(path.filename().native());
}

// The order of the groups is their priority, since the last matching rule decides: the caller's
// "!dist/" overrides the built-in "dist/". Unlike lines from ignore files, a malformed rule here
// is an error that names the rule.
IgnoreMatcher build_index_ignore(const fs::path& root, const std::vector<std::string>& patterns, bool include_tests) {
    IgnoreMatcher m;
    auto add = [&](std::string_view rule) {
        try {
            m.add(rule);
        } catch (const Error& e) {
            throw Error(fmt::format("invalid ignore rule {}: {}", rule, e.message()));
        }
    };
    for (auto r : kBuiltinRules) add(r);
    for (auto r : kSecretRules) add(r);
    if (!include_tests)
        for (auto r : kTestRules) add(r);
    for (const auto& p : patterns) {
        auto t = utf8_util::trim(p);
        if (!t.empty()) add(t);
    }
    return m;
}

// ---------------------------------------------------------------- roots

fs::path resolve_search_root(std::string_view root) {
    // Accepts files as well as folders. The readability guard runs only after the path is known to
    // be absolute and to exist, so those two cases get their own messages.
    auto t = utf8_util::trim(root);
    if (t.empty()) throw Error("root is empty");
    fs::path p{std::string(t)};
    if (!p.is_absolute()) throw Error(fmt::format("root must be absolute: {}", t));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw Error(fmt::format("root not found: {}", t));
    PathGuard::ensure_readable(p);
    return p;
}

fs::path resolve_root(std::string_view root) {
    auto p = resolve_search_root(root);
    // Stats again to demand a folder; links are followed, so a link to a folder is accepted.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error(fmt::format("root is not a directory: {}", utf8_util::trim(root)));
    return p;
}

// Byte order with "/" below every other byte, which keeps a folder's files together: "a/b" comes
// before "a-b", although "-" is the smaller byte. Gives the same order as the sorted listings of a
// collecting walk.
bool path_less(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if (x == '/') return true;
        if (y == '/') return false;
        return x < y;
    }
    return a.size() < b.size();
}

// ---------------------------------------------------------------- the parallel walker

namespace {

std::string strip_dot_slash(std::string s) {
    while (s.starts_with("./")) s.erase(0, 2);
    return s;
}

// The ignore files of one folder, linked to those of its parent.
struct IgnoreNode {
    // Children hold their parent, so a node lives as long as a queued folder below it needs it.
    // Nodes are not changed once `make_node` returns, so workers read them without a lock.
    std::shared_ptr<const IgnoreNode> parent;
    std::string dir;  // absolute, without a trailing "/" ("" for "/")
    IgnoreMatcher custom;     // .velmoraignore (index walk and probe only)
    IgnoreMatcher dot_ignore; // .ignore
    IgnoreMatcher git;        // .gitignore, only inside a repository
    // The repository this folder belongs to: its folder and info/exclude plus
    // the global excludes, relative to it.
    std::shared_ptr<const struct Repo> repo;
};

struct Repo {
    std::string dir;
    IgnoreMatcher excludes;  // info/exclude, then (lower priority) global
    IgnoreMatcher global;
};

// Expects `full` to lie below `base`: "/src/a.c" under "/src" gives "a.c". For the file system
// root only the leading slash is cut.
std::string_view rel_to(std::string_view full, std::string_view base) {
    if (base.empty() || base == "/") return full.substr(1);
    if (full.size() <= base.size()) return {};
    return full.substr(base.size() + 1);
}

// A file that cannot be read adds no rules. Lines are added from top to bottom, which makes the
// later ones win.
void read_rules(const std::string& file, IgnoreMatcher& into) {
    auto text = file_bytes(file);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        into.add_lenient(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so no path is built on an empty prefix.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string expand_home(std::string p) {
    // Expands only "~/" at the start; without a home folder the text stays as it is.
    if (p.starts_with("~/"))
        if (auto home = env("HOME")) p = *home + p.substr(1);
    return p;
}

// core.excludesFile of the user's git configuration, else git's default.
std::optional<std::string> global_excludes_file() {
    auto xdg = env("XDG_CONFIG_HOME");
    auto home = env("HOME");
    std::vector<std::string> configs;
    // XDG_CONFIG_HOME replaces "~/.config" rather than adding to it. "~/.gitconfig" is read after
    // either one, so its value wins.
    if (xdg) configs.push_back(*xdg + "/git/config");
    else if (home) configs.push_back(*home + "/.config/git/config");
    if (home) configs.push_back(*home + "/.gitconfig");
    std::optional<std::string> found;
    for (const auto& cfg : configs) {
        auto text = file_bytes(cfg);
        if (!text) continue;
        bool in_core = false;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            auto line = utf8_util::trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.empty() || line.front() == '#' || line.front() == ';') continue;
            if (line.front() == '[') {
                // Section and key names are compared in lowercase, as git ignores their case. Any
                // other section header ends the core section.
                in_core = ascii_lower(line).starts_with("[core]");
                continue;
            }
            if (!in_core) continue;
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            if (ascii_lower(utf8_util::trim(line.substr(0, eq))) != "excludesfile") continue;
            auto value = std::string(utf8_util::trim(line.substr(eq + 1)));
            // Only a pair of quotes around the whole value is removed; escapes inside it are not
            // interpreted.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            found = expand_home(value);  // later files win, as git reads them
        }
    }
    if (found) return found;
    if (xdg) return *xdg + "/git/ignore";
    if (home) return *home + "/.config/git/ignore";
    return std::nullopt;
}

bool exists(const std::string& path) {
    struct stat st {};
    // Uses lstat, so a link counts as present even if its target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// Which of a folder's ignore files (and its .git) exist; unknown for the
// root's parents, whose entries are not listed.
struct Present {
    // True means "try it". `visit` passes what it saw in the folder, which saves an attempt to
    // open files that are not there.
    bool git = true, custom = true, dot_ignore = true, gitignore = true;
};

std::shared_ptr<const IgnoreNode> make_node(std::shared_ptr<const IgnoreNode> parent, std::string dir, bool custom,
                                            Present present = {}) {
    auto node = std::make_shared<IgnoreNode>();
    std::string prefix = dir.empty() ? "" : dir;
    std::string git_dir = prefix + "/.git";
    // A plain file named ".git" marks a repository as well; it has no "info/exclude" below it, so
    // that list stays empty.
    if (present.git && exists(git_dir)) {
        auto repo = std::make_shared<Repo>();
        repo->dir = dir;
        read_rules(git_dir + "/info/exclude", repo->excludes);
        if (auto global = global_excludes_file()) read_rules(*global, repo->global);
        node->repo = repo;
    } else if (parent) {
        // Without its own ".git" a folder belongs to its parent's repository, if there is one.
        node->repo = parent->repo;
    }
    if (custom && present.custom) read_rules(prefix + "/.velmoraignore", node->custom);
    if (present.dot_ignore) read_rules(prefix + "/.ignore", node->dot_ignore);
    // The repository must be settled before this line: outside of one, ".gitignore" has no effect
    // and is not read.
    if (node->repo && present.gitignore) read_rules(prefix + "/.gitignore", node->git);
    // Moved last, because `parent->repo` is still read above.
    node->parent = std::move(parent);
    node->dir = std::move(dir);
    return node;
}

// Ignored by the ignore files: the deepest folder with a matching rule
// decides, .velmoraignore before .ignore before .gitignore at each level;
// then the repository's info/exclude and the global excludes.
bool ignored_by_files(const IgnoreNode* node, std::string_view full, std::string_view name, bool is_dir) {
    const Repo* repo = node->repo.get();
    for (const IgnoreNode* n = node; n; n = n->parent.get()) {
        // Folders without rules are common on the way up, and this avoids computing a relative
        // path for them.
        if (n->custom.empty() && n->dot_ignore.empty() && n->git.empty()) continue;
        auto rel = rel_to(full, n->dir);
        for (const IgnoreMatcher* m : {&n->custom, &n->dot_ignore, &n->git}) {
            if (m->empty()) continue;
            auto r = m->matched(rel, name, is_dir);
            // A Whitelist ends the search just as Ignore does: with "*.log" in "/r/.gitignore" and
            // "!keep.log" in "/r/a/.gitignore", "/r/a/keep.log" is kept because the deeper folder
            // answers first.
            if (r != IgnoreMatcher::Match::None) return r == IgnoreMatcher::Match::Ignore;
        }
    }
    // Asked only when no folder's file had an answer. These rules are relative to the repository's
    // folder, not to the root of the walk.
    if (repo && (!repo->excludes.empty() || !repo->global.empty())) {
        auto rel = rel_to(full, repo->dir);
        for (const IgnoreMatcher* m : {&repo->excludes, &repo->global}) {
            auto r = m->matched(rel, name, is_dir);
            if (r != IgnoreMatcher::Match::None) return r == IgnoreMatcher::Match::Ignore;
        }
    }
    return false;
}

// A permit never grants more.
constexpr std::size_t kMaxWalkers = 8;

// What a walk reads, wants and does with its files. The walk keeps a reference, so the spec must
// outlive it, and its callbacks must bear being called from several threads at once.
struct WalkSpec {
    bool custom_ignore = false;          // read .velmoraignore files
    const IgnoreMatcher* rules = nullptr; // the index rules, relative to the root
    // Decides by name whether a regular file is wanted at all (before its stat).
    std::function<bool(std::string_view name)> wants;
    // A wanted regular file with its size; false stops the walk.
    std::function<bool(const std::string& path, std::string_view rel, const struct stat& st)> on_file;
    // Walk errors end the walk with the first one; otherwise they are skipped.
    bool stop_on_error = true;
    // Keeps the wanted files up to the size cap in listings instead of calling `on_file`.
    bool collect = false;
};

std::int64_t mtime_ms(const struct stat& st) {
    // Drops what is below a millisecond: 1 s and 500,900,000 ns give 1500.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The kept entries of one folder, sorted by name once it is read: with "/"
// below every other byte, name order within each folder is path order.
struct Listing {
    // A file or a kept subfolder; for a folder the size and time stay zero and `child` is set once
    // its own listing exists.
    struct Item {
        std::string name;
        std::uint64_t size = 0;
        std::int64_t mtime_ms = 0;
        bool stamped = false;
        Listing* child = nullptr;  // a kept subfolder
    };
    std::string dir;
    std::vector<Item> items;
    std::size_t files = 0;   // kept files below it, subfolders included
    std::size_t offset = 0;  // where its first file goes in the whole list
};

// Breadth-first walk over one shared queue. Call `run` once; after a collecting run, `listed`
// turns the listings into the final list.
class ParallelWalk {
public:
    ParallelWalk(std::string root, const WalkSpec& spec, std::size_t threads)
        : root_(std::move(root)), spec_(spec), threads_(std::max<std::size_t>(threads, 1)),
          screen_(PathGuard::Screen::current()) {}

    void run() {
        // The ignore files of the root's parents count too.
        std::shared_ptr<const IgnoreNode> parent;
        std::vector<std::string> ancestors;
        // Gathers the parents from the inside out: "/home/u/p" gives "/home/u", "/home" and "".
        // The root "/" has none and skips the loop.
        for (fs::path p = fs::path(root_).parent_path(); root_ != "/"; p = p.parent_path()) {
            std::string s = p.native();
            if (s == "/") s.clear();
            ancestors.push_back(s);
            if (s.empty() || p == p.parent_path()) break;
        }
        // Built from the outermost folder inwards, since each node needs its parent. These folders
        // are not listed, so the default `Present` tries every ignore file.
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) parent = make_node(parent, *it, spec_.custom_ignore);
        queue_.push_back({root_, std::move(parent), spec_.collect ? &listings_.emplace_back() : nullptr});
        // A single thread needs no pool; the caller runs the same loop itself.
        if (threads_ == 1) {
            worker();
        } else {
            std::vector<std::thread> pool;
            for (std::size_t i = 0; i < threads_; ++i) pool.emplace_back([this] { worker(); });
            for (auto& t : pool) t.join();
        }
        // Thrown only after the join, in the caller's thread, because an exception leaving a
        // worker thread would end the process.
        if (error_) throw Error(*error_);
    }

    void stop() { stopped_.store(true, std::memory_order_relaxed); }

    // The collected files in path order, after `run`; the paths are made
    // by the walk's threads, a folder at a time.
    std::vector<WalkedFile> listed() {
        // Subfolders are listed after their parents: counts from the back, places from the front.
        for (auto it = listings_.rbegin(); it != listings_.rend(); ++it) {
            // From the back, a subfolder's total is complete before its parent adds it. A folder
            // that was passed over has an empty listing and adds zero.
            for (const auto& item : it->items) it->files += item.child ? item.child->files : 1;
        }
        for (auto& l : listings_) {
            // Hands out positions from the front: if the root holds "a" with 2 files and then
            // "b.c", "a" starts at 0 and "b.c" lands at index 2.
            std::size_t at = l.offset;
            for (auto& item : l.items) {
                if (!item.child) {
                    ++at;
                    continue;
                }
                item.child->offset = at;
                at += item.child->files;
            }
        }
        std::vector<WalkedFile> out(listings_.empty() ? 0 : listings_.front().files);
        std::atomic<std::size_t> next{0};
        auto fill = [&] {
            std::string full;
            // Threads claim whole folders by index. Their ranges in `out` do not overlap, so the
            // writes need no lock.
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < listings_.size();) {
                const auto& l = listings_[i];
                std::size_t at = l.offset;
                for (const auto& item : l.items) {
                    if (item.child) {
                        at += item.child->files;
                        continue;
                    }
                    full.reserve(l.dir.size() + 1 + item.name.size());
                    full.assign(l.dir);
                    if (full.back() != '/') full += '/';
                    full.append(item.name);
                    out[at++] = {fs::path(full), item.size, item.mtime_ms, item.stamped};
                }
            }
        };
        // The calling thread fills too, hence one less. A collecting `run` creates at least the
        // root's listing, so the subtraction cannot go below zero.
        const std::size_t helpers = std::min(threads_, listings_.size()) - 1;
        std::vector<std::thread> pool;
        for (std::size_t i = 0; i < helpers; ++i) pool.emplace_back(fill);
        fill();
        for (auto& t : pool) t.join();
        return out;
    }

private:
    struct Job {
        std::string dir;
        std::shared_ptr<const IgnoreNode> parent;
        Listing* listing = nullptr;  // when collecting
    };

    void worker() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mu_);
                // An empty queue alone does not mean the end: a folder being visited may still add
                // subfolders, so workers wait until `active_` is zero too.
                cv_.wait(lock, [&] { return !queue_.empty() || active_ == 0 || stopped_; });
                if (stopped_ || queue_.empty()) {
                    // `stop` sets its flag without waking anyone. The worker that stopped the walk
                    // passes here next and wakes the others, which leave the same way.
                    cv_.notify_all();
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
                // Counted under the same lock as the removal, so no worker can see an empty queue
                // and zero active workers while this folder is still to be read.
                ++active_;
            }
            visit(job);
            std::lock_guard lock(mu_);
            // By now `visit` has queued the subfolders; lowering the count any earlier could end
            // the walk too soon.
            --active_;
            if (active_ == 0 && queue_.empty()) cv_.notify_all();
        }
    }

    void fail(std::string text) {
        std::lock_guard lock(mu_);
        // Keeps the first error; later ones from other workers are dropped.
        if (!error_) error_ = std::move(text);
        stopped_ = true;
        cv_.notify_all();
    }

    // Reads one folder and judges its entries. Runs without the lock until the end, where the
    // subfolders are queued and linked in one step.
    void visit(const Job& job) {
        if (stopped_.load(std::memory_order_relaxed)) return;
        int fd = ::open(job.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // On success the stream owns the descriptor and `closedir` closes it; it is closed by hand
        // only when `fdopendir` fails.
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
            // Saved first, because `close` may overwrite it.
            int err = errno;
            if (fd >= 0) ::close(fd);
            if (spec_.stop_on_error) fail(fmt::format("{}: {}", job.dir, std::strerror(err)));
            return;
        }
        // The data directory is passed over without a word, however the walk
        // reached it, and so is a mount that may show it again.
        if (struct stat self {};
            ::fstat(fd, &self) == 0 && (screen_.hides_dir(self.st_dev, self.st_ino) || screen_.on_second_view(fd))) {
            ::closedir(d);
            return;
        }
        struct Entry {
            std::string name;
            unsigned char type;
        };
        // The names are gathered before any is judged: readdir gives no useful order, and an
        // ignore file may come after the entries it governs.
        std::vector<Entry> entries;
        Present present{false, false, false, false};
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (name == ".git") present.git = true;
            else if (name == ".velmoraignore") present.custom = true;
            else if (name == ".ignore") present.dot_ignore = true;
            else if (name == ".gitignore") present.gitignore = true;
            entries.push_back({std::string(name), e->d_type});
        }
        auto node = make_node(job.parent, job.dir, spec_.custom_ignore, present);
        Listing* listing = job.listing;
        if (listing) listing->items.reserve(entries.size());
        std::vector<Job> subdirs;
        std::string full;
        for (auto& e : entries) {
            std::string_view name = e.name;
            unsigned char type = e.type;
            // Some file systems do not report a type here, so it is asked for. Whatever is neither
            // folder nor regular file is marked as a link and dropped below.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type != DT_DIR && type != DT_REG) continue;  // links are not followed
            bool is_dir = type == DT_DIR;
            // The test by name comes first because it needs no path, no rules and no system call.
            // Folders are exempt, since wanted files may lie below them.
            if (!is_dir && spec_.wants && !spec_.wants(name)) continue;
            full.assign(job.dir);
            if (full.back() != '/') full += '/';  // only "/" ends in one
            full.append(name);
            // For the root "/src", "/src/a/b.c" is cut after 5 characters to "a/b.c"; below "/"
            // only one character goes.
            std::string_view rel = std::string_view(full).substr(root_ == "/" ? 1 : root_.size() + 1);
            // A Whitelist from the index rules does not settle the matter: the ignore files are
            // still asked and can leave the entry out.
            if (spec_.rules && spec_.rules->matched(rel, name, is_dir) == IgnoreMatcher::Match::Ignore) continue;
            if (ignored_by_files(node.get(), full, name, is_dir)) continue;
            if (is_dir) {
                // Shares this folder's node as parent; the link to its own listing is added after
                // the sort.
                subdirs.push_back({full, node});
                if (listing) listing->items.push_back({std::move(e.name)});
                continue;
            }
            struct stat st {};
            // Checks the type again, as the entry may have been replaced since the folder was
            // read.
            if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (screen_.hides_file(st.st_dev, st.st_ino)) continue;  // a hard link or bind mount of a secret
            if (listing) {
                // A file of exactly the size cap is kept; a larger one is left out without an
                // error.
                if (static_cast<std::uint64_t>(st.st_size) <= kMaxFileBytes)
                    listing->items.push_back({std::move(e.name), static_cast<std::uint64_t>(st.st_size), mtime_ms(st),
                                              st.st_mtim.tv_sec >= 0});
                continue;
            }
            // Both text arguments refer to a buffer reused for the next entry, so a callback must
            // copy what it keeps.
            if (!spec_.on_file(full, rel, st)) {
                stop();
                break;
            }
        }
        ::closedir(d);
        if (listing) {
            listing->dir = job.dir;
            std::sort(listing->items.begin(), listing->items.end(),
                      [](const Listing::Item& a, const Listing::Item& b) { return a.name < b.name; });
        }
        // After a stop the subfolders stay without listings. In a collecting walk only `fail`
        // stops, and `run` then throws, so `listed` does not meet them.
        if (subdirs.empty() || stopped_.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mu_);
        if (listing) {
            // The items moved in the sort: find each subfolder's by name.
            for (auto& s : subdirs) {
                std::string_view name = std::string_view(s.dir).substr(s.dir.rfind('/') + 1);
                // Names within a folder are unique and the items are sorted by the same
                // comparison, so the search lands exactly on the subfolder's item.
                auto it = std::lower_bound(listing->items.begin(), listing->items.end(), name,
                                           [](const Listing::Item& a, std::string_view n) { return a.name < n; });
                // Appended while this folder's listing already exists, which gives the order of
                // parents before subfolders that `listed` relies on.
                s.listing = it->child = &listings_.emplace_back();
            }
        }
        for (auto& s : subdirs) {
            queue_.push_back(std::move(s));
            if (threads_ > 1) cv_.notify_one();
        }
    }

    std::string root_;
    const WalkSpec& spec_;
    std::size_t threads_;
    // Guards the queue, the active count, the error and, during the walk, the growth of
    // `listings_`.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    // A deque because appending to it leaves references to its elements valid; jobs and parent
    // items hold pointers to listings while others are added.
    std::deque<Listing> listings_;  // parents before their subfolders
    std::size_t active_ = 0;
    // Atomic because `visit` reads it without the lock to give up early.
    std::atomic<bool> stopped_{false};
    std::optional<std::string> error_;
    const PathGuard::Screen screen_;
};

std::string root_text(const fs::path& root) {
    // The walk cuts relative paths by the length of this text, so trailing slashes have to go:
    // "/src//" becomes "/src". "/" alone is kept.
    std::string s = strip_dot_slash(root.native());
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walk(const fs::path& root, const WalkSpec& spec) {
    // The permit is held until the function returns, so its threads are not given to another walk
    // while this one runs.
    auto permit = walk_permit();
    ParallelWalk(root_text(root), spec, std::min(permit.threads(), kMaxWalkers)).run();
}

}  // namespace

namespace {

// The regular files of a walk that `wants` by name, up to the size cap, in path order.
std::vector<WalkedFile> collect_files(const fs::path& root, WalkSpec spec) {
    spec.collect = true;
    // Covers `listed` as well, which uses the same number of threads to build the paths.
    auto permit = walk_permit();
    ParallelWalk walk(root_text(root), spec, std::min(permit.threads(), kMaxWalkers));
    walk.run();
    return walk.listed();
}

std::vector<fs::path> paths_of(std::vector<WalkedFile> files) {
    std::vector<fs::path> out;
    out.reserve(files.size());
    for (auto& f : files) out.push_back(std::move(f.path));
    return out;
}

bool indexable_name(std::string_view name) { return index_language_of_name(name).has_value(); }

}  // namespace

std::vector<WalkedFile> walk_index_stamps(const fs::path& root, const std::vector<std::string>& patterns,
                                          bool include_tests) {
    // A root that is a file is returned alone, without name test, rules or size cap. A root that
    // does not exist goes on to the walk, which throws when it cannot open it.
    if (!is_dir(root) && exists(root)) {
        struct stat st {};
        // The name exists but its target cannot be read, as with a dangling link: it is listed
        // with zero values and marked as unstamped.
        if (::stat(root.c_str(), &st) != 0) return {{root, 0, 0, false}};
        return {{root, static_cast<std::uint64_t>(st.st_size), mtime_ms(st), st.st_mtim.tv_sec >= 0}};
    }
    // Must stay alive for the whole walk, since the spec holds only a pointer to it.
    auto rules = build_index_ignore(root, patterns, include_tests);
    WalkSpec spec;
    spec.custom_ignore = true;
    spec.rules = &rules;
    spec.wants = indexable_name;
    return collect_files(root, std::move(spec));
}

std::vector<fs::path> walk_index_files(const fs::path& root, const std::vector<std::string>& patterns,
                                       bool include_tests) {
    return paths_of(walk_index_stamps(root, patterns, include_tests));
}

// Adds up the files an index walk would take and stops once the limit is passed. After an early
// stop the numbers show what was seen so far, not the size of the tree.
IndexProbe probe_index_size(const fs::path& root, const std::vector<std::string>& patterns, bool include_tests,
                            std::uint64_t limit) {
    if (!is_dir(root) && exists(root)) {
        struct stat st {};
        std::uint64_t size = ::stat(root.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        return {1, size, size > limit};
    }
    auto rules = build_index_ignore(root, patterns, include_tests);
    std::atomic<std::uint64_t> files{0}, bytes{0};
    std::atomic<bool> exceeded{false};
    WalkSpec spec;
    spec.custom_ignore = true;
    spec.rules = &rules;
    // An estimate can do without an unreadable folder, whereas `walk_index_stamps` keeps the
    // default and throws.
    spec.stop_on_error = false;
    spec.wants = indexable_name;
    spec.on_file = [&](const std::string&, std::string_view, const struct stat& st) {
        auto size = static_cast<std::uint64_t>(st.st_size);
        // Left out of both counts, just as a collecting walk leaves such files out.
        if (size > kMaxFileBytes) return true;
        files.fetch_add(1);
        // fetch_add returns the old value, so adding the size again gives the total including this
        // file: with a limit of 100, 60 and then 50 make 110 and stop the walk. Exactly 100 would
        // not.
        if (bytes.fetch_add(size) + size > limit) {
            exceeded = true;
            return false;
        }
        return true;
    };
    walk(root, spec);
    return {files.load(), bytes.load(), exceeded.load()};
}

// Uses neither the index rules nor ".velmoraignore"; only ".ignore" and git's rules leave files
// out here.
std::vector<fs::path> walk_source_files(const fs::path& root) {
    WalkSpec spec;
    spec.wants = [](std::string_view name) { return parse_language_of_name(name).has_value(); };
    return paths_of(collect_files(root, std::move(spec)));
}

// ---------------------------------------------------------------- line search

namespace {

// Gives one piece more than there are line feeds: "a\nb\n" yields "a", "b" and an empty string,
// and empty text yields one empty string.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        auto nl = text.find('\n', at);
        out.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

// The glob as an anchored, case-insensitive expression.
std::string glob_expression(std::string_view glob) {
    // "*.{c,h}" becomes "^.*\.(?:c|h)$". Unlike in the ignore rules, a star here also crosses
    // slashes, so this glob finds "src/a.c".
    std::string out = "^";
    bool in_group = false;
    for (char c : glob) {
        switch (c) {
        case '*': out += ".*"; break;
        case '?': out += '.'; break;
        case '{':
            // Groups do not nest: inside one, a further "{" is a literal brace and the next "}"
            // closes the group.
            if (in_group) {
                out += "\\{";
            } else {
                out += "(?:";
                in_group = true;
            }
            break;
        // A comma separates alternatives inside braces and is an ordinary character elsewhere.
        case ',': out += in_group ? "|" : ","; break;
        case '}':
            if (in_group) {
                out += ')';
                in_group = false;
            } else {
                out += "\\}";
            }
            break;
        // These have a meaning in a regular expression but not in this glob, so they are escaped;
        // "[a]" looks for the brackets themselves.
        case '$': case '(': case ')': case '+': case '.': case '[': case '\\': case ']': case '^': case '|':
            out += '\\';
            out += c;
            break;
        default: out += c;
        }
    }
    if (in_group) throw Error(fmt::format("invalid glob: unclosed '{{' in {}", glob));
    out += '$';
    return out;
}

// Finds matching lines in one text, at most `file_cap` here and about `total_cap` over all files
// sharing the counter. Several matches on a line make one hit, and a match over several lines
// reports the line it starts on.
std::vector<SearchHit> collect_line_hits(const std::string& path, std::string_view text, const telnet::Pcre& query,
                                         std::uint64_t total_cap, std::uint64_t file_cap,
                                         std::atomic<std::uint64_t>& counter) {
    std::vector<SearchHit> hits;
    std::size_t from = 0;
    std::size_t line_end = 0;  // end of the previous hit's line
    bool any = false;
    while (from <= text.size() && hits.size() < file_cap) {
        auto m = query.search(text, from);
        if (!m) break;
        std::size_t start = m->first;
        // An empty match does not move the position, so one character is added; otherwise the loop
        // would find it again without end.
        from = m->second > m->first ? m->second : m->first + 1;
        // `line_end` is the position of the line feed, and a match starting there still belongs to
        // the line already reported.
        if (any && start <= line_end) continue;
        std::size_t ls = 0;
        // At the very start there is nothing to search backwards, and `start - 1` would wrap
        // around.
        if (start > 0) {
            auto nl = text.rfind('\n', start - 1);
            ls = nl == std::string_view::npos ? 0 : nl + 1;
        }
        std::size_t le = text.find('\n', start);
        if (le == std::string_view::npos) le = text.size();
        SearchHit hit;
        hit.path = path;
        hit.text = std::string(text.substr(ls, le - ls));
        hit.line = 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + static_cast<long>(ls), '\n'));
        if (ls > 0) {
            // The line feed before the hit's line is left out, or an empty extra line would
            // follow. In "a\nb\nc" with the hit on "c", `ls` is 4 and the first 3 characters give
            // "a" and "b".
            auto before = split_lines(text.substr(0, ls - 1));
            // Keeps the last three: of 10 lines before the hit, those from index 7 on.
            std::size_t k = before.size() > 3 ? before.size() - 3 : 0;
            hit.before.assign(before.begin() + static_cast<long>(k), before.end());
        }
        if (le < text.size()) {
            auto after = split_lines(text.substr(le + 1));
            // Cut to three before trailing empty lines are dropped, so blank lines at the end
            // shorten the context instead of pulling in later lines.
            if (after.size() > 3) after.resize(3);
            while (!after.empty() && after.back().empty()) after.pop_back();
            hit.after = std::move(after);
        }
        hits.push_back(std::move(hit));
        any = true;
        line_end = le;
        // The counter is shared by the threads searching other files, so together they can pass
        // the cap by a few hits; the caller trims the lists.
        if (counter.fetch_add(1) + 1 >= total_cap) break;
    }
    return hits;
}

}  // namespace

std::vector<std::vector<SearchHit>> search_files_multi(const fs::path& root, const std::vector<std::string>& queries,
                                                       std::optional<std::string_view> glob,
                                                       std::optional<std::int64_t> limit_arg) {
    if (queries.empty()) throw Error("queries is empty");
    // All queries are compiled before any file is read, so a bad one fails the call at once. The
    // position of a query here is also that of its counter and its result list.
    std::vector<telnet::Pcre> compiled;
    for (const auto& q : queries) {
        auto t = utf8_util::trim(q);
        if (t.empty()) throw Error("query is empty");
        try {
            compiled.emplace_back(t, telnet::Pcre::Options{.multiline = true, .any_crlf = true});
        } catch (const Error& e) {
            throw Error(fmt::format("invalid regex {}: {}", t, e.message()));
        }
    }
    std::int64_t lim = limit_arg.value_or(50);
    // A missing limit means 50; zero and negative values become 1, and 500 becomes 200.
    const std::uint64_t limit = lim <= 0 ? 1 : lim > 200 ? 200 : static_cast<std::uint64_t>(lim);
    std::optional<telnet::Pcre> glob_re;
    if (glob) {
        auto g = utf8_util::trim(*glob);
        // A blank glob counts as none and lets all files through.
        if (!g.empty()) {
            auto expr = glob_expression(g);
            try {
                glob_re.emplace(expr, telnet::Pcre::Options{.caseless = true});
            } catch (const Error& e) {
                throw Error(fmt::format("invalid glob: {}", e.message()));
            }
        }
    }
    // Given its full size at once, since atomics can be neither copied nor moved when a vector
    // grows.
    std::vector<std::atomic<std::uint64_t>> counters(compiled.size());
    std::vector<std::vector<SearchHit>> lists(compiled.size());
    // Every file is read from the descriptor that was judged, never by its name a second time.
    const auto screen = PathGuard::Screen::current();
    // A single file gets the whole limit instead of three hits, and a failure to read it is an
    // error because there is nothing else to search. A missing root ends up here too.
    if (!is_dir(root)) {
        std::string error;
        auto bytes = GuardedFile::read_all(root, error, &screen);
        if (!bytes) throw Error(fmt::format("read {} failed: {}", root.native(), error));
        if (!utf8_util::is_valid(*bytes)) throw Error(fmt::format("read {} failed: stream did not contain valid UTF-8", root.native()));
        for (std::size_t q = 0; q < compiled.size(); ++q)
            lists[q] = collect_line_hits(root.native(), *bytes, compiled[q], limit, limit, counters[q]);
    } else {
        std::mutex mu;
        WalkSpec spec;
        spec.on_file = [&](const std::string& path, std::string_view rel, const struct stat& st) {
            // Matched against the path relative to the root, before the file is opened.
            if (glob_re && !glob_re->matches(rel)) return true;
            if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return true;
            std::string error;
            auto bytes = GuardedFile::read_all(path, error, &screen);
            // Within a folder, unreadable and non-UTF-8 files are passed over so that one of them
            // does not end the search.
            if (!bytes || !utf8_util::is_valid(*bytes)) return true;
            bool all_done = true;
            for (std::size_t q = 0; q < compiled.size(); ++q) {
                if (counters[q].load() >= limit) continue;
                // At most three hits per file and query, so that one file full of matches does not
                // use up the limit.
                auto hits = collect_line_hits(path, *bytes, compiled[q], limit, 3, counters[q]);
                if (!hits.empty()) {
                    // Taken only to merge; the search itself runs without the lock, in parallel
                    // with other files.
                    std::lock_guard lock(mu);
                    for (auto& h : hits) lists[q].push_back(std::move(h));
                }
                if (counters[q].load() < limit) all_done = false;
            }
            // The walk goes on while at least one query is short of its limit; queries that are
            // done are skipped above.
            return !all_done;
        };
        walk(root, spec);
    }
    for (auto& list : lists) {
        // Threads finish files in varying order, so the hits are put in path and line order here.
        // With an early stop, this orders the hits found and does not make them the first ones in
        // the tree.
        std::stable_sort(list.begin(), list.end(), [](const SearchHit& a, const SearchHit& b) {
            if (a.path != b.path) return path_less(a.path, b.path);
            return a.line < b.line;
        });
        // Removes the few hits that parallel threads added past the limit.
        if (list.size() > limit) list.resize(limit);
    }
    return lists;
}

}  // namespace velmora::code_index::walker
