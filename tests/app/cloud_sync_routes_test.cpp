// The cloud-sync routes on a running server over a real app.db, with every
// participant, the account-service stand-in keeping the account's cloud copy,
// and python's argon2 and AES-GCM making and reading the copies another
// installation would upload.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/http/account_token_gate.hpp"
#include "app/http/route_registry.hpp"
#include "base/dao/dao_cloud_sync_state.hpp"
#include "base/dao/dao_config.hpp"
#include "core/base64_util.hpp"
#include "http_fixture.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/cloud_sync_crypto.hpp"
#include "platform/service/service_cloud_sync.hpp"
#include "platform/service_fixture.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "support/account_peer.hpp"
#include "support/async.hpp"
#include "support/sync_blob.hpp"

namespace velmora::test {
namespace cloud_sync_routes_test {

using nlohmann::json;
using ::testing::Contains;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs the cloud-sync routes end to end: requests reach a server in this process, whose sync
// service works on the database and exchanges an encrypted copy with the account peer. Every real
// participant is wrapped, so a test can make its import fail or count its exports. To play another
// installation, a test seals tables with the Python helper and puts them in the peer, then
// compares tables, base version and cloud copy. An apply is expected to upload first, import the
// tables by type next and store the new base version last; several tests stop it between those
// steps.
constexpr const char* kEmail = "sync@example.com";
constexpr const char* kPassword = "sync-pass-1";
constexpr const char* kUpload = "/api/userCloudSyncApi/uploadAll";
// Has 21 characters like the versions the service makes. Since it differs from any stored base
// version, a copy carrying it counts as changed by somebody else.
constexpr const char* kOtherVersion = "fedcba9876543210fedcb";

// Compared as a list, so the order counts too: tables by rising type, with no 6, and then 0, the
// check record.
const std::vector<int> kUploadTypes = {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 37, 0};

// A participant whose import fails for one sync type; the rest is the real one's.
class FailingImport : public BaseSync {
public:
    explicit FailingImport(std::shared_ptr<BaseSync> real) : real_(std::move(real)) {}
    std::int8_t sync_type() const override { return real_->sync_type(); }
    std::optional<std::string> skip_id() const override { return real_->skip_id(); }
    Rows merged(Rows rows, const Rows& cloud, const Rows& local, std::int8_t op) const override {
        return real_->merged(std::move(rows), cloud, local, op);
    }
    boost::asio::awaitable<json> export_current() const override {
        // Counts calls that come through the wrapper, which lets a test prove that a table was not
        // read.
        ++exports;
        return real_->export_current();
    }
    boost::asio::awaitable<void> import_cloud(json rows) const override {
        // Thrown before the real participant is called, so the failing table itself stays as it
        // was.
        if (fail) throw Error("import broke");
        co_await real_->import_cloud(std::move(rows));
    }
    // A plain flag without locking; tests change it between requests, not while an apply is
    // running.
    bool fail = false;
    // Mutable because export_current is const, and atomic because the server may export on another
    // thread than the one reading the count.
    mutable std::atomic<int> exports{0};

private:
    std::shared_ptr<BaseSync> real_;
};

// Holds both ends of a sync, the peer with the cloud copy and the local server with its database,
// plus helpers to read and change either side without going through the routes under test.
class CloudSyncRoutes : public ServiceTest {
protected:
    void SetUp() override {
        if (!sync_blob_available()) GTEST_SKIP() << "python3-argon2 and python3-cryptography are needed";
        ASSERT_TRUE(peer.started()) << "the account-service stand-in did not start";
        ServiceTest::SetUp();
        started<CloudSyncStateDao>();
        install_account_token_source();
        app.add(started_app_config());
        app.add(std::make_shared<WsManager>());
        started<ConfigDao>();
        run(app.require<ConfigService>()->ensure_default_config());
        // These settings are static and outlive a single test. The token starts empty, is set by
        // sign_in and is cleared again in teardown, so that one test's session does not leak into
        // the next.
        BaseApiService::api_set_version("0.1.0");
        BaseApiService::api_configure(peer.base(), 20s);
        BaseApiService::api_set_token(std::nullopt);
        build_services();
        registry.wire(app, sync_entries());
        // Both lists share the same wrapper objects in registry order. The wrappers list keeps the
        // concrete type so that tests can reach fail and exports; index 1 is type 2, groups.
        for (auto& p : registry.all()) {
            auto wrapped = std::make_shared<FailingImport>(p);
            wrappers.push_back(wrapped);
            participants.push_back(wrapped);
        }
        // The service gets the list by reference through this callback, so the wrappers, not the
        // registry's own participants, do the work in a request. The fixture's list has to stay
        // alive as long as the service uses it.
        app.add(std::make_shared<CloudSyncService>(
            app.require<AccountTokenService>(), app.require<CloudSyncStateDao>(),
            [this]() -> const CloudSyncService::Participants& { return participants; }));

        server.warmup->ready = true;
        http::WebServerOptions options;
        // Port 0 lets the system pick a free port; call() asks the server which one it got.
        options.port = 0;
        options.registry = &app;
        server.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
        sign_in();
    }
    void TearDown() override {
        BaseApiService::api_set_token(std::nullopt);
        ServiceTest::TearDown();
    }

    // Creates the account at the peer and logs in there directly, then puts the token in three
    // places: the member used for request headers, the account row in the database and the API
    // client. A test signs out locally by deleting row 000000, or remotely by revoking the token
    // at the peer.
    void sign_in() {
        peer.account(kEmail, "pw");
        auto reply = http_request(peer.port(), "POST", "/api/userApi/clientLogin", {{"Content-Type", "application/json"}},
                                  json{{"email", kEmail}, {"password", "pw"}}.dump());
        token = json::parse(reply.body)["data"]["token"];
        entity::account_token::Model row;
        row.id = "000000";
        row.token = token;
        run(app.require<AccountTokenDao>()->insert(row));
        BaseApiService::api_set_token(token);
    }

    // Adds the bearer token to each request; a test that wants none has to use http_request
    // itself. The content type goes with POST alone.
    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::string& type = "application/json") {
        std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
        if (method == "POST") headers.emplace_back("Content-Type", type);
        return http_request(server.port(), method, target, headers, body);
    }
    json post(const std::string& path, const json& body) { return json::parse(call("POST", path, body.dump()).body); }
    json prepare(int op = 1, const std::string& password = kPassword) {
        return post("/cloud_sync/prepare", {{"op", op}, {"password", password}});
    }
    json apply(int op = 1, json choices = json::array(), const std::string& password = kPassword) {
        return post("/cloud_sync/apply", {{"op", op}, {"password", password}, {"choices", choices}});
    }
    static json envelope(int code, const std::string& message, json data) {
        json out = json::object();
        out["code"] = code;
        out["message"] = message;
        out["data"] = std::move(data);
        return out;
    }
    // Keeps a "data" key even when it is null, while failed() leaves the key out, so a success and
    // a failure can't compare equal by accident.
    static json ok(json data = nullptr) { return envelope(200, "OK", std::move(data)); }
    // A failure has no data; a code without text has a null message.
    static json failed(int code, const std::string& message = "") {
        json out = json::object();
        out["code"] = code;
        out["message"] = message.empty() ? json(nullptr) : json(message);
        return out;
    }

    // Gives an empty array while the account has no cloud copy, so everything() also works before
    // the first upload.
    json cloud_items() { return peer.state()["clouds"].value(kEmail, json::object()).value("items", json::array()); }
    void put_cloud(const json& items) { peer.control("items", {{"email", kEmail}, {"items", items}}); }
    // The cloud copy as the oracle reads it: {"version", "tables"}.
    json view(const std::string& password = kPassword) {
        return sync_blob({{"op", "view"}, {"password", password}, {"items", cloud_items()}});
    }
    // The copy another installation would upload.
    json snapshot(const json& tables, const std::string& version = kOtherVersion, bool reverse_keys = false) {
        return sync_blob({{"op", "snapshot"}, {"password", kPassword}, {"tables", tables}, {"version", version},
                          {"reverse_keys", reverse_keys}})["items"];
    }

    // Exports from the registry's real participants, not the wrappers, so looking at the tables
    // does not raise the export counts that a test compares.
    json local_tables() {
        json out = json::object();
        for (auto& p : registry.all()) out[std::to_string(p->sync_type())] = run(p->export_current());
        return out;
    }
    // Empty before the first successful apply, one version afterwards. It is read with raw SQL
    // rather than through the service being tested.
    std::vector<std::string> base_version() { return RawDb(file).column("SELECT version FROM cloud_sync_state"); }
    // Tables, base version, cloud copy and uploads seen.
    json everything() {
        return {{"tables", local_tables()}, {"base", base_version()}, {"cloud", cloud_items()},
                {"uploads", peer.count(kUpload)}};
    }
    json snippets() { return run(app.require<SnippetService>()->export_current()); }
    // Gives null when no snippet has the id.
    json snippet_row(const std::string& id) {
        for (auto& row : snippets())
            if (row["id"] == id) return row;
        return nullptr;
    }
    std::vector<std::string> snippet_ids() { return RawDb(file).column("SELECT id FROM snippet ORDER BY id"); }
    void add_snippets(std::initializer_list<const char*> ids) {
        for (auto id : ids) run(app.require<SnippetService>()->insert(snippet(id, std::string("name ") + id)));
    }
    // Inserts through the DAO the row of this machine, whose id is 000000; sync has to keep that
    // row out of the cloud.
    void add_local_device() { run(app.require<DeviceDao>()->insert(entity::device::new_local())); }
    void add_device(const std::string& id) {
        auto d = entity::device::make_default();
        d.id = id;
        d.name = "device " + id;
        run(app.require<DeviceService>()->insert(d));
    }
    // Reads the latest upload, so at least one must have been seen. The request body is itself
    // JSON text, an array whose order is kept here.
    std::vector<int> upload_types() {
        std::vector<int> out;
        for (auto& item : json::parse(peer.requests(kUpload).back()["body"].get<std::string>()))
            out.push_back(item["type"]);
        return out;
    }

    AccountPeer peer;
    ServerFixture server;
    service_base_sync::SyncRegistry registry;
    std::vector<std::shared_ptr<FailingImport>> wrappers;
    CloudSyncService::Participants participants;
    std::string token;
    // The pattern yields the level and the text, which is why expected lines start like "info
    // [sync]".
    LogCapture log{"%l %v"};
};

TEST_F(CloudSyncRoutes, status_passes_the_service_data_through) {
    // With no backup the update time is 0, not a missing field.
    EXPECT_EQ(json::parse(call("GET", "/cloud_sync/status").body), ok({{"hasBackup", false}, {"updateTime", 0}}));
    ASSERT_EQ(apply(), ok());
    auto status = json::parse(call("GET", "/cloud_sync/status").body);
    EXPECT_EQ(status["data"]["hasBackup"], true);
    EXPECT_EQ(status["data"]["updateTime"], peer.state()["clouds"][kEmail]["updateTime"]);
    EXPECT_GT(status["data"]["updateTime"].get<std::int64_t>(), 0);

    // A success without data must become an error, here code 500 with a text. The fault lasts for
    // one request.
    peer.fault("/api/userCloudSyncApi/status", {{"body", R"({"code":200,"message":"OK"})"}, {"times", 1}});
    EXPECT_EQ(json::parse(call("GET", "/cloud_sync/status").body), failed(500, "api data is empty"));

    // The service's refusal and a request without the token are both HTTP 401.
    peer.control("revoke", {{"token", token}});
    // The local account row still matches the token, so this refusal comes from the peer and must
    // pass through as 401.
    auto refused = call("GET", "/cloud_sync/status");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(json::parse(refused.body)["code"], 401);
    EXPECT_EQ(http_request(server.port(), "GET", "/cloud_sync/status").status, 401u);
}

TEST_F(CloudSyncRoutes, prepare_checks_the_password_then_the_op) {
    struct Case {
        int op;
        std::string password;
        // The first two cases have a bad op as well, yet get the password's code, which proves the
        // order. Passwords of 5 and 21 characters are refused, the 11 of kPassword are accepted.
        // With no cloud copy, op 2 fails and op 1 finds no conflicts.
        json answer;
    } cases[] = {
        {3, "12345", failed(40034)},
        {3, std::string(21, 'p'), failed(40035)},
        {3, kPassword, failed(40032)},
        {2, kPassword, failed(40037)},
        {1, kPassword, ok({{"conflicts", json::array()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(prepare(c.op, c.password), c.answer);
    }
    EXPECT_THAT(log.lines(), Contains("info [sync] cloud sync prepare op=1"));
    // A refused op must stop before the log line that marks a started prepare.
    EXPECT_THAT(log.lines(), Not(Contains("info [sync] cloud sync prepare op=3")));
    // Signed out on this side: 401 before anything is downloaded.
    run(app.require<AccountTokenDao>()->delete_by_id("000000"));
    EXPECT_EQ(prepare(), failed(401));
    // Two downloads match the op 2 and valid op 1 cases; the three refused cases and the
    // signed-out call add none.
    EXPECT_EQ(peer.count("/api/userCloudSyncApi/downloadAll"), 2u);
}

TEST_F(CloudSyncRoutes, the_first_apply_uploads_every_table_and_the_check_record_last) {
    add_local_device();
    add_device("d1");
    add_snippets({"s1", "s2"});
    // Op 2 needs a cloud copy to work from, so on a fresh account it must fail without uploading
    // or storing a base version.
    EXPECT_EQ(apply(2), failed(40037));
    EXPECT_EQ(peer.count(kUpload), 0u);
    EXPECT_TRUE(base_version().empty());

    ASSERT_EQ(apply(), ok());
    EXPECT_EQ(peer.count(kUpload), 1u);
    EXPECT_EQ(upload_types(), kUploadTypes);
    auto body = peer.requests(kUpload).back();
    // An item carries its type and payload and nothing else, so no other detail of a table leaves
    // in plain form.
    EXPECT_EQ(body["keys"], json::array({"type", "payload"}));
    auto cloud = view();
    // One salt for the whole upload; the base version is the check record's.
    EXPECT_EQ(cloud["salts"].size(), 1u);
    ASSERT_TRUE(cloud["version"].is_string());
    EXPECT_EQ(cloud["version"].get<std::string>().size(), 21u);
    EXPECT_EQ(base_version(), std::vector<std::string>{cloud["version"]});
    EXPECT_EQ(cloud["tables"]["16"], snippets());
    // The local machine's row stays out of the cloud and in the table.
    ASSERT_EQ(cloud["tables"]["1"].size(), 1u);
    EXPECT_EQ(cloud["tables"]["1"][0]["id"], "d1");
    EXPECT_EQ(RawDb(file).column("SELECT id FROM device ORDER BY id"), (std::vector<std::string>{"000000", "d1"}));
    // An empty table still gets a slot with an empty list, which differs from having no slot.
    EXPECT_EQ(cloud["tables"]["2"], json::array());

    auto lines = log.lines();
    EXPECT_THAT(lines, Contains("info [sync] cloud sync apply first time verify"));
    // Type 0 is skipped because the check record is no table and has no import to report.
    for (int type : kUploadTypes)
        if (type) EXPECT_THAT(lines, Contains("info [sync] cloud sync apply op=1 type=" + std::to_string(type) + " ok"));
    EXPECT_THAT(lines, Contains("info [sync] cloud sync apply op=1 done"));

    // Nobody uploaded since: no conflicts whatever changed here, and a local
    // deletion reaches the cloud.
    run(app.require<SnippetService>()->delete_by_id("s2"));
    // The cloud still holds s2, but its version equals the stored base, so the local tables count
    // as the newer state. The apply then uploads s1 alone. Had the cloud version differed, the
    // merge by union would have brought s2 back.
    EXPECT_EQ(prepare(), ok({{"conflicts", json::array()}}));
    EXPECT_THAT(log.lines(), Contains("info [sync] cloud sync prepare op=1 cloud unchanged since last sync"));
    ASSERT_EQ(apply(), ok());
    EXPECT_EQ(view()["tables"]["16"], snippets());
    EXPECT_EQ(snippet_ids(), std::vector<std::string>{"s1"});
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(CloudSyncRoutes, conflicts_come_by_type_then_cloud_order_and_are_settled_by_choice) {
    add_local_device();
    add_device("d1");
    // The gap at s4 is deliberate: s4 will exist in the cloud alone and s5 here alone, to cover
    // both one-sided cases.
    add_snippets({"s1", "s2", "s3", "s5", "s6"});
    ASSERT_EQ(apply(), ok());

    // Another installation's upload, every row's keys in reverse order: s3
    // edited, s6 with only another updated_at, s1 with its sort as a float,
    // s2 as it is, s4 new; d1 renamed; the local machine's row changed; a
    // slot no participant has; no slot for groups.
    auto rows = snippets();
    json cloud_snippets = json::array();
    for (auto row : rows) {
        if (row["id"] == "s5") continue;
        if (row["id"] == "s3") row["name"] = "cloud s3";
        // nlohmann's == takes 0 and 0.0 as equal, yet s1 is expected among the conflicts, so the
        // comparison has to be stricter than that.
        if (row["id"] == "s1") row["sort"] = 0.0;
        if (row["id"] == "s6") row["updated_at"] = 1700000000000;
        cloud_snippets.push_back(row);
    }
    // Reversed so that the cloud's order differs from the local one; conflicts listed in local
    // order would fail below.
    std::reverse(cloud_snippets.begin(), cloud_snippets.end());
    // Starts from a complete local row, so s4 has all the fields an import expects.
    json s4 = snippet_row("s5");
    s4["id"] = "s4";
    s4["name"] = "only in the cloud";
    cloud_snippets.push_back(s4);
    auto devices = run(app.require<DeviceService>()->export_current());
    json cloud_devices = json::array();
    for (auto d : devices) {
        d["name"] = "cloud " + d["name"].get<std::string>();
        cloud_devices.push_back(d);
    }
    // The export leaves out this machine's row, so devices[0] is d1, copied under the id 000000.
    // The participant must ignore it on the way in, too.
    auto local_device = json(devices[0]);
    local_device["id"] = "000000";
    cloud_devices.push_back(local_device);
    put_cloud(snapshot({{"1", cloud_devices}, {"16", cloud_snippets}, {"99", json::array({{{"id", "x"}}})}},
                       kOtherVersion, true));
    const auto uploads = peer.count(kUpload);
    // Type 2 has no slot in the snapshot, so this count must not move during prepare.
    const int group_exports = wrappers[1]->exports;

    auto reply = call("POST", "/cloud_sync/prepare", json{{"op", 1}, {"password", kPassword}}.dump());
    auto answer = json::parse(reply.body);
    ASSERT_EQ(answer["code"], 200) << answer;
    // Keys of a conflict in their order.
    auto first_conflict = nlohmann::ordered_json::parse(reply.body)["data"]["conflicts"][0];
    std::vector<std::string> keys;
    for (auto& [k, v] : first_conflict.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sync_type", "id", "local", "cloud"}));
    std::vector<std::string> found;
    for (auto& c : answer["data"]["conflicts"]) {
        found.push_back(std::to_string(c["sync_type"].get<int>()) + " " + c["id"].get<std::string>());
        EXPECT_EQ(c["local"]["id"], c["id"]);
        EXPECT_EQ(c["cloud"]["id"], c["id"]);
    }
    // By type, then in the cloud list's order.
    std::vector<std::string> expected = {"1 d1"};
    // Built from the cloud list itself. s2 differs in key order alone and is no conflict; s4 and
    // s5 exist on one side and are none either. With d1 that makes four.
    for (auto& row : cloud_snippets)
        if (row["id"] == "s1" || row["id"] == "s3" || row["id"] == "s6")
            expected.push_back("16 " + row["id"].get<std::string>());
    EXPECT_EQ(found, expected);
    for (auto& c : answer["data"]["conflicts"]) {
        if (c["id"] != "s3") continue;
        EXPECT_EQ(c["local"], snippet_row("s3"));
        EXPECT_EQ(c["cloud"]["name"], "cloud s3");
    }
    EXPECT_THAT(log.lines(), Contains("info [sync] cloud sync prepare op=1 conflicts=4"));
    // A table the cloud has no slot for is not even read.
    EXPECT_EQ(wrappers[1]->exports, group_exports);

    // Without a choice for every conflict, or with a side that is no side: nothing written.
    const auto before = everything();
    // Settles d1 and s3 but leaves s1 and s6 open, so it must be refused as a whole, for op 2 as
    // well as op 1.
    json partial = json::array({{{"sync_type", 1}, {"id", "d1"}, {"side", 2}}, {{"sync_type", 16}, {"id", "s3"}, {"side", 1}}});
    EXPECT_EQ(apply(1, partial), failed(40033));
    EXPECT_EQ(apply(1, json::array({{{"sync_type", 16}, {"id", "s3"}, {"side", 3}}})), failed(40033));
    EXPECT_EQ(apply(2, partial), failed(40033));
    EXPECT_EQ(everything(), before);

    // Side 1 keeps the local row and side 2 takes the cloud's: s3 stays "name s3", while d1
    // becomes "cloud device d1".
    json choices = json::array({
        {{"sync_type", 1}, {"id", "d1"}, {"side", 2}},
        {{"sync_type", 16}, {"id", "s3"}, {"side", 1}},
        {{"sync_type", 16}, {"id", "s1"}, {"side", 2}},
        {{"sync_type", 16}, {"id", "s1"}, {"side", 1}},  // the later wins
        {{"sync_type", 16}, {"id", "s6"}, {"side", 2}},
        {{"sync_type", 16}, {"id", "s2"}, {"side", 2}},  // no conflict: ignored
        {{"sync_type", 99}, {"id", "x"}, {"side", 2}},   // no such table: ignored
    });
    ASSERT_EQ(apply(1, choices), ok());
    EXPECT_EQ(peer.count(kUpload), uploads + 1);
    // Rows without a counterpart survive from both sides: s5 from here and s4 from the cloud.
    EXPECT_EQ(snippet_ids(), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
    EXPECT_EQ(snippet_row("s6")["updated_at"], 1700000000000);
    EXPECT_EQ(snippet_row("s3")["name"], "name s3");
    EXPECT_EQ(snippet_row("s1")["sort"], 0);
    EXPECT_EQ(snippet_row("s4")["name"], "only in the cloud");
    // "Local" is unchanged although the cloud copy held another row with that machine's id.
    EXPECT_EQ(RawDb(file).column("SELECT name FROM device ORDER BY id"),
              (std::vector<std::string>{"Local", "cloud device d1"}));
    auto cloud = view();
    EXPECT_EQ(cloud["tables"]["16"].size(), 6u);
    // The foreign 000000 row is not passed on with the new upload either; d1 is the one device
    // left.
    EXPECT_EQ(cloud["tables"]["1"].size(), 1u);
    EXPECT_EQ(cloud["tables"]["1"][0]["name"], "cloud device d1");
    // The upload is rebuilt from the known participants, so a slot with an unknown type disappears
    // from the cloud.
    EXPECT_FALSE(cloud["tables"].contains("99"));
    EXPECT_EQ(base_version(), std::vector<std::string>{cloud["version"]});
}

TEST_F(CloudSyncRoutes, bodies_that_are_not_requests_are_refused_before_the_route) {
    struct Case {
        std::string path, body, type;
        unsigned status;
        std::string text;
    } cases[] = {
        {"/cloud_sync/prepare", R"({"op":300,"password":"sync-pass-1"})", "application/json", 422, ""},
        {"/cloud_sync/prepare", R"({"op":"1","password":"sync-pass-1"})", "application/json", 422, ""},
        {"/cloud_sync/prepare", R"({"op":1})", "application/json", 422, "missing field `password`"},
        {"/cloud_sync/apply", R"({"op":1,"password":"sync-pass-1"})", "application/json", 422,
         "missing field `choices`"},
        {"/cloud_sync/apply", R"({"op":1,"password":"sync-pass-1","choices":[{"sync_type":16,"id":"a","side":300}]})",
         "application/json", 422, ""},
        {"/cloud_sync/apply", R"({"op":1,"password":"sync-pass-1","choices":[{"sync_type":16,"id":5,"side":1}]})",
         "application/json", 422, ""},
        {"/cloud_sync/apply", R"({"op":1,"password":"sync-pass-1","choices":[]})", "text/plain", 415, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = call("POST", c.path, c.body, c.type);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.text.empty()) EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    }
    EXPECT_EQ(peer.count("/api/userCloudSyncApi/downloadAll"), 0u);
    // A body that can't be parsed must not bring its password into the log either.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("sync-pass-1"), std::string::npos) << line;
}

TEST_F(CloudSyncRoutes, a_damaged_cloud_copy_fails_with_its_text_and_changes_nothing) {
    add_snippets({"s1"});
    const json list = json::array({{{"id", "c1"}}});
    auto good = snapshot({{"16", list}});
    // Replaces one slot's payload and leaves the check record intact, so the password is accepted
    // and the error comes from the damaged slot.
    auto with = [&](int type, const std::string& payload) {
        json items = good;
        for (auto& item : items)
            if (item["type"] == type) item["payload"] = payload;
        return items;
    };
    // Encrypts any plain text under the right password, so malformed JSON gets past decryption.
    // Fields in extra replace the defaults, for instance to use another password or payload
    // version.
    auto seal = [&](int kind, const std::string& plain, const json& extra = json::object()) {
        json req = {{"op", "seal"}, {"password", kPassword}, {"kind", kind}, {"plain", plain}};
        req.update(extra);
        return sync_blob(req)["blob"].get<std::string>();
    };
    // Valid base64 of 44 bytes, so decoding succeeds and the length check has to refuse it.
    std::vector<std::uint8_t> short_blob(44, 1);
    struct Case {
        std::string name;
        json items;
        std::string text;
    } cases[] = {
        {"junk base64", with(16, "@@@@"), ""},
        {"short", with(16, base64_util::encode(short_blob)), "invalid cloud sync payload"},
        {"version 2", with(16, seal(16, "[]", {{"version", 2}})), "unsupported cloud sync payload version"},
        {"an object", with(16, seal(16, R"({"id":"a"})")), "cloud sync payload must be array"},
        {"an element 1", with(16, seal(16, "[1]")), "cloud sync item must be object"},
        {"id 5", with(16, seal(16, R"([{"id":5}])")), "cloud sync item id must be string"},
        {"id empty", with(16, seal(16, R"([{"id":""}])")), "cloud sync item id is empty"},
        {"id missing", with(16, seal(16, R"([{"name":"x"}])")), "cloud sync item missing id"},
        {"another password", with(16, seal(16, "[]", {{"password", "other-pass"}})), "decrypt failed"},
        {"type 300", json::array({{{"type", 300}, {"payload", "x"}}}),
         "parse /api/userCloudSyncApi/downloadAll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_cloud(c.items);
        const auto before = everything();
        // Both routes get the same body; prepare must accept the extra choices field to reach the
        // download at all.
        for (const std::string path : {"/cloud_sync/prepare", "/cloud_sync/apply"}) {
            SCOPED_TRACE(path);
            auto reply = post(path, {{"op", 1}, {"password", kPassword}, {"choices", json::array()}});
            EXPECT_EQ(reply["code"], 500) << reply;
            auto message = reply.value("message", "");
            if (c.text.empty()) EXPECT_FALSE(message.empty());
            else EXPECT_EQ(message.substr(0, c.text.size()), c.text);
            EXPECT_EQ(everything(), before);
        }
    }
    // A wrong password with a check record: 40036, before any write.
    put_cloud(good);
    const auto before = everything();
    EXPECT_EQ(apply(1, json::array(), "wrong-pass"), failed(40036));
    EXPECT_EQ(prepare(1, "wrong-pass"), failed(40036));
    EXPECT_EQ(everything(), before);
}

TEST_F(CloudSyncRoutes, one_apply_at_a_time) {
    add_snippets({"s1"});
    // Holding the upload's answer keeps the first apply inside its critical part for as long as
    // the test needs.
    peer.fault(kUpload, {{"hold", true}, {"times", 1}});
    auto first = std::async(std::launch::async, [&] { return apply(); });
    // Once the peer has seen the upload, the first apply surely has the permit, so the second call
    // can't win it by chance.
    ASSERT_TRUE(eventually([&] { return peer.count(kUpload) == 1; }, 30s));
    EXPECT_EQ(apply(), failed(40031));
    EXPECT_THAT(log.lines(), Contains("warning [sync] cloud sync apply rejected: busy"));
    // Prepare and status take no permit.
    EXPECT_EQ(json::parse(call("GET", "/cloud_sync/status").body)["code"], 200);
    // Must come before first.get(), which waits for the apply that is held at the peer.
    peer.control("release", json::object());
    EXPECT_EQ(first.get(), ok());
    EXPECT_EQ(apply(), ok());

    // A client that leaves mid-apply leaves no permit taken.
    peer.fault(kUpload, {{"hold", true}, {"times", 1}});
    const auto uploads = peer.count(kUpload);
    {
        // A raw socket lets the test leave without reading an answer. It waits for the upload to
        // arrive before closing, so the connection breaks in mid-apply and not before the permit
        // is taken.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string body = json{{"op", 1}, {"password", kPassword}, {"choices", json::array()}}.dump();
        std::string req = "POST /cloud_sync/apply HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
        ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
        ASSERT_TRUE(eventually([&] { return peer.count(kUpload) == uploads + 1; }, 30s));
        ::close(fd);
    }
    peer.control("release", json::object());
    // Retried because the abandoned apply may need a while to end; until then a new one can be
    // answered as busy.
    EXPECT_TRUE(eventually([&] { return apply() == ok(); }, 30s));
}

TEST_F(CloudSyncRoutes, a_failed_upload_leaves_tables_and_base_and_the_next_apply_loses_nothing) {
    add_snippets({"s1", "s2"});
    ASSERT_EQ(apply(), ok());
    const auto first_version = base_version();
    // Another installation uploads a row of its own.
    auto tables = view()["tables"];
    // b1 is a row that this side lacks, and s3 below is one the cloud lacks. Both must survive
    // every failure that follows. The snapshot's version differs from the base, so the merge goes
    // by union.
    json other = tables["16"];
    json b1 = other[0];
    b1["id"] = "b1";
    other.push_back(b1);
    tables["16"] = other;
    put_cloud(snapshot(tables));
    run(app.require<SnippetService>()->insert(snippet("s3", "new here")));

    struct Case {
        std::string name;
        json fault;
        unsigned status;
        int code;
        // A lost connection or a peer error travels in an HTTP 200 reply with code 500; a refused
        // token changes the HTTP status itself. The empty text for that case matches any message.
        std::string message;  // its beginning
    } cases[] = {
        {"dropped", {{"drop", true}}, 200, 500, "request /api/userCloudSyncApi/uploadAll"},
        {"quota", {{"code", 500}, {"message", "quota"}}, 200, 500, "quota"},
        {"refused", {{"code", 401}, {"message", "token invalid"}}, 401, 401, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept for the whole apply: the client sends a request again on a
        // fresh connection when a kept one closes before any answer.
        peer.fault(kUpload, c.fault);
        const auto tables_before = local_tables();
        auto reply = call("POST", "/cloud_sync/apply",
                          json{{"op", 1}, {"password", kPassword}, {"choices", json::array()}}.dump());
        EXPECT_EQ(reply.status, c.status);
        auto answer = json::parse(reply.body);
        EXPECT_EQ(answer["code"], c.code);
        EXPECT_EQ(answer["message"].get<std::string>().substr(0, c.message.size()), c.message);
        // Without b1 in the tables it is clear that nothing was imported before the upload had
        // succeeded.
        EXPECT_EQ(local_tables(), tables_before);
        EXPECT_EQ(base_version(), first_version);
        peer.clear_fault(kUpload);
    }

    // Stored, then the answer lost: the next run sees a changed cloud and merges by union.
    peer.fault(kUpload, {{"store", true}, {"drop", true}});
    EXPECT_EQ(apply()["code"], 500);
    peer.clear_fault(kUpload);
    EXPECT_EQ(base_version(), first_version);
    // Proves that the upload was stored: the cloud has a third version, neither the other
    // installation's nor the base kept here.
    EXPECT_NE(view()["version"], kOtherVersion);
    // The price of a union: s1 is still in the cloud and the base is old, so this deletion can't
    // be told from a row added elsewhere, and s1 comes back.
    run(app.require<SnippetService>()->delete_by_id("s1"));
    EXPECT_EQ(prepare(), ok({{"conflicts", json::array()}}));
    EXPECT_THAT(log.lines(), Not(Contains("info [sync] cloud sync prepare op=1 cloud unchanged since last sync")));
    ASSERT_EQ(apply(), ok());
    EXPECT_EQ(snippet_ids(), (std::vector<std::string>{"b1", "s1", "s2", "s3"}));
    auto cloud = view();
    EXPECT_EQ(cloud["tables"]["16"].size(), 4u);
    EXPECT_EQ(base_version(), std::vector<std::string>{cloud["version"]});
}

TEST_F(CloudSyncRoutes, an_import_that_fails_leaves_the_later_tables_and_the_old_base) {
    add_device("d1");
    add_snippets({"s1"});
    ASSERT_EQ(apply(), ok());
    const auto first_version = base_version();
    // Another installation adds a device, a group and a snippet.
    auto tables = view()["tables"];
    // New rows are copies of existing ones under other ids, which keeps every field valid for
    // import.
    json device = tables["1"][0];
    device["id"] = "d2";
    tables["1"].push_back(device);
    json snip = tables["16"][0];
    snip["id"] = "s2";
    tables["16"].push_back(snip);
    put_cloud(snapshot(tables));

    // Groups (type 2) fail: devices are written, groups and later are not.
    wrappers[1]->fail = true;
    // A second capture, started here, leaves out the "type=2 ok" line that the first, successful
    // apply logged.
    LogCapture failing{"%l %v"};
    auto answer = apply();
    EXPECT_EQ(answer, failed(500, "import broke"));
    // The device import is not rolled back: d2 stays, while s2 is still missing.
    EXPECT_EQ(RawDb(file).column("SELECT id FROM device ORDER BY id"), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(snippet_ids(), std::vector<std::string>{"s1"});
    // The base must not move here. If it matched the uploaded copy, the next apply would take the
    // cloud as unchanged and upload the local tables, losing s2.
    EXPECT_EQ(base_version(), first_version);
    EXPECT_THAT(failing.lines(), Contains("info [sync] cloud sync apply op=1 type=1 ok"));
    EXPECT_THAT(failing.lines(), Not(Contains("info [sync] cloud sync apply op=1 type=2 ok")));

    // The uploaded copy holds the merge; the next run, by union, writes the rest.
    wrappers[1]->fail = false;
    // The deletion shows which way the next run takes: d1 returns from the cloud, as a union does,
    // where an unchanged cloud would have lost it.
    run(app.require<DeviceService>()->delete_by_id("d1"));
    ASSERT_EQ(apply(), ok());
    EXPECT_EQ(RawDb(file).column("SELECT id FROM device ORDER BY id"), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(snippet_ids(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(base_version(), std::vector<std::string>{view()["version"]});
}

}  // namespace
}  // namespace velmora::test
