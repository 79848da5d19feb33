// The sign-in of the real program with the account-service stand-in: it
// outlives a restart, and "velmora" links sign in, at launch and from a
// second launch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/account_peer.hpp"
#include "support/node_client.hpp"

namespace velmora::test {
namespace account_process_test {

namespace http = boost::beast::http;
using nlohmann::json;

constexpr const char* kRegister = "/api/deviceApi/register";

class AccountProcess : public ProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        ASSERT_TRUE(peer.started()) << "the account-service stand-in did not start";
        account_service = peer.base();
    }
    // A token of `email` issued by the stand-in, as its sign-in page would.
    std::string issue(const std::string& email) {
        peer.account(email, "pw");
        auto answer = http_call(http::verb::post, "/api/userApi/clientLogin",
                                json{{"email", email}, {"password", "pw"}}.dump(), "application/json", peer.port());
        return json::parse(answer.body)["data"]["token"].get<std::string>();
    }
    json held() { return json::parse(http_call(http::verb::get, "/account/token").body)["data"]; }
    // Polls the log for the bind line. The socket client connects to this port right afterwards,
    // so it must be open by then.
    bool listening() {
        return eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; });
    }
    void expect_no_secret_logged(const std::string& secret) {
        EXPECT_EQ(log().find(secret), std::string::npos);
        for (const auto& p : started) EXPECT_EQ(p.output().find(secret), std::string::npos);
    }
    AccountPeer peer;
};

TEST_F(AccountProcess, TheSignInOutlivesARestartAndASecondLaunchLinkSignsIn) {
    auto& first = launch();
    ASSERT_TRUE(ready(first)) << first.output();
    ASSERT_TRUE(listening());
    peer.account("ann@example.com", "pw");
    {
        NodeClient client(18790);
        ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
        auto reply = http_call(http::verb::post, "/account/client_login", R"({"email":"ann@example.com","password":"pw"})");
        EXPECT_EQ(reply.body, R"({"code":200,"message":"OK","data":null})");
        auto login = client.wait_msg(140, "account");
        ASSERT_TRUE(login) << first.output();
        EXPECT_EQ((*login)["msg"]["payload"], held());
    }
    // Read while the first process still answers; after the signal there is no program to ask for
    // it.
    auto token = held().get<std::string>();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(15s), std::optional<int>(0)) << first.output();

    // Held again at once; the only account request is the first session check.
    const auto logins = peer.count("/api/userApi/clientLogin");
    // Both counts are taken between the two processes, so any increase belongs to the second
    // launch: one more register call and no new login.
    const auto before = peer.count(kRegister);
    auto& second = launch();
    ASSERT_TRUE(ready(second)) << second.output();
    EXPECT_EQ(held(), token);
    ASSERT_TRUE(eventually([&] { return peer.count(kRegister) == before + 1; }));
    EXPECT_EQ(peer.requests(kRegister).back()["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(peer.count("/api/userApi/clientLogin"), logins);

    // A link opened by a second launch signs in with its token.
    NodeClient client(18790);
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    auto other = issue("bob@example.com");
    auto& opener = launch({"velmora://callback?token=" + other});
    // The second launch ends with code 0 within ten seconds while the first process goes on, and
    // the login event arrives at the client connected to that process.
    EXPECT_EQ(opener.wait(10s), std::optional<int>(0)) << opener.output();
    auto login = client.wait_msg(140, "account");
    ASSERT_TRUE(login) << second.output();
    EXPECT_EQ((*login)["msg"]["payload"], other);
    EXPECT_EQ(held(), other);
    EXPECT_TRUE(eventually([&] { return log().find("[account] deep link save_token ok") != std::string::npos; }));
    expect_no_secret_logged(token);
    expect_no_secret_logged(other);
}

TEST_F(AccountProcess, LaunchLinksSignInAfterStartInTheirOrder) {
    auto a = issue("ann@example.com");
    auto b = issue("bob@example.com");
    // Three links in one command line: a plain one, one without a token, and one with a leading
    // blank, a capital in the scheme and a fragment. The second must not stop the third, and
    // "#end" must not become part of the token.
    auto& p = launch({"velmora://callback?token=" + a, "velmora://callback?x=1",
                      " Velmora://callback?token=" + b + "#end"});
    ASSERT_TRUE(ready(p)) << p.output();
    // The start-up does not wait for the launch sign-ins; they follow one
    // after another, and the last one holds.
    ASSERT_TRUE(eventually([&] { return held() == b; })) << p.output();
    // A token may be presented more than once, so the headers are reduced to their first
    // appearances, which keeps the order in which the sign-ins happened.
    std::vector<std::string> bearers;
    for (const auto& r : peer.requests(kRegister)) {
        auto bearer = r["headers"]["authorization"].get<std::string>();
        if (std::find(bearers.begin(), bearers.end(), bearer) == bearers.end()) bearers.push_back(bearer);
    }
    EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer " + a, "Bearer " + b}));
    expect_no_secret_logged(a);
    expect_no_secret_logged(b);
}

}  // namespace
}  // namespace velmora::test
