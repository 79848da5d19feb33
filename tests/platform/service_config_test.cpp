#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <future>

#include "base/dao/dao_config.hpp"
#include "base/db_fixture.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"
#include "base/service/service_ai_crud.hpp"
#include "platform/fake_account.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_config.hpp"
#include "support/async.hpp"

namespace velmora {
namespace service_config_test {

using test::FakeAccountService;
using Model = entity::config::Model;
using Json = nlohmann::json;

struct FixedShells : ShellDiscover {
    std::vector<std::string> ids;
    std::vector<ShellDescr> discover() const override {
        std::vector<ShellDescr> out;
        for (auto& id : ids) out.push_back(ShellDescr{id, {}, id, {}, false, {}});
        return out;
    }
};

// A settings service over a real app.db, its account service a fake on loopback.
class ConfigServiceTest : public test::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
        BaseApiService::api_set_version("0.1.0");
        BaseApiService::api_configure(fake.base(), std::chrono::milliseconds(500));
        shells->ids = {"linux.zsh", "linux.bash"};
        answer_config(R"({"assistAiProvideId":" a1 ","loginUrl":"https://sign.in","embeddingDim":1024})");
    }
    void answer_config(std::string data, std::string version = "") {
        fake.on([data, version](const auto&) {
            auto r = FakeAccountService::envelope(200, "OK", data);
            if (!version.empty()) r.headers.emplace_back("X-Config-Version", version);
            return r;
        });
    }
    std::shared_ptr<ConfigService> service() {
        if (!svc) {
            start_database();
            svc = std::make_shared<ConfigService>(started<ConfigDao>(), shells);
        }
        return svc;
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_async(std::move(task));
    }
    // The assistant's access to the table, as the start-up wiring builds it.
    std::shared_ptr<AiCrud> ai() {
        if (!app.get<ConfigService>()) app.add(service());
        for (auto entry : ai_crud_entries())
            if (auto h = entry(app); h && h->entity() == "config") return h;
        return nullptr;
    }
    // Runs a write whose stored row is not needed.
    template <class T>
    void write(boost::asio::awaitable<T> task) {
        run([](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> { co_await std::move(t); }(std::move(task)));
    }
    Model row() { return *run(service()->select_config()); }
    // Starts the service, then waits for the cloud refresh that follows the
    // start to land in the row (SetUp's answer carries the sign-in address).
    void start_refreshed() {
        run(service()->start());
        ASSERT_TRUE(test::eventually([&] { return row().login_url == std::optional<std::string>("https://sign.in"); },
                                     std::chrono::seconds(10)));
    }
    std::string error_of(boost::asio::awaitable<void> task) {
        try {
            run(std::move(task));
        } catch (const Error& e) {
            if (auto* b = e.find<BizError>()) return "biz " + std::to_string(b->code);
            return e.detailed();
        }
        return "no error";
    }

    FakeAccountService fake;
    std::shared_ptr<FixedShells> shells = std::make_shared<FixedShells>();
    std::shared_ptr<ConfigService> svc;
};

TEST_F(ConfigServiceTest, a_first_start_creates_the_row_then_completes_it_from_the_cloud) {
    setenv("LC_MESSAGES", "zh_TW.UTF-8", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    // The account service holds its answer until the test lets it go (or a
    // start that waits for it gives up waiting); the client would wait longer.
    BaseApiService::api_configure(fake.base(), std::chrono::seconds(20));
    std::promise<void> let_go;
    auto released = let_go.get_future().share();
    auto reply = FakeAccountService::envelope(200, "OK", R"({"assistAiProvideId":" a1 ","loginUrl":"https://sign.in","embeddingDim":1024})");
    fake.on([released, reply](const auto&) {
        released.wait_for(std::chrono::seconds(5));
        return reply;
    });
    test::LogCapture log;
    run(service()->start());
    // Started while the answer is held: the row is there with its local defaults only.
    Model m = row();
    EXPECT_EQ(m.id, "000000");
    EXPECT_EQ(m.local_shell_id, "linux.zsh");
    EXPECT_EQ(m.system_language, 10);  // LC_MESSAGES before LANG
    EXPECT_EQ(m.suggest_count, 3);
    EXPECT_TRUE(m.vision_use_cloud && m.open_here_enabled && m.suggest_enabled);
    EXPECT_EQ(m.assist_ai_provide_id, std::nullopt);
    EXPECT_EQ(m.job_alert_ai_provide_id, std::nullopt);

    // The answer, once it comes, completes the row.
    let_go.set_value();
    ASSERT_TRUE(test::eventually([&] { return row().job_discover_ai_provide_id.has_value(); }, std::chrono::seconds(10)));
    m = row();
    EXPECT_EQ(m.assist_ai_provide_id, "a1");
    EXPECT_EQ(m.login_url, "https://sign.in");
    EXPECT_EQ(m.embedding_dim, 1024);
    // The second default-row pass fills the monitoring providers from the cloud's.
    EXPECT_EQ(m.job_alert_ai_provide_id, "a1");
    EXPECT_EQ(m.job_discover_ai_provide_id, "a1");
    EXPECT_EQ(m.local_shell_id, "linux.zsh");
    test::RawDb raw(file);
    EXPECT_EQ(raw.one("SELECT job_alert_ai_provide_id FROM config WHERE id = '000000'"), "a1");
    int created = 0;
    for (auto& l : log.lines()) created += l == "[config] 创建默认配置[000000].";
    EXPECT_EQ(created, 1);
    EXPECT_EQ(fake.count("/api/systemConfigApi/config"), 1u);
}

TEST_F(ConfigServiceTest, an_older_database_is_upgraded_and_its_row_kept) {
    seed("v7.sql");
    start_refreshed();
    Model m = row();
    EXPECT_EQ(m.system_language, 2);  // a stored language is never replaced
    EXPECT_EQ(m.danger_words, "rm -rf");
    EXPECT_EQ(m.redis_password, "plain-old-password");
    EXPECT_TRUE(m.embedding_use_cloud && m.assist_use_cloud && m.open_here_enabled);
    EXPECT_EQ(m.local_shell_id, "linux.zsh");  // "zsh" is no shell of this machine
    test::RawDb raw(file);
    EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(DataMigrator::steps().back().version));
    EXPECT_TRUE(raw.one("SELECT redis_password FROM config").starts_with("enc1:"));  // stored encrypted at its next write
}

// Heartbeats, partial saves and the assistant's merges run at the same time on
// the runtime's workers: every one of them lands.
TEST_F(ConfigServiceTest, concurrent_read_modify_write_cycles_lose_no_update) {
    start_refreshed();
    auto s = service();
    auto assistant = ai();
    constexpr int kIncrements = 60;
    std::vector<std::future<void>> done;
    auto spawn = [&](auto make) {
        done.push_back(boost::asio::co_spawn(runtime::io(), make(), boost::asio::use_future));
    };
    for (int i = 0; i < kIncrements; ++i) {
        spawn([&] { return s->mutate([](Model& m) { ++m.redis_port; }); });
        if (i % 6 == 0) spawn([&] { return s->touch_job_heartbeat(); });
    }
    spawn([&] { return s->save(ReqSaveSuggest{true, 7}); });
    spawn([&] { return s->save(ReqSaveCloseAction{2}); });
    spawn([&] { return s->save(ReqSaveJobSshPool{50, 60}); });
    // The coroutine gets what it uses as arguments: a lambda's captures end with the lambda.
    auto merge = [](auto service, Json change) -> boost::asio::awaitable<void> { co_await service->update(std::move(change)); };
    spawn([&] { return merge(assistant, Json::parse(R"({"id":"000000","redis_db":5})")); });
    spawn([&] { return merge(assistant, Json::parse(R"({"id":"000000","danger_words":"shutdown"})")); });
    for (auto& f : done) f.get();
    Model m = row();
    EXPECT_EQ(m.redis_port, kIncrements);
    EXPECT_EQ(m.suggest_count, 7);
    EXPECT_EQ(m.close_action, 2);
    EXPECT_EQ(m.job_ssh_pool_max_size, 50);
    EXPECT_EQ(m.redis_db, 5);
    EXPECT_EQ(m.danger_words, "shutdown");
    EXPECT_GT(m.job_heartbeat_at, 0);
    test::RawDb raw(file);
    EXPECT_EQ(raw.one("SELECT redis_port FROM config"), std::to_string(kIncrements));
    // The account-supplied values survived every one of those writes.
    EXPECT_EQ(m.login_url, "https://sign.in");
}

TEST_F(ConfigServiceTest, the_password_is_masked_out_stored_encrypted_and_kept_on_a_masked_save) {
    start_refreshed();
    auto s = service();
    Model m = row();
    m.redis_password = "hunter2";
    write(s->update(m));
    test::RawDb raw(file);
    EXPECT_TRUE(raw.one("SELECT redis_password FROM config").starts_with("enc1:"));

    auto answer = ResultModel<Model>::ok(row()).to_json();
    EXPECT_EQ(answer.find("hunter2"), std::string::npos);
    // The object received, sent back unchanged, keeps the password.
    auto back = json::from_text<Model>(nlohmann::json::parse(answer)["data"].dump());
    EXPECT_EQ(back.redis_password, "<redacted>");
    write(s->update(back));
    EXPECT_EQ(row().redis_password, "hunter2");
    back.redis_password = "Other";
    write(s->update(back));
    EXPECT_EQ(row().redis_password, "Other");
    back.redis_password.reset();
    write(s->update(back));
    EXPECT_EQ(row().redis_password, std::nullopt);

    Model fresh = row();
    fresh.id = "another";
    fresh.redis_password = "<redacted>";
    write(s->insert(fresh));
    EXPECT_EQ(raw.one("SELECT redis_password FROM config WHERE id = 'another'"), "NULL");
}

TEST_F(ConfigServiceTest, a_new_settings_version_refreshes_and_sends_the_change_notice) {
    start_refreshed();
    auto notices = ConfigService::subscribe_config_changed();
    answer_config(R"({"assistAiProvideId":"a2","portalUrl":" https://portal "})", "1");
    run(service()->fetch_system_config());  // first version seen: stored only
    EXPECT_FALSE(notices.try_recv());
    answer_config(R"({"assistAiProvideId":"a3","portalUrl":" https://portal "})", "2");
    run(service()->fetch_system_config());
    ASSERT_TRUE(test::eventually([&] { return row().assist_ai_provide_id == std::optional<std::string>("a3"); }));
    ASSERT_TRUE(test::eventually([&] { return fake.count("/api/systemConfigApi/config") >= 4; }));
    auto got = run([&]() -> boost::asio::awaitable<Received<ConfigChanged>> { co_return co_await notices.recv(); }());
    EXPECT_TRUE(std::holds_alternative<ConfigChanged>(got));
    EXPECT_EQ(row().portal_url, "https://portal");
    EXPECT_EQ(row().login_url, std::nullopt);  // absent from the answer: cleared
    // Later writes keep the account-supplied values.
    run(service()->touch_job_heartbeat());
    run(service()->save(ReqSaveAuditPolicy{" careful "}));
    EXPECT_EQ(row().assist_ai_provide_id, "a3");
    EXPECT_EQ(row().audit_policy, "careful");
}

TEST_F(ConfigServiceTest, an_account_service_down_slow_or_garbled_leaves_the_settings_alone) {
    struct Case {
        const char* name;
        FakeAccountService::Reply reply;
        const char* logged;
    };
    auto slow = FakeAccountService::envelope(200, "OK", R"({"loginUrl":"late"})");
    slow.delay = std::chrono::milliseconds(2000);
    const Case cases[] = {
        {"garbage", {200, "<html>oops</html>", {}}, "[config] 同步系统配置失败: parse /api/systemConfigApi/config: "},
        {"refused", FakeAccountService::envelope(401, "token expired"), "[config] 同步系统配置失败: "},
        {"bad data", FakeAccountService::envelope(200, "OK", R"({"embeddingDim":"x"})"),
         "[config] 同步系统配置失败: parse /api/systemConfigApi/config: "},
        {"slow", slow, "[config] 同步系统配置失败: request /api/systemConfigApi/config: "},
    };
    auto s = service();
    for (const auto& c : cases) {
        fake.on([&](const auto&) { return c.reply; });
        test::LogCapture log;
        run(s->start());
        auto warned = [&] {
            int n = 0;
            for (auto& l : log.lines()) n += l.starts_with(c.logged);
            return n;
        };
        // The refresh ends after the start: its failure is logged then.
        EXPECT_TRUE(test::eventually([&] { return warned() > 0; }, std::chrono::seconds(10))) << c.name;
        EXPECT_EQ(warned(), 1) << c.name;
        Model m = row();
        EXPECT_EQ(m.login_url, std::nullopt) << c.name;
        EXPECT_EQ(m.local_shell_id, "linux.zsh") << c.name;
    }
    // Down: nothing listens.
    BaseApiService::api_configure(FakeAccountService::down_base(), std::chrono::milliseconds(500));
    test::LogCapture log;
    EXPECT_EQ(error_of(s->refresh_system_config()).rfind("request /api/systemConfigApi/config: ", 0), 0u);
    EXPECT_EQ(row().assist_ai_provide_id, std::nullopt);
}

TEST_F(ConfigServiceTest, the_client_device_id_is_made_once) {
    start_refreshed();
    test::LogCapture log;
    std::string id = run(service()->ensure_client_device_id());
    EXPECT_EQ(id.size(), 21u);
    EXPECT_EQ(id[12], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(run(service()->ensure_client_device_id()), id);
    int logged = 0;
    for (auto& l : log.lines()) logged += l == "[config] 生成本机设备标识: " + id;
    EXPECT_EQ(logged, 1);
    run(service()->mutate([](Model& m) { m.client_device_id = " kept "; }));
    EXPECT_EQ(run(service()->ensure_client_device_id()), " kept ");
}

TEST_F(ConfigServiceTest, without_a_row_writers_fail_with_40024_and_readers_fall_back) {
    auto s = service();
    test::LogCapture log;
    EXPECT_EQ(error_of(s->mutate([](Model&) {})), "biz 40024");
    EXPECT_EQ(error_of(s->save_index_dirs({"/src/a"})), "biz 40024");
    EXPECT_EQ(error_of([&]() -> boost::asio::awaitable<void> { co_await s->ensure_client_device_id(); }()), "biz 40024");
    setenv("LANGUAGE", "ko_KR:en", 1);
    EXPECT_EQ(run(s->select_system_language()), entity::config::SystemLanguage::Ko);
    EXPECT_TRUE(run(s->select_index_dirs()).empty());
    bool not_found = false;
    for (auto& l : log.lines()) not_found |= l == "[config] default config is not found";
    EXPECT_TRUE(not_found);
}

TEST_F(ConfigServiceTest, code_index_folders_are_stored_one_per_line) {
    start_refreshed();
    run(service()->save(ReqSaveCodeIndex{std::string("*.log"), true}));
    struct Case {
        std::vector<std::string> dirs;
        std::string stored;  // "NULL" for none
    };
    const std::vector<Case> cases = {
        {{"/src/a", "/home/me/my project"}, "/src/a\n/home/me/my project"},
        {{"/only"}, "/only"},
        {{}, "NULL"},
    };
    test::RawDb raw(file);
    for (const auto& c : cases) {
        run(service()->save_index_dirs(c.dirs));
        EXPECT_EQ(raw.one("SELECT coalesce(index_dirs, 'NULL') FROM config"), c.stored);
        EXPECT_EQ(run(service()->select_index_dirs()), c.dirs);
        // The rest of the row stays.
        EXPECT_EQ(row().index_ignore, "*.log");
    }

    // A folder whose name holds a line feed would read back as two: refused, nothing written.
    run(service()->save_index_dirs({"/src/a"}));
    EXPECT_EQ(error_of(service()->save_index_dirs({"/src/b", "/src/x\n/etc"})),
              "index directory contains a line feed: /src/x\n/etc");
    EXPECT_EQ(raw.one("SELECT index_dirs FROM config"), "/src/a");
}

TEST_F(ConfigServiceTest, the_assistant_reads_and_merges_without_seeing_secrets) {
    start_refreshed();
    auto s = ai();
    run(service()->mutate([](Model& m) {
        m.redis_password = "pw";
        m.notify_webhook_url = "https://hook";
        m.redis_username = "ru";
    }));
    EXPECT_EQ(s->fields().size(), 64u);
    int hidden = 0;
    for (auto& f : s->fields()) hidden += f.hidden;
    EXPECT_EQ(hidden, 3);
    EXPECT_EQ(s->fields()[6].ty, "Option < i32 >");

    Json got = run(s->get("000000"));
    EXPECT_TRUE(got["redis_password"].is_null());
    EXPECT_TRUE(got["notify_webhook_url"].is_null());
    EXPECT_EQ(got["redis_username"], "ru");
    EXPECT_EQ(got.begin().key(), "assist_ai_provide_id");

    // Hidden values given as null keep the stored ones; a plain null clears.
    run(s->update(Json::parse(
        R"({"id":"000000","suggest_count":5,"redis_password":null,"redis_username":null,"unknown":1})")));
    Model m = row();
    EXPECT_EQ(m.suggest_count, 5);
    EXPECT_EQ(m.redis_password, "pw");
    EXPECT_EQ(m.notify_webhook_url, "https://hook");
    EXPECT_EQ(m.redis_username, std::nullopt);
    auto failure = [&](auto task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure(s->update(Json::parse(R"({"id":"000000","suggest_count":null})"))),
              "invalid type: null, expected i16");
    EXPECT_EQ(failure(s->update(Json::parse(R"({"id":0})"))), "config update requires id");
    EXPECT_EQ(failure(s->get(" 000000")), "config not found:  000000");
    EXPECT_EQ(failure(s->insert(Json::object())), "missing field `suggest_count`");
    EXPECT_EQ(failure(s->insert_many({})), "config insert rows is empty");
    EXPECT_EQ(failure(s->delete_many({})), "config delete ids is empty");
    // The settings row cannot be deleted (by the assistant or the routes).
    EXPECT_EQ(error_of([&]() -> boost::asio::awaitable<void> { co_await s->remove("000000"); }()), "biz 40094");
    EXPECT_TRUE(run(service()->select_config()).has_value());

    Json page = run(s->list(0, 0, std::optional<std::string>("REDIS")));
    EXPECT_EQ(page["limit"], 1);
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(run(s->list(0, 50, std::optional<std::string>("hunter"))).at("total"), 0);
    EXPECT_EQ(run(s->list(0, 50, std::nullopt)).at("limit"), 20);
}

}  // namespace
}  // namespace velmora
