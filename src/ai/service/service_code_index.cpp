/*
 * Keeps each configured folder's code index current through a small state machine held in a shared
 * map of records. After a start-up delay, reload reads the configuration, matches records and
 * watchers to it and queues a catch-up build of each folder. From then on a watcher sends its
 * folder key through a channel to a task that marks the record dirty with a due time, and the
 * periodic loop builds the records whose time has come. build_one moves a record through building
 * to ready, dirty or failed, and status reads copies of the records. Reload must come before the
 * loop, since it creates the records the loop scans.
 */
#include "ai/service/service_code_index.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/store.hpp"
#include "ai/code_index/walker.hpp"
#include "ai/code_index/watcher.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace guard = code_index::index_guard;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kState = [](IndexDirState s) { return static_cast<std::int16_t>(s); };

struct RuntimeCell {
    // The folder as configured: the key is lower-cased, and this file system
    // tells letter case apart, so builds walk the folder as written.
    explicit RuntimeCell(std::string folder) : dir(std::move(folder)) {}
    // Guards dir and rt. It is held only for short field access and never across a co_await,
    // because a coroutine may resume on another thread.
    std::mutex mu;
    std::string dir;
    DirRuntime rt;
};
using CellPtr = std::shared_ptr<RuntimeCell>;

// An unbounded queue of folder keys with one waiting receiver. The wake-up
// channel holds at most one token, so a key pushed between the receiver's
// check and its wait is never missed.
class KeyChannel {
public:
    KeyChannel() : wake_(runtime::io().get_executor(), 1) {}

    void push(std::string key) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            queue_.push_back(std::move(key));
        }
        channel_wake(wake_);
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        channel_wake(wake_);
    }
    // The next key; none once the channel is closed and empty.
    asio::awaitable<std::optional<std::string>> next() {
        for (;;) {
            std::optional<std::string> key;
            bool closed = false;
            {
                // The queue and the closed flag are read under one lock, so the two checks below
                // judge the same moment.
                std::lock_guard lock(mu_);
                if (!queue_.empty()) {
                    key = std::move(queue_.front());
                    queue_.pop_front();
                }
                closed = closed_;
            }
            // Tested before the closed flag, so keys queued before the close are still delivered;
            // the end is reported only once the queue is empty.
            if (key) co_return key;
            if (closed) co_return std::nullopt;
            // A token only says that something may have changed. Several pushes can leave a single
            // token, and one can remain after its key was taken, so the loop goes back to the
            // queue after each wake-up.
            co_await wake_.async_receive(asio::use_awaitable);
        }
    }

private:
    std::mutex mu_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

class ChannelSender final : public KeySender {
public:
    explicit ChannelSender(std::shared_ptr<KeyChannel> channel) : channel_(std::move(channel)) {}
    // Each watcher's callback shares this sender, so the destructor runs when the last of them is
    // gone. Closing here is what ends the task that waits on the channel.
    ~ChannelSender() override { channel_->close(); }
    void send(std::string key) override { channel_->push(std::move(key)); }

private:
    std::shared_ptr<KeyChannel> channel_;
};

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The map holds records by shared pointer, so a build can go on with its record after reload has
// removed the key. Where both the map and a record are needed, cell->mu is taken inside the map's
// callback; calling into the map with cell->mu held would reverse that order. watchers_mu guards
// only the vector of watchers.
struct CodeIndexService::State {
    dao::ShardedMap<CellPtr> runtime;
    std::mutex watchers_mu;
    std::vector<std::unique_ptr<code_index::FileWatcher>> watchers;
};

// The short text kept in a record's stage while a build runs: 32 of 120 embedded gives
// "embed:32/120", and a chunk stage with total 50, reuse 40 and pending 10 gives "chunk:50/40/10".
std::string describe_stage(const code_index::IndexStage& stage) {
    struct Visit {
        std::string operator()(const code_index::StageScan& s) const { return fmt::format("scan:{}", s.files); }
        std::string operator()(const code_index::StageChunk& s) const {
            return fmt::format("chunk:{}/{}/{}", s.total, s.reuse, s.pending);
        }
        std::string operator()(const code_index::StageEmbed& s) const {
            return fmt::format("embed:{}/{}", s.done, s.total);
        }
        std::string operator()(const code_index::StageSave& s) const { return fmt::format("save:{}", s.chunks); }
    };
    return std::visit(Visit{}, stage);
}

CodeIndexService::CodeIndexService(std::shared_ptr<CodeIndex> index, std::shared_ptr<ConfigService> config,
                                   std::shared_ptr<CodeIndexBuilder> builder, Timing timing)
    : index_(std::move(index)),
      config_(std::move(config)),
      builder_(std::move(builder)),
      timing_(timing),
      state_(std::make_shared<State>()) {}

CodeIndexService::~CodeIndexService() = default;

std::optional<DirRuntime> CodeIndexService::runtime_of(const std::string& key) const {
    auto cell = state_->runtime.get(key);
    if (!cell) return std::nullopt;
    std::lock_guard lock((*cell)->mu);
    return (*cell)->rt;
}

// Does nothing for a key without a record, such as a late event for a folder that reload has
// dropped. Each call moves the due time forward, so a burst of changes leads to one build: with
// the default 20 seconds, changes at 0 and 15 seconds make the folder due at 35. The failure count
// is left alone, so a failed folder gets one new attempt and fails for good again if that goes
// wrong.
void CodeIndexService::mark_dirty(const std::string& key) const {
    state_->runtime.with(key, [&](const CellPtr& cell) {
        index_->invalidate(key);
        std::lock_guard lock(cell->mu);
        cell->rt.due = Clock::now() + timing_.debounce;
        // A running build keeps its state, so is_building stays true. The due time set above is
        // what tells build_one, when it finishes, that the folder changed meanwhile.
        if (cell->rt.state != kState(IndexDirState::Building)) cell->rt.state = kState(IndexDirState::Dirty);
    });
}

bool CodeIndexService::is_building(const std::string& key) const {
    auto cell = state_->runtime.get(key);
    if (!cell) return false;
    std::lock_guard lock((*cell)->mu);
    return (*cell)->rt.state == kState(IndexDirState::Building);
}

// Runs one build whatever the record's state or due time; choosing the moment is up to the
// callers: the loop, the catch-up and rebuild. A key without a record is ignored.
CodeIndexService::Task<void> CodeIndexService::build_one(std::string key) const {
    auto found = state_->runtime.get(key);
    if (!found) co_return;
    // This copy keeps the record alive through the build. If reload removes the key meanwhile, the
    // outcome goes into a record that the map no longer holds.
    CellPtr cell = *found;
    {
        std::lock_guard lock(cell->mu);
        cell->rt.state = kState(IndexDirState::Building);
        // Cleared before the build starts, so a due time found afterwards can only come from a
        // change reported during it.
        cell->rt.due.reset();
        cell->rt.error.reset();
    }
    // Captures the record and not the service, and formats the text before taking the lock.
    CodeIndexBuilder::Progress progress = [cell](const code_index::IndexStage& stage) {
        auto text = describe_stage(stage);
        std::lock_guard lock(cell->mu);
        cell->rt.stage = std::move(text);
    };
    std::optional<std::uint64_t> added;
    // Two texts of one error: the detailed one goes into the record that status shows, the
    // loggable one into the log.
    std::string failure, logged;
    fs::path root;
    {
        std::lock_guard lock(cell->mu);
        root = cell->dir;
    }
    try {
        added = co_await builder_->ensure_index(root, progress, false);
    } catch (const std::exception& e) {
        failure = detailed(e);
        logged = loggable(e);
    }
    // Held to the end of the function, which is allowed because no co_await follows.
    std::lock_guard lock(cell->mu);
    auto& rt = cell->rt;
    rt.stage.reset();
    // Tests whether a count was returned, not its value: a build that encoded nothing new returns
    // 0 and is still a success.
    if (added) {
        rt.state = kState(IndexDirState::Ready);
        rt.failures = 0;
        spdlog::info("[ai] 后台索引完成 dir={} 新编码={}", key, *added);
    } else {
        rt.error = failure;
        spdlog::warn("[ai] 后台索引失败 dir={} error={}", key, logged);
        // With kRetries at 3, the first three failures in a row raise the count to 1, 2 and 3 and
        // each schedule a retry; the fourth finds 3 and ends in Failed. A success sets the count
        // back to 0.
        if (rt.failures >= kRetries) {
            rt.state = kState(IndexDirState::Failed);
        } else {
            rt.failures += 1;
            rt.state = kState(IndexDirState::Dirty);
            // Replaces any due time set by a change during the build, so the retry covers that
            // change too.
            rt.due = Clock::now() + timing_.retry;
            co_return;
        }
    }
    // A change reported while the build ran wants another one.
    if (rt.due) rt.state = kState(IndexDirState::Dirty);
}

// Skips the debounce and also works on a failed folder. Only an unknown folder is reported to the
// caller; the result of the build shows up later in the folder's record. The failure count is not
// reset here, so a failed folder that fails again stays failed.
void CodeIndexService::rebuild(const std::string& dir) const {
    auto key = guard::normalize(dir);
    if (!state_->runtime.get(key)) throw Error(fmt::format("directory is not in the index configuration: {}", dir));
    // "code-index-rebuild"
    TaskGroup::global().spawn([](std::shared_ptr<const CodeIndexService> self, std::string key) -> Task<void> {
        // self and key are parameters rather than captures: parameters are copied into the
        // coroutine frame, while the temporary lambda is destroyed as soon as spawn returns. self
        // also keeps the service alive during the build.
        co_await self->build_one(std::move(key));
    }(self(), std::move(key)));
}

// Folders that break the path rules are turned down first, then the rest are measured one after
// another. Each rejected folder adds a line to errors and the others go on, so one bad entry does
// not sink the list. Nothing is saved here.
CodeIndexService::Task<ScreenedDirs> CodeIndexService::screen_dirs(std::vector<std::string> dirs) const {
    auto normalized = guard::normalize_index_dirs(dirs);
    ScreenedDirs out;
    out.errors = std::move(normalized.errors);
    IndexIgnoreRules rules;
    try {
        rules = co_await builder_->ignore_rules();
    } catch (const std::exception&) {
        // Screening goes on with default rules when the configured ones cannot be read.
        rules = IndexIgnoreRules{};
    }
    for (const auto& dir : normalized.accepted) {
        std::optional<code_index::walker::IndexProbe> probe;
        std::string probe_error, schedule_error;
        // Copies dir and rules, so the job on the blocking pool does not depend on the loop's
        // variables.
        std::function<code_index::walker::IndexProbe()> job = [dir, rules] {
            return code_index::walker::probe_index_size(dir, rules.patterns, rules.include_tests, kProbeLimit);
        };
        try {
            probe = co_await runtime::blocking(std::move(job));
        } catch (const Error& e) {
            probe_error = e.detailed();
        } catch (const std::exception& e) {
            schedule_error = e.what();
        }
        if (!schedule_error.empty()) {
            out.errors.push_back(fmt::format("{}: failed to schedule probe {}", dir, schedule_error));
        } else if (!probe) {
            // An Error thrown by the probe ends up here; other standard exceptions take the branch
            // above.
            out.errors.push_back(fmt::format("{}: failed to probe directory {}", dir, probe_error));
        } else if (probe->exceeded) {
            out.errors.push_back(fmt::format(
                "{}: source code alone already exceeds {} MB and is still growing; the directory is too large to "
                "index as a whole, choose a more specific subdirectory",
                dir, kProbeLimit / 1048576));
        } else {
            spdlog::info("[ai] 目录体量 dir={} 文件={} 体积={}MB", dir, probe->files, probe->bytes / 1048576);
            out.accepted.push_back(dir);
        }
    }
    co_return out;
}

// Joins two sources: the live record for state, stage and error, and the index on disk for chunk
// count and build time. A folder without a record keeps the default values of its entry.
CodeIndexService::Task<std::vector<IndexDirStatus>> CodeIndexService::status() const {
    auto configured = co_await config_->select_index_dirs();
    auto accepted = guard::normalize_index_dirs(configured).accepted;
    std::vector<IndexDirStatus> out;
    for (const auto& dir : accepted) {
        IndexDirStatus s;
        s.dir = dir;
        if (auto rt = runtime_of(guard::normalize(dir))) {
            s.state = rt->state;
            s.stage = rt->stage;
            s.error = rt->error;
        }
        out.push_back(std::move(s));
    }
    // Only the index's meta file of each folder is read.
    std::function<void()> summaries = [&out] {
        for (auto& s : out) {
            // Caught per folder, so one unreadable index does not cost the following folders their
            // summary.
            try {
                if (auto sum = code_index::index_summary(CodeIndexBuilder::index_dir(s.dir))) {
                    s.chunk_count = sum->first;
                    s.built_at = sum->second;
                }
            } catch (const std::exception&) {
                // No data directory: no index to report.
            }
        }
    };
    co_await runtime::blocking(std::move(summaries));
    co_return out;
}

std::unique_ptr<code_index::FileWatcher> CodeIndexService::spawn_watcher(const std::string& dir,
                                                                         const std::string& key,
                                                                         std::shared_ptr<KeySender> sender) const {
    // The whole folder counts, ignored folders too; lost events mark nothing.
    return std::make_unique<code_index::FileWatcher>(
        fs::path(dir), [key, sender = std::move(sender)](code_index::WatchEvent e) {
            using code_index::WatchEvent;
            if (e == WatchEvent::Create || e == WatchEvent::Modify || e == WatchEvent::Remove) sender->send(key);
        });
}

// Records whose key is still configured survive with their state and failure count; only the
// watchers are all rebuilt. A folder whose watcher cannot start is still kept and built, but its
// changes go unnoticed until a later reload.
CodeIndexService::Task<void> CodeIndexService::reload() const {
    auto configured = co_await config_->select_index_dirs();
    auto normalized = guard::normalize_index_dirs(configured);
    for (const auto& line : normalized.errors) spdlog::warn("[ai] 跳过无效索引目录 {}", line);
    std::vector<std::string> keys;
    for (const auto& dir : normalized.accepted) keys.push_back(guard::normalize(dir));

    // Collected first and removed afterwards, so the map is not changed while it is being walked.
    std::vector<std::string> gone;
    state_->runtime.for_each([&](const std::string& key, const CellPtr&) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) gone.push_back(key);
    });
    for (const auto& key : gone) state_->runtime.remove(key);

    auto channel = std::make_shared<KeyChannel>();
    std::shared_ptr<KeySender> sender = std::make_shared<ChannelSender>(channel);
    std::vector<std::unique_ptr<code_index::FileWatcher>> watchers;
    for (std::size_t i = 0; i < normalized.accepted.size(); ++i) {
        const auto& dir = normalized.accepted[i];
        const auto& key = keys[i];
        auto cell = state_->runtime.get_or_insert(key, [&dir] { return std::make_shared<RuntimeCell>(dir); });
        {
            // A kept record may hold an older spelling of the same folder, since keys ignore
            // letter case; builds must use the spelling now configured.
            std::lock_guard lock(cell->mu);
            cell->dir = dir;
        }
        // A watch per folder of the tree: blocking work.
        std::function<std::unique_ptr<code_index::FileWatcher>()> start_watch = [this, &dir, &key, sender] {
            return spawn_watcher(dir, key, sender);
        };
        std::string failure;
        try {
            watchers.push_back(co_await runtime::blocking(std::move(start_watch)));
        } catch (const std::exception& e) {
            failure = loggable(e);
        }
        if (!failure.empty()) spdlog::warn("[ai] 监听目录失败 dir={} error={}", dir, failure);
    }
    {
        // Only the swap happens under the lock. The old watchers are destroyed after it is
        // released, so their shutdown does not hold up on_exit.
        std::lock_guard lock(state_->watchers_mu);
        state_->watchers.swap(watchers);
    }
    // The old watchers stop here, and with them their channel and dirty task.
    watchers.clear();
    // Drops the local reference so that only the watchers keep the channel open. Without this the
    // channel would stay open until reload returns; if no watcher started, it closes here and the
    // task below ends at once.
    sender.reset();

    // "code-index-dirty"
    TaskGroup::global().spawn([](std::shared_ptr<const CodeIndexService> self,
                                 std::shared_ptr<KeyChannel> channel) -> Task<void> {
        for (;;) {
            auto key = co_await channel->next();
            if (!key) co_return;
            self->mark_dirty(*key);
        }
    }(self(), channel));
    spdlog::info("[ai] 已装载 {} 个索引目录", normalized.accepted.size());
    schedule_catch_up(std::move(keys));
}

// Builds the folders one after another in a single task. A folder that is already building when
// its turn comes is passed over.
void CodeIndexService::schedule_catch_up(std::vector<std::string> keys) const {
    if (keys.empty()) return;
    // "code-index-catch-up"
    TaskGroup::global().spawn([](std::shared_ptr<const CodeIndexService> self,
                                 std::vector<std::string> keys) -> Task<void> {
        for (const auto& key : keys) {
            if (self->is_building(key)) continue;
            co_await self->build_one(key);
        }
    }(self(), std::move(keys)));
}

// Builds run one at a time and the next pause starts after the last of them, so a long build
// delays the next scan. With the defaults and nothing else building, a folder is picked up within
// about 5 seconds of falling due.
CodeIndexService::Task<void> CodeIndexService::run_loop() const {
    for (;;) {
        co_await sleep_for(timing_.period);
        std::vector<std::string> due;
        auto now = Clock::now();
        state_->runtime.for_each([&](const std::string& key, const CellPtr& cell) {
            std::lock_guard lock(cell->mu);
            if (cell->rt.state == kState(IndexDirState::Dirty) && cell->rt.due && *cell->rt.due <= now)
                due.push_back(key);
        });
        // Started outside the walk above, because build_one suspends and locks the same record
        // mutex that the callback holds.
        for (const auto& key : due) co_await build_one(key);
    }
}

// Returns as soon as the task is spawned, so the start-up delay does not hold up the application.
CodeIndexService::Task<void> CodeIndexService::start() {
    // "code-index-loop"
    TaskGroup::global().spawn([](std::shared_ptr<const CodeIndexService> self, Clock::duration delay) -> Task<void> {
        co_await sleep_for(delay);
        co_await self->reload();
        co_await self->run_loop();
    }(self(), timing_.startup));
    co_return;
}

// Takes the watchers out under the lock and destroys them outside it. Their callbacks held the
// last senders, so the channel closes and the task that marks folders dirty ends.
CodeIndexService::Task<void> CodeIndexService::on_exit() {
    std::vector<std::unique_ptr<code_index::FileWatcher>> dropped;
    {
        std::lock_guard lock(state_->watchers_mu);
        dropped.swap(state_->watchers);
    }
    dropped.clear();
    co_return;
}

VELMORA_COMPONENT(CodeIndexService, 200, [](AppRegistry& app) {
    return std::make_shared<CodeIndexService>(app.require<CodeIndex>(), app.require<ConfigService>(),
                                              app.require<CodeIndexBuilder>());
});

}  // namespace velmora
