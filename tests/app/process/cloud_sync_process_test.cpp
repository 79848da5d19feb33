// Two installations of the real program, each with its own data directory and
// its own network namespace (both serve on the fixed port), signed in to one
// account of the account-service stand-in and synchronising through its cloud
// copy. The stand-in listens in the test's namespace; each installation
// reaches it through a socat relay over a Unix socket, and the test reaches
// each installation with curl run inside its namespace.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/account_peer.hpp"
#include "support/process_peer.hpp"
#include "support/sync_blob.hpp"

namespace velmora::test {
namespace cloud_sync_process_test {

namespace http = boost::beast::http;
using nlohmann::json;

constexpr const char* kEmail = "two@example.com";
constexpr const char* kPassword = "two-installs";
constexpr const char* kUpload = "/api/userCloudSyncApi/uploadAll";

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

class CloudSyncProcess : public ProcessTest {
protected:
    struct Install {
        std::string name;
        fs::path data;
        Proc* proc = nullptr;
        std::unique_ptr<ProcessPeer> relay;  // the stand-in's port inside its namespace
        std::string token;
    };

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "namespaces of their own need root";
        for (auto tool : {"unshare", "nsenter", "socat", "curl", "ip"})
            if (!have(tool)) GTEST_SKIP() << tool << " is needed";
        if (!sync_blob_available()) GTEST_SKIP() << "python3-argon2 and python3-cryptography are needed";
        ASSERT_TRUE(peer.started()) << "the account-service stand-in did not start";
        account_service = peer.base();
        peer.account(kEmail, "pw");
        outer = std::make_unique<ProcessPeer>(std::vector<std::string>{
            "socat", "UNIX-LISTEN:" + socket_path().string() + ",fork",
            "TCP:127.0.0.1:" + std::to_string(peer.port())});
        ASSERT_TRUE(eventually([&] { return fs::exists(socket_path()); }));
    }
    void TearDown() override {
        for (auto& i : installs) i->relay.reset();
        ProcessTest::TearDown();
        outer.reset();
    }
    fs::path socket_path() const { return root / "account.sock"; }

    // Starts the installation `name` in a namespace of its own, signed in
    // once (its data directory keeps the sign-in across restarts).
    Install& start(const std::string& name) {
        Install* in = nullptr;
        for (auto& i : installs)
            if (i->name == name) in = i.get();
        if (!in) {
            installs.push_back(std::make_unique<Install>());
            in = installs.back().get();
            in->name = name;
            in->data = root / name;
        }
        in->relay.reset();
        auto script = "ip link set lo up && exec " + quoted(VELMORA_BINARY);
        in->proc = &launch({"-n", "sh", "-c", script}, "/usr/bin/unshare", in->data);
        EXPECT_TRUE(eventually([&] { return in->proc->output().find("system ready") != std::string::npos; }, 30s))
            << in->proc->output();
        in->relay = std::make_unique<ProcessPeer>(std::vector<std::string>{
            "nsenter", "--net=/proc/" + std::to_string(in->proc->pid) + "/ns/net", "socat",
            "TCP-LISTEN:" + std::to_string(peer.port()) + ",bind=127.0.0.1,fork,reuseaddr",
            "UNIX-CONNECT:" + socket_path().string()});
        EXPECT_TRUE(eventually([&] { return curl(*in, "GET", "/account/token", nullptr, true).contains("code"); }, 30s));
        // The stand-in as the program sees it, through the relay.
        EXPECT_TRUE(eventually([&] { return !run_in(*in, "curl -s -m 5 " + peer.base() + "/__state").empty(); }, 30s));
        if (in->token.empty()) {
            EXPECT_EQ(curl(*in, "POST", "/account/client_login", {{"email", kEmail}, {"password", "pw"}}), ok());
            in->token = curl(*in, "GET", "/account/token")["data"].get<std::string>();
        }
        return *in;
    }

    // One request to the installation's local API, from inside its namespace.
    // The output of a shell command run in the installation's namespace.
    static std::string run_in(const Install& in, const std::string& command) {
        std::string cmd = "nsenter --net=/proc/" + std::to_string(in.proc->pid) + "/ns/net " + command;
        std::string text;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            while (auto got = std::fread(buf, 1, sizeof buf, p)) text.append(buf, got);
            ::pclose(p);
        }
        return text;
    }

    // `probe`: an answer may not come yet (the listener or the relay is starting).
    json curl(const Install& in, const std::string& method, const std::string& path, const json& body = nullptr,
              bool probe = false) {
        static int n = 0;
        std::string cmd = "curl -s -m 60 -X " + method + " -H 'Host: 127.0.0.1:18790'";
        if (!in.token.empty()) cmd += " -H " + quoted("Authorization: Bearer " + in.token);
        if (!body.is_null()) {
            auto file = root / ("body-" + std::to_string(n++) + ".json");
            std::ofstream(file) << body.dump();
            cmd += " -H 'Content-Type: application/json' --data-binary @" + quoted(file.string());
        }
        cmd += " " + quoted("http://127.0.0.1:18790" + path);
        std::string text = run_in(in, cmd);
        auto answer = json::parse(text, nullptr, false);
        if (answer.is_discarded() && !probe) ADD_FAILURE() << method << " " << path << " answered: " << text;
        return answer;
    }
    static json ok(json data = nullptr) { return {{"code", 200}, {"message", "OK"}, {"data", data}}; }

    json prepare(const Install& in, int op = 1) {
        return curl(in, "POST", "/cloud_sync/prepare", {{"op", op}, {"password", kPassword}});
    }
    json apply(const Install& in, int op = 1, json choices = json::array()) {
        return curl(in, "POST", "/cloud_sync/apply", {{"op", op}, {"password", kPassword}, {"choices", choices}});
    }
    json snippets(const Install& in) {
        json out = json::object();
        auto answer = curl(in, "GET", "/snippet/select_all");
        for (auto& row : answer["data"]) out[row["id"].get<std::string>()] = row;
        return out;
    }
    std::set<std::string> snippet_ids(const Install& in) {
        std::set<std::string> out;
        // Held: a range over the items of a temporary outlives it.
        const json rows = snippets(in);
        for (auto& [id, row] : rows.items()) out.insert(id);
        return out;
    }
    void add(const Install& in, const std::string& id, const std::string& name) {
        ASSERT_EQ(curl(in, "POST", "/snippet/insert", {{"id", id}, {"name", name}, {"command", "uptime"}, {"sort", 0}})["code"],
                  200);
    }
    void edit(const Install& in, const std::string& id, const std::string& name) {
        auto row = snippets(in)[id];
        row["name"] = name;
        ASSERT_EQ(curl(in, "POST", "/snippet/update", row)["code"], 200);
    }
    json cloud() {
        auto items = peer.state()["clouds"].value(kEmail, json::object()).value("items", json::array());
        return sync_blob({{"op", "view"}, {"password", kPassword}, {"items", items}});
    }
    std::set<std::string> cloud_snippet_ids() {
        std::set<std::string> out;
        auto copy = cloud();
        for (auto& row : copy["tables"]["16"]) out.insert(row["id"]);
        return out;
    }
    std::string base_version(const Install& in) {
        std::string cmd = "sqlite3 " + quoted((in.data / "app.db").string()) +
                          " \"SELECT version FROM cloud_sync_state WHERE id = '000000'\"";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (auto got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
            ::pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string name_of(const Install& in, const std::string& id) { return snippets(in)[id].value("name", ""); }

    AccountPeer peer;
    std::unique_ptr<ProcessPeer> outer;
    std::vector<std::unique_ptr<Install>> installs;
};

TEST_F(CloudSyncProcess, two_installations_lose_nothing) {
    auto& a = start("a");
    auto& b = start("b");
    add(a, "s1", "a s1");
    add(a, "s2", "a s2");
    EXPECT_EQ(apply(b, 2)["code"], 40037);

    // A's first sync, then B restores from the cloud without uploading.
    EXPECT_EQ(prepare(a), ok({{"conflicts", json::array()}}));
    ASSERT_EQ(apply(a), ok());
    auto first = cloud();
    EXPECT_EQ(base_version(a), first["version"].get<std::string>());
    EXPECT_EQ(first["tables"]["16"].size(), 2u);
    EXPECT_EQ(first["tables"]["1"], json::array());  // the local machine's row stays home
    const auto uploads = peer.count(kUpload);
    ASSERT_EQ(apply(b, 2), ok());
    EXPECT_EQ(peer.count(kUpload), uploads);
    EXPECT_EQ(snippets(b), snippets(a));
    EXPECT_EQ(base_version(b), first["version"].get<std::string>());

    // Both edit s1: A syncs first, B is asked; no choice changes nothing, side
    // 1 keeps B's row and uploads it, and A takes it with side 2.
    edit(a, "s1", "a edit");
    ASSERT_EQ(apply(a), ok());
    edit(b, "s1", "b edit");
    auto asked = prepare(b);
    ASSERT_EQ(asked["data"]["conflicts"].size(), 1u) << asked;
    EXPECT_EQ(asked["data"]["conflicts"][0]["id"], "s1");
    EXPECT_EQ(asked["data"]["conflicts"][0]["cloud"]["name"], "a edit");
    EXPECT_EQ(apply(b)["code"], 40033);
    EXPECT_EQ(name_of(b, "s1"), "b edit");
    ASSERT_EQ(apply(b, 1, json::array({{{"sync_type", 16}, {"id", "s1"}, {"side", 1}}})), ok());
    EXPECT_EQ(name_of(b, "s1"), "b edit");
    ASSERT_EQ(apply(a, 1, json::array({{{"sync_type", 16}, {"id", "s1"}, {"side", 2}}})), ok());
    EXPECT_EQ(name_of(a, "s1"), "b edit");

    // A deletes s2 with nobody else uploading: gone from the cloud too.
    curl(a, "DELETE", "/snippet/delete/s2");
    EXPECT_EQ(prepare(a), ok({{"conflicts", json::array()}}));
    ASSERT_EQ(apply(a), ok());
    EXPECT_EQ(cloud_snippet_ids(), (std::set<std::string>{"s1"}));
    // B still has s2 and edits it: B's edit ends everywhere.
    edit(b, "s2", "b keeps s2");
    ASSERT_EQ(apply(b), ok());
    ASSERT_EQ(apply(a), ok());
    EXPECT_EQ(name_of(a, "s2"), "b keeps s2");

    // Both add rows and apply at the same moment, then once more each in turn.
    add(a, "a3", "a three");
    add(b, "b3", "b three");
    auto at_a = std::async(std::launch::async, [&] { return apply(a); });
    auto at_b = std::async(std::launch::async, [&] { return apply(b); });
    EXPECT_EQ(at_a.get(), ok());
    EXPECT_EQ(at_b.get(), ok());
    ASSERT_EQ(apply(a), ok());
    ASSERT_EQ(apply(b), ok());
    ASSERT_EQ(apply(a), ok());
    const std::set<std::string> all = {"a3", "b3", "s1", "s2"};
    EXPECT_EQ(snippet_ids(a), all);
    EXPECT_EQ(snippet_ids(b), all);
    EXPECT_EQ(cloud_snippet_ids(), all);
    for (const auto& p : started) EXPECT_EQ(p.output().find(kPassword), std::string::npos);
}

TEST_F(CloudSyncProcess, an_installation_killed_in_its_upload_loses_nothing_after_a_restart) {
    auto& a = start("a");
    auto& b = start("b");
    add(a, "a1", "a one");
    ASSERT_EQ(apply(a), ok());
    add(b, "b1", "b one");
    ASSERT_EQ(apply(b), ok());
    add(a, "a2", "a two");

    peer.fault(kUpload, {{"hold", true}, {"times", 1}});
    const auto uploads = peer.count(kUpload);
    // Its answer never comes: the program is gone first.
    auto held = std::async(std::launch::async, [&] {
        return curl(a, "POST", "/cloud_sync/apply", {{"op", 1}, {"password", kPassword}, {"choices", json::array()}},
                    true);
    });
    ASSERT_TRUE(eventually([&] { return peer.count(kUpload) == uploads + 1; }, 60s));
    a.proc->signal(SIGKILL);
    a.proc->wait(10s);
    peer.control("release", json::object());
    EXPECT_TRUE(held.get().is_discarded());

    auto& again = start("a");
    ASSERT_EQ(apply(again), ok());
    ASSERT_EQ(apply(b), ok());
    const std::set<std::string> all = {"a1", "a2", "b1"};
    EXPECT_EQ(snippet_ids(again), all);
    EXPECT_EQ(snippet_ids(b), all);
    EXPECT_EQ(cloud_snippet_ids(), all);
}

}  // namespace
}  // namespace velmora::test
