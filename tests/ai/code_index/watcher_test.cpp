// The recursive folder watcher over inotify on real trees: event kinds,
// folders made later, lost events, and a folder that cannot be watched.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "ai/code_index/watcher.hpp"
#include "support/async.hpp"
#include "tree.hpp"

namespace velmora::test {
namespace watcher_test {

using code_index::FileWatcher;
using code_index::WatchEvent;

struct Seen {
    std::mutex mu;
    std::vector<WatchEvent> events;
    void add(WatchEvent e) {
        std::lock_guard lock(mu);
        events.push_back(e);
    }
    std::size_t count(WatchEvent e) {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
    }
    void clear() {
        std::lock_guard lock(mu);
        events.clear();
    }
};

TEST(Watcher, ReportsCreateModifyAndRemoveAnywhereBelowTheFolder) {
    Tree t;
    t.write("deep/er/a.rs", "fn a() {}\n");
    Seen seen;
    FileWatcher w(t.root, [&](WatchEvent e) { seen.add(e); });

    t.write("deep/er/b.rs");
    EXPECT_TRUE(eventually([&] { return seen.count(WatchEvent::Create) >= 1; }));
    std::ofstream(t.path("deep/er/a.rs"), std::ios::app) << "// more\n";
    EXPECT_TRUE(eventually([&] { return seen.count(WatchEvent::Modify) >= 1; }));
    fs::remove(t.path("deep/er/b.rs"));
    EXPECT_TRUE(eventually([&] { return seen.count(WatchEvent::Remove) >= 1; }));

    // A folder made after the start is watched as well, with what it holds.
    fs::create_directories(t.path("later/inner"));
    EXPECT_TRUE(eventually([&] { return seen.count(WatchEvent::Create) >= 2; }));
    seen.clear();
    t.write("later/inner/c.rs");
    EXPECT_TRUE(eventually([&] { return seen.count(WatchEvent::Create) >= 1; }));
}

// The data directory below a watched folder is not watched: its database
// and logs change all the time and the index never reads them.
TEST(Watcher, TheDataDirectoryBelowTheFolderIsNotWatched) {
    Tree t;
    t.write("app data/logs/a.log");
    t.write("src/a.rs");
    ScopedEnv env{"VELMORA_DATA_DIR", t.path("app data").string()};
    Seen seen;
    FileWatcher w(t.root, [&](WatchEvent e) { seen.add(e); });

    // Events come in order: one from the data directory would come first.
    t.write("app data/logs/b.log");
    t.write("app data/c.db");
    t.write("src/b.rs");
    ASSERT_TRUE(eventually([&] { return seen.count(WatchEvent::Create) >= 1; }));
    EXPECT_EQ(seen.count(WatchEvent::Create), 1u);
}

TEST(Watcher, LostEventsAreReportedAsOtherAndTheWatcherGoesOn) {
    int max_queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "inotify queue limit " << max_queued;
    Tree t;
    Seen seen;
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    FileWatcher w(t.root, [&](WatchEvent e) {
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return open; });
        seen.add(e);
    });
    // The handler holds the watcher's thread, so the kernel queue fills up.
    for (int i = 0; i < max_queued + 100; ++i) std::ofstream(t.path("f" + std::to_string(i)));
    {
        std::lock_guard lock(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    EXPECT_TRUE(eventually([&] { return seen.count(WatchEvent::Other) == 1; }, std::chrono::seconds(30)));
    seen.clear();
    t.write("after.rs");
    EXPECT_TRUE(eventually([&] { return seen.count(WatchEvent::Create) >= 1; }, std::chrono::seconds(30)));
}

TEST(Watcher, AFolderThatCannotBeWatchedIsAnError) {
    Tree t;
    EXPECT_EQ(error_text([&] { FileWatcher w(t.path("missing"), [](WatchEvent) {}); }),
              "watch " + t.path("missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace velmora::test
