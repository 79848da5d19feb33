// The code-index service over a real settings row, the embeddings peer and
// real trees, with its waits shortened: states through builds, failures and
// retries, change reports from the watchers, the catch-up, rebuilds, the size
// screening and reloads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/store.hpp"
#include "ai/service/service_code_index.hpp"
#include "base/task_hub.hpp"
#include "index_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace service_test {

using namespace std::chrono_literals;
namespace guard = code_index::index_guard;

class Service : public IndexDbTest {
protected:
    void SetUp() override {
        IndexDbTest::SetUp();
        if (HasFatalFailure()) return;
        index = std::make_shared<CodeIndex>();
        service = std::make_shared<CodeIndexService>(index, config, builder, timing);
        a.write("src/lib.rs", "fn alpha() {\n    one();\n}\n");
        a.write("notes.txt", "some notes\n");
    }
    void TearDown() override {
        // The loop and its builds hold the service; none may outlive the test's database.
        TaskGroup::global().abort();
        eventually([] { return TaskGroup::global().task_count() == 0; }, 10s);
        if (service) run_async(service->on_exit());
        IndexDbTest::TearDown();
    }

    void configure(std::vector<std::string> dirs) { run_async(config->save_index_dirs(std::move(dirs))); }
    std::string key(const Tree& t) const { return guard::normalize(t.root.native()); }
    std::int16_t state_of(const Tree& t) {
        auto rt = service->runtime_of(key(t));
        return rt ? rt->state : -1;
    }
    bool wait_state(const Tree& t, std::int16_t s, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return state_of(t) == s; }, limit);
    }
    std::vector<IndexDirStatus> status() { return run_async(service->status()); }
    std::size_t count_lines(const LogCapture& logs, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& l : logs.lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    CodeIndexService::Timing timing{0ms, 50ms, 600ms, 400ms};
    Tree a;
    std::shared_ptr<CodeIndex> index;
    std::shared_ptr<CodeIndexService> service;
};

TEST_F(Service, TheCatchUpBuildsEachFolderOnceWithStagesAndAnIndexSummary) {
    // Letter case tells folders apart here: the second is built as written, not by its key.
    Tree tree_b;
    tree_b.write("Mixed/main.py", "def main():\n    pass\n");
    const fs::path b_dir = tree_b.path("Mixed");
    configure({a.root.string(), b_dir.string()});
    LogCapture logs;
    // Slow embeddings: the first folder shows its stage, the second waits unbuilt.
    peer.control({{"delay_ms", 700}});
    run_async(service->reload());
    EXPECT_EQ(logs.count("[ai] 已装载 2 个索引目录"), 1u);
    ASSERT_TRUE(eventually([&] {
        auto s = status();
        return s.size() == 2 && s[0].state == 2 && s[0].stage && s[0].stage->rfind("chunk:", 0) == 0;
    }));
    auto during = status();
    EXPECT_EQ(during[1], (IndexDirStatus{b_dir.string(), 0, 0, 0, std::nullopt, std::nullopt}));
    ASSERT_TRUE(wait_state(a, 3));
    ASSERT_TRUE(eventually([&] { return status()[1].state == 3; }, 20s));
    for (const auto& s : status()) {
        EXPECT_EQ(s.state, 3);
        EXPECT_GT(s.chunk_count, 0u) << s.dir;
        EXPECT_GT(s.built_at, 0) << s.dir;
        EXPECT_EQ(s.stage, std::nullopt);
        EXPECT_EQ(s.error, std::nullopt);
    }
    EXPECT_EQ(count_lines(logs, "[ai] 后台索引完成 dir=" + key(a) + " 新编码="), 1u);
    EXPECT_EQ(describe_stage(code_index::StageEmbed{3, 9}), "embed:3/9");
    EXPECT_EQ(describe_stage(code_index::StageScan{4}), "scan:4");
    EXPECT_EQ(describe_stage(code_index::StageChunk{5, 2, 3}), "chunk:5/2/3");
    EXPECT_EQ(describe_stage(code_index::StageSave{7}), "save:7");
}

TEST_F(Service, ThreeRetriesThenFailedUntilAChangeAndOneSuccessResetsTheCount) {
    configure({a.root.string()});
    peer.control({{"status", 500}, {"body", "peer down"}});
    LogCapture logs;
    run_async(service->start());
    // Each failure: back to dirty with the retry pending, then failed after the fourth.
    std::vector<std::uint64_t> failures_seen;
    ASSERT_TRUE(eventually([&] {
        auto rt = service->runtime_of(key(a));
        if (rt && rt->state == 1 && (failures_seen.empty() || failures_seen.back() != rt->failures))
            failures_seen.push_back(rt->failures);
        return rt && rt->state == 4;
    }, 30s));
    EXPECT_EQ(failures_seen, (std::vector<std::uint64_t>{1, 2, 3}));
    auto rt = *service->runtime_of(key(a));
    EXPECT_EQ(rt.failures, 3u);
    ASSERT_TRUE(rt.error);
    EXPECT_NE(rt.error->find(": "), std::string::npos) << *rt.error;
    EXPECT_NE(rt.error->find("peer down"), std::string::npos) << *rt.error;
    EXPECT_EQ(count_lines(logs, "[ai] 后台索引失败 dir=" + key(a) + " error="), 4u);
    EXPECT_EQ(status()[0].error, rt.error);

    // Failed: no retry is scheduled; a change builds again, and failing ends in state 4 at once.
    auto builds = count_lines(logs, "[ai] 后台索引失败");
    service->mark_dirty(key(a));
    EXPECT_EQ(state_of(a), 1);
    ASSERT_TRUE(eventually([&] { return count_lines(logs, "[ai] 后台索引失败") == builds + 1; }));
    ASSERT_TRUE(wait_state(a, 4));

    peer.control({});
    service->mark_dirty(key(a));
    ASSERT_TRUE(wait_state(a, 3));
    rt = *service->runtime_of(key(a));
    EXPECT_EQ(rt.failures, 0u);
    EXPECT_EQ(rt.error, std::nullopt);
}

TEST_F(Service, AChangeDuringABuildBuildsAgainAfterwards) {
    configure({a.root.string()});
    peer.control({{"delay_ms", 600}});
    run_async(service->reload());
    ASSERT_TRUE(wait_state(a, 2));
    service->mark_dirty(key(a));
    EXPECT_EQ(state_of(a), 2);
    EXPECT_TRUE(service->is_building(key(a)));
    ASSERT_TRUE(wait_state(a, 1));
    EXPECT_TRUE(service->runtime_of(key(a))->due);
    // Unknown keys: nothing, and the symbol store is not touched.
    auto g = index->generation();
    service->mark_dirty("/nowhere");
    EXPECT_FALSE(service->is_building("/nowhere"));
    EXPECT_EQ(index->generation(), g);
    EXPECT_FALSE(service->runtime_of("/nowhere"));
}

TEST_F(Service, ChangesUnderAWatchedFolderGiveOneRebuildEvenInIgnoredFolders) {
    timing.debounce = 1500ms;
    service = std::make_shared<CodeIndexService>(index, config, builder, timing);
    a.write("node_modules/dep/index.js", "module.exports = 1;\n");
    configure({a.root.string()});
    LogCapture logs;
    run_async(service->start());
    ASSERT_TRUE(wait_state(a, 3));
    const std::string done = "[ai] 后台索引完成 dir=" + key(a) + " 新编码=";
    ASSERT_EQ(count_lines(logs, done), 1u);

    // Ten quick changes: one rebuild once they have stopped for the debounce.
    for (int i = 0; i < 10; ++i) a.write("src/lib.rs", "fn alpha() {\n    one();\n}\n// edit " + std::to_string(i) + "\n");
    ASSERT_TRUE(eventually([&] { return state_of(a) == 1; }));
    ASSERT_TRUE(eventually([&] { return count_lines(logs, done) == 2; }, 20s));
    EXPECT_EQ(state_of(a), 3);
    // Nothing more follows: well past another debounce, still two builds.
    auto until = std::chrono::steady_clock::now() + 2 * timing.debounce;
    eventually([&] { return std::chrono::steady_clock::now() > until; }, 10s);
    EXPECT_EQ(count_lines(logs, done), 2u);

    // A change in an ignored dependency folder still builds, embedding nothing.
    a.write("node_modules/dep/index.js", "module.exports = 2;\n");
    ASSERT_TRUE(eventually([&] { return count_lines(logs, done) == 3; }, 20s));
    EXPECT_EQ(logs.count(done + "0"), 1u);
}

TEST_F(Service, RebuildFindsTheFolderByItsKeyAndRefusesOthers) {
    configure({a.root.string()});
    LogCapture logs;
    auto upper = a.root.string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(error_text([&] { service->rebuild(upper); }),
              "directory is not in the index configuration: " + upper);
    // The reload makes the record; its catch-up and the rebuild both build.
    run_async(service->reload());
    service->rebuild(upper + "/");
    ASSERT_TRUE(eventually([&] { return count_lines(logs, "[ai] 后台索引完成 dir=" + key(a)) == 2; }));
    EXPECT_EQ(error_text([&] { service->rebuild(" " + a.root.string()); }),
              "directory is not in the index configuration:  " + a.root.string());
}

TEST_F(Service, ScreeningRefusesNestedRelativeAndTooLargeFolders) {
    // 160 sparse files of 2 MiB each: 320 MiB of source by size, nothing on disk.
    Tree big;
    for (int i = 0; i < 160; ++i) {
        auto p = big.write("src/f" + std::to_string(i) + ".rs", "");
        ASSERT_EQ(::truncate(p.c_str(), 2 << 20), 0);
    }
    LogCapture logs;
    auto out = run_async(service->screen_dirs({a.root.string(), a.path("src").string(), "rel", big.root.string()}));
    EXPECT_EQ(out.accepted, std::vector<std::string>{a.root.string()});
    EXPECT_EQ(out.errors,
              (std::vector<std::string>{
                  a.path("src").string() + ": nested with already configured " + a.root.string() +
                      "; only one of them can be kept",
                  "rel: must be an absolute path: rel",
                  big.root.string() +
                      ": source code alone already exceeds 300 MB and is still growing; the directory is too large to "
                      "index as a whole, choose a more specific subdirectory",
              }));
    bool sized = false;
    for (const auto& l : logs.lines())
        sized |= l.rfind("[ai] 目录体量 dir=" + a.root.string() + " 文件=", 0) == 0 && l.ends_with(" 体积=0MB");
    EXPECT_TRUE(sized);
    // Just inside the limit passes.
    Tree fits;
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(::truncate(fits.write("f" + std::to_string(i) + ".rs", "").c_str(), 2 << 20), 0);
    EXPECT_EQ(run_async(service->screen_dirs({fits.root.string()})).accepted, std::vector<std::string>{fits.root.string()});
    EXPECT_EQ(logs.count("[ai] 目录体量 dir=" + fits.root.string() + " 文件=150 体积=300MB"), 1u);
}

TEST_F(Service, ReloadsKeepStatesOfKeptFoldersAndDropTheRest) {
    Tree b;
    b.write("b.go", "package b\nfunc B() {}\n");
    configure({a.root.string(), b.root.string()});
    LogCapture logs;
    run_async(service->reload());
    ASSERT_TRUE(wait_state(a, 3));
    ASSERT_TRUE(wait_state(b, 3));
    const std::string done_a = "[ai] 后台索引完成 dir=" + key(a) + " 新编码=";

    // The same list again: states kept, built again, nothing embedded.
    run_async(service->reload());
    EXPECT_EQ(state_of(a) == 3 || state_of(a) == 2, true);
    ASSERT_TRUE(eventually([&] { return logs.count(done_a + "0") == 1; }));

    // One folder left: the other's record goes; its changes no longer count.
    configure({b.root.string()});
    run_async(service->reload());
    EXPECT_FALSE(service->runtime_of(key(a)));
    EXPECT_EQ(logs.count("[ai] 已装载 1 个索引目录"), 1u);
    a.write("src/new.rs", "fn n() {}\n");

    // None: every record and watcher goes, and a deleted folder is left out of status but stays stored.
    configure({});
    run_async(service->reload());
    EXPECT_FALSE(service->runtime_of(key(b)));
    EXPECT_EQ(logs.count("[ai] 已装载 0 个索引目录"), 1u);
    EXPECT_TRUE(status().empty());

    Tree gone;
    gone.write("x.rs", "fn x() {}\n");
    configure({gone.root.string(), b.root.string()});
    fs::remove_all(gone.root);
    run_async(service->reload());
    EXPECT_EQ(logs.count("[ai] 跳过无效索引目录 " + gone.root.string() + ": directory does not exist: " + gone.root.string()), 1u);
    auto s = status();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].dir, b.root.string());
    EXPECT_EQ(run_async(config->select_index_dirs()), (std::vector<std::string>{gone.root.string(), b.root.string()}));
}

}  // namespace
}  // namespace velmora::test
