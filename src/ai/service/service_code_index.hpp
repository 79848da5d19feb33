// The configured code-index folders kept indexed in the background: one
// runtime record per folder with its state (0 unbuilt, 1 dirty, 2 building,
// 3 ready, 4 failed), builds with retries, a watcher per folder whose changes
// make it dirty, the catch-up after every reload, the size screening of a new
// list, and the status the settings page shows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/code_index/index_builder.hpp"
#include "base/base_app.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class CodeIndex;
class ConfigService;

namespace code_index {
class FileWatcher;
}

struct DirRuntime {
    std::optional<std::string> stage;
    std::optional<std::string> error;
    std::optional<std::chrono::steady_clock::time_point> due;
    std::uint64_t failures = 0;
    std::int16_t state = 0;
};

enum class IndexDirState : std::int16_t { Unbuilt = 0, Dirty = 1, Building = 2, Ready = 3, Failed = 4 };

struct ScreenedDirs {
    std::vector<std::string> accepted;
    std::vector<std::string> errors;
};

// "scan:{}", "chunk:{}/{}/{}", "embed:{}/{}", "save:{}".
std::string describe_stage(const code_index::IndexStage& stage);

// The sending end of one reload's channel of folder keys; the channel closes
// when the last sender is dropped.
class KeySender {
public:
    virtual ~KeySender() = default;
    // Never blocks; a key sent after the channel closed is dropped.
    virtual void send(std::string key) = 0;
};

struct CodeIndexTiming {
    using Duration = std::chrono::steady_clock::duration;
    Duration startup = std::chrono::seconds(15);   // before the first reload
    Duration period = std::chrono::seconds(5);     // between scans for due folders
    Duration debounce = std::chrono::seconds(20);  // after a change report
    Duration retry = std::chrono::seconds(45);     // after a failed build
};

class CodeIndexService : public BaseApp, public std::enable_shared_from_this<CodeIndexService> {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    using Duration = std::chrono::steady_clock::duration;

    using Timing = CodeIndexTiming;
    // Three retries after a failure; the fourth failure in a row is final.
    static constexpr std::uint64_t kRetries = 3;
    static constexpr std::uint64_t kProbeLimit = 300ull * 1048576;

    CodeIndexService(std::shared_ptr<CodeIndex> index, std::shared_ptr<ConfigService> config,
                     std::shared_ptr<CodeIndexBuilder> builder, Timing timing = {});
    ~CodeIndexService() override;
    std::string_view name() const override { return "CodeIndexService"; }
    bool is_core() const override { return false; }
    // Spawns the loop: after the start-up delay a reload, then the due builds.
    Task<void> start() override;
    // Drops the watchers.
    Task<void> on_exit() override;

    void mark_dirty(const std::string& key) const;
    bool is_building(const std::string& key) const;
    // Never fails: the outcome goes into the folder's record and the log.
    Task<void> build_one(std::string key) const;
    // Starts a build of a configured folder at once; throws for any other.
    void rebuild(const std::string& dir) const;
    Task<ScreenedDirs> screen_dirs(std::vector<std::string> dirs) const;
    Task<std::vector<IndexDirStatus>> status() const;

    // Reads the configured folders again: records kept, made and dropped,
    // every watcher replaced, then the catch-up over all of them.
    Task<void> reload() const;
    Task<void> run_loop() const;
    std::unique_ptr<code_index::FileWatcher> spawn_watcher(const std::string& dir, const std::string& key,
                                                           std::shared_ptr<KeySender> sender) const;
    void schedule_catch_up(std::vector<std::string> keys) const;

    // A copy of a folder's record.
    std::optional<DirRuntime> runtime_of(const std::string& key) const;

    struct State;

private:
    std::shared_ptr<const CodeIndexService> self() const { return shared_from_this(); }

    std::shared_ptr<CodeIndex> index_;
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<CodeIndexBuilder> builder_;
    Timing timing_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
