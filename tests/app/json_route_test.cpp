// Typed routes through the real server: decoding refusals and envelopes.
#include <gtest/gtest.h>

#include "app/http/json_route.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "http_fixture.hpp"

namespace velmora::test {

// Starts a server with three small routes and sends it raw HTTP, to pin down what typed routes
// answer. The POST route decodes its body into this pair before its handler runs, so a body that
// does not decode is refused in plain text with 415, 400 or 422. Whatever a handler returns,
// success or error, comes back as a JSON envelope. The routes are added before the server starts,
// and each test gets a server of its own.
struct ReqDemoPair {
    std::string group_id;
    std::string device_id;
};
// The order of the fields matters as well as their names: a body may also be an array, read by
// position, so ["g","d"] sets group_id to "g" and device_id to "d".
VELMORA_JSON(ReqDemoPair, (group_id, device_id))

}  // namespace velmora::test

// Stands outside the namespace, which is closed above and opened again below, so the type needs
// its full name.
VELMORA_JSON_IMPL(velmora::test::ReqDemoPair);

namespace velmora::test {
namespace json_route_test {

namespace asio = boost::asio;

class JsonRoute : public ::testing::Test {
protected:
    void SetUp() override {
        auto router = std::make_shared<http::Router>();
        router->add({http::Method::post, "/demo/set", http::with_json<ReqDemoPair>(
            [](http::Request&, ReqDemoPair body) -> asio::awaitable<ResultModel<std::string>> {
                // An error code raised inside the handler, after decoding succeeded. It reaches
                // the client in the envelope with HTTP status 200.
                if (body.group_id.empty()) co_return ResultModel<std::string>::from_error(to_error(ResultCode(40029)));
                co_return ResultModel<std::string>::ok(body.group_id + "/" + body.device_id);
            })});
        router->add({http::Method::get, "/demo/nothing", http::enveloped([](http::Request&) -> asio::awaitable<ResultModel<>> {
            co_return ResultModel<>::ok();
        })});
        // Unlike 40029 above, code 401 also becomes the HTTP status of the reply.
        router->add({http::Method::get, "/demo/denied", http::enveloped([](http::Request&) -> asio::awaitable<ResultModel<>> {
            co_return ResultModel<>::from_error(BizError(401, "token expired").to_error());
        })});
        fixture.warmup->ready = true;
        fixture.start(router);
    }
    HttpReply post(const std::string& content_type, const std::string& body) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty type sends no header at all, which is how the missing-header case is made.
        if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
        return http_request(fixture.port(), "POST", "/demo/set", headers, body);
    }
    ServerFixture fixture;
};

TEST_F(JsonRoute, refuses_undecodable_bodies_before_the_handler_and_keeps_serving) {
    const std::string json = "application/json";
    const std::string deser = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;
        std::string text;
    };
    // The first two bodies are valid, so their 415 comes from the content type alone. Broken JSON
    // gives 400, and well-formed JSON that does not fit the type gives 422. Columns count
    // characters read: {"group_id":"g" is 15 long, and with its closing brace 16. A repeated key
    // is reported where it ends, 16 characters plus the 10 of "group_id", so 26.
    std::vector<Case> cases = {
        {"text/plain", R"({"group_id":"g","device_id":"d"})", 415, "Expected request with `Content-Type: application/json`"},
        {"", R"({"group_id":"g","device_id":"d"})", 415, "Expected request with `Content-Type: application/json`"},
        {json, R"({"group_id":"g")", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 15"},
        {json, R"({"group_id":"g","group_id":"h","device_id":"d"})", 422, deser + "duplicate field `group_id` at line 1 column 26"},
        {json, R"({"group_id":"g"})", 422, deser + "missing field `device_id` at line 1 column 16"},
        {json, R"(["g"])", 422, deser + "invalid length 1, expected struct ReqDemoPair with 2 elements at line 1 column 5"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = post(c.content_type, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.text);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    // Sent to the same server after six refusals, so it also shows that none of them stopped it.
    auto ok = post(json, R"(["g","d"])");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"code":200,"message":"OK","data":"g/d"})");
    EXPECT_EQ(ok.header("content-type"), "application/json");
}

TEST_F(JsonRoute, answers_every_outcome_in_the_envelope) {
    // An empty group_id decodes without complaint, so this refusal is the handler's own. The
    // envelope then has a null message and no data member.
    auto biz = post("application/json", R"({"group_id":"","device_id":"d"})");
    EXPECT_EQ(biz.status, 200u);
    EXPECT_EQ(biz.body, R"({"code":40029,"message":null})");
    auto nothing = http_request(fixture.port(), "GET", "/demo/nothing");
    EXPECT_EQ(nothing.body, R"({"code":200,"message":"OK","data":null})");
    auto denied = http_request(fixture.port(), "GET", "/demo/denied");
    EXPECT_EQ(denied.status, 401u);
    EXPECT_EQ(denied.body, R"({"code":401,"message":"token expired"})");
}

}  // namespace
}  // namespace velmora::test
