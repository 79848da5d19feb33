// The embeddings client against the embeddings peer on loopback.
#include <gtest/gtest.h>

#include <mutex>

#include "ai/code_index/embed_client.hpp"
#include "core/error.hpp"
#include "support/async.hpp"
#include "support/embed_peer.hpp"

namespace velmora::test {
namespace embed_client_test {

namespace ec = code_index::embed_client;
using nlohmann::json;

// Drives the embeddings client against a local peer process that records requests and can be told
// to delay, reorder, drop or fail them. A test sets the peer's behaviour with control, calls the
// embed helper, and then compares the gathered vectors, batch positions, progress and error text.
// The provider row is shared by the whole fixture and edited in place, so changes to it last until
// the test ends. Batches run side by side, so the tests sort whatever arrives in no fixed order.
class EmbedClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.started()) << "embed_peer.py did not start";
        provide.id = "p1";
        provide.url = peer.url() + "/v1/";
        provide.model = "hash-words";
        provide.key = "sk-secret";
    }
    // Each text differs in its number, so a fault aimed at one of them, such as "t64" among 130,
    // touches exactly one batch.
    std::vector<std::string> texts(std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back("text number t" + std::to_string(i));
        return out;
    }
    struct Run {
        std::vector<ec::Vector> vectors;
        std::vector<std::size_t> firsts;
        std::vector<std::pair<std::size_t, std::size_t>> progress;
        std::string error;
    };
    // Gathers everything a call reports and turns an exception into the error field. The vectors
    // then stay empty, but positions and progress gathered before the failure are kept.
    Run embed(std::vector<std::string> in, std::size_t batch, std::function<void(std::size_t)> sink_fault = {}) {
        Run r;
        // Callbacks of different batches may come at the same time, so both guard the shared
        // result with this lock.
        std::mutex mu;
        try {
            r.vectors = run_async(ec::embed_all_with_sink(
                std::move(in), provide, batch,
                [&](std::size_t done, std::size_t total) {
                    std::lock_guard lock(mu);
                    r.progress.emplace_back(done, total);
                },
                [&](std::size_t first, const std::vector<ec::Vector>&) {
                    // The fault is raised before the position is noted, so a batch whose sink
                    // failed doesn't appear in firsts.
                    if (sink_fault) sink_fault(first);
                    std::lock_guard lock(mu);
                    r.firsts.push_back(first);
                }));
        } catch (const std::exception& e) {
            r.error = detailed(e);
        }
        // Batches finish in any order; sorting makes the positions comparable, also after a failed
        // call.
        std::sort(r.firsts.begin(), r.firsts.end());
        return r;
    }

    EmbedPeer peer;
    entity::ai_provide::Model provide;
};

TEST_F(EmbedClient, batches_in_order_with_sink_positions_and_progress) {
    auto in = texts(130);
    auto r = embed(in, 64);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.vectors.size(), 130u);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::size_t> sizes;
    for (auto& q : requests) {
        sizes.push_back(q["body"]["input"].size());
        EXPECT_EQ(q["path"], "/v1/embeddings");
        EXPECT_EQ(q["authorization"], "Bearer sk-secret");
        EXPECT_EQ(q["body"]["model"], "hash-words");  // a stored row has no params
        EXPECT_FALSE(q["body"].contains("id"));
    }
    std::sort(sizes.begin(), sizes.end());
    // 130 texts in batches of 64 make 64, 64 and 2, starting at 0, 64 and 128. The sizes were
    // sorted because requests may reach the peer in any order.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 64, 64}));
    EXPECT_EQ(r.firsts, (std::vector<std::size_t>{0, 64, 128}));
    EXPECT_EQ(r.progress.back(), (std::pair<std::size_t, std::size_t>{130, 130}));
    // Vectors are each text's own, in input order.
    auto single = embed({in[100]}, 64);
    // Text 100 is item 36 of the second batch. Sending it alone and getting the same vector shows
    // that batches are put back at their own positions.
    EXPECT_EQ(single.vectors.at(0), r.vectors[100]);

    // A row with params sends its "id".
    provide.params = json{{"id", "cloud-embed"}};
    peer.control({});
    // A batch size of 0 is accepted and still sends the text.
    EXPECT_EQ(embed({"a"}, 0).error, "");
    // The whole body is compared, so this also shows that no "model" is sent beside the "id".
    EXPECT_EQ(peer.requests()[0]["body"], (json{{"id", "cloud-embed"}, {"input", {"a"}}}));
    // Zero texts: no request, no provider check.
    provide.key.reset();
    peer.control({});
    EXPECT_TRUE(embed({}, 64).vectors.empty());
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(EmbedClient, items_are_placed_by_index) {
    // The peer answers with the third item first, but each item carries its index, so the result
    // must equal that of the plain call.
    peer.control({{"order", {2, 0, 1}}});
    auto in = std::vector<std::string>{"alpha", "beta gamma", "delta"};
    auto shuffled = embed(in, 3);
    peer.control({{"order", nullptr}});
    auto plain = embed(in, 3);
    ASSERT_EQ(shuffled.error, "");
    EXPECT_EQ(shuffled.vectors, plain.vectors);
    // Without "index" the array order holds.
    peer.control({{"order", {2, 0, 1}}, {"no_index", true}});
    auto unindexed = embed(in, 3);
    // With no index the first item returned is taken as the first text's vector. The peer sends
    // text 2 first, so its vector lands at position 0.
    EXPECT_EQ(unindexed.vectors[0], plain.vectors[2]);
}

TEST_F(EmbedClient, at_most_twelve_requests_in_flight) {
    // The delay holds requests open long enough to pile up; 30 texts in batches of 1 are more than
    // the limit, so the peak must be exactly 12.
    peer.control({{"delay_ms", 150}});
    auto r = embed(texts(30), 1);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(peer.state()["max_in_flight"], 12);
    EXPECT_EQ(r.firsts.size(), 30u);
}

TEST_F(EmbedClient, a_failing_batch_fails_the_call_after_the_others_are_sunk) {
    peer.control({{"fail_containing", "t64"}, {"body", "{\"error\":\"overloaded\"}"}});
    auto r = embed(texts(130), 64);
    // Batch numbers in messages count from 1: text t64 opens the second of three batches.
    EXPECT_EQ(r.error, "embed batch 2/3: embeddings returned 500: {\"error\":\"overloaded\"}");
    // The batches at 0 and 128 still reach the sink although the call fails, so a caller that
    // stores results there keeps the finished work.
    EXPECT_EQ(r.firsts, (std::vector<std::size_t>{0, 128}));

    struct Case {
        json fault;
        std::size_t texts;
        std::string error;
    };
    // A reply one item short is an error for the whole batch, 63 against 64, since the missing
    // text can't be matched with a vector. Messages carry the server's body but must not contain
    // the key.
    const std::vector<Case> cases = {
        {{{"status", 401}, {"body", "bad key"}}, 3, "embed batch 1/1: embeddings returned 401: bad key"},
        {{{"drop_item", "text number t0"}}, 130, "embed batch 1/3: embeddings count mismatch: expected 64 actual 63"},
    };
    for (const auto& c : cases) {
        // Clears the previous fault first, so that the cases don't add up.
        peer.control({});
        peer.control(c.fault);
        auto failed = embed(texts(c.texts), 64);
        EXPECT_EQ(failed.error, c.error);
        EXPECT_EQ(failed.error.find("sk-secret"), std::string::npos);
    }
    // A sink failure fails its batch.
    peer.control({});
    auto sunk = embed(texts(3), 64, [](std::size_t) { throw Error("disk full"); });
    EXPECT_EQ(sunk.error, "checkpoint batch 1/1: disk full");
}

TEST_F(EmbedClient, bad_rows_and_unreachable_endpoints) {
    struct Case {
        std::optional<json> params;
        std::string model;
        std::optional<std::string> key;
        std::string error;
    };
    // An id that is absent from an object or isn't text is an error, with no fallback to the
    // model. JSON null counts as having no params, so the model is used, and a blank model is then
    // reported as a missing id.
    const std::vector<Case> cases = {
        {json::object(), "m", "k", "ai_provide.params.id is not a string"},
        {json{{"id", 7}}, "m", "k", "ai_provide.params.id is not a string"},
        {json(nullptr), "", "k", "ai_provide.params is missing id"},
        {std::nullopt, "  ", "k", "ai_provide.params is missing id"},
        {std::nullopt, "m", std::nullopt, "ai_provide.key is not set"},
    };
    for (const auto& c : cases) {
        provide.params = c.params;
        provide.model = c.model;
        provide.key = c.key;
        EXPECT_EQ(embed({"x"}, 1).error, c.error);
    }
    provide.params.reset();
    provide.model = "m";
    provide.key = "sk-secret";
    // Port 1 on loopback stands for an endpoint that refuses connections. Only the start of the
    // message is fixed, because the reason depends on the system.
    provide.url = "http://127.0.0.1:1";
    auto down = embed({"x"}, 1);
    EXPECT_EQ(down.error.rfind("embed batch 1/1: embeddings request failed: ", 0), 0u) << down.error;
    EXPECT_EQ(down.error.find("sk-secret"), std::string::npos);
}

TEST(EmbeddingsUrl, resolves_the_endpoint) {
    // Spaces and trailing slashes are dropped first. An address ending in "/embeddings" is then
    // kept, one ending in "/v1" gets "/embeddings", and others get "/v1/embeddings", so an empty
    // base yields just that path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://h/api", "https://h/api/v1/embeddings"},  {"https://h/api/", "https://h/api/v1/embeddings"},
        {" https://h/v1/ ", "https://h/v1/embeddings"},     {"https://h/x/embeddings/", "https://h/x/embeddings"},
        {"", "/v1/embeddings"},
    };
    for (const auto& [base, want] : cases) EXPECT_EQ(ec::resolve_embeddings_url(base), want) << base;
}

}  // namespace
}  // namespace velmora::test
