/*
 * Serves symbol lists for a view inside a base from four layers of cached state: the walk of the
 * base, the parse result per file, the assembled list per view, and a generation count that ties
 * them together. A request reuses or repeats the walk, stats the listed files, parses those whose
 * time differs, prunes entries the walk no longer lists, and raises the generation if anything was
 * queued or removed. The view list is then taken from the cache if its generation still matches,
 * or rebuilt from the parse results.
 */
#include "ai/code_index/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/render.hpp"
#include "ai/code_index/walker.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/system/app_registry.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;
namespace guard = code_index::index_guard;
using code_index::SymbolList;
using code_index::extract::Symbol;

namespace {

struct Mtime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool operator==(const Mtime&) const = default;
};

// The symbols sit behind a shared pointer, so a view being built can keep them while another
// thread replaces or removes the entry.
struct FileEntry {
    std::shared_ptr<const std::vector<Symbol>> symbols;
    Mtime mtime;
};

struct WalkCache {
    std::shared_ptr<const std::vector<fs::path>> files;
    // Taken before the walk starts, so the time the walk itself needs counts towards its age.
    std::chrono::steady_clock::time_point walked_at;
    // The parse map's change count after this walk's last prune: while the
    // walk is reused and the map has not changed, nothing can be pruned.
    std::shared_ptr<std::atomic<std::uint64_t>> pruned_at;
};

struct ViewCache {
    SymbolList symbols;
    // The list may be served only while this equals the index's generation; an older entry is
    // overwritten at the next rebuild.
    std::uint64_t generation = 0;
};

std::optional<Mtime> mtime_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return Mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The normalised path followed by "/", the form every path below it starts with.
std::string below(std::string normalized) {
    // The added slash keeps siblings apart: "/src/" is a prefix of "/src/a.c" but not of
    // "/src2/a.c". "/" already ends in one and stays as it is.
    if (normalized != "/") normalized += '/';
    return normalized;
}

struct Parsed {
    fs::path path;
    std::vector<Symbol> symbols;
};

// Appends exactly one element per input path, empty on failure, so that joined slices still line
// up with the queue.
void parse_slice(std::vector<fs::path>::const_iterator from, std::vector<fs::path>::const_iterator to,
                 std::vector<std::optional<Parsed>>& out) {
    for (auto it = from; it != to; ++it) {
        std::string label = utf8_util::to_lossy(it->native());
        std::replace(label.begin(), label.end(), '\\', '/');
        try {
            out.push_back(Parsed{*it, code_index::extract::extract_file(*it, label)});
        } catch (const std::exception&) {
            // Kept as it was; queued again next time, since its time still differs.
            out.push_back(std::nullopt);
        }
    }
}

// Parses on up to 8 threads scoped to the call; a slice whose thread cannot
// start is parsed here, never dropped. Results come back in queue order.
std::vector<std::optional<Parsed>> parse_files(const std::vector<fs::path>& queue) {
    unsigned hw = std::thread::hardware_concurrency();
    std::size_t workers = hw == 0 ? 4 : std::min<unsigned>(hw, CodeIndex::kMaxParseThreads);
    // Rounded up: 20 files on 8 workers give a chunk of 3 and 7 slices, the last holding 2 files.
    // An empty queue gives no slices and starts no thread.
    std::size_t chunk = std::max<std::size_t>(1, (queue.size() + workers - 1) / workers);
    std::size_t slices = (queue.size() + chunk - 1) / chunk;
    std::vector<std::vector<std::optional<Parsed>>> results(slices);
    std::vector<std::thread> threads;
    std::vector<std::size_t> inline_slices;
    for (std::size_t i = 0; i < slices; ++i) {
        auto from = queue.begin() + static_cast<std::ptrdiff_t>(i * chunk);
        auto to = queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), (i + 1) * chunk));
        try {
            // The reference into `results` stays valid because that vector has its full size
            // before the first thread starts and is not resized later.
            threads.emplace_back([from, to, &out = results[i]] { parse_slice(from, to, out); });
        } catch (const std::system_error&) {
            inline_slices.push_back(i);
        }
    }
    for (auto i : inline_slices) {
        auto from = queue.begin() + static_cast<std::ptrdiff_t>(i * chunk);
        auto to = queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), (i + 1) * chunk));
        parse_slice(from, to, results[i]);
    }
    // Joining comes before the results are read, and before `queue` and `results`, which the
    // threads refer to, can go away.
    for (auto& t : threads) t.join();
    std::vector<std::optional<Parsed>> out;
    out.reserve(queue.size());
    for (auto& r : results)
        for (auto& p : r) out.push_back(std::move(p));
    return out;
}

}  // namespace

namespace code_index {

bool is_within_or_eq(std::string_view root, std::string_view candidate) {
    auto r = guard::normalize(root);
    auto c = guard::normalize(candidate);
    return c == r || c.starts_with(below(r));
}

}  // namespace code_index

struct CodeIndex::State {
    dao::ShardedMap<FileEntry> files;
    dao::ShardedMap<WalkCache> walks;
    dao::ShardedMap<ViewCache> views;
    std::atomic<std::uint64_t> generation{0};
};

CodeIndex::CodeIndex(Clock clock) : clock_(std::move(clock)), state_(std::make_shared<State>()) {}
CodeIndex::~CodeIndex() = default;

std::chrono::steady_clock::time_point CodeIndex::now() const {
    // An empty clock means the real steady clock; a supplied one lets a caller control when walks
    // expire.
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::uint64_t CodeIndex::generation() const { return state_->generation.load(); }

SymbolList CodeIndex::symbols_for_view(const fs::path& base, const fs::path& view) const {
    auto& s = *state_;
    const std::string base_key = guard::normalize(base.native());

    std::shared_ptr<const std::vector<fs::path>> listed;
    std::shared_ptr<std::atomic<std::uint64_t>> pruned_at;
    auto t = now();
    if (auto w = s.walks.get(base_key); w && t - w->walked_at < kWalkReuse) {
        listed = w->files;
        pruned_at = w->pruned_at;
    }
    bool may_prune = true;
    if (!listed) {
        listed = std::make_shared<const std::vector<fs::path>>(code_index::walker::walk_source_files(base));
        // The start value matches no real change count, so a call that reuses this walk before the
        // first prune has finished still prunes.
        pruned_at = std::make_shared<std::atomic<std::uint64_t>>(~std::uint64_t{0});
        s.walks.put(base_key, WalkCache{listed, t, pruned_at});
    } else {
        may_prune = s.files.generation() != pruned_at->load();
    }

    std::vector<fs::path> queue;
    for (const auto& p : *listed) {
        auto m = mtime_of(p);
        // A listed file that cannot be read for its time is passed over here; its cached symbols,
        // if any, stay until a later prune.
        if (!m) continue;
        bool fresh = false;
        // Compared for equality, not for "newer", so a file restored with an older time is parsed
        // again too.
        s.files.with(p.native(), [&](const FileEntry& e) { fresh = e.mtime == *m; });
        if (!fresh) queue.push_back(p);
    }

    if (!queue.empty()) {
        for (auto& parsed : parse_files(queue)) {
            if (!parsed) continue;
            auto m = mtime_of(parsed->path);
            if (!m) continue;
            auto symbols = std::make_shared<const std::vector<Symbol>>(std::move(parsed->symbols));
            s.files.put(parsed->path.native(), FileEntry{std::move(symbols), *m});
        }
    }

    // Files of this base that the walk no longer lists.
    std::size_t removed = 0;
    if (may_prune) {
        // The views point into the paths of `listed`, which this call keeps alive through its
        // shared pointer.
        std::unordered_set<std::string_view> seen;
        seen.reserve(listed->size());
        for (const auto& p : *listed) seen.insert(p.native());
        const std::string base_below = below(base_key);
        std::vector<std::string> gone;
        s.files.for_each([&](const std::string& key, const FileEntry&) {
            if (seen.count(key)) return;
            // Limited to paths below this base, since the map also holds the files of other bases.
            if (guard::normalize(key).starts_with(base_below)) gone.push_back(key);
        });
        for (const auto& key : gone) removed += s.files.remove(key) ? 1 : 0;
    }
    // Stored after this call's own puts and removals; otherwise they would count as foreign
    // changes and cause another prune next time.
    pruned_at->store(s.files.generation());

    if (removed > 0 || !queue.empty()) s.generation.fetch_add(1);

    // Read before the list is built: if another thread raises the generation meanwhile, the view
    // is stored under the old number and rebuilt on the next request.
    const std::uint64_t g = s.generation.load();
    const std::string view_key = base_key + '\x1f' + guard::normalize(view.native());
    if (auto v = s.views.get(view_key); v && v->generation == g) return v->symbols;

    const std::string view_text = view.native();
    auto list = std::make_shared<std::vector<Symbol>>();
    for (const auto& p : *listed) {
        if (!code_index::is_within_or_eq(view_text, p.native())) continue;
        std::shared_ptr<const std::vector<Symbol>> symbols;
        // Only the pointer is copied inside the callback; the symbols are copied after it returns.
        s.files.with(p.native(), [&](const FileEntry& e) { symbols = e.symbols; });
        if (!symbols) continue;
        const std::string rel = code_index::render::relative_display(view, p);
        for (const auto& sym : *symbols) {
            // Copied because `file` depends on the view, while the parsed list is shared between
            // views.
            list->push_back(sym);
            list->back().file = rel;
        }
    }
    SymbolList out = std::move(list);
    s.views.put(view_key, ViewCache{out, g});
    return out;
}

SymbolList CodeIndex::symbols_for_bases(const fs::path& view, const std::vector<fs::path>& bases) const {
    if (bases.size() == 1) return symbols_for_view(bases.front(), view);
    auto all = std::make_shared<std::vector<Symbol>>();
    for (const auto& base : bases) {
        auto part = symbols_for_view(base, view);
        all->insert(all->end(), part->begin(), part->end());
    }
    return all;
}

// A walk above the path is dropped as well, because only a new walk can list a file just created:
// "/r/a/x.c" drops the walk of "/r". Parse results go only at or below the path, so the siblings
// of "x.c" keep theirs.
void CodeIndex::invalidate(const fs::path& path) const {
    auto& s = *state_;
    const std::string p = guard::normalize(path.native());
    const std::string p_below = below(p);
    std::vector<std::string> walks;
    s.walks.for_each([&](const std::string& k, const WalkCache&) {
        if (k == p || k.starts_with(p_below) || p.starts_with(below(k))) walks.push_back(k);
    });
    for (const auto& k : walks) s.walks.remove(k);
    std::vector<std::string> files;
    s.files.for_each([&](const std::string& k, const FileEntry&) {
        if (guard::normalize(k).starts_with(p_below) || guard::normalize(k) == p) files.push_back(k);
    });
    for (const auto& k : files) s.files.remove(k);
    // Raised even if nothing was removed, so view lists cached earlier are no longer served.
    s.generation.fetch_add(1);
}

VELMORA_COMPONENT(CodeIndex, 200, [](AppRegistry&) { return std::make_shared<CodeIndex>(); });

}  // namespace velmora
