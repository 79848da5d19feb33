// The account routes on a running server, with the account component, the
// real socket.io client watching the account events and the account-service
// stand-in keeping its accounts, tokens and devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include "account_fixture.hpp"

namespace velmora::test {
namespace account_routes_test {

// Drives sign-in, registration, password reset, sign-out and deletion, and checks where the token
// ends up. A token from a login, a callback or a link is first sent with the device registration.
// Once accepted, it is stored, held as bearer, set as the cloud models' key and announced with
// event 140; a refusal raises 143 and leaves the earlier sign-in alone. A sign-out clears all of
// these and raises 141. The tests share that state through the fixture and set up the token
// service with tokens() before they sign in through the routes.
std::string host_name() {
    // One byte longer than the length handed to gethostname and zeroed, so the name stays
    // terminated even when it fills the rest.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name[0] ? name : "unknown";
}

TEST_F(AccountRoutes, ClientLoginRegistersTheDeviceStoresTheTokenAndAnnouncesIt) {
    tokens();
    peer.account("ann@example.com", "s3cret pw");
    auto reply = login("ann@example.com", "s3cret pw");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"code":200,"message":"OK","data":null})");

    auto seen = peer.requests();
    // Exactly two requests, the login and then the device registration. The indexes below rely on
    // that order.
    ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
    EXPECT_EQ(seen[0]["path"], kLogin);
    // A flat list of strings becomes a JSON array of names; the nested pairs in the next check
    // become an object.
    EXPECT_EQ(seen[0]["keys"], json({"email", "password"}));
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), json({{"email", "ann@example.com"}, {"password", "s3cret pw"}}));
    // Nobody is signed in yet, so the login goes out without a bearer.
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
    EXPECT_EQ(seen[0]["headers"]["x-client-version"], "0.1.0");

    auto token = BaseApiService::api_token();
    ASSERT_TRUE(token && token->starts_with("tk_"));
    EXPECT_EQ(seen[1]["path"], kRegister);
    // The registration already carries the new token. That is how the service can refuse it before
    // it takes the place of an earlier one.
    EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer " + *token);
    EXPECT_EQ(seen[1]["keys"], json({"deviceId", "deviceName", "platform", "version"}));
    auto body = json::parse(seen[1]["body"].get<std::string>());
    // The id is 21 lowercase hex digits. The database check below shows that the id sent is the
    // one kept in the config row.
    EXPECT_TRUE(std::regex_match(body["deviceId"].get<std::string>(), std::regex("[0-9a-f]{21}"))) << body;
    EXPECT_EQ(body["deviceName"], host_name());
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["version"], "0.1.0");
    EXPECT_EQ(RawDb(file).one("SELECT client_device_id FROM config"), body["deviceId"].get<std::string>());

    // Stored encrypted, held, the cloud models' key, announced, the window brought forward.
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    // The row reads as its id, a space and the stored value. The value has the "enc1:" prefix, and
    // the plain token must not appear in it.
    EXPECT_TRUE(rows[0].starts_with("000000 enc1:")) << rows[0];
    EXPECT_EQ(rows[0].find(*token), std::string::npos);
    EXPECT_EQ(cloud_key(), token);
    EXPECT_EQ(envelope(call("GET", "/account/token"))["data"], *token);
    ASSERT_TRUE(event_count(140, 1));
    EXPECT_EQ(events(140)[0], *token);
    // Collects the window steps in log order, without the lines about building it. The comparison
    // fixes the order: show, unminimize, focus, then ask for attention.
    std::vector<std::string> window;
    for (const auto& line : log.lines())
        if (line.starts_with("[shell] window main ") && !line.starts_with("[shell] window main built")) window.push_back(line);
    EXPECT_EQ(window, (std::vector<std::string>{"[shell] window main show", "[shell] window main unminimize",
                                                "[shell] window main focus", "[shell] window main request_attention"}));

    // Again while signed in: the old token goes out as bearer; the one row is updated.
    peer.account("bob@example.com", "pw");
    EXPECT_EQ(login("bob@example.com").body, R"({"code":200,"message":"OK","data":null})");
    auto again = peer.requests(kLogin);
    ASSERT_EQ(again.size(), 2u);
    // Until the second sign-in is accepted the first token stays the bearer, so the login carries
    // the old one and the registration after it the new one.
    EXPECT_EQ(again[1]["headers"]["authorization"], "Bearer " + *token);
    auto second = BaseApiService::api_token();
    ASSERT_TRUE(second && *second != *token);
    EXPECT_EQ(peer.requests(kRegister).back()["headers"]["authorization"], "Bearer " + *second);
    EXPECT_EQ(stored().size(), 1u);
    // Asks the service itself, so its answer, the held bearer and the event have to agree.
    EXPECT_EQ(run(app.require<AccountTokenService>()->get_token()), second);
    ASSERT_TRUE(event_count(140, 2));
    EXPECT_EQ(events(140)[1], *second);
    // The log gives only the length of a token. Both tokens are equally long, so the line with the
    // first one's length appears twice.
    EXPECT_EQ(log.count("[account] save_token begin, len=" + std::to_string(token->size())), 2u);
    expect_no_secret_logged(*token);
    expect_no_secret_logged(*second);
    // The start of the password is enough to find it in the log, whole or cut after that point.
    expect_no_secret_logged("s3cret");
}

TEST_F(AccountRoutes, RegistrationAndCodeRoutesForwardTheirBodiesAndCodes) {
    tokens();
    // Registration: a code, then the account with it, which signs in.
    EXPECT_EQ(call("POST", "/account/register_code", R"({"email":"new@example.com"})").body,
              R"({"code":200,"message":"OK","data":null})");
    auto code = peer.code("new@example.com");
    ASSERT_EQ(code.size(), 6u);
    // The service's own code and message come through unchanged with HTTP 200, and no sign-in
    // follows.
    auto wrong = call("POST", "/account/register", json{{"email", "new@example.com"}, {"password", "pw"}, {"code", "x"}}.dump());
    EXPECT_EQ(wrong.status, 200u);
    EXPECT_EQ(wrong.body, R"({"code":40103,"message":"wrong verification code"})");
    EXPECT_FALSE(BaseApiService::api_token());
    auto made = call("POST", "/account/register", json{{"password", "pw"}, {"email", "new@example.com"}, {"code", code}}.dump());
    EXPECT_EQ(made.body, R"({"code":200,"message":"OK","data":null})");
    auto token = BaseApiService::api_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(peer.requests("/api/userApi/registerUser").back()["keys"], json({"code", "email", "password"}));
    // A new account signs in the same way as a login: its token goes through the device
    // registration and is announced with 140.
    EXPECT_EQ(peer.requests(kRegister).back()["headers"]["authorization"], "Bearer " + *token);
    ASSERT_TRUE(event_count(140, 1));

    // Password reset.
    EXPECT_EQ(call("POST", "/account/reset_code", R"({"email":"new@example.com"})").body,
              R"({"code":200,"message":"OK","data":null})");
    // The code is read here, after reset_code has been answered, so it is the reset's code and not
    // the one used for registering.
    auto reset = call("POST", "/account/reset_password",
                      json{{"email", "new@example.com"}, {"password", "pw2"}, {"code", peer.code("new@example.com")}}.dump());
    EXPECT_EQ(reset.body, R"({"code":200,"message":"OK","data":null})");
    auto reset_sent = peer.requests("/api/userApi/resetPassword");
    ASSERT_EQ(reset_sent.size(), 1u);
    EXPECT_EQ(reset_sent[0]["keys"], json({"code", "email", "password"}));
    // The reset needs no token from the caller, but the app still sends the one it holds.
    EXPECT_EQ(reset_sent[0]["headers"]["authorization"], "Bearer " + *token);
    EXPECT_EQ(call("POST", "/account/reset_code", R"({"email":"nobody@example.com"})").body,
              R"({"code":40104,"message":"account not found"})");

    // Deletion: a code sent without a body under the bearer token, then the account.
    const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + *token}};
    EXPECT_EQ(call("POST", "/account/delete_code", "", bearer).body, R"({"code":200,"message":"OK","data":null})");
    auto sent = peer.requests("/api/userApi/deleteCode");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], "");
    // With no body there is no content type either; the bearer alone tells the service whose code
    // to send.
    EXPECT_FALSE(sent[0]["headers"].contains("content-type"));
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + *token);
    EXPECT_EQ(call("POST", "/account/delete_account", R"({"code":"000000x"})", bearer).body,
              R"({"code":40103,"message":"wrong verification code"})");
    // A wrong code must not cost the sign-in. Only the accepted deletion below clears it.
    EXPECT_EQ(BaseApiService::api_token(), token);
    EXPECT_EQ(call("POST", "/account/delete_account", json{{"code", peer.code("new@example.com")}}.dump(), bearer).body,
              R"({"code":200,"message":"OK","data":null})");
    ASSERT_TRUE(event_count(141, 1));
    // A sign-out has nothing to tell, so its payload is null, where 140 carries the token.
    EXPECT_EQ(events(141)[0], json());
    // No stored row and no cloud key are left.
    expect_kept({}, std::nullopt);
    EXPECT_FALSE(peer.state()["accounts"].contains("new@example.com"));

    // The service's 401 reaches the interface with HTTP 401.
    peer.fault("/api/userApi/registerCode", {{"code", 401}, {"message", "token invalid"}, {"times", 1}});
    auto refused = call("POST", "/account/register_code", R"({"email":"x@example.com"})");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"code":401,"message":"token invalid"})");
}

TEST_F(AccountRoutes, RefusedRegistrationsKeepTheEarlierSignIn) {
    auto service = tokens();
    auto earlier = signed_in("kept@example.com");
    // The state every refusal below must leave untouched: the stored rows, the cloud key and the
    // bearer.
    auto rows = stored();
    ASSERT_TRUE(event_count(140, 1));

    peer.account("full@example.com", "pw");
    peer.account("off@example.com", "pw", true);
    peer.account("other@example.com", "pw");
    // A token the service has revoked, handed over directly.
    peer.account("gone@example.com", "pw");
    auto revoked = json::parse(http_request(peer.port(), "POST", kLogin, {{"Content-Type", "application/json"}},
                                            R"({"email":"gone@example.com","password":"pw"})")
                                   .body)["data"]["token"]
                       .get<std::string>();
    peer.control("revoke", {{"token", revoked}});

    // act runs the sign-in and returns its reply. The texts are compared by their start, because a
    // connection error goes on with details that are not fixed.
    struct Case {
        const char* name;
        std::function<HttpReply()> act;
        std::string text;     // the route's 500 message and the 143 payload
        std::string logged;   // the error line
    };
    const Case cases[] = {
        {"device limit",
         [&] {
             // With a limit of 0 any device is one too many. It goes back to 3 before the checks,
             // or the later cases would fail on the limit and not on their own cause.
             peer.control("limit", {{"limit", 0}});
             auto r = login("full@example.com");
             peer.control("limit", {{"limit", 3}});
             return r;
         },
         "41012", "[account] 设备数量超限, 取消本次登录"},
        {"disabled account", [&] { return login("off@example.com"); }, "41011", "[account] 账号已禁用, 取消本次登录"},
        {"revoked token", [&] { return call("GET", "/account/callback?token=" + revoked); }, "401",
         "[account] 登录令牌已失效, 取消本次登录"},
        {"another code",
         [&] {
             // The login itself succeeds; only the registration after it is answered with this
             // code.
             peer.fault(kRegister, {{"code", 50001}, {"message", "registration paused"}, {"times", 1}});
             return login("other@example.com");
         },
         "registration paused", "[account] 设备注册被拒绝, 取消本次登录: registration paused"},
        {"unreachable",
         [&] {
             // Every try dropped: a client may retry a kept connection that died.
             peer.fault(kRegister, {{"drop", true}});
             auto r = login("other@example.com");
             // This fault has no count of its own, so it is lifted by hand. Left in place, it
             // would also hit the later sign-in with code 426.
             peer.clear_fault(kRegister);
             return r;
         },
         "request /api/deviceApi/register", "[account] 设备注册失败, 取消本次登录: request /api/deviceApi/register"},
    };
    // Events pile up over the cases, so the n-th case waits for the n-th 143.
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = c.act();
        EXPECT_EQ(reply.status, 200u);
        auto env = envelope(reply);
        // A refused device is a 500 in the envelope with the service's code as its message, such
        // as "41012". HTTP stays 200 even for the revoked token, since the caller's own sign-in is
        // still good.
        EXPECT_EQ(env["code"], 500) << reply.body;
        EXPECT_TRUE(env["message"].get<std::string>().starts_with(c.text)) << reply.body;
        ASSERT_TRUE(event_count(143, ++refusals));
        EXPECT_TRUE(events(143).back().get<std::string>().starts_with(c.text)) << events(143).back();
        auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.logged); }))
            << c.logged;
        // Checked after each case, so that a lost sign-in is reported under the case that lost it.
        expect_kept(rows, earlier);
        // The bearer of every later request is still the earlier token.
        EXPECT_EQ(BaseApiService::api_token(), earlier);
    }
    // The only 140 is that of the earlier sign-in; no refused token was announced.
    EXPECT_EQ(events(140).size(), 1u);
    expect_no_secret_logged(earlier);
    expect_no_secret_logged(revoked);

    // 426 accepts the device as 200 does.
    peer.fault(kRegister, {{"code", 426}, {"message", "please upgrade"}, {"times", 1}});
    EXPECT_EQ(login("other@example.com").body, R"({"code":200,"message":"OK","data":null})");
    // The sign-in went through, so the earlier token has now been replaced.
    EXPECT_NE(BaseApiService::api_token(), earlier);
    ASSERT_TRUE(event_count(140, 2));
    (void)service;
}

TEST_F(AccountRoutes, TokensThatAreMissingOrBlankSignInNothing) {
    tokens();
    peer.account("ann@example.com", "pw");
    struct Case {
        const char* name;
        std::string answer;
    };
    // Three successful answers without a usable token. The last holds two spaces around a tab,
    // which trims to nothing, so all three give 40019.
    for (const Case& c : {Case{"no data", R"({"code":200,"message":"OK"})"},
                          Case{"null data", R"({"code":200,"message":"OK","data":null})"},
                          Case{"blank token", R"({"code":200,"message":"OK","data":{"token":" \t "}})"}}) {
        SCOPED_TRACE(c.name);
        peer.fault(kLogin, {{"body", c.answer}, {"times", 1}});
        EXPECT_EQ(login("ann@example.com").body, R"({"code":40019,"message":null})");
    }
    // "%20%20" decodes to two spaces and counts as blank, like the answers above.
    auto blank = call("GET", "/account/callback?token=%20%20");
    EXPECT_EQ(blank.body, R"({"code":40019,"message":null})");
    // The parameter name has to match as a whole: "tokens" does not supply "token", and the
    // request ends with 400, not 40019.
    auto missing = call("GET", "/account/callback?tokens=abc");
    EXPECT_EQ(missing.status, 400u);
    EXPECT_NE(missing.body.find("missing field `token`"), std::string::npos) << missing.body;
    // A blank token is caught before the registration, so the service never sees it.
    EXPECT_EQ(peer.count(kRegister), 0u);
    expect_kept({}, std::nullopt);

    // A token handed over with spaces around it signs in trimmed, like a login.
    auto token = json::parse(http_request(peer.port(), "POST", kLogin, {{"Content-Type", "application/json"}},
                                          R"({"email":"ann@example.com","password":"pw"})")
                                 .body)["data"]["token"]
                     .get<std::string>();
    // Both "+" and "%20" decode to a space and are trimmed. Of the two token parameters the first
    // one counts, so "other" is ignored.
    auto handed = call("GET", "/account/callback?token=+" + token + "%20&token=other");
    EXPECT_EQ(handed.body, R"({"code":200,"message":"OK","data":null})");
    EXPECT_EQ(BaseApiService::api_token(), token);
    EXPECT_EQ(peer.requests(kRegister).back()["headers"]["authorization"], "Bearer " + token);
    ASSERT_TRUE(event_count(140, 1));
    EXPECT_EQ(events(140)[0], token);
    expect_no_secret_logged(token);
}

TEST_F(AccountRoutes, BadInputLeavesTheSignInAsItWas) {
    tokens();
    auto earlier = signed_in("kept@example.com");
    auto rows = stored();
    // The sign-in above registered the device already, so the cases compare with this count and
    // not with zero.
    auto registrations = peer.count(kRegister);
    // arrange prepares the service's next answer where the case needs one; act sends the request.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<HttpReply()> act;
        unsigned status;
        std::string text;  // in the body
    };
    auto login_again = [&] { return login("kept@example.com"); };
    // Builds an arrange step that forces one login answer. The text is captured by value, since
    // the parameter is gone by the time the step runs.
    auto answer = [&](std::string body) { return [&, body] { peer.fault(kLogin, {{"body", body}, {"times", 1}}); }; };
    // The first three are refused by the route before the service is asked. The rest are bad login
    // answers: a line break cannot go into a header, so the registration request cannot be built,
    // and HTML, a code given as text or a code given twice fail to parse.
    const Case cases[] = {
        {"no password", [] {}, [&] { return call("POST", "/account/client_login", R"({"email":"kept@example.com"})"); },
         422, "missing field `password`"},
        {"password of another type", [] {},
         [&] { return call("POST", "/account/client_login", R"({"email":"a","password":["typ3d-secret"]})"); }, 422,
         "password"},
        {"plain text", [] {},
         [&] {
             return call("POST", "/account/client_login", R"({"email":"a","password":"pl4in-secret"})",
                         {{"Content-Type", "text/plain"}});
         },
         415, "Content-Type: application/json"},
        {"token with a line break", answer(R"({"code":200,"message":"OK","data":{"token":"tk_a\nb"}})"), login_again, 200,
         "build api request"},
        {"HTML answer", [&] { peer.fault(kLogin, {{"html", true}, {"times", 1}}); }, login_again, 200,
         "parse /api/userApi/clientLogin"},
        {"code as text", answer(R"({"code":"200","message":"OK","data":{"token":"tk_x"}})"), login_again, 200,
         "parse /api/userApi/clientLogin"},
        {"code twice", answer(R"({"code":200,"code":200,"message":"OK","data":{"token":"tk_x"}})"), login_again, 200,
         "parse /api/userApi/clientLogin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto reply = c.act();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
        expect_kept(rows, earlier);
        // No case gets as far as the registration, including the one that had a token.
        EXPECT_EQ(peer.count(kRegister), registrations);
    }
    // The broken token was refused with its event.
    ASSERT_TRUE(event_count(143, 1));
    EXPECT_TRUE(events(143)[0].get<std::string>().starts_with("build api request")) << events(143)[0];
    // Refused bodies are not logged either.
    expect_no_secret_logged("pl4in-secret");
    expect_no_secret_logged("typ3d-secret");
    expect_no_secret_logged("tk_a");
}

TEST_F(AccountRoutes, SignOutAndDeletionNeedTheHeldTokenByteForByte) {
    tokens();
    auto token = signed_in("ann@example.com");
    auto rows = stored();
    for (auto [method, path] : {std::pair{"DELETE", "/account/logout"}, std::pair{"POST", "/account/delete_account"}}) {
        SCOPED_TRACE(path);
        // No header, one character too many, the first one missing, the scheme in lower case, and
        // two spaces after it. Each differs from the held "Bearer " + token and must be refused.
        for (const std::string& header : {std::string(), "Bearer " + token + "x", "Bearer " + token.substr(1),
                                          "bearer " + token, "Bearer  " + token}) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!header.empty()) headers.emplace_back("Authorization", header);
            // The deletion gets a well-formed body, so the 401 can only come from the header.
            auto reply = call(method, path, std::string(method) == "POST" ? R"({"code":"1"})" : "", headers);
            EXPECT_EQ(reply.status, 401u) << header;
            EXPECT_EQ(envelope(reply)["code"], 401);
        }
    }
    expect_kept(rows, token);

    // Deletion refused by the service: still signed in, no event.
    const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + token}};
    // The header is right this time, so the request passes the gate and the refusal is the
    // service's own. Its message reaches the caller, and the sign-in stays until the service has
    // agreed.
    peer.fault("/api/userApi/deleteAccount", {{"code", 500}, {"message", "try later"}, {"times", 1}});
    EXPECT_EQ(call("POST", "/account/delete_account", R"({"code":"1"})", bearer).body,
              R"({"code":500,"message":"try later"})");
    expect_kept(rows, token);
    EXPECT_TRUE(events(141).empty());

    auto out = call("DELETE", "/account/logout", "", bearer);
    EXPECT_EQ(out.body, R"({"code":200,"message":"OK","data":null})");
    ASSERT_TRUE(event_count(141, 1));
    expect_kept({}, std::nullopt);
    // Asking for the token while signed out is no error: the answer is a success with null data.
    EXPECT_EQ(envelope(call("GET", "/account/token")), json({{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    // Signed out, the gate refuses the sign-out itself.
    EXPECT_EQ(call("DELETE", "/account/logout", "", bearer).status, 401u);
}

TEST_F(AccountRoutes, TheSessionCheckSignsOutOnlyARefusedDevice) {
    // A sign-in of an earlier run.
    peer.account("ann@example.com", "pw");
    auto token = json::parse(http_request(peer.port(), "POST", kLogin, {{"Content-Type", "application/json"}},
                                          R"({"email":"ann@example.com","password":"pw"})")
                                 .body)["data"]["token"]
                     .get<std::string>();
    entity::account_token::Model row;
    // The same fixed id a sign-in through the routes writes, so the service finds this as its one
    // row.
    row.id = "000000";
    row.token = token;
    run(app.require<AccountTokenDao>()->insert(row));
    // The row and the cloud key are set by hand, but the bearer is not: start() has to take it up
    // from the row.
    cloud_provide::update_cloud_key(token);

    // A short period between checks, so that several of them fit into the test.
    auto service = tokens(300ms);
    run_async(service->start());
    // In force at once, without a request of the start itself.
    EXPECT_EQ(BaseApiService::api_token(), token);
    // The one login is the test's own, sent above to get the token.
    EXPECT_EQ(peer.count(kLogin), 1u);
    // The first check at once, the next ones a period apart.
    ASSERT_TRUE(eventually([&] { return peer.count(kRegister) >= 3; }, 20s));
    // Every check is a device registration under the stored token.
    for (const auto& r : peer.requests(kRegister)) EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token);

    // Another code, or the service out of reach: a warning, still signed in.
    for (json fault : {json{{"code", 50001}, {"message", "busy"}}, json{{"drop", true}}}) {
        SCOPED_TRACE(fault.dump());
        auto before = peer.count(kRegister);
        peer.fault(kRegister, fault);
        // The count is taken before the fault is set, so one more check could still slip in ahead
        // of it. Waiting for two makes sure that at least one met the fault.
        ASSERT_TRUE(eventually([&] { return peer.count(kRegister) >= before + 2; }, 20s));
        peer.clear_fault(kRegister);
        EXPECT_EQ(BaseApiService::api_token(), token);
        EXPECT_EQ(stored().size(), 1u);
    }
    auto lines = log.lines();
    // Checks repeat, so the warning may appear more than once.
    EXPECT_TRUE(std::count(lines.begin(), lines.end(), "[account] 设备注册被拒绝, 等待下次校验: busy") >= 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("[account] 会话校验请求失败(离线?), 稍后重试: request /api/deviceApi/register");
    }));
    EXPECT_TRUE(events(141).empty());

    // Refused: signed out (141), then told why (143).
    peer.control("account", {{"email", "ann@example.com"}, {"disabled", true}});
    ASSERT_TRUE(event_count(143, 1));
    EXPECT_EQ(events(143)[0], "41011");
    // events() looks at one type at a time and cannot show the order between two. So the raw
    // client lines are read and the types of the account session collected as they arrived.
    std::vector<int> order;
    for (const auto& l : client->lines())
        if (l.contains("msg") && l["msg"]["session_id"] == "account") order.push_back(l["msg"]["type"].get<int>());
    EXPECT_EQ(order, (std::vector<int>{141, 143}));
    expect_kept({}, std::nullopt);
    EXPECT_EQ(log.count("[account] 登录令牌已失效, 强制登出: 41011"), 1u);
    // Signed out, the checks send nothing.
    auto after = peer.count(kRegister);
    // More than three periods of 300 ms, enough for a check that was still running to show up.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(peer.count(kRegister), after);
    expect_no_secret_logged(token);
}

TEST_F(AccountRoutes, LinksSignInAfterStartInOrderAndWhileRunning) {
    std::vector<std::string> issued;
    for (const char* email : {"one@example.com", "two@example.com", "three@example.com"}) {
        peer.account(email, "pw");
        issued.push_back(json::parse(http_request(peer.port(), "POST", kLogin, {{"Content-Type", "application/json"}},
                                                  json{{"email", email}, {"password", "pw"}}.dump())
                                         .body)["data"]["token"]
                             .get<std::string>());
    }
    // The launch's links: two with tokens, one without, one of another program.
    shell->open_deep_links({"--flag", " velmora://callback?token=" + issued[0] + " ", "velmora://callback?x=1",
                            "VELMORA://callback?token=" + issued[1], "other://cb?token=" + issued[2]},
                           false);
    auto service = tokens();
    run_async(service->start());
    // The launch sign-ins follow the start, one after the other.
    ASSERT_TRUE(event_count(140, 2));
    auto registered = peer.requests(kRegister);
    ASSERT_GE(registered.size(), 2u);
    // Keeps each bearer once, in order of first appearance, so that a repeated check does not
    // upset the comparison.
    std::vector<std::string> bearers;
    for (const auto& r : registered) {
        auto bearer = r["headers"]["authorization"].get<std::string>();
        if (std::find(bearers.begin(), bearers.end(), bearer) == bearers.end()) bearers.push_back(bearer);
    }
    // The first session check runs beside them and may repeat the first; the
    // launch tokens come in their order.
    EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer " + issued[0], "Bearer " + issued[1]}));
    // The second link was handled last, so its token is the one in force.
    EXPECT_EQ(BaseApiService::api_token(), issued[1]);
    EXPECT_EQ(run(service->get_token()), issued[1]);
    EXPECT_EQ(events(140), (std::vector<json>{issued[0], issued[1]}));

    // A second launch's links reach the running component.
    shell->open_deep_links({"velmora://callback?state=1&token=" + issued[2] + "#done"}, true);
    ASSERT_TRUE(event_count(140, 3));
    EXPECT_EQ(events(140)[2], issued[2]);
    // Polled, because the sign-in goes on after open_deep_links has returned.
    ASSERT_TRUE(eventually([&] { return BaseApiService::api_token() == issued[2]; }));
    ASSERT_TRUE(eventually([&] { return log.count("[account] deep link save_token ok") == 1; }));
    EXPECT_EQ(log.count("[account] deep link token accepted, len=" + std::to_string(issued[2].size())), 1u);

    // One without a token is logged up to its "token=", and signs in nothing.
    shell->open_deep_links({"velmora://callback?token=&x=" + issued[0]}, true);
    ASSERT_TRUE(eventually([&] { return log.count("[account] deep link ignored, no token: velmora://callback?") == 1; }));
    // A refused one is logged with the refusal.
    peer.control("revoke", {{"token", issued[0]}});
    shell->open_deep_links({"velmora://callback?token=" + issued[0]}, true);
    ASSERT_TRUE(eventually([&] { return log.count("[account] deep link save_token failed: 401") == 1; }));
    // A refused link leaves the current sign-in as it was, like a refused login.
    EXPECT_EQ(BaseApiService::api_token(), issued[2]);
    // Covers all three tokens at the end, after links that were accepted, ignored and refused.
    for (const auto& t : issued) expect_no_secret_logged(t);
}

}  // namespace
}  // namespace velmora::test
