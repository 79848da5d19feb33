// The definitions and references of the live source trees, for the code
// tools: a base's walk is reused for 60 seconds, a file is parsed again only
// when its modification time changes, and the symbol list of a view is shared
// until any parse result changes. Everything here blocks (file system, parsing
// threads); callers run it on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/code_index/extract.hpp"
#include "base/base_app.hpp"

namespace velmora {

namespace code_index {

using SymbolList = std::shared_ptr<const std::vector<extract::Symbol>>;

// Both normalised: the candidate equals the root or lies below it.
bool is_within_or_eq(std::string_view root, std::string_view candidate);

}  // namespace code_index

class CodeIndex : public BaseApp {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kWalkReuse{60};
    static constexpr unsigned kMaxParseThreads = 8;

    explicit CodeIndex(Clock clock = {});
    ~CodeIndex() override;
    std::string_view name() const override { return "CodeIndex"; }

    // The symbols of the base's files that lie within the view, `file`
    // relative to the view; the walker's error when the base cannot be walked.
    code_index::SymbolList symbols_for_view(const std::filesystem::path& base,
                                            const std::filesystem::path& view) const;
    // One base: its cached list itself; several: a new list of all in order.
    code_index::SymbolList symbols_for_bases(const std::filesystem::path& view,
                                             const std::vector<std::filesystem::path>& bases) const;
    // Drops the walks and parse results at, below or (for walks) above the path.
    void invalidate(const std::filesystem::path& path) const;
    // Raised by every parse, prune and invalidation; only grows.
    std::uint64_t generation() const;

    struct State;

private:
    std::chrono::steady_clock::time_point now() const;

    Clock clock_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
