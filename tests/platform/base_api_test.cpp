#include <gtest/gtest.h>

#include <regex>

#include "core/api/server/system_config.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/value.hpp"
#include "platform/api_fixture.hpp"
#include "support/async.hpp"
#include "base/db_fixture.hpp"

namespace velmora {
namespace base_api_test {

using test::FakeAccountService;
using Reply = FakeAccountService::Reply;

using ApiClient = test::ApiTest;

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.detailed();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(ApiClient, requests_carry_the_version_and_the_token_held_or_given) {
    fake.on([](auto&) { return FakeAccountService::envelope(200, "OK", "{}"); });
    BaseApiService::api_configure(fake.base() + "///");
    test::run_async(BaseApiService::api_result<json::Value>(BaseApiService::api_get("/api/userApi/profile")));
    BaseApiService::api_set_token("held");
    test::run_async(BaseApiService::api_result<json::Value>(BaseApiService::api_post("/api/a")));
    test::run_async(BaseApiService::api_result<json::Value>(BaseApiService::api_request("GET", "/api/b", "given")));
    test::run_async(BaseApiService::api_result<json::Value>(BaseApiService::api_request("GET", "/api/c", std::nullopt)));

    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/api/userApi/profile");
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].headers["x-client-version"], "0.1.0");
    EXPECT_FALSE(seen[0].headers.contains("authorization"));
    EXPECT_FALSE(seen[0].headers.contains("user-agent"));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer held");
    EXPECT_FALSE(seen[1].headers.contains("content-type"));
    EXPECT_EQ(seen[2].headers["authorization"], "Bearer given");
    EXPECT_FALSE(seen[3].headers.contains("authorization"));
    EXPECT_EQ(BaseApiService::api_base(), fake.base());
}

TEST_F(ApiClient, a_json_body_goes_out_with_its_content_type) {
    fake.on([](auto&) { return FakeAccountService::envelope(200, "OK"); });
    auto req = BaseApiService::api_post("/api/feedbackApi/submit");
    req.json_body(R"({"content":"hi"})");
    test::run_async(BaseApiService::api_result<json::Value>(std::move(req)));
    auto seen = fake.requests().at(0);
    EXPECT_EQ(seen.body, R"({"content":"hi"})");
    EXPECT_EQ(seen.headers["content-type"], "application/json");
}

// How each answer is judged: by the envelope's code alone.
TEST_F(ApiClient, answers_are_judged_by_the_envelope) {
    struct Case {
        unsigned status;
        std::string body;
        std::string result;  // api_result: data text, "none", or the error
        std::string data;    // api_data
        std::optional<std::int32_t> biz;
    };
    const Case cases[] = {
        {200, R"({"code":200,"message":"OK","data":{"loginUrl":"u"}})", R"({"loginUrl":"u"})", R"({"loginUrl":"u"})", {}},
        {500, R"({"code":200,"message":"OK","data":{}})", "{}", "{}", {}},
        {200, R"({"code":200,"message":"OK"})", "none", "api data is empty", {}},
        {200, R"({"code":200,"message":"OK","data":null})", "none", "api data is empty", {}},
        {200, R"({"message":"m","x":[1,{"y":2}],"code":200,"data":{}})", "{}", "{}", {}},
        {200, R"([200,"OK",{}])", "{}", "{}", {}},
        {401, R"({"code":401,"message":"x"})", "x", "x", 401},
        {200, R"({"code":500,"message":""})", "", "", {}},
        {200, R"({"code":40011,"message":"busy","data":{}})", "busy", "busy", {}},
        {200, "<html>bad gateway</html>", "parse /api/x: expected value at line 1 column 1", "", {}},
        {200, R"({"code":200})", "parse /api/x: missing field `message` at line 1 column 12", "", {}},
        {200, R"({"code":"200","message":"OK"})", "", "", {}},
        {200, R"({"code":200,"code":200,"message":"OK"})", "", "", {}},
        {200, R"({"code":200,"message":null})", "", "", {}},
        {200, R"([200,"OK"])", "", "", {}},
        {200, R"({"code":200,"message":"OK","data":{"embeddingDim":1.5}})", "", "", {}},
        {200, R"({"code":200,"message":"OK"} x)", "", "", {}},
    };
    for (const auto& c : cases) {
        fake.on([&](auto&) { return Reply{c.status, c.body, {}}; });
        auto as_text = [](const std::optional<server::SystemConfig>& v) {
            return v ? json::to_sorted_text(*v) : std::string("none");
        };
        std::string got;
        std::optional<std::int32_t> biz;
        try {
            got = as_text(test::run_async(
                BaseApiService::api_result<server::SystemConfig>(BaseApiService::api_get("/api/x"))));
        } catch (const Error& e) {
            got = e.detailed();
            if (auto* b = e.find<BizError>()) {
                biz = b->code;
                got = b->message;
            }
        }
        if (c.result.empty() && got.starts_with("parse /api/x: ")) {
            // An envelope that does not decode: the text after the path is the reader's.
        } else {
            // Sorted text of the record: absent members are written as null.
            if (c.result.starts_with("{")) {
                auto expected = json::to_sorted_text(json::from_text<server::SystemConfig>(c.result));
                EXPECT_EQ(got, expected) << c.body;
            } else {
                EXPECT_EQ(got, c.result) << c.body;
            }
        }
        EXPECT_EQ(biz, c.biz) << c.body;
        if (c.data.empty()) continue;
        std::string data = error_of([&] {
            try {
                test::run_async(BaseApiService::api_data<server::SystemConfig>(BaseApiService::api_get("/api/x")));
            } catch (const Error& e) {
                if (auto* b = e.find<BizError>()) throw Error(b->message);
                throw;
            }
        });
        if (c.data.starts_with("{")) EXPECT_EQ(data, "no error") << c.body;
        else EXPECT_EQ(data, c.data) << c.body;
    }
}

TEST_F(ApiClient, code_426_announces_an_upgrade_and_still_fails_with_the_message) {
    auto events = BaseApiService::subscribe_events();
    fake.on([](auto&) { return FakeAccountService::envelope(426, "please upgrade"); });
    auto envelope = test::run_async(BaseApiService::api_send<json::Value>(BaseApiService::api_get("/api/x")));
    EXPECT_EQ(envelope.code, 426);
    EXPECT_EQ(error_of([&] {
                  test::run_async(BaseApiService::api_result<json::Value>(BaseApiService::api_get("/api/x")));
              }),
              "please upgrade");
    for (int i = 0; i < 2; ++i) {
        auto got = events.try_recv();
        ASSERT_TRUE(got);
        auto* ev = std::get_if<ApiEvent>(&*got);
        ASSERT_TRUE(ev);
        EXPECT_EQ(std::get<ApiEvent::UpgradeRequired>(ev->kind).message, "please upgrade");
    }
    EXPECT_FALSE(events.try_recv());
}

TEST_F(ApiClient, settings_versions_seen_in_answers_raise_one_event_per_change) {
    test::LogCapture log;
    std::string version;
    fake.on([&](auto&) {
        auto r = FakeAccountService::envelope(200, "OK");
        r.headers.emplace_back("X-Config-Version", version);
        return r;
    });
    auto send = [&](std::string v) {
        version = std::move(v);
        test::run_async(BaseApiService::api_result<json::Value>(BaseApiService::api_get("/api/x")));
    };
    send("0");  // whatever an earlier test left: 0 is "no version known"
    auto events = BaseApiService::subscribe_events();
    struct Step {
        const char* header;
        std::optional<std::pair<std::int64_t, std::int64_t>> event;
    };
    const Step steps[] = {
        {"5", {}},  {"5", {}},  {"7", {{5, 7}}}, {" 8 ", {{7, 8}}}, {"+9", {{8, 9}}},
        {"9a", {}}, {"", {}},   {"-", {}},       {"9\x01", {}},     {"99999999999999999999", {}},
        {"0", {}},  {"10", {}}, {"-3", {{10, -3}}},
    };
    for (const auto& s : steps) {
        send(s.header);
        auto got = events.try_recv();
        if (!s.event) {
            EXPECT_FALSE(got) << s.header;
            continue;
        }
        ASSERT_TRUE(got) << s.header;
        auto changed = std::get<ApiEvent::ConfigVersionChanged>(std::get<ApiEvent>(*got).kind);
        EXPECT_EQ(changed.old_version, s.event->first) << s.header;
        EXPECT_EQ(changed.new_version, s.event->second) << s.header;
    }
    int lines = 0;
    for (auto& l : log.lines()) lines += l.find("[api] 服务端配置版本变化 7 -> 8") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

TEST_F(ApiClient, the_version_of_an_unreadable_answer_is_still_observed) {
    int n = 0;
    fake.on([&](auto&) {
        Reply r{502, "<html></html>", {{"X-Config-Version", std::to_string(++n == 1 ? 0 : 40 + n)}}};
        return r;
    });
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(test::run_async(BaseApiService::api_send<json::Value>(BaseApiService::api_get("/api/x"))), Error);
    }
    auto events = BaseApiService::subscribe_events();
    EXPECT_THROW(test::run_async(BaseApiService::api_send<json::Value>(BaseApiService::api_get("/api/x"))), Error);
    auto got = events.try_recv();
    ASSERT_TRUE(got);
    auto changed = std::get<ApiEvent::ConfigVersionChanged>(std::get<ApiEvent>(*got).kind);
    EXPECT_EQ(changed.old_version, 42);
    EXPECT_EQ(changed.new_version, 43);
}

TEST_F(ApiClient, transport_failures_name_the_path) {
    // Down: nothing listens on the port.
    BaseApiService::api_configure(FakeAccountService::down_base(), std::chrono::milliseconds(1500));
    auto down = error_of([] {
        test::run_async(BaseApiService::api_data<json::Value>(BaseApiService::api_get("/api/systemConfigApi/config?x=1")));
    });
    EXPECT_TRUE(down.starts_with("request /api/systemConfigApi/config: ")) << down;

    // Slow: the answer comes after the time-out.
    BaseApiService::api_configure(fake.base(), std::chrono::milliseconds(200));
    fake.on([](auto&) {
        auto r = FakeAccountService::envelope(200, "OK", "{}");
        r.delay = std::chrono::milliseconds(3000);
        return r;
    });
    auto slow = error_of([] {
        test::run_async(BaseApiService::api_data<json::Value>(BaseApiService::api_get("/api/slow")));
    });
    EXPECT_TRUE(slow.starts_with("request /api/slow: ")) << slow;
    EXPECT_NE(slow.find("imed out"), std::string::npos) << slow;

    // A connection closed without an answer.
    fake.on([](auto&) { return Reply{.drop = true}; });
    auto dropped = error_of([] {
        test::run_async(BaseApiService::api_data<json::Value>(BaseApiService::api_get("/api/drop")));
    });
    EXPECT_TRUE(dropped.starts_with("request /api/drop: ")) << dropped;
}

// The value form fails where the throwing form throws, with the same error:
// its text and its business code.
TEST_F(ApiClient, the_value_form_gives_the_error_the_throwing_form_throws) {
    const std::string down_base = FakeAccountService::down_base();
    struct Case {
        const char* what;
        std::string base;
        Reply reply;
    };
    const Case cases[] = {
        {"nobody listens", down_base, {}},
        {"signed out", fake.base(), FakeAccountService::envelope(401, "token expired")},
        {"refused", fake.base(), FakeAccountService::envelope(500, "busy")},
        {"no data", fake.base(), FakeAccountService::envelope(200, "OK")},
        {"unreadable", fake.base(), Reply{502, "<html></html>", {}}},
    };
    for (const auto& c : cases) {
        BaseApiService::api_configure(c.base, std::chrono::milliseconds(1500));
        fake.on([&](auto&) { return c.reply; });
        auto request = [] { return BaseApiService::api_get("/api/systemConfigApi/config"); };
        Fallible<server::SystemConfig> got = Error("not run");
        EXPECT_NO_THROW(got = test::run_async(BaseApiService::try_api_data<server::SystemConfig>(request())))
            << c.what;
        auto* error = std::get_if<Error>(&got);
        ASSERT_TRUE(error) << c.what;
        std::string thrown = "no error";
        std::optional<std::int32_t> thrown_biz;
        try {
            test::run_async(BaseApiService::api_data<server::SystemConfig>(request()));
        } catch (const Error& e) {
            thrown = e.detailed();
            if (auto* b = e.find<BizError>()) thrown_biz = b->code;
        }
        // The transport's text says how long each try took.
        const std::regex took(R"(after \d+ ms)");
        EXPECT_EQ(std::regex_replace(error->detailed(), took, "after N ms"), std::regex_replace(thrown, took, "after N ms"))
            << c.what;
        auto* biz = error->find<BizError>();
        EXPECT_EQ(biz ? std::optional<std::int32_t>(biz->code) : std::nullopt, thrown_biz) << c.what;
    }
}

TEST_F(ApiClient, a_request_that_cannot_be_built_is_not_sent) {
    fake.on([](auto&) { return FakeAccountService::envelope(200, "OK", "{}"); });
    auto bad_token = error_of([] {
        test::run_async(
            BaseApiService::api_data<json::Value>(BaseApiService::api_request("GET", "/api/x", "a\r\nX-Evil: 1")));
    });
    EXPECT_TRUE(bad_token.starts_with("build api request")) << bad_token;
    BaseApiService::api_configure("not a url");
    auto bad_url = error_of([] {
        test::run_async(BaseApiService::api_data<json::Value>(BaseApiService::api_get("/api/x")));
    });
    EXPECT_TRUE(bad_url.starts_with("build api request")) << bad_url;
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace velmora
