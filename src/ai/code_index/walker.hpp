// The code index's view of a project tree: root checks, the index walk, the
// size probe and the source walk over one parallel walker that honours ignore
// files, the index's ignore rules, the language tables, and the multi-query
// line search. Everything here blocks; callers run it on the blocking pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::code_index::walker {

namespace fs = std::filesystem;

// Walker threads lent to walks: a walk gets a quarter of the machine's
// threads (at most 8, at least 1), turns are handed out in arrival order, and
// no walk waits longer than the budget's wait before walking with one thread.
class WalkBudget {
public:
    explicit WalkBudget(std::size_t total, std::chrono::milliseconds wait = std::chrono::seconds(3));
    // The process-wide budget over the machine's threads (4 when unknown).
    static WalkBudget& process();

    std::size_t total() const { return total_; }
    std::size_t available() const;

    class Permit {
    public:
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&&) = delete;
        ~Permit();
        std::size_t threads() const { return threads_; }
        std::size_t taken() const { return taken_; }

    private:
        friend class WalkBudget;
        Permit(WalkBudget* budget, std::size_t threads, std::size_t taken)
            : budget_(budget), threads_(threads), taken_(taken) {}
        WalkBudget* budget_;
        std::size_t threads_;
        std::size_t taken_;
    };

    Permit acquire();

private:
    void release(std::size_t taken);
    // Moves the turn past tickets whose waiters left at their deadline.
    void skip_abandoned();

    const std::size_t total_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t available_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> abandoned_;
};

using WalkPermit = WalkBudget::Permit;
// A permit of the process-wide budget.
WalkPermit walk_permit();

// A compiled list of gitignore rules, matched against paths relative to the
// folder the rules belong to. The last matching rule decides.
class IgnoreMatcher {
public:
    enum class Match { None, Ignore, Whitelist };

    // Adds one line of an ignore file; blank lines and comments add nothing.
    // Throws Error with the reason for a rule that cannot match as written
    // (an unclosed character class, a trailing backslash).
    void add(std::string_view line);
    // As `add`, skipping lines that do not compile (ignore files are read
    // the way git reads them).
    void add_lenient(std::string_view line);
    bool empty() const { return rules_.empty(); }
    // `rel`: "/" separated path below the rules' folder; `name`: its last component.
    Match matched(std::string_view rel, std::string_view name, bool is_dir) const;

    struct Rule;

private:
    // Candidates by name, so a path meets only the rules that could match it:
    // plain names, "*.ext"-like suffixes by the name's last extension, and
    // the rest in order.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Index = std::unordered_map<std::string, std::vector<std::uint32_t>, NameHash, std::equal_to<>>;
    std::vector<Rule> rules_;
    Index by_name_;
    Index by_extension_;
    std::vector<std::uint32_t> others_;
};

struct IndexProbe {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool exceeded = false;
};

struct SearchHit {
    std::string path;
    std::string text;
    std::vector<std::string> after;
    std::vector<std::string> before;
    std::uint64_t line = 0;
};

// Files above this are neither indexed, probed nor searched.
inline constexpr std::uint64_t kMaxFileBytes = 2u << 20;

fs::path resolve_search_root(std::string_view root);
fs::path resolve_root(std::string_view root);

// The built-in, secret, test (unless included) and user rules, in that order.
IgnoreMatcher build_index_ignore(const fs::path& root, const std::vector<std::string>& patterns, bool include_tests);

std::vector<fs::path> walk_index_files(const fs::path& root, const std::vector<std::string>& patterns,
                                       bool include_tests);
// The same walk with each file's size and modification time as the walk saw them.
struct WalkedFile {
    fs::path path;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    bool stamped = false;  // its metadata was read and its time is not before the epoch
};
std::vector<WalkedFile> walk_index_stamps(const fs::path& root, const std::vector<std::string>& patterns,
                                          bool include_tests);
IndexProbe probe_index_size(const fs::path& root, const std::vector<std::string>& patterns, bool include_tests,
                            std::uint64_t limit);
std::vector<fs::path> walk_source_files(const fs::path& root);

std::optional<std::string_view> language_for_path(const fs::path& path);
std::optional<std::string_view> index_language_for_path(const fs::path& path);

// One hit list per query, in query order; hits by path, then line.
std::vector<std::vector<SearchHit>> search_files_multi(const fs::path& root, const std::vector<std::string>& queries,
                                                       std::optional<std::string_view> glob,
                                                       std::optional<std::int64_t> limit);

// Orders paths component by component.
bool path_less(std::string_view a, std::string_view b);

}  // namespace velmora::code_index::walker
