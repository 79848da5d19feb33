// The semantic index of one project folder: the embedding target from the
// settings, one build per folder at a time, planning that keeps the vectors
// of unchanged chunk texts, embedding of the new texts only (each finished
// batch checkpointed into the vector cache), the index files, and the scoped
// search over them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/code_index/index_scope.hpp"
#include "ai/code_index/semantic.hpp"
#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"
#include "core/entity/ai_provide.hpp"

namespace velmora {

class ConfigService;
class AiProvideService;

namespace code_index {

namespace fs = std::filesystem;

struct StageScan {
    std::uint64_t files = 0;
};
struct StageChunk {
    std::uint64_t total = 0, reuse = 0, pending = 0;
};
struct StageEmbed {
    std::uint64_t done = 0, total = 0;
};
struct StageSave {
    std::uint64_t chunks = 0;
};
using IndexStage = std::variant<StageScan, StageChunk, StageEmbed, StageSave>;
// {"stage":"scan","files":n} and the like, "stage" first.
nlohmann::ordered_json stage_json(const IndexStage& stage);

using StageCallback = std::function<void(const IndexStage&)>;

struct IndexPlan {
    std::vector<std::string> pending_texts;
    std::vector<std::string> pending_hashes;
    std::vector<semantic::ChunkRow> rows;
    std::vector<std::optional<semantic::Quantized>> cached;
    std::vector<std::vector<std::size_t>> groups;
    semantic::Manifest manifest;
};

// None when the index is fresh (and nothing was reported).
std::optional<IndexPlan> plan_index(const fs::path& root, const fs::path& dir, const std::vector<std::string>& patterns,
                                    bool include_tests, const std::string& provide_id, std::uint64_t dim, bool force,
                                    const StageCallback& on_stage);
bool is_manifest_fresh(const fs::path& dir, const std::string& provide_id, std::uint64_t dim,
                       const semantic::Manifest& current);
void write_index(const fs::path& root, const fs::path& dir, const std::string& provide_id, std::uint64_t dim,
                 const IndexPlan& plan, const std::vector<std::vector<float>>& vectors, const StageCallback& on_stage);

struct ScopedSearch {
    std::vector<semantic::ChunkRow> rows;
    std::vector<std::pair<std::size_t, float>> hits;
};
// Blocking.
ScopedSearch search_index_scoped(const fs::path& dir, std::size_t dim, const std::vector<float>& query, std::size_t k,
                                 const std::optional<std::string>& prefix);
// (chunk count, build time in epoch ms) of meta.json. Blocking.
std::optional<std::pair<std::uint64_t, std::int64_t>> index_summary(const fs::path& dir);

struct StageList {
    std::mutex mu;
    std::vector<IndexStage> stages;
};
std::shared_ptr<StageList> collect_stages();

}  // namespace code_index

struct EmbedTarget {
    entity::ai_provide::Model provide;
    std::uint32_t dim = 0;
    std::uint32_t batch_size = 64;
};

struct IndexIgnoreRules {
    std::vector<std::string> patterns;
    bool include_tests = false;
};

class CodeIndexBuilder : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    // Called from whichever worker thread the build runs on.
    using Progress = std::function<void(const code_index::IndexStage&)>;

    static constexpr std::uint32_t kDefaultBatch = 64;
    static constexpr std::uint32_t kMaxBatch = 256;

    CodeIndexBuilder(std::shared_ptr<ConfigService> config, std::shared_ptr<AiProvideService> ai_provide);
    std::string_view name() const override { return "CodeIndexBuilder"; }

    // VELMORA_DATA_DIR/code_index/{16 hex digits of the root}.
    static std::filesystem::path index_dir(const std::filesystem::path& root);
    // Lossy text, "\" as "/", lowercased; a final slash stays part of the key.
    static std::string lock_key(const std::filesystem::path& root);
    static std::uint32_t batch_size_of(std::optional<std::int32_t> setting);

    Task<std::optional<EmbedTarget>> try_resolve_target() const;
    Task<EmbedTarget> resolve_target() const;
    Task<code_index::index_scope::IndexScope> resolve_scope(std::string target) const;
    Task<IndexIgnoreRules> ignore_rules() const;

    // Texts newly embedded; 0 for a fresh index.
    Task<std::uint64_t> ensure_index(std::filesystem::path root, Progress progress, bool force) const;
    Task<KeyedLocks::Guard> lock(const std::filesystem::path& root) const;
    // `held` is the caller's guard of the root's lock; the blocking steps keep
    // a copy, so an abandoned build holds the lock until its step has ended.
    Task<std::uint64_t> build_locked(std::filesystem::path root, std::filesystem::path dir, EmbedTarget target,
                                     bool force, Progress progress, KeyedLocks::Guard held) const;

private:
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<AiProvideService> ai_provide_;
    KeyedLocks locks_;
};

}  // namespace velmora
