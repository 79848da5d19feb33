// The account pages: the about record and the profile from the account
// service, the sign-in, account-centre and site pages handed to the opener (a
// recording xdg-open on PATH), and feedback and error reports forwarded to
// the account-service stand-in.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "support/fake_opener.hpp"

namespace velmora::test {
namespace account_pages_test {

constexpr const char* kConfig = "/api/systemConfigApi/config";
constexpr const char* kFeedback = "/api/feedbackApi/submit";
constexpr const char* kReport = "/api/clientErrorApi/report";
// Success without a payload still spells out "data":null, while the refusals checked here have no
// data key. Bodies are compared as text, so this difference and the key order both count.
constexpr const char* kOk = R"({"code":200,"message":"OK","data":null})";

class AccountPages : public AccountRoutes {
protected:
    void publish(const json& config) { peer.control("config", config); }
    // Stops the account service from answering: nothing listens at its address.
    void offline() { BaseApiService::api_configure("http://127.0.0.1:1", 10s); }
    // The header is what the caller presents to the route. It is separate from
    // BaseApiService::api_token(), the token the app holds for its own requests.
    HttpReply get_signed(const std::string& target, const std::string& token) {
        return call("GET", target, {}, {{"Authorization", "Bearer " + token}});
    }
    // Matches the start only, for lines that end in a transport error whose wording is not fixed.
    bool logged_prefix(const std::string& prefix) {
        for (const auto& line : log.lines())
            if (line.starts_with(prefix)) return true;
        return false;
    }
    // Each test gets a new fixture and with it an empty record, so the totals given to
    // opened_count run from the start of that test.
    FakeOpener opener;
};

TEST_F(AccountPages, AboutCleansTheSiteAddressAndIsAnsweredOffline) {
    publish({{"websiteUrl", " https://site.test// "}});
    EXPECT_EQ(call("GET", "/account/about").body,
              R"({"code":200,"message":"OK","data":{"version":"0.1.0","platform":"linux","websiteUrl":"https://site.test",)"
              R"("privacyUrl":"https://site.test/privacy","termsUrl":"https://site.test/terms"}})");
    constexpr const char* kNoSite =
        R"({"code":200,"message":"OK","data":{"version":"0.1.0","platform":"linux","websiteUrl":null,"privacyUrl":null,"termsUrl":null}})";
    // Nothing remains of "///" once the slashes are stripped, so it counts as unset and all three
    // links are null, not "/privacy" and "/terms".
    publish({{"websiteUrl", "///"}});
    EXPECT_EQ(call("GET", "/account/about").body, kNoSite);
    publish(json::object());
    EXPECT_EQ(call("GET", "/account/about").body, kNoSite);
    // An unset address is a normal answer, so no failure has been logged yet. This has to be
    // checked before going offline, which does log one.
    EXPECT_FALSE(logged_prefix("[account] 获取官网地址失败(离线?): "));
    offline();
    auto reply = call("GET", "/account/about");
    // The about record must not depend on the network: version and platform are still answered,
    // and only the links are null.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, kNoSite);
    EXPECT_TRUE(logged_prefix("[account] 获取官网地址失败(离线?): request /api/systemConfigApi/config")) << log.lines().back();
}

TEST_F(AccountPages, ProfileAnswersTheUserAndARefusedTokenSignsOut) {
    EXPECT_EQ(call("GET", "/account/profile").status, 401u);
    // The route refused by itself. A count of zero shows that the 401 was not fetched from the
    // service.
    EXPECT_EQ(peer.count("/api/userApi/profile"), 0u);

    auto token = signed_in("ann@example.com");
    auto reply = get_signed("/account/profile", token);
    EXPECT_EQ(reply.body, R"({"code":200,"message":"OK","data":{"id":"u-ann","email":"ann@example.com"}})");
    EXPECT_EQ(peer.requests("/api/userApi/profile").back()["headers"]["authorization"], "Bearer " + token);

    // An answer forced on the profile request, with the HTTP status and body the route must turn
    // it into.
    struct Case {
        json fault;
        unsigned status;
        std::string body;
    };
    // Answers that fail the request but must not end the sign-in. Code 426 becomes a plain 500
    // with the service's message, and a success with data missing or null counts as empty.
    const std::vector<Case> kept = {
        {{{"code", 426}, {"message", "upgrade"}}, 200, R"({"code":500,"message":"upgrade"})"},
        {{{"body", R"({"code":200,"message":"OK"})"}}, 200, R"({"code":500,"message":"profile data is empty"})"},
        {{{"body", R"({"code":200,"message":"OK","data":null})"}}, 200, R"({"code":500,"message":"profile data is empty"})"},
    };
    for (const auto& c : kept) {
        peer.fault("/api/userApi/profile", c.fault);
        auto answer = get_signed("/account/profile", token);
        EXPECT_EQ(answer.status, c.status) << c.fault;
        EXPECT_EQ(answer.body, c.body) << c.fault;
        // Checked in every pass, since a sign-out in one case would make the next fail for the
        // wrong reason.
        EXPECT_EQ(BaseApiService::api_token(), token);
    }
    // Event 141 announces a sign-out, so none may have come from the three failures above.
    EXPECT_TRUE(events(141).empty());

    // Only code 401 means that the token itself is refused. It also sets the HTTP status, where
    // the other codes kept 200.
    peer.fault("/api/userApi/profile", {{"code", 401}, {"message", "expired"}});
    reply = get_signed("/account/profile", token);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, R"({"code":401,"message":"expired"})");
    // Signed out before the answer was written.
    EXPECT_TRUE(stored().empty());
    // The token lives in three places: the stored row, the bearer for the service and the cloud
    // models' key. All three must be cleared together, or some requests would go on using a
    // refused token.
    EXPECT_EQ(BaseApiService::api_token(), std::nullopt);
    EXPECT_EQ(cloud_key(), std::nullopt);
    EXPECT_TRUE(event_count(141, 1));
    EXPECT_EQ(log.count("[account] 账号令牌已失效, 强制登出: expired"), 1u);
}

TEST_F(AccountPages, SignInAndAccountCentrePagesOpenTheRefreshedAddress) {
    // A config to publish, the route to call, and the address expected both in the reply and at
    // the opener.
    struct Case {
        std::string path;
        json config;
        std::string opened;
    };
    // The sign-in address is trimmed and marked with velmora=1, joined by "&" if it already has a
    // query and by "?" if not. The account-centre address is opened without the mark.
    const std::vector<Case> cases = {
        {"/account/login_url", {{"loginUrl", "https://l.test/in?from=app"}}, "https://l.test/in?from=app&velmora=1"},
        {"/account/login_url", {{"loginUrl", " https://l.test/in "}}, "https://l.test/in?velmora=1"},
        {"/account/portal_url", {{"loginUrl", " https://l.test/in "}, {"portalUrl", "https://p.test/me?tab=1"}},
         "https://p.test/me?tab=1"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        publish(c.config);
        EXPECT_EQ(envelope(call("GET", c.path)), json({{"code", 200}, {"message", "OK"}, {"data", {{"url", c.opened}}}}));
        // The record keeps growing over the loop, so case i waits for i + 1 openings. Without the
        // wait, back() could still be the previous address.
        ASSERT_TRUE(opener.opened_count(i + 1));
        EXPECT_EQ(opener.opened().back(), c.opened);
    }

    // Offline: the cached address, with the warning.
    offline();
    // This comes from the last config fetched, not the first: the "from=app" address of the first
    // case has been replaced.
    EXPECT_EQ(envelope(call("GET", "/account/login_url"))["data"]["url"], "https://l.test/in?velmora=1");
    EXPECT_TRUE(logged_prefix("[config] 刷新登录地址失败, 回退本地缓存: "));
    // Three openings from the loop and this one make four; the account centre below makes five.
    ASSERT_TRUE(opener.opened_count(4));
    EXPECT_EQ(envelope(call("GET", "/account/portal_url"))["data"]["url"], "https://p.test/me?tab=1");
    EXPECT_TRUE(logged_prefix("[config] 刷新账号中心地址失败, 回退本地缓存: "));
    ASSERT_TRUE(opener.opened_count(5));

    // Blank or unset: 40025 and nothing opened.
    BaseApiService::api_configure(peer.base(), 10s);
    // The sign-in address is blank and the account-centre address absent. The service answers
    // again, so its config wins and the cached addresses used a moment ago must not come back.
    publish({{"loginUrl", "   "}});
    EXPECT_EQ(call("GET", "/account/login_url").body, R"({"code":40025,"message":null})");
    EXPECT_EQ(call("GET", "/account/portal_url").body, R"({"code":40025,"message":null})");
    EXPECT_EQ(opener.opened().size(), 5u);
}

TEST_F(AccountPages, SitePagesOpenByKind) {
    publish({{"websiteUrl", "https://site.test/"}});
    // The opener runs detached: each opening is awaited before the next.
    EXPECT_EQ(call("GET", "/account/open_site?kind=privacy").body, kOk);
    ASSERT_TRUE(opener.opened_count(1));
    EXPECT_EQ(call("GET", "/account/open_site?kind=terms").body, kOk);
    ASSERT_TRUE(opener.opened_count(2));
    EXPECT_EQ(call("GET", "/account/open_site?kind=website").body, kOk);
    ASSERT_TRUE(opener.opened_count(3));
    // Recorded in call order. The trailing slash of the config is gone in all three, also where
    // the site itself is opened.
    EXPECT_EQ(opener.opened(),
              (std::vector<std::string>{"https://site.test/privacy", "https://site.test/terms", "https://site.test"}));
    // Kinds are matched case for case, so "Website" is unknown. That is an error in the envelope,
    // while a missing kind below is refused with HTTP 400.
    EXPECT_EQ(call("GET", "/account/open_site?kind=Website").body, R"({"code":500,"message":"unknown site kind: Website"})");
    auto missing = call("GET", "/account/open_site?x=privacy");
    EXPECT_EQ(missing.status, 400u);
    publish(json::object());
    // A known kind with no site configured has nothing to open and gives the same 40025 as an
    // unset sign-in address.
    EXPECT_EQ(call("GET", "/account/open_site?kind=privacy").body, R"({"code":40025,"message":null})");
    EXPECT_EQ(opener.opened().size(), 3u);
}

TEST_F(AccountPages, FeedbackAndErrorReportsReachTheServiceAsTheyShould) {
    constexpr const char* kEmpty = R"({"code":500,"message":"feedback content cannot be empty"})";
    // Blank content is refused before the sign-in is looked at: signed out, "   " gives the
    // content error and "hi" gives 40020.
    EXPECT_EQ(call("POST", "/account/feedback", R"({"content":"   "})").body, kEmpty);
    EXPECT_EQ(call("POST", "/account/feedback", R"({"content":"hi"})").body, R"({"code":40020,"message":null})");
    EXPECT_EQ(call("POST", "/account/report_error", R"({"source":"ui","message":"m"})").body,
              R"({"code":40020,"message":null})");
    EXPECT_EQ(peer.count(kFeedback) + peer.count(kReport), 0u);

    auto token = signed_in("ann@example.com");
    EXPECT_EQ(call("POST", "/account/feedback", R"({"content":"   "})").body, kEmpty);
    EXPECT_EQ(call("POST", "/account/feedback", R"({"content":"  hi  ","extra":1})").body, kOk);
    auto sent = peer.requests(kFeedback);
    ASSERT_EQ(sent.size(), 1u);
    // The content is trimmed, the unknown "extra" is dropped, and platform and version are added
    // by the app.
    EXPECT_EQ(sent[0]["body"], R"({"content":"hi","platform":"linux","version":"0.1.0"})");
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + token);

    // Reports are passed on as they are, unlike feedback: the spaces and the line break stay. A
    // stack that was not given is sent as null.
    EXPECT_EQ(call("POST", "/account/report_error", R"({"source":" ui ","message":" boom\n"})").body, kOk);
    EXPECT_EQ(call("POST", "/account/report_error", R"({"source":"ui","message":"m","stack":"at x"})").body, kOk);
    auto reports = peer.requests(kReport);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["body"], R"({"message":" boom\n","platform":"linux","source":" ui ","stack":null,"version":"0.1.0"})");
    EXPECT_EQ(json::parse(reports[1]["body"].get<std::string>())["stack"], "at x");

    // The service's codes: 401 keeps its HTTP status, any other is a 500 with the message.
    peer.fault(kFeedback, {{"code", 401}, {"message", "token invalid"}, {"times", 1}});
    auto refused = call("POST", "/account/feedback", R"({"content":"hi"})");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"code":401,"message":"token invalid"})");
    peer.fault(kReport, {{"code", 40400}, {"message", "too many reports"}, {"times", 1}});
    auto failed = call("POST", "/account/report_error", R"({"source":"ui","message":"m"})");
    EXPECT_EQ(failed.status, 200u);
    EXPECT_EQ(failed.body, R"({"code":500,"message":"too many reports"})");
    // A refused feedback does not sign out.
    EXPECT_EQ(BaseApiService::api_token(), token);
}

TEST_F(AccountPages, BadInputReachesNeitherTheServiceNorTheOpener) {
    auto token = signed_in("ann@example.com");
    publish({{"loginUrl", "https://l.test/in"}, {"websiteUrl", "https://site.test"}});
    // Taken after the sign-in and the config, so that only requests caused by the cases below can
    // change it.
    const auto before = peer.requests().size();
    struct Case {
        std::string path;
        std::string body;
        std::string type;
        unsigned status;
    };
    // Fields that are missing or of the wrong type give 422, and a body not declared as JSON gives
    // 415. The last body is 12 characters before the x's and 2 after, 2,097,153 bytes in all, one
    // more than 2 MiB, and gives 413.
    const std::vector<Case> cases = {
        {"/account/feedback", "{}", "application/json", 422},
        {"/account/feedback", R"({"content":7})", "application/json", 422},
        {"/account/report_error", R"({"source":"ui","message":"m","stack":7})", "application/json", 422},
        {"/account/report_error", R"({"message":"m"})", "application/json", 422},
        {"/account/feedback", R"({"content":"hi"})", "text/plain", 415},
        {"/account/report_error", R"({"source":"ui","message":"m"})", "text/plain", 415},
        {"/account/feedback", R"({"content":")" + std::string(2'097'153 - 14, 'x') + R"("})", "application/json", 413},
    };
    for (const auto& c : cases) {
        auto reply = call("POST", c.path, c.body, {{"Content-Type", c.type}});
        // Only the first 60 characters are printed, or a failure would print the body of over 2
        // MiB.
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body.substr(0, 60);
    }
    EXPECT_EQ(call("GET", "/account/open_site").status, 400u);
    // The path exists, but not for this method, hence 405.
    EXPECT_EQ(call("POST", "/account/about").status, 405u);
    EXPECT_EQ(peer.requests().size(), before);
    EXPECT_TRUE(opener.opened().empty());
}

// Without an opener on PATH the pages and the desktop routes answer their
// code only and log the target.
class AccountPagesNoOpener : public AccountRoutes {
protected:
    FakeOpener opener{false};
};

TEST_F(AccountPagesNoOpener, AFailingOpenerAnswersItsCode) {
    // Both addresses are configured, so the routes get as far as the opener and fail there, not
    // with 40025.
    peer.control("config", {{"loginUrl", "https://l.test/in"}, {"websiteUrl", "https://site.test"}});
    EXPECT_EQ(call("GET", "/account/login_url").body, R"({"code":40084,"message":null})");
    EXPECT_EQ(call("GET", "/account/open_site?kind=terms").body, R"({"code":40084,"message":null})");
    EXPECT_EQ(call("POST", "/system/open_url", R"({"url":"https://a.test/x"})").body, R"({"code":40084,"message":null})");
    auto here = std::filesystem::path(VELMORA_SOURCE_DIR) / "README.md";
    auto body = json{{"path", here.string()}}.dump();
    // Paths have a code of their own, 40091, where addresses give 40084.
    EXPECT_EQ(call("POST", "/system/open_path", body).body, R"({"code":40091,"message":null})");
    EXPECT_EQ(call("POST", "/system/reveal_path", body).body, R"({"code":40091,"message":null})");
    std::vector<std::string> warned;
    for (const auto& line : log.lines())
        if (line.starts_with("[system] ") && line.find("cannot start xdg-open") != std::string::npos)
            warned.push_back(line.substr(0, line.find(": ")));
    // One warning for each call, in call order. The first shows the address as it would have been
    // opened, with its mark.
    EXPECT_EQ(warned, (std::vector<std::string>{"[system] 打开地址失败 https://l.test/in?velmora=1",
                                                "[system] 打开地址失败 https://site.test/terms",
                                                "[system] 打开地址失败 https://a.test/x",
                                                "[system] 打开路径 失败 " + here.string(),
                                                "[system] 显示路径 失败 " + here.string()}));
}

}  // namespace
}  // namespace velmora::test
