// The provider layer: completions through the one shared provider client
// beside a new client per call (the gain of connection reuse), and the
// suggestion reader on every growth of a streamed answer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "ai/provide/provide_factory.hpp"
#include "kiln/agent/drive.hpp"
#include "kiln/core/http_client.hpp"
#include "kiln_bench.hpp"
#include "support/model_peer.hpp"

namespace {

using namespace velmora;

// A complete answer with finish_reason "stop" and no tool call, so a run has no tool to carry out
// and no reason to ask again.
const std::string kChat =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// A local model server that sends the canned answer. Both connection benchmarks create it outside
// their loops, so its start is not timed.
struct Peer {
    test::ModelPeer peer;
    Peer() {
        peer.set_no_delay(true);
        test::Transcript t;
        // A reply framed by its length ends without the connection being closed, which is what
        // lets a client use that connection again.
        t.framing = test::Transcript::Framing::Length;
        t.headers = {{"content-type", "application/json"}};
        t.pieces = {{kChat, 0}};
        peer.script({t});
    }
};

entity::ai_provide::Model row_for(const std::string& url) {
    entity::ai_provide::Model r;
    r.url = url;
    r.model = "gpt-4o";
    r.key = "sk-bench";
    r.provider = 0;
    return r;
}

// Runs one "ping" through the agent on the given io_context. Both benchmarks use it, so they
// differ only in how the agent and its HTTP client come about.
void complete(boost::asio::io_context& io, const kiln_agent::Agent& agent) {
    bench::run(io, kiln_agent::PromptRequest(kiln_agent::AgentRunner::from_agent(agent, kiln_core::Message::user("ping"))).send());
}

// Anchor: every call builds its own client, so every call opens a connection.
void BM_NewClientPerCall200(benchmark::State& state) {
    Peer p;
    boost::asio::io_context io;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            auto http = std::make_shared<kiln_core::HttpClient>();
            auto client = kiln_core::ClientBuilder(p.peer.url(), kiln_core::ApiKey::bearer("sk-bench")).http_client(http);
            auto agent = std::move(kiln_agent::agent_for_client(std::move(client).build(), kiln_agent::ProviderKind::OpenAI, "gpt-4o")
                                       .max_tokens(32768))
                             .build();
            complete(io, agent);
        }
    }
}
BENCHMARK(BM_NewClientPerCall200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SharedClient200(benchmark::State& state) {
    Peer p;
    boost::asio::io_context io;
    // Starts from a newly reset client, so connections from earlier work in this process do not
    // count in its favour.
    ProvideFactory::reset_http_client();
    const auto row = row_for(p.peer.url());
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            // The agent is still built anew for each call, as in the anchor; only the HTTP client
            // beneath is shared.
            complete(io, ProvideFactory::finish_agent(row, "", {}, std::nullopt, nlohmann::json::object()));
        }
    }
}
BENCHMARK(BM_SharedClient200)->Unit(benchmark::kMillisecond)->Iterations(3);

// An 8 KiB answer streamed in 16-byte growths; one call per growth.
void BM_ExtractListPerGrowth(benchmark::State& state) {
    std::string answer = R"({"suggest_list":[)";
    // Entries are added until the text reaches 8,192 bytes. The last comma is then turned into the
    // closing bracket, so the finished answer is valid JSON.
    for (int i = 0; answer.size() < 8192; ++i) answer += "\"docker logs --tail 100 container-" + std::to_string(i) + "\",";
    answer.back() = ']';
    answer += '}';
    std::size_t calls = 0;
    for (auto _ : state) {
        // Each call gets the whole answer so far, not just the new 16 bytes, so one pass makes
        // about 512 calls on ever longer prefixes, nearly all of them cut off mid-JSON.
        for (std::size_t n = 16; n <= answer.size(); n += 16) {
            benchmark::DoNotOptimize(AgentSuggest::extract_list(std::string_view(answer).substr(0, n), 8));
            ++calls;
        }
    }
    // The rate flag divides the calls by the time and the invert flag turns that round: 1,000
    // calls in 2 ms come out as 2 microseconds a call. The count runs over all iterations, as the
    // time does.
    state.counters["us_per_call"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::kIs1000);
    state.SetLabel("8 KiB answer, 16-byte growths");
}
BENCHMARK(BM_ExtractListPerGrowth)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
