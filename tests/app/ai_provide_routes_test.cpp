// The model rows over the local API and the provider service: the model check
// of insert and update, the merged and ordered list, the cloud rows of the
// account service (the scripted model peer plays both the account service and
// its model proxy), the assist model and the token limits.
#include <gtest/gtest.h>

#include <future>

#include "ai/provide/provide_factory.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "api_fixture.hpp"
#include "base/runtime.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_config.hpp"
#include "core/cloud_provide.hpp"
#include "kiln/agent/drive.hpp"
#include "platform/fake_account.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_config.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/model_peer.hpp"

namespace velmora::test {
namespace ai_provide_routes_test {

using nlohmann::json;
using Row = entity::ai_provide::Model;

// Builds a reply whose body goes out in one piece. The content type stays application/json even
// when a case passes HTML, so a refusal of such a body cannot come from the header.
Transcript answer(std::string body, int status = 200) {
    Transcript t;
    t.status = status;
    t.framing = Transcript::Framing::Length;
    t.headers = {{"content-type", "application/json"}};
    t.pieces = {{std::move(body), 0}};
    return t;
}

// The smallest completion these tests need. Its text is deliberately no echo of the ping: an
// insert that passes with it shows that the check asks for a well-formed answer, not for certain
// words.
const std::string kChat =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"anything"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

std::string offer(const json& rows) { return json{{"code", 200}, {"message", "OK"}, {"data", rows}}.dump(); }

// One peer stands in for the vendor, the account service and its proxy, so its request log mixes
// all three and tests look at the target or the body to tell them apart. The cloud list and the
// account token are reached through static calls and outlive a fixture object, which is why both
// are reset before and after each test.
class AiProvideRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<AiProvideDao>();
        started<ConfigDao>();
        ready();
        // The two extra slashes must be dropped when paths are joined: the sorting test expects
        // targets such as /api/aiProvideApi/selectAll with a single slash in front.
        BaseApiService::api_configure(peer.url() + "//", std::chrono::milliseconds(3000));
        // A function-local static is initialised once per process, so the version is set by the
        // first test that gets here and later set-ups skip the call. The comma expression merely
        // gives the static a value.
        static const bool versioned = (BaseApiService::api_set_version("0.0.0-test"), true);
        (void)versioned;
        BaseApiService::api_set_token(std::nullopt);
        *cloud_provide::cloud_list().write() = {};
    }
    void TearDown() override {
        *cloud_provide::cloud_list().write() = {};
        BaseApiService::api_set_token(std::nullopt);
        ApiServerTest::TearDown();
    }
    std::shared_ptr<AiProvideService> service() { return app.require<AiProvideService>(); }
    // Without a code the provider is sent as an explicit null, not left out. The key is the text
    // that the refusal cases later search for in the messages.
    json row_json(std::optional<int> code, std::string model, std::string id = "") {
        json j{{"id", id}, {"url", peer.url()}, {"model", model}, {"key", "sk-test-1"}, {"vision", false}};
        j["provider"] = code ? json(*code) : json(nullptr);
        j["max_token"] = nullptr;
        return j;
    }
    // A stored row written past the model check.
    void store(std::optional<std::int16_t> code, std::string model, std::string id) {
        // Going through the DAO lets rows exist that insert would refuse, such as code 12 or no
        // code at all; the sorting test needs both.
        Row r;
        r.id = std::move(id);
        r.url = peer.url();
        r.model = std::move(model);
        r.provider = code;
        run(dao<AiProvideDao>()->insert(std::move(r)));
    }
    std::vector<std::string> ids(const json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["id"]);
        return out;
    }
    // Counts the requests logged so far whose body mentions ping, which separates model checks
    // from other traffic. The number grows over the whole test, so callers take it before a step
    // and compare the difference.
    std::size_t pings() {
        std::size_t n = 0;
        for (const auto& r : peer.requests()) n += r.body.find("ping") != std::string::npos;
        return n;
    }

    ModelPeer peer;
};

TEST_F(AiProvideRoutes, insert_and_update_check_the_model_once_and_store_nothing_on_failure) {
    peer.script({answer(kChat)});
    auto ok = envelope("POST", "/ai_provide/insert", row_json(0, "gpt-4o").dump());
    ASSERT_EQ(ok["code"], 200) << ok;
    const std::string id = ok["data"]["id"];
    EXPECT_EQ(pings(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/chat/completions");

    // A second address apart from the peer, so that the unreachable case adds nothing to the
    // peer's ping count.
    ClosedPort closed;
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port());
    struct Case {
        std::string what;
        std::function<void()> script;
        json row;
        // An upper bound, not an exact number: the loop below accepts fewer resends as long as one
        // ping arrived where at least one is due.
        std::size_t pings_added;
        std::string message;  // the answer's message, or its start when it ends in a blank; {url} is the row's
    };
    const std::vector<Case> cases = {
        // The vendor quotes the key it refused: it is masked.
        {"a wrong key",
         [&] { peer.script({answer(R"({"error":{"message":"Incorrect API key provided: sk-test-1.","type":"invalid_request_error"}})", 401)}); },
         row_json(0, "gpt-x"), 1, "model check failed: HTTP 401 from {url}: Incorrect API key provided: ***."},
        {"a 500 answer", [&] { peer.script({answer(R"({"error":{"message":"down"}})", 500)}); }, row_json(0, "gpt-x"), 1,
         "model check failed: HTTP 500 from {url}: down"},
        {"a 502 page", [&] { peer.script({answer("  <html>bad gateway</html>\n", 502)}); }, row_json(0, "gpt-x"), 1,
         "model check failed: HTTP 502 from {url}: <html>bad gateway</html>"},
        {"a garbage body", [&] { peer.script({answer("<html>")}); }, row_json(0, "gpt-x"), 1,
         "model check failed: invalid answer from {url}: "},
        // curl resends once on its own when a reused connection dies unanswered.
        {"a dropped connection", [&] { Transcript t; t.drop_before_head = true; peer.script({t}); }, row_json(2, "ds"), 2,
         "model check failed: cannot connect to {url}: "},
        {"an unreachable url", [] {}, [&] { auto r = row_json(0, "gpt-x"); r["url"] = nowhere; return r; }(), 0,
         "model check failed: cannot connect to " + nowhere + ": "},
        {"provider 12", [] {}, row_json(12, "m"), 0, "model check failed: unknown provider code: 12"},
        {"provider -1", [] {}, row_json(-1, "m"), 0, "model check failed: unknown provider code: -1"},
        {"no provider", [] {}, row_json(std::nullopt, "m"), 0, "model check failed: ai_provide.provider is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        // Taken anew in each round, because the update at the end of the previous round has pinged
        // as well.
        const std::size_t before = pings();
        std::string message = c.message;
        // The address of the peer is known only at run time, so the five characters of the
        // placeholder are swapped for the row's own url here.
        if (auto at = message.find("{url}"); at != std::string::npos) message.replace(at, 5, c.row["url"].get<std::string>());
        auto refused = envelope("POST", "/ai_provide/insert", c.row.dump());
        EXPECT_EQ(refused["code"], 40001) << refused;
        ASSERT_TRUE(refused["message"].is_string()) << refused;
        const std::string text = refused["message"];
        // A trailing blank in the expected message marks it as a prefix, used where the rest is
        // worded by the parser or the network layer. Then the text must start with it and also go
        // on, so an empty cause fails.
        if (message.back() == ' ') {  // the cause's own text follows
            EXPECT_EQ(text.rfind(message, 0), 0u) << text;
            EXPECT_GT(text.size(), message.size()) << text;
        } else {
            EXPECT_EQ(text, message);
        }
        EXPECT_EQ(text.find("sk-test-1"), std::string::npos) << text;
        // For the dropped connection, with 2 allowed, one or two new pings pass. For an expected 0
        // both bounds meet at the old count, so a row with an unknown provider must be refused
        // without any request.
        EXPECT_GE(pings(), before + std::min<std::size_t>(c.pings_added, 1));
        EXPECT_LE(pings(), before + c.pings_added);
        // The same bad values are sent as an update of the stored row and must give the identical
        // answer. The single scripted reply serves this second check too.
        auto upd = c.row;
        upd["id"] = id;
        EXPECT_EQ(envelope("POST", "/ai_provide/update", upd.dump()), refused);
        // Looked at after both refusals: a row added by the insert would change the size, a row
        // overwritten by the update would change the model.
        auto all = envelope("GET", "/ai_provide/select_all")["data"];
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["model"], "gpt-4o");
    }

    // A passing update is written.
    peer.script({answer(kChat)});
    auto upd = row_json(0, "gpt-4o-mini", id);
    EXPECT_EQ(envelope("POST", "/ai_provide/update", upd.dump())["code"], 200);
    EXPECT_EQ(envelope("GET", "/ai_provide/select_all")["data"][0]["model"], "gpt-4o-mini");
}

// A key is masked in the check's text only when it is long enough to be told
// from the words around it: a one-letter key leaves the message readable.
TEST_F(AiProvideRoutes, the_check_masks_a_quoted_key_only_when_it_is_long_enough) {
    struct Case {
        std::string key;
        std::string shown;  // how the quoted key reads in the answer
    };
    // Fifty characters, masked by the same three asterisks as a key of six, so the mask does not
    // tell the length.
    const std::string long_key = "sk-proj-" + std::string(40, 'x') + "Q7";
    // The border lies between five characters, shown, and six, masked. With the key o, masking
    // would also strike the o in the words Incorrect and provided.
    const std::vector<Case> cases = {
        {"o", "o"},
        {"sk-1", "sk-1"},
        {"abcde", "abcde"},
        {"abcdef", "***"},
        {"sk-test-1", "***"},
        {long_key, "***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        peer.script({answer(json{{"error", {{"message", "Incorrect API key provided: " + c.key + "."}}}}.dump(), 401)});
        auto row = row_json(0, "gpt-x");
        row["key"] = c.key;
        auto refused = envelope("POST", "/ai_provide/insert", row.dump());
        EXPECT_EQ(refused["code"], 40001) << refused;
        EXPECT_EQ(refused["message"], "model check failed: HTTP 401 from " + peer.url() +
                                          ": Incorrect API key provided: " + c.shown + ".");
    }
    EXPECT_EQ(envelope("GET", "/ai_provide/select_all")["data"].size(), 0u);
}

TEST_F(AiProvideRoutes, a_batch_is_checked_row_by_row_and_stored_whole_or_not_at_all) {
    // Model names in list order, not in insertion order; the last comparison of this test depends
    // on that.
    auto models = [&] {
        std::vector<std::string> out;
        const json all = envelope("GET", "/ai_provide/select_all");
        for (const auto& r : all["data"]) out.push_back(r["model"]);
        return out;
    };
    const std::string refused_401 = R"({"error":{"message":"invalid key"}})";
    struct Case {
        std::string what;
        std::vector<Transcript> script;  // one answer per check, in row order
        json batch;
        std::size_t pings;
        std::string message;
    };
    // Checks run in row order and stop at the first refusal. In the first case b1 passes and b2 is
    // refused, so two pings arrive and b3 is not asked about. In the second, b1 and b2 are pinged
    // before code 12 is refused without a request, again two: provider codes are not sifted out
    // ahead of the pings. In the third the first row fails, which leaves one.
    const std::vector<Case> cases = {
        {"a refused key in the middle", {answer(kChat), answer(refused_401, 401)},
         json::array({row_json(0, "b1"), row_json(0, "b2"), row_json(0, "b3")}), 2,
         "model check failed: HTTP 401 from " + peer.url() + ": invalid key"},
        {"an unknown provider last", {answer(kChat)}, json::array({row_json(0, "b1"), row_json(0, "b2"), row_json(12, "b3")}),
         2, "model check failed: unknown provider code: 12"},
        {"a server error first", {answer(R"({"error":{"message":"down"}})", 500)}, json::array({row_json(0, "b1"), row_json(0, "b2")}),
         1, "model check failed: HTTP 500 from " + peer.url() + ": down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.script(c.script);
        const std::size_t before = pings();
        EXPECT_EQ(envelope("POST", "/ai_provide/insert_batch", c.batch.dump()), (json{{"code", 40001}, {"message", c.message}}));
        EXPECT_EQ(pings(), before + c.pings);
        // Rows that passed before the refusal, such as b1, are not kept either.
        EXPECT_TRUE(models().empty());
    }

    // Every row passes: all are stored, each checked once.
    peer.script({answer(kChat)});
    const std::size_t before = pings();
    auto stored = envelope("POST", "/ai_provide/insert_batch",
                           json::array({row_json(0, "b1"), row_json(2, "b2"), row_json(0, "b3")}).dump());
    ASSERT_EQ(stored["code"], 200) << stored;
    EXPECT_EQ(stored["data"].size(), 3u);
    EXPECT_EQ(pings(), before + 3);
    // The two rows with code 0 are ordered by model, so b1 stands before b3 even though b2 was
    // sent between them.
    EXPECT_EQ(models(), (std::vector<std::string>{"b2", "b1", "b3"}));  // DeepSeek, then OpenAI
    // An empty batch is a success with an empty array, not an error.
    EXPECT_EQ(envelope("POST", "/ai_provide/insert_batch", "[]"), (json{{"code", 200}, {"message", "OK"}, {"data", json::array()}}));
}

// The template's own address for a local Ollama, against a server that has
// only its chat API at the root.
TEST_F(AiProvideRoutes, the_ollama_template_address_reaches_the_chat_api_at_the_root) {
    auto info = envelope("GET", "/ai_provide/get_template_provider_info/3")["data"];
    const std::string suggested = info["default_url"];
    const std::string local = "127.0.0.1:11434";
    ASSERT_EQ(suggested.find(local), 7u) << suggested;  // http://127.0.0.1:11434...
    std::string url = suggested;
    // Only host and port are exchanged. Any path in the suggested address stays, so a template
    // ending in /v1 would miss the chat API and fail here.
    url.replace(7, local.size(), "127.0.0.1:" + std::to_string(peer.port()));

    peer.serve_only("/api/chat");
    peer.script({answer(R"({"model":"qwen3:32b","created_at":"t","message":{"role":"assistant","content":"pong"},"done":true})")});
    auto row = row_json(3, "qwen3:32b");
    row["url"] = url;
    // The check has to pass without a key.
    row["key"] = nullptr;
    auto ok = envelope("POST", "/ai_provide/insert", row.dump());
    EXPECT_EQ(ok["code"], 200) << ok;
    // Must be an ASSERT: back() on an empty log would be undefined.
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(peer.requests().back().target, "/api/chat");
    EXPECT_EQ(json::parse(peer.requests().back().body)["model"], "qwen3:32b");

    // The OpenAI-compatible path of the server is not its chat API: the check says where it went.
    row["url"] = url + "/v1";
    EXPECT_EQ(envelope("POST", "/ai_provide/insert", row.dump()),
              (json{{"code", 40001}, {"message", "model check failed: HTTP 404 from " + url + "/v1: 404 page not found"}}));
    // The chat path is appended to whatever the row's url holds, so the /v1 stays in front of it.
    EXPECT_EQ(peer.requests().back().target, "/v1/api/chat");
    // Ollama's own error text for a model it lacks.
    peer.script({answer(R"({"error":"model \"nope\" not found, try pulling it first"})", 404)});
    row["url"] = url;
    row["model"] = "nope";
    EXPECT_EQ(envelope("POST", "/ai_provide/insert", row.dump()),
              (json{{"code", 40001},
                    {"message", "model check failed: HTTP 404 from " + url + ": model \"nope\" not found, try pulling it first"}}));
    // Only the first insert left a row; the two answered with 404 stored none.
    EXPECT_EQ(envelope("GET", "/ai_provide/select_all")["data"].size(), 1u);
}

TEST_F(AiProvideRoutes, stored_rows_sort_by_display_name_then_model_behind_the_cloud_rows) {
    store(5, "kimi-k3", "s-moon");
    store(1, "claude", "s-anth");
    store(20, "relay", "s-custom");
    store(7, "glm-5", "s-zhipu");
    store(0, "gpt-4o-mini", "s-oai-mini");
    store(0, "gpt-4o", "s-oai");
    store(std::nullopt, "b", "s-none");
    store(12, "a", "s-12");
    store(8, "grok", "s-xai");
    // gpt-4o-mini was stored before gpt-4o but is listed after it, so the order comes from the
    // model and not from insertion. Rows with code 12 or none do not fall out of the list: they
    // take a place between codes 1 and 5.
    const std::vector<std::string> sorted = {"s-anth", "s-12", "s-none", "s-moon", "s-oai", "s-oai-mini",
                                             "s-xai", "s-zhipu", "s-custom"};
    EXPECT_EQ(ids(envelope("GET", "/ai_provide/select_all")["data"]), sorted);

    // The cloud offer: rows keep their order, come first, and win find_by_id.
    BaseApiService::api_set_token(std::string("tok-1"));
    // The first row brings a url and a key that must both be replaced, and params whose id differs
    // from its own. The second has an empty url and shares its id with a stored row, which sets up
    // the clash tested below.
    peer.script({answer(offer(json::array(
        {{{"id", "c-z"}, {"url", "http://elsewhere"}, {"key", "theirs"}, {"model", "zz"}, {"provider", 20},
          {"params", {{"id", "cloud-z"}}}},
         {{"id", "s-anth"}, {"url", ""}, {"model", "cloud-claude"}, {"provider", 0}}})))});
    auto refreshed = envelope("GET", "/ai_provide/refresh");
    ASSERT_EQ(refreshed["code"], 200) << refreshed;
    // s-anth occurs twice in the result: a cloud row and a stored row with the same id are both
    // listed, and the cloud row wins only in the lookup by id.
    std::vector<std::string> want = {"c-z", "s-anth"};
    want.insert(want.end(), sorted.begin(), sorted.end());
    EXPECT_EQ(ids(refreshed["data"]), want);
    EXPECT_EQ(peer.requests().back().target, "/api/aiProvideApi/selectAll");
    EXPECT_EQ(peer.requests().back().header("authorization"), "Bearer tok-1");
    auto by_id = envelope("GET", "/ai_provide/select/s-anth")["data"];
    EXPECT_EQ(by_id["model"], "cloud-claude");
    // Fetched through the service to get handles, which are kept and read again after each key
    // change below. The first two are the cloud rows.
    auto cloud = run(service()->find_all());
    for (std::size_t i = 0; i < 2; ++i) {
        auto r = cloud[i].get();
        // Both the foreign url and the empty one end up as the proxy's address.
        EXPECT_EQ(r.url, peer.url() + "/api/aiProxyApi/v1");
        EXPECT_EQ(r.key, "tok-1");
    }

    // Keys follow sign-in and sign-out in place, on handles already held.
    cloud_provide::update_cloud_key(std::string("tok-2"));
    // The handle was not fetched again, so the new key shows that it shares the row instead of
    // holding a copy.
    EXPECT_EQ(cloud[0].get().key, "tok-2");
    cloud_provide::update_cloud_key(std::nullopt);
    EXPECT_EQ(cloud[1].get().key, std::nullopt);
    cloud_provide::update_cloud_key(std::string("tok-3"));

    // A cloud row's call goes to the proxy with the account token.
    peer.script({answer(kChat)});
    auto agent = ProvideFactory::finish_agent(cloud[0].get(), "", {}, std::nullopt, ProvideFactory::id_params(cloud[0].get()));
    run(kiln_agent::PromptRequest(kiln_agent::AgentRunner::from_agent(agent, kiln_core::Message::user("hi"))).send());
    EXPECT_EQ(peer.requests().back().target, "/api/aiProxyApi/v1/chat/completions");
    // The account token was last set to tok-1; seeing tok-3 here shows that the call takes the key
    // from the row.
    EXPECT_EQ(peer.requests().back().header("authorization"), "Bearer tok-3");
    // The id comes from the row's params; the row's own id is c-z.
    EXPECT_EQ(json::parse(peer.requests().back().body)["id"], "cloud-z");

    // Failed refreshes (401, no JSON) keep the list.
    for (auto bad : {answer(R"({"code":401,"message":"login"})"), answer("<html>", 502)}) {
        peer.script({bad});
        auto reply = call("GET", "/ai_provide/refresh");
        // The first bad answer arrives with HTTP status 200 and carries its 401 only in the body,
        // so the status alone does not decide whether a refresh worked.
        EXPECT_NE(json::parse(reply.body)["code"], 200) << reply.body;
        EXPECT_EQ(ids(envelope("GET", "/ai_provide/select_all")["data"]), want);
    }
    // An empty offer empties the list.
    peer.script({answer(offer(json::array()))});
    // Unlike a failed refresh, a successful one without rows replaces the cloud list; the stored
    // rows stay.
    EXPECT_EQ(ids(envelope("GET", "/ai_provide/refresh")["data"]), sorted);
}

TEST_F(AiProvideRoutes, start_fetches_and_a_settings_change_refreshes) {
    FakeAccountService account;
    // Held until the test lets it go (or a start that waits for it gives up
    // waiting); the client would wait longer.
    BaseApiService::api_configure(account.base(), std::chrono::seconds(20));
    std::promise<void> let_go;
    // Shared because the reply handler captures its own copy, and a plain future cannot be copied.
    auto released = let_go.get_future().share();
    auto held = [&](FakeAccountService::Reply reply) {
        account.on([released, reply](const auto&) {
            released.wait_for(std::chrono::seconds(5));
            return reply;
        });
    };
    auto offer_of = [](const char* id) {
        return FakeAccountService::envelope(200, "OK", json::array({{{"id", id}, {"url", ""}, {"model", "m"}, {"provider", 0}}}).dump());
    };
    LogCapture log;
    runtime::start();

    // The start does not wait for the offer; the list takes it when it comes.
    held(offer_of("c0"));
    run(service()->start());
    // The reply is still held at this point, so an empty list means that start came back before
    // the fetch was done.
    EXPECT_TRUE(cloud_provide::cloud_list().read()->empty());
    // Has to come before the wait below, or the list would stay empty until the handler's five
    // seconds ran out.
    let_go.set_value();
    EXPECT_TRUE(eventually([&] { return ids(envelope("GET", "/ai_provide/select_all")["data"]) == std::vector<std::string>{"c0"}; }));

    account.on([&](const auto&) { return offer_of("c1"); });
    // The listener subscribes when it first runs; send until it has taken one.
    EXPECT_TRUE(eventually([&] {
        ConfigService::config_changed_sender().send(ConfigChanged{});
        // front() needs a filled list: the wait for c0 above provides it, and the refresh then
        // puts c1 in its place.
        return cloud_provide::cloud_list().read()->front().get().id == "c1";
    }));
    // Nobody is signed in here, so the cloud row has no key.
    EXPECT_EQ(cloud_provide::cloud_list().read()->front().get().key, std::nullopt);

    // A start whose fetch fails logs it once the answer comes, and keeps the list.
    account.on([](const auto&) { return FakeAccountService::envelope(500, "busy"); });
    // A second instance on the same DAO and settings, since the app's own service was already
    // started above. It is built by hand, so the test also calls its on_exit at the end.
    auto other = std::make_shared<AiProvideService>(app.require<AiProvideDao>(), app.require<ConfigService>());
    run(other->start());
    EXPECT_TRUE(eventually([&] { return log.count("[ai] fetch cloud models failed: busy") == 1; }));
    // The second instance shows the same c1, and its failed fetch did not clear it.
    EXPECT_EQ(ids(envelope("GET", "/ai_provide/select_all")["data"]), std::vector<std::string>{"c1"});
    run(other->on_exit());
}

TEST_F(AiProvideRoutes, templates_token_limits_and_the_assist_model) {
    auto list = envelope("GET", "/ai_provide/list_template_provider_info")["data"];
    ASSERT_EQ(list.size(), 10u);
    std::vector<int> codes;
    for (const auto& p : list) codes.push_back(p["provide_id"]);
    // The codes have a gap from 9 to 19, which is why 9 is refused below just like 99.
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 20}));
    auto custom = call("GET", "/ai_provide/get_template_provider_info/20");
    // Compared as raw text, so the order of the fields and the explicit null are pinned too; a
    // comparison of parsed JSON would ignore the order.
    EXPECT_EQ(custom.body,
              R"x({"code":200,"message":"OK","data":{"name":"自定义中转 (OpenAI 兼容)","provide_id":20,"models":[],"default_url":null}})x");
    EXPECT_EQ(envelope("GET", "/ai_provide/get_template_provider_info/9"), (json{{"code", 40064}, {"message", nullptr}}));
    EXPECT_EQ(envelope("GET", "/ai_provide/get_template_provider_info/99"), (json{{"code", 40064}, {"message", nullptr}}));
    // 40000 is above 32767, the largest signed 16-bit number. +3 and 3x are there for parsers that
    // take a sign or stop at the first letter; both must be refused as well.
    for (const auto* text : {"x", "abc", "40000", "+3", "3x"}) {
        auto refused = call("GET", std::string("/ai_provide/get_template_provider_info/") + text);
        EXPECT_EQ(refused.status, 400u) << text << " is no 16-bit number: " << refused.body;
    }

    auto svc = service();
    struct Case {
        std::optional<std::int16_t> code;
        std::string model;
        std::optional<std::uint32_t> max_token;
        std::optional<std::uint32_t> limit;  // none: 40085
    };
    // A positive max_token wins, even for the unknown model x or the unknown code 9. Zero counts
    // as not set, so the second row falls back to the model's 200000. Without either, a model name
    // alone does not help: gpt-4o under code 20, 9 or none ends in an error.
    const std::vector<Case> cases = {
        {0, "x", 5000, 5000},
        {1, "claude-sonnet-4-5-20250929", 0, 200000},
        {3, "qwen3:32b", std::nullopt, 128000},
        {20, "gpt-4o", std::nullopt, std::nullopt},
        {9, "gpt-4o", std::nullopt, std::nullopt},
        {9, "gpt-4o", 7, 7},
        {std::nullopt, "gpt-4o", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Row r;
        r.provider = c.code;
        r.model = c.model;
        r.max_token = c.max_token;
        if (c.limit) {
            EXPECT_EQ(svc->resolve_token_limit(r), *c.limit) << c.model;
        } else {
            try {
                svc->resolve_token_limit(r);
                ADD_FAILURE() << "no error for " << c.model;
            } catch (const std::exception& e) {
                // An ASSERT, because the pointer is dereferenced on the next line.
                ASSERT_NE(find_biz_error(e), nullptr);
                EXPECT_EQ(find_biz_error(e)->code, 40085);
            }
        }
    }

    // The assist model: cloud or local id per the settings, blank counts as none.
    run(app.require<ConfigService>()->ensure_default_config());
    store(0, "local-m", "p-local");
    auto set_assist = [&](bool use_cloud, std::optional<std::string> cloud_id, std::optional<std::string> local_id) {
        run(app.require<ConfigService>()->mutate([=](entity::config::Model& m) {
            m.assist_use_cloud = use_cloud;
            m.assist_ai_provide_id = cloud_id;
            m.assist_local_ai_provide_id = local_id;
        }));
    };
    set_assist(false, std::nullopt, std::string("p-local"));
    auto assist = run(svc->resolve_assist());
    ASSERT_TRUE(assist);
    EXPECT_EQ(assist->model, "local-m");
    // With the cloud switch on, the local id is not used as a fallback, although it names a stored
    // row.
    set_assist(true, std::string("  "), std::string("p-local"));
    EXPECT_FALSE(run(svc->resolve_assist()));
    // Opened only now, so the count below covers the lookup of the missing id and nothing before
    // it.
    LogCapture log;
    set_assist(false, std::nullopt, std::string("gone"));
    EXPECT_FALSE(run(svc->resolve_assist()));
    EXPECT_EQ(log.count("[ai] 辅助模型未在可用模型里找到, 回退对话模型 provide_id=gone"), 1u);
}

}  // namespace
}  // namespace velmora::test
