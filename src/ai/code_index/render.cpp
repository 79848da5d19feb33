/*
 * Turns symbol lists and search hits into plain text for a reader with limited room. render_map
 * counts references by name, ranks definitions with score_def and lists them file by file; when
 * that listing overruns the budget it is dropped and render_dir_map_at summarises directories
 * instead, at growing depth. render_symbol pages through the definitions that match a name, and
 * render_group prints search hits with their context lines; neither of them takes a budget. No
 * state is kept between calls, and the sorts break ties by path, line or input order, so equal
 * input gives equal text.
 */
#include "ai/code_index/render.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/utf8_util.hpp"

namespace velmora::code_index::render {

namespace fs = std::filesystem;

namespace {

// Bytes that are not valid UTF-8 are replaced before the slashes are unified, so the result can be
// printed as text whatever the file name holds.
std::string shown(std::string_view text) {
    std::string s = utf8_util::to_lossy(text);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string root_shown(const fs::path& root) { return utf8_util::to_lossy(root.native()); }

// Components as a path prefix test sees them: the root, then the names
// (empty and "." pieces left out).
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    // The leading "/" becomes a component of its own; without it "/a/b" and "a/b" would compare as
    // the same path.
    if (p.starts_with('/')) out.push_back("/");
    std::size_t at = 0;
    // The bound is inclusive because a trailing slash leaves `at` equal to the size; the last
    // piece is then empty and is dropped below.
    while (at <= p.size()) {
        auto slash = p.find('/', at);
        auto piece = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return out;
}

// Characters have variable width, so the text is decoded from the front and `end` is moved past
// each one that is not white space. Invalid bytes count as content and are kept; text of white
// space alone gives an empty view.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto step = utf8_util::decode_at(text, i);
        i += step.len;
        if (!step.valid || !utf8_util::is_white_space(step.cp)) end = i;
    }
    return text.substr(0, end);
}

// Four bytes are allowed per token, with a floor of kMinBudget: 1000 tokens give 4000, while 100
// give 400 and are raised to 512. The comparison with kMax / 4 comes before the multiplication, so
// a huge request saturates instead of wrapping to a small number.
std::size_t budget_of(std::optional<std::uint64_t> max_tokens) {
    std::size_t budget = kDefaultBudget;
    if (max_tokens) {
        constexpr auto kMax = std::numeric_limits<std::size_t>::max();
        budget = *max_tokens > kMax / 4 ? kMax : static_cast<std::size_t>(*max_tokens) * 4;
    }
    return std::max(budget, kMinBudget);
}

std::size_t separator_count(std::string_view file) {
    return static_cast<std::size_t>(std::count_if(file.begin(), file.end(), [](char c) { return c == '/' || c == '\\'; }));
}

// Joins at most `depth` leading directories and leaves out the file name. For "src/ai/x.cpp",
// depth 1 gives "src", depth 2 gives "src/ai", and so does any greater depth. A name without a
// separator falls into the group ".".
std::string group_dir(std::string_view file, unsigned depth) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (;;) {
        auto sep = file.find_first_of("/\\", at);
        pieces.push_back(file.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
        if (sep == std::string_view::npos) break;
        at = sep + 1;
    }
    if (pieces.size() <= 1) return ".";
    std::size_t take = std::min<std::size_t>(pieces.size() - 1, depth);
    std::string dir;
    for (std::size_t i = 0; i < take; ++i) {
        if (i) dir += '/';
        dir += pieces[i];
    }
    return dir;
}

}  // namespace

// References give 10 points each up to 25 of them, and the kind adds 5, 3 or nothing: a function
// with 3 references scores 35. The most a definition reaches that way is 255, so the 1000 for a
// filter match puts it ahead of every one that does not match. The filter is a case-sensitive
// substring of the path or the name.
std::int64_t score_def(const Symbol& def, std::optional<std::string_view> filter, const RefCounts& refs) {
    std::uint64_t count = 0;
    if (auto it = refs.find(def.name); it != refs.end()) count = it->second;
    std::int64_t score = 10 * static_cast<std::int64_t>(std::min<std::uint64_t>(count, 25));
    static constexpr std::string_view kMajor[] = {"impl", "class", "trait", "method", "struct", "function", "interface"};
    static constexpr std::string_view kMinor[] = {"type", "enum", "module"};
    if (std::find(std::begin(kMajor), std::end(kMajor), def.kind) != std::end(kMajor)) score += 5;
    else if (std::find(std::begin(kMinor), std::end(kMinor), def.kind) != std::end(kMinor)) score += 3;
    if (filter && (def.file.find(*filter) != std::string::npos || def.name.find(*filter) != std::string::npos))
        score += 1000;
    return score;
}

std::string render_map(const fs::path& root, const std::vector<Symbol>& symbols, std::optional<std::string_view> filter,
                       std::optional<std::uint64_t> max_tokens) {
    const std::size_t budget = budget_of(max_tokens);
    if (filter) {
        filter = utf8_util::trim(*filter);
        // An empty filter is found in every string and would add 1000 to each score, so a blank
        // one is treated as no filter.
        if (filter->empty()) filter.reset();
    }
    RefCounts refs;
    // References are counted by name over the whole list, so definitions that share a name share
    // the count.
    for (const auto& s : symbols)
        if (!s.is_def) ++refs[s.name];

    // An entry is created only together with its first definition, so each file's list has at
    // least one element. The calls to front() further down rely on that.
    std::map<std::string, std::vector<Symbol>> by_file;
    for (const auto& s : symbols)
        if (s.is_def) by_file[s.file].push_back(s);
    if (by_file.empty()) return fmt::format("[code_map] {}\n(no definitions)", root_shown(root));

    FileDefs files;
    files.reserve(by_file.size());
    for (auto& [file, defs] : by_file) {
        std::vector<std::pair<std::int64_t, Symbol>> scored;
        scored.reserve(defs.size());
        // Scoring and moving in one call is fine: std::move is only a cast, and the pair takes the
        // symbol over after score_def has returned.
        for (auto& d : defs) scored.emplace_back(score_def(d, filter, refs), std::move(d));
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return a.second.line < b.second.line;
        });
        std::vector<Symbol> sorted;
        sorted.reserve(scored.size());
        for (auto& [_, d] : scored) sorted.push_back(std::move(d));
        files.emplace_back(file, std::move(sorted));
    }
    // Each list is already sorted best first, so a file ranks by its front definition. Equal
    // scores fall back to the path.
    std::stable_sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
        auto sa = score_def(a.second.front(), filter, refs), sb = score_def(b.second.front(), filter, refs);
        if (sa != sb) return sa > sb;
        return a.first < b.first;
    });

    std::string out = fmt::format("[code_map] {}\n", root_shown(root));
    bool fits = true;
    for (const auto& [file, defs] : files) {
        // Here `>=` reserves one byte for the newline that follows the file name.
        if (out.size() + file.size() >= budget) {
            fits = false;
            break;
        }
        out += file;
        out += '\n';
        for (const auto& d : defs) {
            auto line = fmt::format("  {}:{} {}\n", d.kind, d.line, d.name);
            if (out.size() + line.size() > budget) {
                fits = false;
                break;
            }
            out += line;
        }
        if (!fits) break;
    }
    // The listing is all or nothing. Once one line does not fit, what was collected in `out` is
    // abandoned for the directory overview.
    if (fits) return out;

    std::size_t deepest = 0;
    for (const auto& [file, _] : files) deepest = std::max(deepest, separator_count(file));
    // The number of separators is the number of directories above a file, so deeper grouping than
    // `deepest` changes nothing. With paths of at most 3 separators depths 1 to 3 are tried, and 6
    // is the ceiling. Files without any separator still get depth 1.
    const unsigned limit = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(deepest, 6)));
    // Depth 1 is kept even if truncated, so there is always a text to return. A deeper map
    // replaces it only when it fits completely, and the first that does not ends the search.
    auto current = render_dir_map_at(root, files, filter, refs, 1, budget);
    for (unsigned depth = 2; depth <= limit; ++depth) {
        auto next = render_dir_map_at(root, files, filter, refs, depth, budget);
        if (next.truncated) break;
        current = std::move(next);
    }
    return current.text;
}

// Expects each file's definitions sorted best first, as render_map leaves them: the front one
// supplies the file's score and the first four are its candidates for the names shown. Groups are
// ordered by their best score, then by directory, and each becomes one line with its counts and up
// to four names.
DirMap render_dir_map_at(const fs::path& root, const FileDefs& files, std::optional<std::string_view> filter,
                         const RefCounts& refs, unsigned depth, std::size_t budget) {
    struct Group {
        std::string dir;
        std::uint64_t files = 0;
        std::uint64_t defs = 0;
        std::int64_t best = 0;
        // Points into `files`, which the caller must keep unchanged during the call.
        std::vector<const Symbol*> candidates;
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> index;
    for (const auto& [file, defs] : files) {
        auto dir = group_dir(file, depth);
        std::int64_t best = defs.empty() ? 0 : score_def(defs.front(), filter, refs);
        // try_emplace either records the position the new group is about to take or finds the one
        // already there, so `groups` stays in first-seen order and is addressed by index, which
        // survives reallocation.
        auto [it, fresh] = index.try_emplace(dir, groups.size());
        if (fresh) groups.push_back(Group{dir, 0, 0, best, {}});
        auto& g = groups[it->second];
        g.files += 1;
        g.defs += defs.size();
        g.best = std::max(g.best, best);
        for (std::size_t i = 0; i < std::min<std::size_t>(4, defs.size()); ++i) g.candidates.push_back(&defs[i]);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.best != b.best) return a.best > b.best;
        return a.dir < b.dir;
    });

    DirMap out;
    out.text = fmt::format("[code_map] {} ({} dirs, depth={}, 逐目录下钻可看更细)\n", root_shown(root), groups.size(), depth);
    for (auto& g : groups) {
        std::vector<std::pair<std::int64_t, const Symbol*>> scored;
        for (auto* c : g.candidates) scored.emplace_back(score_def(*c, filter, refs), c);
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        // std::unique only joins neighbours, so it runs after the sort, where entries with the
        // same name and score come close together.
        scored.erase(std::unique(scored.begin(), scored.end(),
                                 [](const auto& a, const auto& b) { return a.second->name == b.second->name; }),
                     scored.end());
        std::string names;
        for (std::size_t i = 0; i < std::min<std::size_t>(4, scored.size()); ++i) {
            if (i) names += ", ";
            names += scored[i].second->name;
        }
        auto line = fmt::format("{} files={} defs={} {}\n", g.dir, g.files, g.defs, names);
        if (out.text.size() + line.size() > budget) {
            out.truncated = true;
            out.text += "… truncated by token budget\n";
            break;
        }
        out.text += line;
    }
    return out;
}

// Matching ignores case and accepts any part of a name, whereas `kind` must be equal as written.
// `offset` counts definitions in sorted order from 0, while the printed numbers start at 1.
std::string render_symbol(const fs::path& root, const std::vector<Symbol>& symbols, std::string_view name,
                          std::optional<std::string_view> kind, std::uint64_t offset) {
    const std::string_view wanted = utf8_util::trim(name);
    if (kind) {
        kind = utf8_util::trim(*kind);
        if (kind->empty()) kind.reset();
    }
    const std::string q = utf8_util::to_lower(wanted);

    std::vector<const Symbol*> matches;
    for (const auto& s : symbols) {
        if (!s.is_def || (kind && s.kind != *kind)) continue;
        if (s.name == wanted || utf8_util::to_lower(s.name).find(q) != std::string::npos) matches.push_back(&s);
    }
    if (matches.empty())
        return fmt::format("[code_symbol] {}\nname={} kind={}\ntotal=0\n(no definitions)", root_shown(root), wanted,
                           kind ? *kind : std::string_view("*"));
    std::stable_sort(matches.begin(), matches.end(), [&](const Symbol* a, const Symbol* b) {
        bool ea = a->name == wanted, eb = b->name == wanted;
        if (ea != eb) return ea;
        if (a->name.size() != b->name.size()) return a->name.size() < b->name.size();
        if (a->file != b->file) return a->file < b->file;
        return a->line < b->line;
    });

    // The keys are views into `symbols`, so the map is built without copying names and must not
    // outlive that list. File and name together form the key, which keeps references from other
    // files out.
    std::map<std::pair<std::string_view, std::string_view>, std::vector<const Symbol*>> refs;
    for (const auto& s : symbols)
        if (!s.is_def) refs[{s.file, s.name}].push_back(&s);

    constexpr std::uint64_t kPage = 8;
    constexpr std::size_t kRefs = 12;
    const std::uint64_t total = matches.size();
    std::string out =
        fmt::format("[code_symbol] {}\nname={} total={} offset={}\n", root_shown(root), wanted, total, offset);
    // `offset < total` is tested before the sum, so an offset near the 64-bit limit stops the loop
    // rather than wrapping round to a valid index.
    for (std::uint64_t i = 0; i < kPage && offset < total && offset + i < total; ++i) {
        const Symbol& d = *matches[offset + i];
        out += fmt::format("{}. {}:{} {} {}\n", offset + i + 1, d.file, d.line, d.kind, d.name);
        auto it = refs.find({d.file, d.name});
        if (it == refs.end()) {
            out += "   refs: (none in same file)\n";
            continue;
        }
        const auto& list = it->second;
        std::string joined;
        for (std::size_t r = 0; r < std::min(kRefs, list.size()); ++r) {
            if (r) joined += ", ";
            joined += fmt::format("{}:{}", list[r]->line, list[r]->kind);
        }
        out += fmt::format("   refs: {}\n", joined);
        if (list.size() > kRefs) out += fmt::format("   … {} more refs\n", list.size() - kRefs);
    }
    // Saturates for the same reason. With 20 matches and offset 8 the page ends at 16 and 4 more
    // are announced.
    const std::uint64_t shown_to = offset > std::numeric_limits<std::uint64_t>::max() - kPage
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : offset + kPage;
    if (shown_to < total) out += fmt::format("… {} more definitions\n", total - shown_to);
    return out;
}

std::string render_group(const fs::path& root, const std::vector<walker::SearchHit>& hits) {
    if (hits.empty()) return "(no matches)";
    std::string out;
    for (const auto& h : hits) {
        const std::uint64_t first = h.line > h.before.size() ? h.line - h.before.size() : 0;
        for (std::size_t i = 0; i < h.before.size(); ++i)
            out += fmt::format("  {:>5}  {}\n", first + i, trim_end(h.before[i]));
        out += fmt::format("{}:{}:{}\n", relative_display(root, h.path), h.line, trim_end(h.text));
        for (std::size_t i = 0; i < h.after.size(); ++i)
            out += fmt::format("  {:>5}  {}\n", h.line + 1 + i, trim_end(h.after[i]));
    }
    return out;
}

// Comparing whole components keeps "/a/bc" from passing as a child of "/a/b", while "/a/b/c/d"
// below that root becomes "c/d". Repeated slashes and "." pieces make no difference.
std::string relative_display(const fs::path& root, const fs::path& path) {
    auto r = components(root.native());
    auto p = components(path.native());
    if (r.size() < p.size() && std::equal(r.begin(), r.end(), p.begin())) {
        std::string rest;
        for (std::size_t i = r.size(); i < p.size(); ++i) {
            if (i > r.size()) rest += '/';
            rest += p[i];
        }
        return shown(rest);
    }
    return shown(path.native());
}

}  // namespace velmora::code_index::render
