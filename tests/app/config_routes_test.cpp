// Routes of the settings row, on the running server over a real app.db: the
// section saves and the generic row routes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <thread>

#include "api_fixture.hpp"
#include "app/control/control_config.hpp"
#include "base/dao/dao_config.hpp"

namespace velmora::test {
namespace config_routes_test {

using nlohmann::json;

// Compared with the raw reply, so it also fixes the key order, the lack of spaces and a data key
// that is present but null.
constexpr const char* kOk = R"({"code":200,"message":"OK","data":null})";

// Gives two views of the settings row that the tests compare: row() reads it through the select
// route, where the password is masked, and stored() reads the columns straight from the database
// file, where secrets are encrypted. SetUp does not create the row, so a test calls default_row()
// first unless it is about the row being absent.
class ConfigRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<ConfigDao>();
        ready();
    }

    void default_row() { run(app.require<ConfigService>()->ensure_default_config()); }

    // The settings row as the select route shows it.
    json row() { return envelope("GET", "/config/select/000000")["data"]; }

    // Every column of the row as the file holds it (SQL NULL as null).
    std::map<std::string, json> stored() {
        // A connection of its own shows what has reached the file, not what the service may hold
        // in memory.
        RawDb raw(file);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw.handle(), "SELECT * FROM config WHERE id = '000000'", -1, &st, nullptr);
        std::map<std::string, json> out;
        // Without a settings row the map stays empty, which the missing-row test relies on.
        if (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // SQLite converts the values to text, so a number arrives as its digits and a
                // stored boolean as "0" or "1". A null pointer stands for SQL NULL and is kept
                // apart from empty text.
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                out[sqlite3_column_name(st, i)] = text ? json(text) : json(nullptr);
            }
        }
        sqlite3_finalize(st);
        return out;
    }
    // The shape of an error known only by its number: message is null and there is no data key, so
    // comparing the whole object also proves that data is absent.
    static json code(std::int32_t c) { return json{{"code", c}, {"message", nullptr}}; }
};

// Runs the cases one after another on a single row, so each starts from what the previous ones
// left. The order matters: the second notify case does not list notify_webhook_enabled because the
// case before it already turned it on.
TEST_F(ConfigRoutes, each_section_save_writes_its_columns_and_no_other) {
    default_row();
    struct Case {
        const char* path;
        json body;
        // The keys serve both as JSON names and as column names in the file, so they must match
        // the columns exactly.
        json changed;  // the row's JSON form after the save, only the keys that change
    };
    // Out-of-range numbers are moved to the nearest limit, not refused: a suggest count of 25
    // becomes 10 and -3 becomes 1, and a cache size of 11 becomes 12. The language differs: 11 is
    // kept, but 12 and -1 both become 1. Texts are trimmed and a blank one is stored as null. In
    // the alert section a missing provider id clears the column, while missing retention values
    // leave theirs alone. A dim sent with a role other than 2 has no effect.
    const std::vector<Case> cases = {
        {"/save_role_model", {{"role", 0}, {"useCloud", false}, {"aiProvideId", "  p0 "}, {"dim", 1024}},
         {{"vision_use_cloud", false}, {"vision_local_ai_provide_id", "p0"}}},
        {"/save_role_model", {{"role", 1}, {"useCloud", false}, {"aiProvideId", "p1"}},
         {{"image_gen_use_cloud", false}, {"image_gen_local_ai_provide_id", "p1"}}},
        {"/save_role_model", {{"role", 2}, {"useCloud", false}, {"aiProvideId", "p2"}, {"dim", 1024}},
         {{"embedding_use_cloud", false}, {"embedding_local_ai_provide_id", "p2"}, {"embedding_local_dim", 1024}}},
        {"/save_role_model", {{"role", 2}, {"useCloud", true}, {"aiProvideId", "   "}, {"dim", 0}},
         {{"embedding_use_cloud", true}, {"embedding_local_ai_provide_id", nullptr}, {"embedding_local_dim", nullptr}}},
        {"/save_role_model", {{"role", 3}, {"useCloud", false}, {"aiProvideId", "p3"}, {"dim", 7}},
         {{"assist_use_cloud", false}, {"assist_local_ai_provide_id", "p3"}}},
        {"/save_suggest", {{"enabled", false}, {"count", 25}}, {{"suggest_enabled", false}, {"suggest_count", 10}}},
        {"/save_suggest", {{"enabled", true}, {"count", -3}}, {{"suggest_enabled", true}, {"suggest_count", 1}}},
        {"/save_audit_policy", {{"auditPolicy", " ask before rm "}}, {{"audit_policy", "ask before rm"}}},
        {"/save_audit_policy", json::object(), {{"audit_policy", nullptr}}},
        {"/save_code_index", {{"ignore", " *.log "}, {"includeTests", true}, {"extra", json::array()}},
         {{"index_ignore", "*.log"}, {"index_include_tests", true}}},
        {"/save_job_alert", {{"aiProvideId", " a1 "}}, {{"job_alert_ai_provide_id", "a1"}}},
        {"/save_job_alert", {{"aiProvideId", "a1"}, {"retentionDays", 5000}, {"retentionRows", 20000000}},
         {{"job_alert_retention_days", 3650}, {"job_alert_retention_rows", 10000000}}},
        {"/save_job_alert", {{"retentionDays", 0}, {"retentionRows", 50}},
         {{"job_alert_ai_provide_id", nullptr}, {"job_alert_retention_days", 1}, {"job_alert_retention_rows", 1000}}},
        {"/save_job_alert", {{"retentionDays", 30}}, {{"job_alert_retention_days", 30}}},
        {"/save_job_collect", {{"execTimeoutSecs", 1000}, {"workerParallelism", 0}, {"indicatorValueCacheSize", 11}},
         {{"job_exec_timeout_secs", 300}, {"job_worker_parallelism", 1}, {"job_indicator_value_cache_size", 12}}},
        {"/save_job_collect", {{"execTimeoutSecs", -10}, {"workerParallelism", 500}, {"indicatorValueCacheSize", 10000}},
         {{"job_exec_timeout_secs", 5}, {"job_worker_parallelism", 200}, {"job_indicator_value_cache_size", 500}}},
        {"/save_job_ssh_pool", {{"maxSize", 101}, {"idleSecs", 4}},
         {{"job_ssh_pool_max_size", 100}, {"job_ssh_pool_idle_secs", 5}}},
        {"/save_job_discover", {{"parallelism", 11}, {"aiProvideId", "d1"}},
         {{"job_discover_parallelism", 10}, {"job_discover_ai_provide_id", "d1"}}},
        {"/save_job_discover", {{"parallelism", 3}}, {{"job_discover_parallelism", 3}, {"job_discover_ai_provide_id", nullptr}}},
        {"/save_system", {{"systemLanguage", 12}, {"localShellId", " linux.bash "}, {"shellCpuPercent", 5}},
         {{"system_language", 1}, {"local_shell_id", "linux.bash"}, {"shell_cpu_percent", 10}}},
        {"/save_system", {{"systemLanguage", 11}, {"shellCpuPercent", 150}},
         {{"system_language", 11}, {"local_shell_id", nullptr}, {"shell_cpu_percent", 100}}},
        {"/save_system", {{"systemLanguage", -1}, {"shellCpuPercent", 55}}, {{"system_language", 1}, {"shell_cpu_percent", 55}}},
        {"/save_notify",
         {{"email", " ops@example.org "}, {"enabled", true}, {"trayEnabled", true}, {"webhookEnabled", true},
          {"webhookKind", 4}, {"webhookUrl", " https://hook.example/x "}, {"webhookExtra", " chat-1 "}},
         {{"notify_email", "ops@example.org"}, {"notify_enabled", true}, {"notify_tray_enabled", true},
          {"notify_webhook_enabled", true}, {"notify_webhook_kind", 4}, {"notify_webhook_url", "https://hook.example/x"},
          {"notify_webhook_extra", "chat-1"}}},
        {"/save_notify", {{"email", "   "}, {"enabled", false}, {"trayEnabled", false}, {"webhookEnabled", true}, {"webhookKind", 1}},
         {{"notify_email", nullptr}, {"notify_enabled", false}, {"notify_tray_enabled", false},
          {"notify_webhook_kind", 1}, {"notify_webhook_url", nullptr}, {"notify_webhook_extra", nullptr}}},
        {"/save_close_action", {{"closeAction", -1}}, {{"close_action", 0}}},
        {"/save_close_action", {{"closeAction", 3}}, {{"close_action", 2}}},
        {"/save_close_action", {{"closeAction", 1}}, {{"close_action", 1}}},
    };
    for (const auto& c : cases) {
        const std::string path = std::string("/config") + c.path;
        // The expectation is the current row with only the listed keys replaced, so a save that
        // touches any other key of the row fails the comparison.
        json expected = row();
        auto file_before = stored();
        for (auto& [key, value] : c.changed.items()) expected[key] = value;

        // The body goes into the failure text because several cases share a path.
        EXPECT_EQ(call("POST", path, c.body.dump()).body, kOk) << path << " " << c.body;
        EXPECT_EQ(row(), expected) << path << " " << c.body;

        // The file holds the same: the section's columns changed, every other
        // column kept; the two webhook columns are stored encrypted.
        auto file_after = stored();
        for (auto& [column, value] : file_after) {
            auto it = c.changed.find(column);
            if (it == c.changed.end()) {
                // This holds for the encrypted columns too: a save of another section must leave
                // their stored text as it was, not encrypt it afresh.
                EXPECT_EQ(value, file_before[column]) << path << " changed " << column;
            } else if (it->is_null()) {
                EXPECT_EQ(value, nullptr) << path << " " << column;
            } else if (column == "notify_webhook_url" || column == "notify_webhook_extra") {
                // Only the prefix is compared, since the rest of the stored text is encrypted and
                // the expected value is plain.
                EXPECT_EQ(value.get<std::string>().rfind("enc1:", 0), 0u) << column;
            } else {
                // Brings the expected JSON value into the file's text form: true becomes "1", 1024
                // becomes "1024", and a string is taken as it is because dump() would put quotes
                // around it.
                std::string text = it->is_string() ? it->get<std::string>() : it->is_boolean() ? (*it ? "1" : "0") : it->dump();
                EXPECT_EQ(value, text) << path << " " << column;
            }
        }
    }
}

TEST_F(ConfigRoutes, bodies_that_do_not_decode_are_refused_and_change_nothing) {
    default_row();
    const json before = row();
    // Both views are kept, as a change to the password would not show in row(), where it is
    // masked.
    const auto file_before = stored();
    struct Case {
        const char* path;
        std::string content_type;
        std::string body;
        unsigned status;
    };
    // A complete, valid body, so that in the first case only the content type can be the cause of
    // the refusal.
    const std::string notify = R"({"enabled":true,"trayEnabled":true,"webhookEnabled":true,"webhookKind":1})";
    // The status tells how far decoding got: 415 for the wrong content type, 400 for text that is
    // not complete JSON, including an empty body, and 422 for JSON that does not fit the expected
    // fields. A workerParallelism of 40000 is refused here, although 500 is merely lowered to 200
    // on a save, because limits apply only to numbers that decode.
    const std::vector<Case> cases = {
        {"/save_notify", "text/plain", notify, 415},
        {"/save_suggest", "application/json", R"({"enabled":true,"count":)", 400},
        {"/save_suggest", "application/json", "", 400},
        {"/save_code_index", "application/json", R"({"ignore":"x"})", 422},                                    // includeTests missing
        {"/save_notify", "application/json", R"({"enabled":true,"webhookEnabled":true,"webhookKind":1})", 422},  // trayEnabled missing
        {"/save_notify", "application/json", "[true,true,true,1]", 422},                                       // array form: email first
        {"/save_job_collect", "application/json", R"({"execTimeoutSecs":5,"workerParallelism":40000,"indicatorValueCacheSize":12})", 422},
        {"/save_close_action", "application/json", R"({"closeAction":1,"closeAction":2})", 422},
        {"/save_role_model", "application/json", R"({"role":"2","useCloud":true})", 422},
        {"/save_system", "application/json", R"({"systemLanguage":1.5,"shellCpuPercent":50})", 422},
        {"/save_job_alert", "application/json", R"({"aiProvideId":7})", 422},
        {"/save_audit_policy", "application/json", "null", 422},
        {"/update", "application/json", R"({"id":"000000"})", 422},
    };
    for (const auto& c : cases) {
        auto reply = http_request(server->port(), "POST", std::string("/config") + c.path,
                                  {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << ": " << reply.body;
        // These replies come from decoding and not from the service, so they lack the envelope
        // with its code.
        EXPECT_EQ(reply.body.find("\"code\""), std::string::npos) << "no envelope: " << reply.body;
    }
    EXPECT_EQ(row(), before);
    EXPECT_EQ(stored(), file_before);
}

TEST_F(ConfigRoutes, an_unknown_role_or_a_missing_row_writes_nothing) {
    // No settings row yet: every section save answers 40024.
    EXPECT_EQ(envelope("POST", "/config/save_suggest", R"({"enabled":true,"count":3})"), code(40024));
    EXPECT_EQ(envelope("POST", "/config/save_close_action", R"({"closeAction":1})"), code(40024));
    // A failed save must not create the settings row on its own.
    EXPECT_TRUE(stored().empty());

    default_row();
    const json before = row();
    // 4 and -1 lie just outside the roles 0 to 3, and 32767 is the largest signed 16-bit number.
    // All three decode, so the refusal is an envelope with code 500 and not a 422.
    for (int role : {4, -1, 32767}) {
        auto reply = envelope("POST", "/config/save_role_model", json{{"role", role}, {"useCloud", false}}.dump());
        EXPECT_EQ(reply, (json{{"code", 500}, {"message", "unknown model role: " + std::to_string(role)}})) << reply;
    }
    EXPECT_EQ(row(), before);
}

TEST_F(ConfigRoutes, notify_settings_that_cannot_send_are_refused_and_write_nothing) {
    default_row();
    const json before = row();
    const auto file_before = stored();
    // Without an address the webhookUrl key is left out altogether instead of being sent as null.
    auto notify = [](bool webhook, int kind, std::optional<std::string> url) {
        json body{{"enabled", true}, {"trayEnabled", true}, {"webhookEnabled", webhook}, {"webhookKind", kind}};
        if (url) body["webhookUrl"] = *url;
        return body.dump();
    };
    struct Case {
        std::string body;
        json answer;
    };
    // Kind and address are checked even while the webhook is off, as the cases with false show.
    // Another scheme gives 40023, and the spaces around the ftp address do not hide it. 40022
    // covers text that is no web address: no scheme, no host after the slashes, or a space inside
    // the host.
    const Case cases[] = {
        {notify(true, 999, "https://hook.example/x"), {{"code", 500}, {"message", "webhookKind: unknown webhook kind: 999"}}},
        {notify(true, 0, "https://hook.example/x"), {{"code", 500}, {"message", "webhookKind: unknown webhook kind: 0"}}},
        {notify(false, 999, std::nullopt), {{"code", 500}, {"message", "webhookKind: unknown webhook kind: 999"}}},
        {notify(true, -1, std::nullopt), {{"code", 500}, {"message", "webhookKind: unknown webhook kind: -1"}}},
        {notify(true, 1, "file:///etc/passwd"), {{"code", 40023}, {"message", "webhookUrl: a webhook is http or https, not file"}}},
        {notify(false, 1, " ftp://hook.example/x "), {{"code", 40023}, {"message", "webhookUrl: a webhook is http or https, not ftp"}}},
        {notify(true, 2, "hook.example/x"), {{"code", 40022}, {"message", "webhookUrl: not a web address"}}},
        {notify(true, 2, "https:///x"), {{"code", 40022}, {"message", "webhookUrl: not a web address"}}},
        {notify(true, 2, "https://hook example/x"), {{"code", 40022}, {"message", "webhookUrl: not a web address"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope("POST", "/config/save_notify", c.body), c.answer) << c.body;
    EXPECT_EQ(row(), before);
    EXPECT_EQ(stored(), file_before);

    // The default row's kind 0 stays usable while the webhook is off; an
    // upper-case scheme is still http.
    EXPECT_EQ(call("POST", "/config/save_notify", notify(false, 0, std::nullopt)).body, kOk);
    EXPECT_EQ(call("POST", "/config/save_notify", notify(true, 3, "HTTP://127.0.0.1:9/hook")).body, kOk);
    // Shows that the second of the two accepted saves, the one with kind 3, was really written.
    EXPECT_EQ(row()["notify_webhook_kind"], 3);
}

TEST_F(ConfigRoutes, generic_row_routes_keep_the_row_and_its_password) {
    default_row();
    auto controller = app.require<ConfigController>();
    EXPECT_EQ(controller->name(), "ConfigController");
    EXPECT_EQ(controller->phase(), 40);
    std::map<std::string, std::int16_t> orders;
    // Indexing the map with a name that is not registered gives 0, so a missing entry fails the
    // check for 450 as well.
    for (auto& entry : bootstrap_entries()) orders[entry.type_name] = entry.order;
    EXPECT_EQ(orders["ConfigController"], 450);

    // A whole-row update: a password equal to the mask keeps the stored one.
    json r = row();
    r["redis_password"] = "s3cret";
    EXPECT_EQ(envelope("POST", "/config/update", r.dump())["data"]["redis_password"], "<redacted>");
    // Read again on purpose: the row now carries the mask in place of the password, which is what
    // a client would send back.
    r = row();
    r["suggest_count"] = 7;
    EXPECT_EQ(envelope("POST", "/config/update", r.dump())["code"], 200);
    // The new count proves that the update was written and not skipped because of the mask.
    EXPECT_EQ(RawDb(file).one("SELECT suggest_count FROM config"), "7");
    // Read through the service, which returns the password in plain form; the routes show only the
    // mask.
    EXPECT_EQ(run(app.require<ConfigService>()->select_config())->redis_password, "s3cret");

    auto all = envelope("GET", "/config/select_all")["data"];
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["id"], "000000");
    // An unknown id is no error: select answers null data and delete answers the usual success.
    EXPECT_EQ(envelope("GET", "/config/select/none")["data"], nullptr);
    EXPECT_EQ(call("DELETE", "/config/delete/none").body, kOk);

    // The settings row itself cannot be deleted.
    EXPECT_EQ(envelope("DELETE", "/config/delete/000000"), code(40094));
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM config WHERE id = '000000'"), "1");

    // The paths exist but not for these methods, so the answer is 405.
    for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
             {"GET", "/config/save_system"}, {"DELETE", "/config/save_notify"}, {"POST", "/config/select_all"}}) {
        EXPECT_EQ(call(method, target).status, 405u) << method << " " << target;
    }
}

// Follows one password through the update, select and insert routes. Replies are searched as raw
// text, so a leak under any key would be found, while the service and the file show that the value
// itself was kept.
TEST_F(ConfigRoutes, no_answer_of_a_settings_route_carries_the_password) {
    default_row();
    auto service = app.require<ConfigService>();
    auto stored_password = [&] { return run(service->select_config())->redis_password; };
    // Unusual enough that finding it in a reply can only mean the password itself.
    const std::string secret = "pw-Redis-Zq81";
    auto no_secret = [&](const HttpReply& reply, const std::string& what) {
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << what << ": " << reply.body;
    };

    json r = row();
    r["redis_password"] = secret;
    auto updated = call("POST", "/config/update", r.dump());
    no_secret(updated, "update");
    EXPECT_EQ(json::parse(updated.body)["data"]["redis_password"], "<redacted>");
    EXPECT_EQ(stored_password(), secret);
    EXPECT_EQ(stored()["redis_password"].get<std::string>().rfind("enc1:", 0), 0u);
    for (auto target : {"/config/select/000000", "/config/select_all"}) {
        auto reply = call("GET", target);
        no_secret(reply, target);
        // Finding the mask as well proves that the field was sent, so the missing password is not
        // due to an empty reply.
        EXPECT_NE(reply.body.find(R"("redis_password":"<redacted>")"), std::string::npos) << target;
    }

    // Written back as received, the row keeps its password; so does a batch
    // or an insert of a second row that carries the mask.
    EXPECT_EQ(envelope("POST", "/config/update", row().dump())["data"]["redis_password"], "<redacted>");
    EXPECT_EQ(stored_password(), secret);
    json other = row();
    other["id"] = "second";
    other["redis_password"] = "pw-Other-Zq82";
    // The batch holds one copy of the row under the id third, so it does not collide with the row
    // inserted just before it.
    for (auto [target, body] : std::vector<std::pair<const char*, std::string>>{
             {"/config/insert", other.dump()}, {"/config/insert_batch", json::array({[&] { auto o = other; o["id"] = "third"; return o; }()}).dump()}}) {
        auto reply = call("POST", target, body);
        EXPECT_EQ(reply.body.find("pw-Other-Zq82"), std::string::npos) << target << ": " << reply.body;
        EXPECT_NE(reply.body.find(R"("redis_password":"<redacted>")"), std::string::npos) << target << ": " << reply.body;
    }
    // The list now includes the added rows, so their password must be masked here too.
    auto all = call("GET", "/config/select_all");
    EXPECT_EQ(all.body.find("pw-Other-Zq82"), std::string::npos) << all.body;

    // An empty password is still a password; null clears it.
    r = row();
    r["redis_password"] = "";
    // An empty password is masked like any other, so the reply alone cannot tell them apart; the
    // service's answer does.
    EXPECT_EQ(envelope("POST", "/config/update", r.dump())["data"]["redis_password"], "<redacted>");
    EXPECT_EQ(stored_password(), "");
    r["redis_password"] = nullptr;
    // Null is shown as null and not as the mask, which lets a client see that no password is set.
    EXPECT_EQ(envelope("POST", "/config/update", r.dump())["data"]["redis_password"], nullptr);
    EXPECT_EQ(stored_password(), std::nullopt);
    EXPECT_EQ(stored()["redis_password"], nullptr);
}

// Four threads save different sections of the same row. A save that wrote back a whole row read
// earlier would undo another section's newer values, and the final checks would then find an old
// one.
TEST_F(ConfigRoutes, saves_of_different_sections_at_once_all_persist) {
    default_row();
    constexpr int kRounds = 15;
    // A thread waits for each reply before its next request, so the last value of its section is
    // the one from round 15. The threads take their own copies of path and body.
    auto post_all = [this](const char* path, std::function<json(int)> body) {
        for (int i = 1; i <= kRounds; ++i) {
            auto reply = call("POST", std::string("/config") + path, body(i).dump());
            EXPECT_EQ(reply.body, kOk) << path;
        }
    };
    std::vector<std::thread> writers;
    // The formulas stay inside the accepted ranges, 1 to 10 here and 0 to 2 for the close action,
    // so no limit changes a value and the result can be computed exactly.
    writers.emplace_back(post_all, "/save_suggest", [](int i) { return json{{"enabled", true}, {"count", i % 10 + 1}}; });
    writers.emplace_back(post_all, "/save_code_index",
                         [](int i) { return json{{"ignore", "p" + std::to_string(i)}, {"includeTests", true}}; });
    writers.emplace_back(post_all, "/save_job_discover", [](int i) { return json{{"parallelism", i % 10 + 1}, {"aiProvideId", "d" + std::to_string(i)}}; });
    writers.emplace_back(post_all, "/save_close_action", [](int i) { return json{{"closeAction", i % 3}}; });
    // The row is read only after all writers are done; joining also keeps the lambda and its
    // captured fixture alive for as long as they are used.
    for (auto& w : writers) w.join();

    auto r = row();
    // With 15 rounds this is 15 % 10 + 1 = 6, and the close action below is 15 % 3 = 0.
    EXPECT_EQ(r["suggest_count"], kRounds % 10 + 1);
    EXPECT_EQ(r["index_ignore"], "p" + std::to_string(kRounds));
    EXPECT_EQ(r["index_include_tests"], true);
    EXPECT_EQ(r["job_discover_ai_provide_id"], "d" + std::to_string(kRounds));
    EXPECT_EQ(r["close_action"], kRounds % 3);
    // Read from the file as well, so the last save is known to have reached the database and not
    // just the route's answer.
    EXPECT_EQ(RawDb(file).one("SELECT index_ignore FROM config"), "p" + std::to_string(kRounds));
}

}  // namespace
}  // namespace velmora::test
