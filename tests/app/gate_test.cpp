// Warm-up and sign-in gate, cross-origin layer and Host/Origin guard, through
// the real server.
#include <gtest/gtest.h>

#include "app/http/account_token_gate.hpp"
#include "app/http/auth_layer.hpp"
#include "platform/service/base_api.hpp"
#include "http_fixture.hpp"

namespace velmora::test {
namespace gate_test {

namespace asio = boost::asio;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Only the registered handlers return this body, so finding it in a reply proves that the request
// got past every layer and reached a route.
constexpr const char* kHandled = R"({"handled":true})";
// This refusal carries its 503 in the JSON only; the warm-up test expects HTTP status 200 around
// it. The sign-in refusal below differs, with 401 as both HTTP status and JSON code.
constexpr const char* kWarming = R"({"code":503,"message":"system warming up"})";
constexpr const char* kUnauthorized = R"({"code":401,"message":null})";

// Gives the gate a token that the test chooses. The value is fixed at construction, so a test
// changes the accepted token by installing a new source, and nullopt stands for no token at all.
class FixedToken : public http::ApiTokenSource {
public:
    explicit FixedToken(std::optional<std::string> token) : token_(std::move(token)) {}
    std::optional<std::string> api_token() const override { return token_; }

private:
    std::optional<std::string> token_;
};

// Every test gets its own server on its own port, with the warm-up flag still down. A test that is
// not about warm-up has to set `ready` first, or the gate answers in place of the route.
class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        auto router = std::make_shared<http::Router>();
        // Near misses such as "/system/platform/info/", "/cloud_sync_extra" and
        // "/account/profile/more" are registered as real routes. A refusal on one of them
        // therefore comes from the gate's own path matching and not from a missing route.
        for (auto path : {"/system/platform/info", "/system/platform/info/", "/account/report_error", "/device/select_all",
                          "/system/fatal_error", "/system/recover_master_key",
                          "/cloud_sync/status", "/cloud_sync_extra", "/account/profile", "/account/profile/more",
                          "/account/logout", "/ai_plan_task/run_now/x"}) {
            router->add({http::Method::get, path, json_handler(kHandled)});
            router->add({http::Method::post, path, json_handler(kHandled)});
        }
        fixture.start(router);
    }
    // The token source is set through a free function and is not tied to one server, so it would
    // outlive this fixture. The sign-in test relies on starting without one.
    void TearDown() override { http::set_api_token_source(nullptr); }

    HttpReply get(const std::string& target, Headers headers = {}) {
        return http_request(fixture.port(), "GET", target, headers);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(fixture.port()); }

    ServerFixture fixture;
};

// The gate compares the path without its query, and exactly: "info?x=1" passes while "info/" is
// held. Unknown routes and the Socket.IO path get the warming reply too, which shows that the gate
// decides before any routing.
TEST_F(Gate, holds_every_path_but_the_warmup_paths_until_startup_completes) {
    struct Case {
        std::string target;
        std::string body;
    };
    std::vector<Case> warming = {
        {"/system/platform/info", kHandled},
        {"/account/report_error", kHandled},
        {"/system/platform/info?x=1", kHandled},
        {"/system/platform/info/", kWarming},
        {"/device/select_all", kWarming},
        {"/no/such/route", kWarming},
        {"/socket.io/?EIO=4&transport=polling", kWarming},
    };
    for (auto& c : warming) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, c.body);
    }
    // The server shares this flag object with the fixture, so raising it opens the running server
    // without a restart.
    fixture.warmup->ready = true;
    EXPECT_EQ(get("/device/select_all").body, kHandled);
    // The same target that was answered as warming above reaches the router now, and only the
    // router can say 404.
    EXPECT_EQ(get("/no/such/route").status, 404u);
}

TEST_F(Gate, asks_for_the_bearer_token_on_signin_paths) {
    fixture.warmup->ready = true;
    struct Case {
        std::string target;
        std::optional<std::string> authorization;
        unsigned status;
    };
    // The expected body follows from the status: 401 means the refusal and anything else means the
    // handler's reply, so a case may only use 200 or 401.
    auto check = [&](const std::vector<Case>& cases) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.target + " " + c.authorization.value_or("<none>"));
            Headers headers;
            // With nullopt no header is sent at all, which is a different request from one with an
            // empty value.
            if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
            auto reply = get(c.target, headers);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, c.status == 401 ? kUnauthorized : kHandled);
        }
    };
    // No account signed in: every sign-in path is refused, whatever the header says.
    check({
        {"/cloud_sync/status", std::nullopt, 401},
        {"/cloud_sync/status", "Bearer tok-1", 401},
        {"/account/profile", "Bearer ", 401},
        {"/device/select_all", std::nullopt, 200},
    });

    // The source is swapped while the server runs, and the next request is already judged by it.
    // The cases then show an exact comparison: the scheme is case-sensitive, and the second blank
    // in "Bearer  tok-1" counts as part of the token.
    http::set_api_token_source(std::make_shared<FixedToken>("tok-1"));
    check({
        {"/cloud_sync/status", "Bearer tok-1", 200},
        {"/cloud_sync/status", std::nullopt, 401},
        {"/cloud_sync/status", "bearer tok-1", 401},
        {"/cloud_sync/status", "Bearer  tok-1", 401},  // the token is not trimmed
        {"/cloud_sync/status", "Bearer tok-2", 401},
        {"/cloud_sync/status", "Bearer", 401},
        {"/cloud_sync_extra", std::nullopt, 401},          // a byte prefix, not a path segment
        {"/ai_plan_task/run_now/x", std::nullopt, 401},
        {"/account/profile", std::nullopt, 401},
        {"/account/profile/more", std::nullopt, 200},      // exact path only
        {"/account/logout?from=menu", std::nullopt, 401},  // the query does not count
        {"/account/report_error", std::nullopt, 200},
    });

    // Header values lose their trailing blanks, so "Bearer " never carries an empty token.
    http::set_api_token_source(std::make_shared<FixedToken>(""));
    check({{"/cloud_sync/status", "Bearer ", 401}, {"/cloud_sync/status", "Bearer x", 401}});
}

// Runs the gate against the account client's own token in place of FixedToken, so that signing in
// and out is seen by a server that is already running.
TEST_F(Gate, takes_the_signed_in_token_from_the_account_client) {
    fixture.warmup->ready = true;
    install_account_token_source();
    auto status = [&](const char* authorization) {
        return get("/cloud_sync/status", {{"Authorization", authorization}}).status;
    };
    // The token is static state of the service and may be left over from elsewhere in the process,
    // so the test clears it before relying on being signed out.
    BaseApiService::api_set_token(std::nullopt);
    EXPECT_EQ(status("Bearer signed-in"), 401u);
    BaseApiService::api_set_token("signed-in");
    EXPECT_EQ(status("Bearer signed-in"), 200u);
    EXPECT_EQ(status("Bearer other"), 401u);
    BaseApiService::api_set_token(std::nullopt);  // signed out
    EXPECT_EQ(status("Bearer signed-in"), 401u);
}

// A failed start-up is a third state beside warming and ready: `ready` stays false, the reason
// replaces the warming message, and two more system paths open. The first request shows that
// /system/fatal_error is still held while start-up is merely under way.
TEST_F(Gate, a_start_up_that_stopped_says_why_and_keeps_its_way_out_open) {
    EXPECT_EQ(get("/system/fatal_error").body, kWarming);
    const std::string why = "start-up failed: the master key /data/master.key is missing";
    fixture.warmup->failed.store(std::make_shared<const std::string>(why));
    // The reason is pasted into the JSON unescaped. That matches the server's reply only because
    // the text holds no quotes, backslashes or control characters; keep it so when changing it.
    const std::string stopped = R"({"code":503,"message":")" + why + R"("})";
    for (auto target : {"/device/select_all", "/cloud_sync/status", "/system/platform/info/"}) {
        EXPECT_EQ(get(target).body, stopped) << target;
    }
    for (auto target : {"/system/fatal_error", "/system/recover_master_key", "/system/platform/info"}) {
        EXPECT_EQ(get(target).body, kHandled) << target;
    }
    EXPECT_EQ(http_request(fixture.port(), "POST", "/system/recover_master_key").body, kHandled);
}

TEST_F(Gate, answers_preflight_for_allowed_origins_only) {
    // During warm-up too: the cross-origin layer answers before the gate.
    for (std::string origin : {"https://velmora.localhost", "http://localhost:15173", "http://evil.example"}) {
        SCOPED_TRACE(origin);
        auto reply = http_request(fixture.port(), "OPTIONS", "/account/profile",
                                  {{"Origin", origin},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type,authorization"}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "");
        // Refusal of a preflight shows in the missing headers, not in the status, which is 200 for
        // all three origins. `header()` gives an empty string for an absent field, so "" below
        // stands for a header that was not sent.
        bool allowed = origin == "https://velmora.localhost";
        EXPECT_EQ(reply.header("access-control-allow-origin"), allowed ? origin : "");
        EXPECT_EQ(reply.header("access-control-allow-methods"), allowed ? "GET,POST,PUT,DELETE,OPTIONS" : "");
        // The allowed headers repeat what the request asked for, so this value has to change
        // together with the request above.
        EXPECT_EQ(reply.header("access-control-allow-headers"), allowed ? "content-type,authorization" : "");
        EXPECT_EQ(reply.header("access-control-max-age"), allowed ? "3600" : "");
        EXPECT_EQ(reply.header("access-control-allow-credentials"), "");
    }
}

TEST_F(Gate, admits_the_listener_host_and_allowed_origins_only) {
    fixture.warmup->ready = true;
    auto port = std::to_string(fixture.port());
    constexpr const char* kHost = R"({"code":403,"message":"forbidden host"})";
    constexpr const char* kOrigin = R"({"code":403,"message":"forbidden origin"})";
    struct Case {
        Headers headers;
        unsigned status;
        std::string body;
        std::string allow_origin;
    };
    std::vector<Case> cases = {
        {{{"Host", "127.0.0.1:" + port}}, 200, kHandled, ""},
        {{{"Host", "localhost:" + port}}, 200, kHandled, ""},
        {{{"Host", "LOCALHOST:" + port}}, 200, kHandled, ""},
        {{{"Host", "[::1]:" + port}}, 200, kHandled, ""},
        {{{"Host", "velmora.localhost"}}, 200, kHandled, ""},
        {{{"Host", "evil.example:" + port}}, 403, kHost, ""},
        {{{"Host", "127.0.0.1"}}, 403, kHost, ""},
        {{{"Host", "127.0.0.1:1"}}, 403, kHost, ""},
        {{{"Host", "attacker.127.0.0.1.nip.io:" + port}}, 403, kHost, ""},
        {{{"Origin", "https://velmora.localhost"}}, 200, kHandled, "https://velmora.localhost"},
        {{{"Origin", "velmora://localhost"}}, 200, kHandled, "velmora://localhost"},
        // Development servers are trusted only with VELMORA_DEV_ORIGINS=1.
        {{{"Origin", "http://localhost:15173"}}, 403, kOrigin, ""},
        {{{"Origin", "http://127.0.0.1:9000"}}, 403, kOrigin, ""},
        {{{"Origin", "http://evil.example"}}, 403, kOrigin, ""},
        {{{"Origin", "null"}}, 403, kOrigin, ""},
        {{{"Origin", "https://velmora.localhost.evil.example"}}, 403, kOrigin, ""},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403, kOrigin, ""},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://asset.localhost"}}, 200, kHandled, "http://asset.localhost"},
        {{{"Sec-Fetch-Site", "same-origin"}}, 200, kHandled, ""},
    };
    for (auto& c : cases) {
        // The trace reads the first header, so each case needs at least one. The two cases that
        // begin with "Sec-Fetch-Site: cross-site" carry the same label; the one with an allowed
        // Origin is the one that passes.
        SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
        auto reply = get("/device/select_all", c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("access-control-allow-origin"), c.allow_origin);
    }
}

}  // namespace
}  // namespace velmora::test
