/*
 * Plans, embeds and writes a folder's vector index, with the disk work pushed to blocking jobs.
 * ensure_index resolves the embedding target, takes the folder's lock and hands it to
 * build_locked, which runs plan_index, embeds the pending texts and passes the vectors to
 * write_index. In an IndexPlan the pending texts, hashes, groups and returned vectors share one
 * index, while rows and cached share another. Jobs collect their stages in a StageList, which the
 * coroutine drains into the progress callback once the job has ended. Searching and the summary
 * read the saved files and take no lock.
 */
#include "ai/code_index/index_builder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/code_index/embed_client.hpp"
#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/walker.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/data_dir.hpp"
#include "core/entity/config_ops.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace code_index {

// The json type keeps insertion order, so "stage" comes out first. The last branch takes whatever
// is not scan, chunk or embed, so a new alternative of IndexStage needs a branch of its own before
// it.
nlohmann::ordered_json stage_json(const IndexStage& stage) {
    nlohmann::ordered_json j;
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, StageScan>) {
                j["stage"] = "scan";
                j["files"] = s.files;
            } else if constexpr (std::is_same_v<S, StageChunk>) {
                j["stage"] = "chunk";
                j["total"] = s.total;
                j["reuse"] = s.reuse;
                j["pending"] = s.pending;
            } else if constexpr (std::is_same_v<S, StageEmbed>) {
                j["stage"] = "embed";
                j["done"] = s.done;
                j["total"] = s.total;
            } else {
                j["stage"] = "save";
                j["chunks"] = s.chunks;
            }
        },
        stage);
    return j;
}

// The saved index is fresh when its meta agrees on version, provider, dimension and summary
// length, and its manifest equals the one just taken from the folder. A missing meta or manifest,
// or a chunk count of 0, makes it stale, so an empty index is planned again.
bool is_manifest_fresh(const fs::path& dir, const std::string& provide_id, std::uint64_t dim,
                       const semantic::Manifest& current) {
    auto meta = semantic::load_meta(dir);
    if (!meta || meta->version != 1 || meta->provide_id != provide_id || meta->dim != dim ||
        meta->summary_lines != semantic::kSummaryLines)
        return false;
    auto manifest = semantic::load_manifest(dir);
    return manifest && *manifest == current && meta->chunk_count != 0;
}

namespace {

// The old index's vectors, for a cache that was lost or predates it.
std::map<std::string, semantic::Quantized> backfill(const fs::path& dir, const std::string& provide_id,
                                                    std::uint64_t dim) {
    std::map<std::string, semantic::Quantized> map;
    auto meta = semantic::load_meta(dir);
    // Vectors of another model or length cannot stand beside new ones, so such an index gives
    // nothing to reuse.
    if (!meta || meta->dim != dim || meta->provide_id != provide_id) return map;
    std::vector<semantic::ChunkRow> rows;
    std::vector<std::int8_t> vectors;
    // Unreadable rows or vectors only cost a new embedding, so the error ends in an empty map
    // instead of stopping the build.
    try {
        rows = semantic::load_rows(dir);
        vectors = semantic::load_vectors(dir, rows.size(), dim);
    } catch (const std::exception&) {
        return map;
    }
    // Row i owns the dim values from i * dim: with dim 4, row 2 takes values 8 to 11. Rows with
    // the same hash overwrite one another, which leaves one vector per hash.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto* v = vectors.data() + i * dim;
        map[rows[i].hash] = semantic::Quantized(v, v + dim);
    }
    std::vector<std::pair<std::string, semantic::Quantized>> pairs(map.begin(), map.end());
    // A failed write is only logged: this build still reuses the vectors from the returned map.
    try {
        semantic::append_vector_cache(dir, pairs);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 回填向量缓存失败: {}", detailed(e));
    }
    return map;
}

}  // namespace

// Decides per chunk whether its hash already has a vector. rows and cached get one entry for each
// chunk, in chunk order; a text without a vector goes once into pending_texts, and groups lists
// the rows waiting for it. With hashes A, B, A and a cached B, cached is none, B, none,
// pending_hashes is A, and its group holds rows 0 and 2.
std::optional<IndexPlan> plan_index(const fs::path& root, const fs::path& dir, const std::vector<std::string>& patterns,
                                    bool include_tests, const std::string& provide_id, std::uint64_t dim, bool force,
                                    const StageCallback& on_stage) {
    auto walked = walker::walk_index_stamps(root, patterns, include_tests);
    IndexPlan plan;
    // The manifest is taken before the loop below moves the paths out of walked; afterwards they
    // could no longer be relied on.
    plan.manifest = semantic::manifest_of(root, walked);
    std::vector<fs::path> files;
    files.reserve(walked.size());
    for (auto& f : walked) files.push_back(std::move(f.path));
    // The test comes before chunking and the first stage report, so an unchanged folder costs
    // little more than the walk.
    if (!force && is_manifest_fresh(dir, provide_id, dim, plan.manifest)) return std::nullopt;
    on_stage(StageScan{files.size()});

    auto chunks = semantic::build_chunks(root, files);
    // An empty result is an error, not an empty index, and it is raised before the vector cache is
    // touched.
    if (chunks.empty()) throw Error(fmt::format("no indexable files: {}", root.native()));

    std::map<std::string, semantic::Quantized> cache;
    // A forced build, or a cache kept for another provider or dimension, starts with an empty map,
    // so every chunk's text becomes pending. A failed reset is only logged, since this build does
    // not read the old cache.
    if (force || !semantic::cache_meta_matches(dir, provide_id, dim)) {
        try {
            semantic::reset_vector_cache(dir, provide_id, dim);
        } catch (const std::exception& e) {
            spdlog::warn("[ai] 重置向量缓存失败: {}", detailed(e));
        }
    } else {
        cache = semantic::load_vector_cache(dir, provide_id, dim);
        if (cache.empty()) cache = backfill(dir, provide_id, dim);
    }

    std::unordered_map<std::string, std::size_t> group_of;
    std::uint64_t reuse = 0;
    plan.rows.reserve(chunks.size());
    plan.cached.reserve(chunks.size());
    for (auto& chunk : chunks) {
        const std::size_t pos = plan.rows.size();
        if (auto it = cache.find(chunk.row.hash); it != cache.end()) {
            plan.cached.push_back(it->second);
            ++reuse;
        } else {
            plan.cached.push_back(std::nullopt);
            // plan.groups.size() is the index a new group will get, so hash, text and group must
            // be pushed together to stay aligned. A hash seen before keeps its first group.
            auto [g, fresh] = group_of.try_emplace(chunk.row.hash, plan.groups.size());
            if (fresh) {
                plan.pending_hashes.push_back(chunk.row.hash);
                plan.pending_texts.push_back(std::move(chunk.text));
                plan.groups.emplace_back();
            }
            plan.groups[g->second].push_back(pos);
        }
        // The row is moved last because its hash is read above; pos was taken before this push and
        // so is the row's own index.
        plan.rows.push_back(std::move(chunk.row));
    }
    // Chunks A, B, A with a cached B report total 3, reuse 1, pending 1: pending counts distinct
    // texts, so reuse and pending need not add up to total.
    on_stage(StageChunk{plan.rows.size(), reuse, plan.pending_texts.size()});
    return plan;
}

// Gives each row its vector, from plan.cached or through groups from the new vectors, and saves
// them in row order. vectors[i] must belong to plan.pending_texts[i]. The checks run before
// save_index, so a wrong count or dimension throws before anything is written.
void write_index(const fs::path& root, const fs::path& dir, const std::string& provide_id, std::uint64_t dim,
                 const IndexPlan& plan, const std::vector<std::vector<float>>& vectors, const StageCallback& on_stage) {
    std::vector<const semantic::Quantized*> slot(plan.rows.size(), nullptr);
    for (std::size_t r = 0; r < plan.rows.size(); ++r)
        if (plan.cached[r]) slot[r] = &*plan.cached[r];
    std::vector<semantic::Quantized> quantized;
    quantized.reserve(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (vectors[i].size() != dim)
            throw Error(fmt::format("vector dimension mismatch: configured {} actual {}", dim, vectors[i].size()));
        if (i >= plan.groups.size()) throw Error("vector count exceeds pending chunk count");
        quantized.push_back(semantic::quantize(vectors[i]));
    }
    // Pointers are taken only now that quantized is complete: it must not grow while slot refers
    // to its elements.
    for (std::size_t i = 0; i < quantized.size(); ++i)
        for (auto r : plan.groups[i]) slot[r] = &quantized[i];
    std::vector<std::int8_t> bytes;
    bytes.reserve(plan.rows.size() * dim);
    for (const auto* v : slot) {
        // A null slot means that a pending group got no vector, as when vectors is shorter than
        // groups. The size test catches a cached vector of another length, which would shift the
        // bytes of the rows after it.
        if (!v || v->size() != dim) throw Error("missing vector");
        bytes.insert(bytes.end(), v->begin(), v->end());
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto meta = semantic::build_meta(root, provide_id, dim, plan.rows.size(), now);
    try {
        semantic::save_index(dir, meta, plan.manifest, plan.rows, bytes);
    } catch (const std::exception& e) {
        throw Error("failed to write index", e);
    }
    // Reported after save_index has returned, so a failed write never shows a save stage.
    on_stage(StageSave{plan.rows.size()});
}

// out.rows is returned whole, not cut down to the prefix, so row positions stay those of the saved
// index; the prefix acts through the mask alone.
ScopedSearch search_index_scoped(const fs::path& dir, std::size_t dim, const std::vector<float>& query, std::size_t k,
                                 const std::optional<std::string>& prefix) {
    ScopedSearch out;
    try {
        out.rows = semantic::load_rows(dir);
    } catch (const std::exception& e) {
        throw Error("failed to read index", e);
    }
    std::vector<std::int8_t> vectors;
    try {
        vectors = semantic::load_vectors(dir, out.rows.size(), dim);
    } catch (const std::exception& e) {
        throw Error("failed to read vectors", e);
    }
    std::optional<std::vector<bool>> mask;
    // Entry i of the mask tells whether row i lies under the prefix. Without a prefix a null mask
    // is passed, not one that is true everywhere.
    if (prefix) {
        mask.emplace(out.rows.size());
        for (std::size_t i = 0; i < out.rows.size(); ++i) (*mask)[i] = index_scope::path_in_prefix(out.rows[i].path, prefix);
    }
    out.hits = semantic::search_filtered(query, vectors, dim, k, mask ? &*mask : nullptr);
    return out;
}

std::optional<std::pair<std::uint64_t, std::int64_t>> index_summary(const fs::path& dir) {
    auto meta = semantic::load_meta(dir);
    if (!meta) return std::nullopt;
    return std::pair{meta->chunk_count, meta->built_at};
}

std::shared_ptr<StageList> collect_stages() { return std::make_shared<StageList>(); }

}  // namespace code_index

namespace {

// Splits a multi-line setting into trimmed, non-empty lines: "a\r\n\nb" gives a and b. An unset
// value gives none.
std::vector<std::string> setting_lines(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    if (!value) return out;
    std::string_view rest = *value;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        // On the last line nl is npos, and npos + 1 would wrap to 0 and repeat that line forever,
        // so the rest is emptied instead.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto t = utf8_util::trim(line);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// The stages are swapped out under the mutex and reported after it is released, so a slow callback
// cannot block a job that adds stages, and a second drain does not repeat them.
void drain(const std::shared_ptr<code_index::StageList>& list, const CodeIndexBuilder::Progress& progress) {
    std::vector<code_index::IndexStage> stages;
    {
        std::lock_guard lock(list->mu);
        stages.swap(list->stages);
    }
    if (progress)
        for (const auto& s : stages) progress(s);
}

// The callback owns a share of the list, so it stays valid in a blocking job that outlives the
// coroutine that started it.
code_index::StageCallback appender(const std::shared_ptr<code_index::StageList>& list) {
    return [list](const code_index::IndexStage& s) {
        std::lock_guard lock(list->mu);
        list->stages.push_back(s);
    };
}

}  // namespace

CodeIndexBuilder::CodeIndexBuilder(std::shared_ptr<ConfigService> config, std::shared_ptr<AiProvideService> ai_provide)
    : config_(std::move(config)), ai_provide_(std::move(ai_provide)) {}

std::filesystem::path CodeIndexBuilder::index_dir(const std::filesystem::path& root) {
    return code_index::semantic::index_dir(data_dir::from_env(), root);
}

// Spellings that differ only in case or slash direction, such as C:\Work and c:/work, give one key
// and so wait for the same lock.
std::string CodeIndexBuilder::lock_key(const std::filesystem::path& root) {
    std::string s = utf8_util::to_lower(utf8_util::to_lossy(root.native()));
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Unset, 0 and negative settings give 64, and large ones are capped: 32 stays 32, 1000 becomes
// 256. The sign is tested before the cast, which would turn -1 into a huge number.
std::uint32_t CodeIndexBuilder::batch_size_of(std::optional<std::int32_t> setting) {
    if (!setting || *setting <= 0) return kDefaultBatch;
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(*setting), kMaxBatch);
}

// Two kinds of failure are kept apart. A local model without an id or dimension throws at once. A
// cloud setup lacking either, or an id without a provider record, gives none, which lets
// resolve_target refresh and try again.
CodeIndexBuilder::Task<std::optional<EmbedTarget>> CodeIndexBuilder::try_resolve_target() const {
    auto row = co_await config_->select_config();
    if (!row) throw to_error(ResultCode::ConfigMissing);
    const bool cloud = row->embedding_use_cloud;
    auto id = entity::config::resolve_embedding_provide_id(*row);
    auto dim = entity::config::resolve_embedding_dim(*row);
    if (!cloud && !id)
        throw Error("code index is set to a local embedding model in settings, but no model is selected");
    if (!cloud && !dim)
        throw Error("code index is set to a local embedding model in settings, but no vector dimension is set");
    if (!id || !dim) co_return std::nullopt;
    const auto batch = batch_size_of(row->embedding_batch_size);
    auto provide = co_await ai_provide_->find_by_id(*id);
    if (!provide) co_return std::nullopt;
    co_return EmbedTarget{provide->get(), static_cast<std::uint32_t>(*dim), batch};
}

// Refreshes the system config and then the cloud model list only when the stored settings give no
// target, and tries once more. A failed config refresh ends the attempt; a failed list refresh is
// only logged, as the second lookup may still succeed.
CodeIndexBuilder::Task<EmbedTarget> CodeIndexBuilder::resolve_target() const {
    if (auto target = co_await try_resolve_target()) co_return std::move(*target);
    std::optional<Error> refresh_error;
    try {
        co_await config_->refresh_system_config();
    } catch (const std::exception& e) {
        refresh_error.emplace("failed to refresh system config", e);
    }
    if (refresh_error) throw *refresh_error;
    try {
        co_await ai_provide_->refresh_cloud();
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 刷新云端模型列表失败: {}", detailed(e));
    }
    if (auto target = co_await try_resolve_target()) co_return std::move(*target);
    throw Error("server has no embedding model configured for code index");
}

// The saved folder list passes through normalize_index_dirs first, so refused, repeated or nested
// entries do not reach the scope; their refusal lines are dropped here.
CodeIndexBuilder::Task<code_index::index_scope::IndexScope> CodeIndexBuilder::resolve_scope(std::string target) const {
    auto row = co_await config_->select_config();
    std::vector<std::string> dirs = row ? setting_lines(row->index_dirs) : std::vector<std::string>{};
    auto accepted = code_index::index_guard::normalize_index_dirs(dirs).accepted;
    co_return code_index::index_scope::resolve_index_scope(target, accepted);
}

CodeIndexBuilder::Task<IndexIgnoreRules> CodeIndexBuilder::ignore_rules() const {
    auto row = co_await config_->select_config();
    if (!row) co_return IndexIgnoreRules{};
    co_return IndexIgnoreRules{setting_lines(row->index_ignore), row->index_include_tests};
}

CodeIndexBuilder::Task<KeyedLocks::Guard> CodeIndexBuilder::lock(const std::filesystem::path& root) const {
    co_return co_await locks_.lock(lock_key(root));
}

// The target is resolved before the lock is taken, so a missing model fails without waiting for
// another build of the folder, and a refresh does not hold up other builds. The guard then moves
// into build_locked.
CodeIndexBuilder::Task<std::uint64_t> CodeIndexBuilder::ensure_index(std::filesystem::path root, Progress progress,
                                                                   bool force) const {
    auto dir = index_dir(root);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(fmt::format("failed to create index dir: {}", dir.native()), Error(ec.message()));
    auto target = co_await resolve_target();
    auto guard = co_await lock(root);
    co_return co_await build_locked(std::move(root), std::move(dir), std::move(target), force, std::move(progress),
                                    std::move(guard));
}

// Runs with the lock held. Index files are written by the last job only, so an earlier error
// leaves them as they were, and batches already checkpointed can be reused by the next unforced
// build.
CodeIndexBuilder::Task<std::uint64_t> CodeIndexBuilder::build_locked(std::filesystem::path root,
                                                                   std::filesystem::path dir, EmbedTarget target,
                                                                   bool force, Progress progress,
                                                                   KeyedLocks::Guard held) const {
    auto rules = co_await ignore_rules();
    auto stages = code_index::collect_stages();
    const std::string provide_id = target.provide.id;
    const std::uint64_t dim = target.dim;
    // Named jobs: g++ 12 destroys a capturing lambda temporary of a co_await twice.
    auto on_plan = appender(stages);
    std::function<std::optional<code_index::IndexPlan>()> plan_job = [root, dir, rules, provide_id, dim, force, held,
                                                                       on_plan] {
        return code_index::plan_index(root, dir, rules.patterns, rules.include_tests, provide_id, dim, force, on_plan);
    };
    auto plan = co_await runtime::blocking(std::move(plan_job));
    // The plan job is over, so its scan and chunk stages are reported here together, ahead of the
    // embed stages.
    drain(stages, progress);
    // A fresh index ends here with 0. The end of the function also returns 0 when the folder
    // changed but its texts were all cached, and then the index is still written.
    if (!plan) co_return 0;

    std::vector<std::vector<float>> vectors;
    if (!plan->pending_texts.empty()) {
        auto hashes = plan->pending_hashes;
        // first is the batch's offset in the pending texts, so batch[j] belongs to hashes[first +
        // j]: with first 64, entry 2 is stored under hashes[66]. The second bound keeps the index
        // in range if a batch brings more vectors than texts.
        auto sink = [hashes, dir](std::size_t first, const std::vector<std::vector<float>>& batch) {
            std::vector<std::pair<std::string, code_index::semantic::Quantized>> pairs;
            for (std::size_t j = 0; j < batch.size() && first + j < hashes.size(); ++j)
                pairs.emplace_back(hashes[first + j], code_index::semantic::quantize(batch[j]));
            code_index::semantic::append_vector_cache(dir, pairs);
        };
        auto report = [progress](std::size_t done, std::size_t total) {
            if (progress) progress(code_index::StageEmbed{done, total});
        };
        try {
            vectors = co_await code_index::embed_client::embed_all_with_sink(plan->pending_texts, target.provide,
                                                                            target.batch_size, report, sink);
        } catch (const std::exception& e) {
            throw Error("embedding failed", e);
        }
    }
    // Vectors are matched to texts by position alone, so a wrong count must stop the build before
    // the write. With nothing pending both sides are 0.
    if (vectors.size() != plan->pending_texts.size())
        throw Error(fmt::format("vector count mismatch: pending {} returned {}", plan->pending_texts.size(), vectors.size()));

    // Read before the move below, which takes the texts out of plan.
    const std::uint64_t pending = plan->pending_texts.size();
    auto written = code_index::collect_stages();
    // Copies of the job share one plan and one set of vectors through these pointers, which also
    // keep both alive if the coroutine is dropped during the write.
    auto shared_plan = std::make_shared<code_index::IndexPlan>(std::move(*plan));
    auto shared_vectors = std::make_shared<std::vector<std::vector<float>>>(std::move(vectors));
    auto on_write = appender(written);
    std::function<void()> write_job = [root, dir, provide_id, dim, shared_plan, shared_vectors, held, on_write] {
        code_index::write_index(root, dir, provide_id, dim, *shared_plan, *shared_vectors, on_write);
    };
    co_await runtime::blocking(std::move(write_job));
    drain(written, progress);
    co_return pending;
}

VELMORA_COMPONENT(CodeIndexBuilder, 200, [](AppRegistry& app) {
    return std::make_shared<CodeIndexBuilder>(app.require<ConfigService>(), app.require<AiProvideService>());
});

}  // namespace velmora
