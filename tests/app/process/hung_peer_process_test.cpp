// The start-up of the real program beside a remote peer that accepts and
// never answers: a proxy named in the environment, or the account service
// itself. The program is ready and serves while every request to that peer
// still hangs, and leaves promptly on a signal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "platform/service/base_api.hpp"
#include "process_fixture.hpp"
#include "support/mute_peer.hpp"

namespace velmora::test {
namespace hung_peer_process_test {

namespace http = boost::beast::http;
using nlohmann::json;

// What a start with a launch sign-in link asks of the account service.
const char* const kRemoteWork[] = {"/api/systemConfigApi/config", "/api/aiProvideApi/selectAll",
                                    "/api/deviceApi/register"};

class HungPeerProcess : public ProcessTest {};

TEST_F(HungPeerProcess, ThePeerHangingHoldsNeitherTheStartNorTheRoutesNorTheExit) {
    struct Case {
        const char* name;
        bool through_proxy;  // else the peer is the account service itself
    };
    const Case cases[] = {{"a proxy that never answers", true}, {"an account service that never answers", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        MutePeer peer;
        if (c.through_proxy) {
            // The account service off this machine (a documentation address,
            // never connected to), so every request of the program for it goes
            // to the proxy first; a target on this machine would go straight.
            env_overrides = {"HTTPS_PROXY=" + peer.url(), "https_proxy=" + peer.url(), "ALL_PROXY=" + peer.url(),
                             "all_proxy=" + peer.url(), "NO_PROXY=", "no_proxy="};
            account_service = "http://192.0.2.1:1";
        } else {
            env_overrides = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
            account_service = peer.url();
        }
        const auto launched = std::chrono::steady_clock::now();
        auto& p = launch({"velmora://callback?token=hung-token"});
        ASSERT_TRUE(eventually([&] { return p.output().find("system ready") != std::string::npos; },
                               BaseApiService::kDefaultTimeout + 10s))
            << p.output();
        // Ready before a request to the peer could even have given up.
        EXPECT_LT(std::chrono::steady_clock::now() - launched, BaseApiService::kDefaultTimeout);

        // The work that needs the peer has gone out after all, and hangs there.
        EXPECT_TRUE(eventually([&] { return peer.count("HTTP/1.1") >= std::size(kRemoteWork); }));
        for (const char* path : kRemoteWork) EXPECT_GE(peer.count(path, true), 1u) << path;

        // The program serves meanwhile.
        auto devices = http_call(http::verb::get, "/device/select_all");
        EXPECT_EQ(json::parse(devices.body)["code"], 200) << devices.body;
        // The settings row is there, made without the account service's part.
        auto config = json::parse(http_call(http::verb::get, "/config/select/000000").body);
        EXPECT_EQ(config["code"], 200) << config;
        EXPECT_EQ(config["data"]["id"], "000000") << config;
        for (const char* path : kRemoteWork) EXPECT_GE(peer.count(path, true), 1u) << path;
        // None of it has given up yet, so none of it has logged a failure.
        EXPECT_EQ(log().find("[config] 同步系统配置失败"), std::string::npos) << log();
        EXPECT_EQ(log().find("[ai] fetch cloud models failed"), std::string::npos) << log();

        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(15s), std::optional<int>(0)) << p.output();
        EXPECT_EQ(log().find("hung-token"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora::test
