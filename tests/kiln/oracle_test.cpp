// The recorded transcripts read by the vendors' npm clients and by our event
// source: both must see the same answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kiln/core/sse.hpp"
#include "support/async.hpp"
#include "support/model_oracle.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core {
namespace oracle_test {

using test::ModelPeer;
using test::run_async;
using test::Transcript;

using test::oracle_available;

// An "unreadable" answer is recorded as a non-fatal failure and still returned, so the caller's
// own comparisons run as well and show what came back.
nlohmann::json oracle(const std::string& mode, const std::string& url) {
    nlohmann::json got = test::oracle(mode, url);
    if (got.contains("unreadable")) ADD_FAILURE() << "oracle said: " << got["unreadable"];
    return got;
}

// Our event source on the same answer: events as the oracle prints them.
nlohmann::json our_events(const Transcript& t) {
    ModelPeer peer;
    peer.script({t});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    GenericEventSource source(client, client.post("/raw"));
    // The coroutine reaches source through the closure, a temporary that lives only to the end of
    // this return statement, so it has to run to its end within that statement.
    return run_async([&]() -> asio::awaitable<nlohmann::json> {
        nlohmann::json events = nlohmann::json::array();
        while (auto item = co_await source.next()) {
            // An error takes its place in the list instead of stopping the loop, so it shows up as
            // a difference at the point where it happened.
            if (item->kind == GenericEventSource::Item::Kind::Error) {
                events.push_back({{"error", item->error->what()}});
                continue;
            }
            if (item->kind != GenericEventSource::Item::Kind::Event) continue;
            // One event can give two entries, the retry time first. The lists are compared in
            // order, so this order matters.
            if (item->event.retry) events.push_back({{"retry", item->event.retry->count()}});
            events.push_back({{"event", item->event.event}, {"data", item->event.data}, {"id", item->event.id}});
        }
        co_return events;
    }());
}

class Oracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!oracle_available()) GTEST_SKIP() << "node or the npm vendor clients are missing (npm install in tests/peers)";
    }
};

TEST_F(Oracle, vendor_clients_read_the_recorded_transcripts) {
    struct Case {
        const char* mode;
        const char* transcript;
        nlohmann::json expected;  // members the oracle's answer must hold
    };
    const Case cases[] = {
        {"openai-stream", "openai_chat_stream.json",
         {{"text", "Hello there"}, {"finish", "stop"}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}}},
        {"openai-complete", "openai_chat_completion.json", {{"text", "Hello there"}, {"finish", "stop"}}},
        {"anthropic-stream", "anthropic_messages_stream.json", {{"text", "Hello there"}, {"stop", "end_turn"}}},
        {"ollama-stream", "ollama_chat_ndjson.json", {{"text", "Hello there"}, {"done_reason", "stop"}, {"eval_count", 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transcript);
        ModelPeer peer;
        peer.script({Transcript::load(c.transcript)});
        nlohmann::json got = oracle(c.mode, peer.url());
        // Only expected members are compared, one level deep for objects, so a usage with more
        // counts than prompt_tokens 12 and completion_tokens 3 still passes. On the non-const got,
        // operator[] adds null for a missing key, which then fails the comparison.
        for (auto& [k, v] : c.expected.items()) {
            if (v.is_object()) {
                for (auto& [k2, v2] : v.items()) EXPECT_EQ(got[k][k2], v2) << k << "." << k2 << " in " << got.dump();
            } else {
                EXPECT_EQ(got[k], v) << k << " in " << got.dump();
            }
        }
    }
}

TEST_F(Oracle, our_event_source_sees_what_eventsource_parser_sees) {
    std::vector<Transcript> transcripts = {Transcript::load("openai_chat_stream.json"),
                                           Transcript::load("anthropic_messages_stream.json")};
    Transcript tricky;
    tricky.headers = {{"content-type", "text/event-stream"}};
    tricky.one_byte_writes = true;
    // Mixes CRLF, lone CR and LF. By the event-stream rules the bare `data` line adds an empty
    // line, so that block's data is "b\n"; a bare `id` sets an empty id; and the last block lacks
    // its closing blank line, so it is not dispatched.
    tricky.pieces = {{"\xEF\xBB\xBF: hello\r\nretry: 2500\r\n\r\nid: 1\rdata: a\r\rdata:b\r\ndata\r\n\r\n"},
                     {"event: x\nid\ndata: {\"k\":\"v\"}\n\n: only a comment\n\nid: 9\n\ndata: last without end"}};
    transcripts.push_back(tricky);
    Transcript dripped = Transcript::load("openai_chat_stream.json");
    dripped.framing = Transcript::Framing::Close;
    dripped.drip_ms = 1;
    transcripts.push_back(dripped);
    for (const auto& t : transcripts) {
        ModelPeer peer;
        peer.script({t});
        // This peer serves the oracle alone; our_events scripts a second one with the same
        // transcript, so each reader gets the whole answer.
        nlohmann::json theirs = oracle("sse-raw", peer.url());
        EXPECT_EQ(our_events(t), theirs["events"]) << t.body();
    }
}

}  // namespace
}  // namespace velmora::kiln_core
