// The assistant's file edits of a chat over the local API: the review per
// file, accept, and revert of local files in a temporary folder.
#include "app/ai_data_fixture.hpp"

namespace velmora::test {
namespace ai_file_change_routes_test {

using nlohmann::json;
namespace fs = std::filesystem;
using Change = entity::ai_file_change::Model;

class FileChanges : public AiDataApi {
protected:
    void SetUp() override {
        AiDataApi::SetUp();
        char tmpl[] = "/tmp/velmora-edits-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        work = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work, ec);
        AiDataApi::TearDown();
    }

    std::string in_work(const std::string& name) { return (work / name).string(); }
    void change(const std::string& id, const std::string& path, std::int64_t ts, std::optional<std::string> before,
                std::string after, std::int16_t state = 0, std::optional<std::string> device = std::nullopt,
                std::string chat = kChat) {
        Change row;
        row.id = id;
        row.state = state;
        row.path = path;
        row.req_id = "req";
        row.timestamp = ts;
        row.chat_id = std::move(chat);
        row.after_text = std::move(after);
        row.device_id = std::move(device);
        row.before_text = std::move(before);
        run(dao<AiFileChangeDao>()->insert(row));
    }
    json action(const std::string& route, const std::string& path, std::optional<std::string> device = std::nullopt) {
        json body = {{"chatId", kChat}, {"path", path}};
        if (device) body["deviceId"] = *device;
        return envelope("POST", "/ai_file_change/" + route, body.dump());
    }
    // "id=state" of every row, by id.
    std::string states() {
        return RawDb(file).one(
            "SELECT group_concat(id || '=' || state, ',') FROM (SELECT * FROM ai_file_change ORDER BY id)");
    }

    fs::path work;
};

TEST_F(FileChanges, TheReviewListsEachFileOnceByItsFirstEditWithItsPendingEditsOrAllOfThem) {
    const auto a = in_work("a.txt"), b = in_work("b.txt"), bad = in_work("bad.bin");
    write(a, "v2 on disk");
    write(b, "accepted");
    write(bad, std::string("\xff\xfe", 2));
    change("a0", a, 100, "v0", "v1");
    change("b0", b, 150, std::nullopt, "first", 1);
    change("a1", a, 200, "v1", "v2");
    change("d0", "/etc/x", 250, "old", "new", 2, "dev1");
    change("d1", "/etc/x", 260, "new", "newer", 2, "dev1");
    change("b1", b, 300, "first", "accepted", 1);
    change("x0", bad, 400, std::nullopt, "bin");
    change("o0", a, 50, "other", "chat", 0, std::nullopt, "other-chat");

    auto reply = call("GET", std::string("/ai_file_change/select_view_by_chat_id/") + kChat);
    ASSERT_EQ(reply.status, 200u);
    const auto body = json::parse(reply.body);
    ASSERT_EQ(body["code"], 200) << body;
    const auto& views = body["data"];
    ASSERT_EQ(views.size(), 4u) << views;
    const json expected[] = {
        {{"state", 0}, {"path", a}, {"timestamp", 200}, {"chatId", kChat}, {"editCount", 2}, {"deviceId", nullptr},
         {"currentText", "v2 on disk"}, {"baselineText", "v0"}},
        {{"state", 1}, {"path", b}, {"timestamp", 300}, {"chatId", kChat}, {"editCount", 2}, {"deviceId", nullptr},
         {"currentText", "accepted"}, {"baselineText", nullptr}},
        // A device file is not read: a reverted one shows its baseline.
        {{"state", 2}, {"path", "/etc/x"}, {"timestamp", 260}, {"chatId", kChat}, {"editCount", 2},
         {"deviceId", "dev1"}, {"currentText", "old"}, {"baselineText", "old"}},
        {{"state", 0}, {"path", bad}, {"timestamp", 400}, {"chatId", kChat}, {"editCount", 1}, {"deviceId", nullptr},
         {"currentText", nullptr}, {"baselineText", nullptr}},
    };
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(views[i], expected[i]) << i;
    // Keys in their declared order.
    std::size_t at = 0;
    for (const auto* key : {"\"state\"", "\"path\"", "\"timestamp\"", "\"chatId\"", "\"editCount\"", "\"deviceId\"",
                            "\"currentText\"", "\"baselineText\""}) {
        auto next = reply.body.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
    EXPECT_EQ(ok_data("GET", "/ai_file_change/select_view_by_chat_id/none"), json::array());
}

TEST_F(FileChanges, AcceptMarksThePendingEditsOfOneFileAndLeavesTheFile) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    const auto a = in_work("a.txt");
    write(a, "v2");
    change("a0", a, 100, "v0", "v1");
    change("a1", a, 200, "v1", "v2");
    change("d0", a, 150, "r", "r2", 0, "dev1");
    auto c = client();
    EXPECT_EQ(call("POST", "/ai_file_change/accept", json{{"path", a}}.dump()).status, 422u) << "no chatId";
    EXPECT_EQ(states(), "a0=0,a1=0,d0=0");
    EXPECT_EQ(action("accept", a)["code"], 200);
    ASSERT_TRUE(c->wait_msg(97, kChat));
    EXPECT_EQ(states(), "a0=1,a1=1,d0=0") << "the same path on a device is another file";
    EXPECT_EQ(read(a), "v2");
    EXPECT_EQ(action("accept", a), (json{{"code", 500}, {"message", "the file has no pending changes: " + a}}));
    EXPECT_EQ(events(*c, {97}).size(), 1u);
}

TEST_F(FileChanges, RevertWritesTheOldestPendingBaselineOrRemovesACreatedFileAndSendsOneEvent) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    const auto a = in_work("a.txt"), made = in_work("made.txt");
    write(a, "edited by hand");
    write(made, "new file");
    change("a0", a, 100, "v0", "v1", 1);   // accepted: the revert goes back to the text as accepted
    change("a1", a, 200, "v1", "v2");
    change("a2", a, 300, "v2", "v3");
    change("a3", a, 400, "v3", "v4");
    change("m0", made, 500, std::nullopt, "new");
    change("m1", made, 600, "new", "new file");
    auto c = client();
    EXPECT_EQ(action("revert", a)["code"], 200);
    ASSERT_TRUE(c->wait_msg(97, kChat));
    EXPECT_EQ(read(a), "v1");
    EXPECT_EQ(action("revert", made)["code"], 200);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(states(), "a0=1,a1=2,a2=2,a3=2,m0=2,m1=2");
    EXPECT_EQ(action("revert", a), (json{{"code", 500}, {"message", "the file has no pending changes: " + a}}));
    ASSERT_TRUE(eventually([&] { return events(*c, {97}).size() == 2; }));
    EXPECT_EQ(events(*c, {97}).size(), 2u) << "one event per revert";
}

TEST_F(FileChanges, ARevertThatCannotRestoreTheFileLeavesEveryRowPending) {
    fs::create_directories(work / ".git");
    const auto in_git = in_work(".git/config"), gone_dir = in_work("gone/x.txt"), vanished = in_work("vanished.txt");
    write(in_git, "git's own");
    change("g0", in_git, 100, "before", "after");
    change("n0", gone_dir, 200, "before", "after");
    change("v0", vanished, 300, std::nullopt, "made");
    change("r0", "/srv/app.conf", 400, "before", "after", 0, "dev1");
    struct Case {
        std::string path;
        std::optional<std::string> device;
        std::string message;
    } cases[] = {
        {gone_dir, std::nullopt, gone_dir + ": No such file or directory"},
        {vanished, std::nullopt, vanished + ": No such file or directory"},
        {"/srv/app.conf", "dev1", "AgentRemoteClientPool component not exists in registry"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(action("revert", c.path, c.device), (json{{"code", 500}, {"message", c.message}})) << c.path;
    }
    auto refused = action("revert", in_git);
    EXPECT_EQ(refused["code"], 500);
    EXPECT_NE(refused["message"].get<std::string>().find("refusing to write inside protected path"), std::string::npos)
        << refused;
    EXPECT_EQ(read(in_git), "git's own");
    EXPECT_EQ(states(), "g0=0,n0=0,r0=0,v0=0");
    EXPECT_EQ(call("POST", "/ai_file_change/revert", json{{"path", in_git}}.dump()).status, 422u);
}

}  // namespace
}  // namespace velmora::test
