// The code-index routes on the running server over a real app.db, the
// embeddings peer as the embedding model (set through the settings routes)
// and real trees: saving folder lists with their problems, the status of the
// folders through their builds, and rebuilds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/store.hpp"
#include "ai/service/service_code_index.hpp"
#include "ai/code_index/tree.hpp"
#include "api_fixture.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_config.hpp"
#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "platform/service/service_config.hpp"
#include "support/async.hpp"
#include "support/embed_peer.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace code_index_routes_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the code-index routes over HTTP while a CodeIndexService with short waits works in the
// background on the process runtime. A test saves a folder list, the accepted folders are built
// with embeddings from the local peer, and the test polls the status route or counts log lines
// until a build is through. SetUp registers the service before ready(), and TearDown ends the
// background tasks before it calls on_exit() and the base teardown.
class CodeIndexRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        ASSERT_TRUE(peer.started());
        data.emplace("VELMORA_DATA_DIR", dir.string());
        // The service's background tasks run on the process runtime, as in the program.
        runtime::start();
        started<ConfigDao>();
        started<AiProvideDao>();
        auto config_service = app.require<ConfigService>();
        // Short waits: builds follow changes within a second or two.
        service = std::make_shared<CodeIndexService>(app.require<CodeIndex>(), config_service,
                                                     app.require<CodeIndexBuilder>(),
                                                     CodeIndexService::Timing{0ms, 50ms, 600ms, 400ms});
        // The app and the fixture hold the same instance, so runtime_of() in a test shows what the
        // routes did to it.
        app.add(service);
        ready();
        // The source file sits one level down so that src exists as a real subfolder for the
        // nesting check.
        a.write("src/lib.rs", "fn alpha() {\n    one();\n}\n");
        a.write("README.md", "# A\nsome text\n");
    }
    void TearDown() override {
        // Abort only asks the tasks to stop, so the wait for a count of zero comes before
        // on_exit(); otherwise a build could still be using the service. The wait ends after 10 s
        // at the latest and teardown goes on either way.
        TaskGroup::global().abort();
        eventually([] { return TaskGroup::global().task_count() == 0; }, 10s);
        // Null when SetUp stopped at its assertion on the peer, since gtest still runs TearDown
        // then.
        if (service) run(service->on_exit());
        ApiServerTest::TearDown();
    }

    // The settings row, and the peer as the embedding model of dimension 8
    // (its row written directly: adding a provider checks it with a chat).
    void embedding_model() {
        // Comes first because a section save needs the settings row to exist.
        run(app.require<ConfigService>()->ensure_default_config());
        entity::ai_provide::Model row;
        row.id = "emb";
        row.url = peer.url();
        row.model = "hash-words";
        row.key = "sk-1";
        run(dao<AiProvideDao>()->insert(std::move(row)));
        auto saved = envelope("POST", "/config/save_role_model",
                              json{{"role", 2}, {"useCloud", false}, {"dim", 8}, {"aiProvideId", "emb"}}.dump());
        // A failed ASSERT leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(saved["code"], 200) << saved;
    }
    json save(const json& body) { return envelope("POST", "/code_index/save_dirs", body.dump()); }
    json status() { return envelope("GET", "/code_index/status")["data"]; }
    // Gives JSON null for a folder that is not listed. Reading a key of that null yields null
    // again, so a poll such as state == 3 just stays false until the folder appears. The parameter
    // hides the fixture's own dir.
    json status_of(const std::string& dir) {
        for (const auto& s : status())
            if (s["dir"] == dir) return s;
        return nullptr;
    }
    std::vector<std::string> stored() { return run(app.require<ConfigService>()->select_index_dirs()); }
    std::size_t lines_starting(const LogCapture& logs, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& l : logs.lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    EmbedPeer peer;
    std::optional<EnvVar> data;
    Tree a;
    std::shared_ptr<CodeIndexService> service;
};

// One bad entry does not fail the save: the code is 200, the data lists the three refused entries
// in the order sent, and the one good folder is stored and built.
TEST_F(CodeIndexRoutes, SavingAListAnswersItsProblemsStoresTheRestAndBuildsIt) {
    ASSERT_NO_FATAL_FAILURE(embedding_model());
    Tree big;
    // 160 files of 2 MiB (2 << 20 bytes) make 320 MiB, past the 300 MB limit. truncate() only sets
    // the length, so the data need not be written.
    for (int i = 0; i < 160; ++i) ASSERT_EQ(::truncate(big.write("f" + std::to_string(i) + ".rs", "").c_str(), 2 << 20), 0);
    LogCapture logs;
    // Slows the peer so that the build lasts long enough for the poll below to catch state 2 with
    // a stage.
    peer.control({{"delay_ms", 700}});
    const std::string A = a.root.string();
    // A comes before A/src, so the subfolder is the one reported as nested.
    auto answer = save({{"dirs", {A, A + "/src", "rel", big.root.string()}}});
    EXPECT_EQ(answer, (json{{"code", 200},
                            {"message", "OK"},
                            {"data",
                             {A + "/src: nested with already configured " + A + "; only one of them can be kept",
                              "rel: must be an absolute path: rel",
                              big.root.string() +
                                  ": source code alone already exceeds 300 MB and is still growing; the directory is "
                                  "too large to index as a whole, choose a more specific subdirectory"}}}));
    EXPECT_EQ(stored(), std::vector<std::string>{A});
    EXPECT_EQ(lines_starting(logs, "[ai] 目录体量 dir=" + A + " 文件="), 1u);
    EXPECT_EQ(logs.count("[ai] 已装载 1 个索引目录"), 1u);

    // The catch-up builds it: a stage while it runs, then the summary of the index.
    ASSERT_TRUE(eventually([&] {
        auto s = status_of(A);
        return s.is_object() && s["state"] == 2 && s["stage"].is_string();
    }, 20s));
    ASSERT_TRUE(eventually([&] { return status_of(A)["state"] == 3; }, 20s));
    auto done = status_of(A);
    EXPECT_GT(done["chunkCount"].get<std::uint64_t>(), 0u);
    EXPECT_GT(done["builtAt"].get<std::int64_t>(), 0);
    EXPECT_TRUE(done["stage"].is_null());
    EXPECT_TRUE(done["error"].is_null());
    // Checked on the raw text because parsed JSON objects compare equal whatever the order of
    // their keys.
    auto raw = call("GET", "/code_index/status").body;
    EXPECT_NE(raw.find("{\"dir\":\"" + A + "\",\"state\":3,\"chunkCount\":"), std::string::npos) << raw;

    // The same list saved again: its state kept, built once more.
    auto built = lines_starting(logs, "[ai] 后台索引完成 dir=" + code_index::index_guard::normalize(A));
    EXPECT_EQ(save({{"dirs", {A}}})["data"], json::array());
    ASSERT_TRUE(eventually([&] {
        return lines_starting(logs, "[ai] 后台索引完成 dir=" + code_index::index_guard::normalize(A)) == built + 1;
    }, 20s));
    EXPECT_EQ(status_of(A)["state"], 3);
}

TEST_F(CodeIndexRoutes, RebuildStartsAtOnceForTheKeyAndRefusesOtherTexts) {
    ASSERT_NO_FATAL_FAILURE(embedding_model());
    const std::string A = a.root.string();
    // Stored without a reload: no runtime, so the status reads zeros and the rebuild is refused.
    run(app.require<ConfigService>()->save_index_dirs({A}));
    EXPECT_EQ(status(), (json::array({{{"dir", A}, {"state", 0}, {"chunkCount", 0}, {"builtAt", 0},
                                       {"stage", nullptr}, {"error", nullptr}}})));
    // The upper-cased path is refused here and accepted after the save below, so the folder is
    // found by a key that ignores case, while the message repeats the text as sent.
    auto upper = A;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(envelope("POST", "/code_index/rebuild", json{{"dir", upper}}.dump()),
              (json{{"code", 500}, {"message", "directory is not in the index configuration: " + upper}}));

    LogCapture logs;
    ASSERT_EQ(save({{"dirs", {A}}})["code"], 200);
    // The first build must be finished before the rebuild is asked for, or the two completion
    // lines counted below could not be told apart from one merged run.
    ASSERT_TRUE(eventually([&] { return status_of(A)["state"] == 3; }, 20s));
    EXPECT_EQ(envelope("POST", "/code_index/rebuild", json{{"dir", upper}}.dump()),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    ASSERT_TRUE(eventually([&] {
        return lines_starting(logs, "[ai] 后台索引完成 dir=" + code_index::index_guard::normalize(A) + " 新编码=") == 2;
    }, 20s));
    // Two builds finished and one of them reports 0 new encodings, as expected when the files did
    // not change in between.
    EXPECT_EQ(logs.count("[ai] 后台索引完成 dir=" + code_index::index_guard::normalize(A) + " 新编码=0"), 1u);
    // The second space in the message is the one sent: the text is echoed untrimmed.
    EXPECT_EQ(envelope("POST", "/code_index/rebuild", json{{"dir", " /a/proj"}}.dump()),
              (json{{"code", 500}, {"message", "directory is not in the index configuration:  /a/proj"}}));
    auto undecodable = call("POST", "/code_index/rebuild", "{}");
    EXPECT_EQ(undecodable.status, 422u) << undecodable.body;
}

TEST_F(CodeIndexRoutes, TooManyEntriesOrNoSettingsRowChangeNothing) {
    const std::string A = a.root.string();
    // No settings row: screening passes, the store fails with the business error's text.
    EXPECT_EQ(save({{"dirs", {A}}}), (json{{"code", 500}, {"message", "code=40024 message="}}));
    EXPECT_TRUE(stored().empty());
    // A failed store must not leave a runtime behind for a folder that was not saved.
    EXPECT_FALSE(service->runtime_of(code_index::index_guard::normalize(A)));

    ASSERT_NO_FATAL_FAILURE(embedding_model());
    ASSERT_EQ(save({{"dirs", {A}}})["code"], 200);
    Tree b, c, d, e;
    // The blank sixth entry counts towards the limit of 5, so the whole list is refused and the
    // stored one stays. Without it the same five folders pass.
    const json six = {A, b.root.string(), c.root.string(), d.root.string(), e.root.string(), "  "};
    EXPECT_EQ(save({{"dirs", six}}),
              (json{{"code", 500}, {"message", "at most 5 index directories can be configured"}}));
    EXPECT_EQ(stored(), std::vector<std::string>{A});
    json five = six;
    five.erase(5);
    EXPECT_EQ(save({{"dirs", five}}), (json{{"code", 200}, {"message", "OK"}, {"data", json::array()}}));
    EXPECT_EQ(stored().size(), 5u);

    // An empty list or none at all: null stored, every runtime dropped.
    EXPECT_EQ(save({{"dirs", json::array()}})["data"], json::array());
    EXPECT_TRUE(stored().empty());
    // Saved again so that there is a runtime for the next call, which sends no dirs key, to drop.
    ASSERT_EQ(save({{"dirs", {A}}})["code"], 200);
    EXPECT_EQ(save(json::object()), (json{{"code", 200}, {"message", "OK"}, {"data", json::array()}}));
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(service->runtime_of(code_index::index_guard::normalize(A)));
    EXPECT_EQ(status(), json::array());
}

}  // namespace
}  // namespace velmora::test
