// The provider factory over the scripted model peer: client kinds and their
// credentials, output caps, request parameters, the shared HTTP client and
// the image request's single retry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ai/agent/agent_build.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/provide/provide_template.hpp"
#include "kiln/agent/drive.hpp"
#include "kiln/core/http_client.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"

namespace velmora {
namespace provide_factory_test {

using njson = nlohmann::json;
using test::ModelPeer;
using test::Transcript;
using Row = entity::ai_provide::Model;

Transcript json_answer(std::string body, int status = 200) {
    Transcript t;
    t.status = status;
    t.framing = Transcript::Framing::Length;
    t.headers = {{"content-type", "application/json"}};
    t.pieces = {{std::move(body), 0}};
    return t;
}

const std::string kChatAnswer =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
const std::string kAnthropicAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"pong"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})";
const std::string kOllamaAnswer =
    R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"pong"},"done":true,"done_reason":"stop","prompt_eval_count":1,"eval_count":1})";

Row row_of(std::optional<std::int16_t> code, std::string url, std::string model = "m",
           std::optional<std::string> key = std::string("sk-x")) {
    Row r;
    r.id = "r1";
    r.url = std::move(url);
    r.model = std::move(model);
    r.key = std::move(key);
    r.provider = code;
    return r;
}

std::string ping(const kiln_agent::Agent& agent) {
    return test::run_async(
        kiln_agent::PromptRequest(kiln_agent::AgentRunner::from_agent(agent, kiln_core::Message::user("ping"))).send());
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ProvideFactory, EachCodeReachesItsKindWithItsCredential) {
    struct Case {
        std::int16_t code;
        std::optional<std::string> key;
        const std::string& answer;
        std::string path;
        std::string header;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {0, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
        {1, "sk-x", kAnthropicAnswer, "/v1/messages", "x-api-key", "sk-x"},
        {2, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
        {3, "sk-x", kOllamaAnswer, "/api/chat", "authorization", "Bearer sk-x"},
        {3, std::nullopt, kOllamaAnswer, "/api/chat", "authorization", std::nullopt},
        {4, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
        {5, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
        {6, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
        {7, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
        {8, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
        {20, "sk-x", kChatAnswer, "/chat/completions", "authorization", "Bearer sk-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.key ? " with key" : " without key"));
        ModelPeer peer;
        peer.script({json_answer(c.answer)});
        Row row = row_of(c.code, "  " + peer.url() + " ", "m", c.key);
        row.max_token = 40000;
        auto agent = ProvideFactory::finish_agent(row, "be brief", {}, std::nullopt, njson::object());
        EXPECT_EQ(agent.config.max_tokens, 20000u);
        EXPECT_EQ(agent.config.preamble, "be brief");
        EXPECT_FALSE(agent.config.additional_params.has_value());
        EXPECT_EQ(ping(agent), "pong");
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, c.path);
        EXPECT_EQ(reqs[0].header(c.header), c.value);
        EXPECT_NE(reqs[0].body.find("20000"), std::string::npos) << reqs[0].body;
    }
}

TEST(ProvideFactory, BadRowsFailWithTheirTextAndSendNothing) {
    ModelPeer peer;
    peer.script({json_answer(kChatAnswer)});
    struct Case {
        std::optional<std::int16_t> code;
        std::optional<std::string> key;
        std::string error;
    };
    const std::vector<Case> cases = {
        {12, "k", "unknown provider code: 12"},
        {9, "k", "unknown provider code: 9"},
        {21, "k", "unknown provider code: 21"},
        {-1, "k", "unknown provider code: -1"},
        {std::nullopt, "k", "ai_provide.provider is not set"},
    };
    for (const auto& c : cases) {
        Row row = row_of(c.code, peer.url(), "m", c.key);
        EXPECT_EQ(error_of([&] { ProvideFactory::finish_agent(row, "", {}, std::nullopt, njson::object()); }), c.error);
        EXPECT_EQ(error_of([&] { ProvideFactory::build_agent_without_thinking(row, "", {}); }), c.error);
    }
    // A key holding a line feed never becomes a header; the text does not show it.
    for (std::int16_t code : {0, 1, 6}) {
        Row row = row_of(code, peer.url(), "m", std::string("sk-secret\nx"));
        const std::string e = error_of([&] { ProvideFactory::finish_agent(row, "", {}, std::nullopt, njson::object()); });
        const std::string kind(provide_template::debug_name(*provide_template::kind_of(code)));
        EXPECT_EQ(e.rfind("failed to build " + kind + " client: ", 0), 0u) << e;
        EXPECT_EQ(e.find("sk-secret"), std::string::npos) << e;
    }
    // A url of blanks builds on the kind's own endpoint; nothing reaches the peer.
    EXPECT_NO_THROW(ProvideFactory::finish_agent(row_of(0, "   "), "", {}, std::nullopt, njson::object()));
    EXPECT_TRUE(peer.requests().empty());
}

TEST(ProvideFactory, OutputCapTable) {
    struct Case {
        std::optional<std::int16_t> code;
        std::string model;
        std::optional<std::uint32_t> max_token;
        std::uint32_t cap;
    };
    const std::vector<Case> cases = {
        {0, "x", 200000, 32768},
        {0, "x", 70000, 32768},
        {0, "x", 65536, 32768},
        {0, "x", 65535, 32767},
        {0, "x", 40000, 20000},
        {0, "x", 1, 0},
        {0, "x", 0, 32768},
        {0, "x", std::nullopt, 32768},
        {3, "qwen3:32b", std::nullopt, 32768},        // 128000 / 2, capped
        {1, "claude-3-5-sonnet-20241022", 0, 32768},  // template through a 0 window
        {4, "gpt-4o", std::nullopt, 32768},           // no template under this kind
        {12, "gpt-4o", 30000, 15000},
        {12, "gpt-4o", std::nullopt, 32768},
        {std::nullopt, "gpt-4o", std::nullopt, 32768},
    };
    for (const auto& c : cases) {
        Row row = row_of(c.code, "");
        row.model = c.model;
        row.max_token = c.max_token;
        EXPECT_EQ(ProvideFactory::output_cap(row), c.cap) << c.model << " " << c.max_token.value_or(0);
    }
}

TEST(ProvideFactory, ThinkingParametersReachTheBody) {
    ModelPeer peer;
    peer.script({json_answer(kChatAnswer)});
    auto sent = [&](std::size_t i) { return njson::parse(peer.requests().at(i).body); };

    // Cloud params first (without their "id", which every map carries).
    Row cloud = row_of(0, peer.url(), "o3");
    cloud.params = njson{{"id", "cloud-7"}, {"enable_thinking", false}};
    ping(ProvideFactory::build_agent_without_thinking(cloud, "", {}));
    EXPECT_EQ(sent(0)["id"], "cloud-7");
    EXPECT_EQ(sent(0)["enable_thinking"], false);
    EXPECT_FALSE(sent(0).contains("reasoning_effort"));

    // Only "id" in params: the template's parameters.
    Row templ = row_of(0, peer.url(), "o3");
    templ.params = njson{{"id", "cloud-7"}};
    ping(ProvideFactory::build_agent_without_thinking(templ, "", {}));
    EXPECT_EQ(sent(1)["reasoning_effort"], "minimal");
    EXPECT_EQ(sent(1)["id"], "cloud-7");

    // Neither: a warning, and no such parameters.
    test::LogCapture log;
    Row none = row_of(0, peer.url(), "gpt-4o");
    ping(ProvideFactory::build_agent_without_thinking(none, "", {}));
    EXPECT_EQ(log.count("[ai] 云端与本地模板均无关闭思考参数, 该模型仍会思考 provider=OpenAi model=gpt-4o"), 1u);
    EXPECT_FALSE(sent(2).contains("reasoning_effort"));
    EXPECT_FALSE(sent(2).contains("id"));

    // Thinking levels: the asked level, the default one, an unknown one.
    Row lv = row_of(0, peer.url(), "gpt-5.4");
    lv.params = njson{{"id", "p1"}};
    lv.thinking_levels = njson{{"levels", {{"high", {{"reasoning_effort", "high"}, {"id", "p-high"}}},
                                           {"low", {{"reasoning_effort", "low"}}}}},
                               {"default", "low"}};
    EXPECT_EQ(ProvideFactory::level_params(lv, "high"), (njson{{"id", "p-high"}, {"reasoning_effort", "high"}}));
    EXPECT_EQ(ProvideFactory::level_params(lv, std::nullopt), (njson{{"id", "p1"}, {"reasoning_effort", "low"}}));
    EXPECT_EQ(ProvideFactory::level_params(lv, ""), (njson{{"id", "p1"}, {"reasoning_effort", "low"}}));
    EXPECT_EQ(ProvideFactory::level_params(lv, "max"), (njson{{"id", "p1"}}));
    EXPECT_EQ(ProvideFactory::level_params(row_of(0, ""), "max"), njson::object());
    ping(ProvideFactory::finish_agent(lv, "", {}, std::nullopt, ProvideFactory::level_params(lv, "high")));
    EXPECT_EQ(sent(3)["reasoning_effort"], "high");
    EXPECT_EQ(sent(3)["id"], "p-high");
}

TEST(ProvideFactory, SharedClientReusesOneConnectionUntilReset) {
    ModelPeer peer;
    peer.script({json_answer(kChatAnswer)});
    ProvideFactory::reset_http_client();
    Row row = row_of(0, peer.url());
    auto first = ProvideFactory::http_client();
    ping(ProvideFactory::finish_agent(row, "", {}, std::nullopt, njson::object()));
    ping(ProvideFactory::finish_agent(row, "", {}, std::nullopt, njson::object()));
    EXPECT_EQ(first->transfers_started(), 2u);
    EXPECT_EQ(first->connections_opened(), 1u);

    ProvideFactory::reset_http_client();
    auto second = ProvideFactory::http_client();
    EXPECT_NE(second.get(), first.get());
    ping(ProvideFactory::finish_agent(row, "", {}, std::nullopt, njson::object()));
    EXPECT_EQ(second->connections_opened(), 1u);
    EXPECT_EQ(first->transfers_started(), 2u);
    // A handle taken before the reset still works.
    auto old = kiln_core::HttpRequest{"POST", peer.url() + "/chat/completions", {}, "{}"};
    auto status = test::run_async([](std::shared_ptr<kiln_core::HttpClient> c, kiln_core::HttpRequest r)
                                      -> boost::asio::awaitable<int> { co_return (co_await c->send(std::move(r))).status; }(
                                          first, old));
    EXPECT_EQ(status, 200);

    // Two concurrent first uses store one client.
    for (int round = 0; round < 20; ++round) {
        ProvideFactory::reset_http_client();
        std::shared_ptr<kiln_core::HttpClient> a, b;
        std::thread ta([&] { a = ProvideFactory::http_client(); });
        std::thread tb([&] { b = ProvideFactory::http_client(); });
        ta.join();
        tb.join();
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(ProvideFactory::http_client().get(), a.get());
    }
}

TEST(RowAgentCache, AnAgentIsKeptUntilItsRowOrTheSharedClientChanges) {
    ModelPeer peer;
    peer.script({json_answer(kChatAnswer)});
    RowAgentCache cache;
    int builds = 0;
    auto get = [&](const Row& row) {
        return cache.get(row, [&](const Row& r) {
            ++builds;
            return ProvideFactory::build_agent_without_thinking(r, "", {});
        });
    };
    const Row base = row_of(0, peer.url());
    auto kept = get(base);
    EXPECT_EQ(get(base), kept);
    EXPECT_EQ(builds, 1);

    struct Case {
        const char* what;
        std::function<void(Row&)> change;
    };
    const std::vector<Case> cases = {
        {"model", [](Row& r) { r.model = "m2"; }},
        {"key", [](Row& r) { r.key = "sk-y"; }},
        {"url", [](Row& r) { r.url += "/"; }},
        {"provider", [](Row& r) { r.provider = 2; }},
        {"max_token", [](Row& r) { r.max_token = 1000; }},
        {"params", [](Row& r) { r.params = njson{{"id", "p9"}}; }},
    };
    for (const auto& c : cases) {
        Row changed = base;
        c.change(changed);
        const int before = builds;
        auto fresh = get(changed);
        EXPECT_NE(fresh, kept) << c.what;
        EXPECT_EQ(builds, before + 1) << c.what;
        // The row read back as it was is built again, and then kept.
        kept = get(base);
        EXPECT_EQ(get(base), kept) << c.what;
        EXPECT_EQ(builds, before + 2) << c.what;
    }

    // A dropped client is never reached through a kept agent.
    ProvideFactory::reset_http_client();
    auto rebuilt = get(base);
    EXPECT_NE(rebuilt, kept);
    ping(*rebuilt);
    EXPECT_EQ(ProvideFactory::http_client()->transfers_started(), 1u);

    // A failed build keeps nothing: the next call builds again and fails the same.
    Row bad = base;
    bad.id = "r2";
    bad.provider = 99;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(error_of([&] { get(bad); }), "unknown provider code: 99");
    EXPECT_EQ(get(base), rebuilt);
}

TEST(ProvideFactory, ImageRequestRetriesOnceAfterADroppedConnection) {
    ModelPeer peer;
    Transcript drop;
    drop.drop_before_head = true;
    peer.script({drop, json_answer(R"({"data":[{"b64_json":"aGk="},{"url":"http://x/y.png"}]})")});
    Row row = row_of(0, peer.url() + "//", "img-1", std::nullopt);
    row.params = njson{{"id", "p9"}, {"other", 1}};
    test::LogCapture log;
    auto r = test::run_async(ProvideFactory::generate_images(row, "a cat"));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.images, (std::vector<ImageSource>{{ImageSource::Kind::Base64, "aGk="}, {ImageSource::Kind::Url, "http://x/y.png"}}));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/images/generations");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer ");
    EXPECT_EQ(njson::parse(reqs[1].body), (njson{{"id", "p9"}, {"model", "img-1"}, {"prompt", "a cat"}, {"n", 1}}));
    bool warned = false;
    for (const auto& l : log.lines()) warned |= l.rfind("[ai] 生成请求传输失败, 重置连接后重试 attempt=1 model=img-1", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST(ProvideFactory, ImageRequestFailuresAreNotRetried) {
    {
        ModelPeer peer;
        peer.script({json_answer("upstream broke", 500)});
        Row row = row_of(0, peer.url(), "img-1", std::string("sk-img"));
        test::LogCapture log;
        auto r = test::run_async(ProvideFactory::generate_images(row, "a cat"));
        EXPECT_EQ(r.error, "image generation model request failed: HTTP 500 upstream broke");
        EXPECT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0].header("authorization"), "Bearer sk-img");
        for (const auto& l : log.lines()) EXPECT_EQ(l.find("sk-img"), std::string::npos) << l;
    }
    {
        // Dropped twice: the second failure is final.
        ModelPeer peer;
        Transcript drop;
        drop.drop_before_head = true;
        peer.script({drop});
        auto r = test::run_async(ProvideFactory::generate_images(row_of(0, peer.url()), "p"));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->rfind("image generation model request failed: ", 0), 0u) << *r.error;
        EXPECT_EQ(peer.requests().size(), 2u);
    }
    {
        ModelPeer peer;
        peer.script({json_answer(R"({"data":[{"revised_prompt":"x"}]})")});
        auto r = test::run_async(ProvideFactory::generate_images(row_of(0, peer.url()), "p"));
        EXPECT_EQ(r.error, R"(image generation response data item has neither b64_json nor url: {"revised_prompt":"x"})");
    }
}

TEST(ProvideTemplate, LookupsAndSerialisation) {
    using K = provide_template::AiProviderType;
    EXPECT_EQ(provide_template::resolve_max_token(K::Anthropic, "claude-sonnet-4-5-20250929"), 200000);
    EXPECT_EQ(provide_template::resolve_max_token(K::Anthropic, "Claude-sonnet-4-5-20250929"), std::nullopt);
    EXPECT_EQ(provide_template::resolve_max_token(K::OpenRouter, "gpt-4o"), std::nullopt);
    EXPECT_EQ(provide_template::resolve_no_thinking(K::Qwen, "qwen3.7-plus"), (njson{{"enable_thinking", false}}));
    EXPECT_EQ(provide_template::resolve_no_thinking(K::Anthropic, "claude-3-5-sonnet-20241022"), std::nullopt);
    EXPECT_EQ(provide_template::resolve_no_thinking(K::Zhipu, "glm-5"), provide_template::thinking_disabled());
    EXPECT_TRUE(provide_template::template_models(K::Custom).empty());
    std::size_t total = 0;
    for (auto k : provide_template::all_kinds()) total += provide_template::template_models(k).size();
    EXPECT_EQ(total, 47u);
    auto custom = provide_template::to_json(provide_template::build_one(K::Custom));
    EXPECT_EQ(custom.dump(), R"x({"name":"自定义中转 (OpenAI 兼容)","provide_id":20,"models":[],"default_url":null})x");
    auto m = provide_template::to_json(provide_template::template_models(K::OpenAi).front());
    EXPECT_FALSE(m.contains("no_thinking"));
    for (std::int16_t code : {9, 12, 19, 21, -1}) EXPECT_FALSE(provide_template::kind_of(code)) << code;
    EXPECT_EQ(provide_template::kind_of(20), K::Custom);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace provide_factory_test {

TEST(AgentRoles, FoldAgentAndPromptWithTurns) {
    ModelPeer peer;
    peer.script({json_answer(kChatAnswer)});
    Row row = row_of(7, peer.url(), "glm-5");
    const std::string text = test::run_async(prompt_agent_with_turns(AgentFold::build_ai_agent(row),
                                                                     AgentFold::render_user_prompt("old", "new talk"), 2));
    EXPECT_EQ(text, "pong");
    auto body = njson::parse(peer.requests().at(0).body);
    EXPECT_EQ(body["thinking"], (njson{{"type", "disabled"}}));
    const std::string sent = body.dump();
    EXPECT_NE(sent.find("你是会话上下文折叠器。"), std::string::npos);
    EXPECT_NE(sent.find("全文不超过 3000 字"), std::string::npos);
    EXPECT_NE(sent.find("[上一版摘要]\\nold\\n\\n[即将移出上下文的对话原文]\\nnew talk"), std::string::npos);
    for (auto heading : {"## 目标", "## 已确认事实", "## 操作约定", "## 已执行", "## 已排除", "## 当前进度", "## 下一步", "## 未解决"}) {
        EXPECT_NE(AgentFold::preamble().find(heading), std::string::npos) << heading;
    }
    // build_agent carries the row's id parameter and nothing else.
    row.params = njson{{"id", "pid"}, {"enable_thinking", false}};
    test::run_async(prompt_agent_with_turns(build_agent(row, "", {}), "hi", 1));
    auto second = njson::parse(peer.requests().at(1).body);
    EXPECT_EQ(second["id"], "pid");
    EXPECT_FALSE(second.contains("enable_thinking"));
    // A failed run comes back as the prompt error.
    peer.script({json_answer(R"({"error":{"message":"down"}})", 500)});
    EXPECT_THROW(test::run_async(prompt_agent_with_turns(build_agent(row, "", {}), "hi", 1)), kiln_agent::PromptError);
    EXPECT_EQ(as_name(AgentRole::Direct), "问答");
    EXPECT_EQ(as_name(AgentRole::Router), "分流");
}

}  // namespace
}  // namespace velmora
