// A request that takes longer than the server's idle limit: a provider insert
// whose model check is answered late is answered, and stored once.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_config.hpp"
#include "platform/service/base_api.hpp"
#include "support/model_peer.hpp"

namespace velmora::test {
namespace long_request_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the provider insert against a scripted model that answers slowly, through a second server
// with a very short idle limit. The insert asks the model before it answers, so its connection
// stays quiet for longer than that limit. The test then expects one reply, one model request and
// one stored row, which rules out both a dropped connection and a repeated insert. This text is
// the model's whole answer, sent in one piece.
const std::string kChat =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"anything"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

class LongRequest : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<AiProvideDao>();
        started<ConfigDao>();
        BaseApiService::api_configure(peer.url() + "//", std::chrono::milliseconds(3000));
        BaseApiService::api_set_token(std::nullopt);
        // The same routes behind a server whose idle limit is far shorter than the model's answer.
        http::WebServerOptions options;
        // Port 0 lets the system pick a free port, which the test reads back through port().
        options.port = 0;
        // The second server uses the same app registry, so it works on the DAOs started above.
        options.registry = &app;
        // The model's answer takes 1500 ms, more than seven times this limit.
        options.idle_limit = 200ms;
        short_idle.warmup->ready = true;
        short_idle.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
    }
    ModelPeer peer;
    ServerFixture short_idle;
};

TEST_F(LongRequest, a_provider_insert_answered_after_the_idle_limit_is_answered_and_stored_once) {
    Transcript late;
    late.status = 200;
    late.framing = Transcript::Framing::Length;
    late.headers = {{"content-type", "application/json"}};
    late.pieces = {{kChat, 1500}};
    // One answer is scripted because one request is expected.
    peer.script({late});
    json row{{"id", ""}, {"url", peer.url()}, {"model", "gpt-4o"}, {"key", "sk-1"}, {"vision", false},
             {"provider", 0}, {"max_token", nullptr}};
    auto reply = http_request(short_idle.port(), "POST", "/ai_provide/insert", {{"Content-Type", "application/json"}},
                              row.dump());
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto answer = json::parse(reply.body, nullptr, false);
    ASSERT_EQ(answer["code"], 200) << reply.body;
    EXPECT_EQ(answer["data"]["model"], "gpt-4o");
    // A retry of the model check would show here as a second request.
    EXPECT_EQ(peer.requests().size(), 1u);

    auto all = json::parse(http_request(short_idle.port(), "GET", "/ai_provide/select_all").body, nullptr, false);
    // The list must hold one row, and its id must be the one the insert returned.
    ASSERT_EQ(all["data"].size(), 1u) << all;
    EXPECT_EQ(all["data"][0]["id"], answer["data"]["id"]);
}

}  // namespace
}  // namespace velmora::test
