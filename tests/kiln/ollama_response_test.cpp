// Ollama answers: whole answers, inline reasoning, line framing and the
// stream adapter, over in-memory lines and the scripted model peer.
#include <gtest/gtest.h>

#include <deque>

#include "kiln/core/providers/ollama/response.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers::ollama {
namespace ollama_response_test {

using test::run_async;

// Checks how Ollama answers become neutral items, from small pieces up to a client talking to a
// scripted peer. A whole answer goes through read_response and to_completion_response; a streamed
// one is cut into lines by NdjsonBuffer, and OllamaAdapter turns the lines into raw items.
// describe and drain flatten those results into short strings, so order and content are compared
// in one step. The last test sends both kinds of request through CompletionModel and also checks
// what reached the peer.
TEST(OllamaResponse, legacy_thinking_split) {
    // Without an opening tag the split happens just for qwen3, and the closing tag must then stand
    // on its own line: "plan</think>Answer" stays whole. An unclosed "<think>plan" is left as it
    // is. Empty tags are removed but give no reasoning, so reasoning is none while rest is
    // "Answer".
    struct Case {
        const char* content;
        bool qwen3;
        const char* reasoning;  // nullptr: none
        const char* rest;
    } cases[] = {
        {"<think>\nplan\n</think>\n\nAnswer", false, "plan", "Answer"},
        {"  \n<think>\nplan\n</think>\n\nAnswer", false, "plan", "Answer"},
        {"plan\n</think>\n\nAnswer", true, "plan", "Answer"},
        {"plan\n</think>\n\nAnswer", false, nullptr, "plan\n</think>\n\nAnswer"},
        {"plan</think>Answer", true, nullptr, "plan</think>Answer"},
        {"<think>plan", false, nullptr, "<think>plan"},
        {"<think></think>Answer", false, nullptr, "Answer"},
    };
    for (const auto& c : cases) {
        auto [reasoning, rest] = split_legacy_thinking(c.content, c.qwen3);
        EXPECT_EQ(reasoning.has_value(), c.reasoning != nullptr) << c.content;
        // Both sides are tested first, because reading an empty optional or comparing a string
        // with a null pointer is undefined.
        if (reasoning && c.reasoning) EXPECT_EQ(*reasoning, c.reasoning);
        EXPECT_EQ(rest, c.rest) << c.content;
    }
}

// message is pasted in as raw JSON. Passing extra replaces the default, so an answer built with
// token counts has no done_reason unless the caller adds one.
std::string answer(const std::string& model, const std::string& message, const std::string& extra = R"("done_reason":"stop")") {
    return R"({"model":")" + model + R"(","created_at":"t","message":)" + message + R"(,"done":true,)" + extra + "}";
}

// Joins labelled items with spaces in their order, which lets one literal check kinds, order and
// content together.
std::string describe(const kiln_core::CompletionResponse& r) {
    std::string out;
    for (const auto& i : r.choice) {
        if (!out.empty()) out += ' ';
        if (const auto* t = std::get_if<Text>(&i)) out += "text:" + t->text;
        if (const auto* re = std::get_if<Reasoning>(&i)) out += "reasoning:" + re->display_text();
        if (const auto* c = std::get_if<kiln_core::ToolCall>(&i)) out += "call:" + c->function.name;
    }
    return out;
}

TEST(OllamaResponse, whole_answers) {
    // The first row shows that the model name is matched without regard to case. In the second the
    // message has its own thinking field, so the inline tags stay in the text untouched.
    struct Case {
        std::string body;
        const char* items;
    } cases[] = {
        {answer("Qwen3:8b", R"({"role":"assistant","content":"plan\n</think>\n\nAnswer"})"), "reasoning:plan text:Answer"},
        {answer("m", R"({"role":"assistant","content":"<think>x</think>y","thinking":"t"})"), "reasoning:t text:<think>x</think>y"},
        {answer("m", R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]})"), "call:f"},
        {answer("m", R"({"role":"assistant","content":""})"), "ResponseError: Response contained no message or tool call (empty)"},
        {answer("m", R"({"role":"user","content":"u"})"), "ResponseError: Chat response does not include an assistant message"},
    };
    for (const auto& c : cases) {
        // Holds the described items or the error text, so good and refused answers share one
        // table.
        std::string got;
        try {
            got = describe(to_completion_response(read_response(c.body)));
        } catch (const CompletionError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.items) << c.body;
    }
    // Picks the tool-call row by position, so rows added before it would change what is checked
    // here.
    auto call = to_completion_response(read_response(cases[2].body));
    // The body says "stop", but a whole answer with calls reports ToolCalls. stream_final on the
    // same body reports plain Stop.
    EXPECT_EQ(call.finish_reason, FinishReason::of(FinishReason::Kind::ToolCalls));
    EXPECT_EQ(stream_final(read_response(cases[2].body)).finish_reason, FinishReason::of(FinishReason::Kind::Stop));
    // Reasons are matched by exact case; an unknown one is kept as text.
    EXPECT_EQ(finish_reason_of(std::string("Stop")), FinishReason::other_reason("Stop"));
    auto counted = to_completion_response(read_response(answer("m", R"({"role":"assistant","content":"a"})",
                                                               R"("prompt_eval_count":26,"eval_count":4)")));
    // The total is the sum 26 + 4. The answer below without counts gives 0 and does not fail.
    EXPECT_EQ(counted.usage.total_tokens, 30u);
    EXPECT_FALSE(counted.finish_reason);
    EXPECT_EQ(to_completion_response(read_response(answer("m", R"({"role":"assistant","content":"a"})"))).usage.total_tokens, 0u);
}

TEST(OllamaFraming, every_split_point_gives_the_same_lines) {
    const std::string body = "{\"a\":1}\n\n{\"b\":2}\r\n{\"c\":3}\ntrailing";
    // The body is 34 bytes long, so the cuts run from 0 to 34 with an empty chunk at either end. A
    // cut at 3 leaves {"a in the buffer, and the second call must complete it.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        NdjsonBuffer b;
        auto lines = b.decode(body.substr(0, cut));
        for (auto& l : b.decode(body.substr(cut))) lines.push_back(std::move(l));
        // The empty line is dropped, the carriage return stays in the line, and "trailing" is held
        // back because no newline ends it.
        EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}\r", "{\"c\":3}"})) << cut;
    }
}

// Feeds prepared lines to the stream code without a network or NdjsonBuffer, so it can also
// deliver lines that are blank or broken.
class Lines final : public internal::FrameSource {
public:
    explicit Lines(std::vector<std::string> l) : lines_(l.begin(), l.end()) {}
    asio::awaitable<std::optional<Item>> next() override {
        // An empty optional is the end of the stream, not an error.
        if (lines_.empty()) co_return std::nullopt;
        // The line is moved out before pop_front destroys the element it came from.
        std::string l = std::move(lines_.front());
        lines_.pop_front();
        co_return Item(internal::WireFrame::bytes(std::move(l)));
    }

private:
    std::deque<std::string> lines_;
};

// Takes the stream over and runs it to its end. The coroutine refers to s and to the lambda
// itself, which works because run_async returns the finished list while both are still alive.
std::vector<std::string> drain(std::unique_ptr<RawStream> s) {
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto r = co_await s->next()) {
            if (auto* e = std::get_if<CompletionError>(&*r)) {
                out.push_back(std::string("error:") + e->what());
                // An error is one more item, not the end, so reading goes on and later items are
                // seen.
                continue;
            }
            const auto& c = std::get<RawStreamingChoice>(*r);
            if (auto* t = std::get_if<raw::TextDelta>(&c)) out.push_back("text:" + t->text);
            if (auto* d = std::get_if<raw::ReasoningDelta>(&c)) out.push_back("reasoning:" + d->text);
            if (std::holds_alternative<raw::ReasoningEnd>(c)) out.push_back("reasoning_end");
            if (auto* tc = std::get_if<RawStreamingToolCall>(&c)) {
                // A named key prints its name; otherwise the index and lane are printed, which
                // shows how calls without an id are told apart.
                out.push_back("call:" + tc->name + ":" + (tc->key.named ? tc->key.name : std::to_string(tc->key.index) + "/" + std::to_string(tc->key.lane)));
            }
            if (auto* f = std::get_if<StreamFinal>(&c)) out.push_back("final:" + std::to_string(f->usage.output_tokens));
        }
        co_return out;
    }());
}

TEST(OllamaAdapter, lines_become_items) {
    // The last line of an answer carries the token count, so done adds eval_count 3 for the final
    // item to report.
    auto line = [](const std::string& msg, bool done = false) {
        return R"({"model":"m","created_at":"t","message":)" + msg + R"(,"done":)" + (done ? "true,\"eval_count\":3" : "false") + "}";
    };
    auto s = internal::run_wire_stream<CompletionResponse>(
        std::make_unique<OllamaAdapter>(),
        std::make_unique<Lines>(std::vector<std::string>{
            line(R"({"role":"assistant","content":"","thinking":"hm"})"),
            line(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"a","arguments":{}}}]})"),
            "{not json",
            "  ",
            line(R"({"role":"assistant","content":"x","tool_calls":[{"id":"","function":{"name":"b","arguments":{}}},{"id":"k","function":{"name":"c","arguments":{}}}]})"),
            line(R"({"role":"user","content":"ignored"})"),
            line(R"({"role":"assistant","content":""})", true)}));
    const auto items = drain(std::move(s));
    // Stops the test before the indexing below could run past the end. The nine items are one from
    // the first line, two from the second, an error from each of the next two, three from the
    // fifth, none from the user message and the final one.
    ASSERT_EQ(items.size(), 9u) << ::testing::PrintToString(items);
    EXPECT_EQ(items[0], "reasoning:hm");
    // The first call closes the open reasoning, so the end marker comes before it.
    EXPECT_EQ(items[1], "reasoning_end");
    EXPECT_EQ(items[2], "call:a:0/4");
    // rfind with position 0 tests for a prefix, leaving the rest of the parser's message open.
    EXPECT_EQ(items[3].rfind("error:JsonError: key must be a string", 0), 0u) << items[3];
    EXPECT_EQ(items[4].rfind("error:JsonError: EOF while parsing a value", 0), 0u) << items[4];
    EXPECT_EQ(items[5], "text:x");
    // The index runs on across lines, so b gets 1 after a got 0. Its empty id counts as no id,
    // while c is keyed by its own id k.
    EXPECT_EQ(items[6], "call:b:1/4");
    EXPECT_EQ(items[7], "call:c:k");
    EXPECT_EQ(items[8], "final:3");
}

}  // namespace
}  // namespace velmora::kiln_core::providers::ollama

#include "kiln/core/providers/ollama/model.hpp"

namespace velmora::kiln_core::providers::ollama {
namespace ollama_response_test {

using test::ModelPeer;
using test::Transcript;

TEST(OllamaModel, streams_and_answers_over_the_peer) {
    ModelPeer peer;
    // No key is given, and the request must then carry no authorization header at all.
    Client client = ClientBuilder(peer.url(), ApiKey::ollama(std::nullopt)).build();
    CompletionModel m(client, "llama3.2");
    kiln_core::CompletionRequest r;
    r.chat_history.push_back(kiln_core::Message::user("hi"));
    r.additional_params = Value::parse(R"({"think":"HIGH"})");

    Transcript lines = Transcript::load("ollama_chat_ndjson.json");
    lines.one_byte_writes = true;  // every split point of every line
    // The peer needs its script before the request is made, as it answers from it.
    peer.script({lines});
    auto got = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto s = co_await m.stream(r);
        std::vector<std::string> out;
        while (auto item = co_await s->next()) {
            if (auto* e = std::get_if<CompletionError>(&*item)) {
                out.push_back(std::string("error:") + e->what());
                continue;
            }
            const auto& c = std::get<StreamedAssistantContent>(*item);
            if (auto* t = std::get_if<Text>(&c)) out.push_back("text:" + t->text);
            // Other item kinds are passed over, so the list compared below holds just texts,
            // errors and the final item.
            if (auto* f = std::get_if<StreamFinal>(&c)) {
                out.push_back("final:" + std::to_string(f->usage.input_tokens) + ":" + f->model.value_or(""));
            }
        }
        co_return out;
    }());
    // The pieces of text arrive as sent and are not merged, even though the peer wrote them byte
    // by byte.
    EXPECT_EQ(got, (std::vector<std::string>{"text:Hel", "text:lo there", "final:26:llama3.2"}));
    // back() is the latest request, so it has to be read before the second one is sent.
    const auto req = peer.requests().back();
    EXPECT_EQ(req.target, "/api/chat");
    EXPECT_FALSE(req.header("authorization"));
    EXPECT_EQ(req.body, R"({"model":"llama3.2","messages":[{"role":"user","content":"hi"}],"stream":true,"think":"high","options":{}})");

    // The same request is now answered in one piece with a known length.
    Transcript whole;
    whole.headers = {{"content-type", "application/json"}};
    whole.framing = Transcript::Framing::Length;
    whole.pieces = {{R"({"model":"qwen3:8b","created_at":"t","message":{"role":"assistant","content":"plan\n</think>\n\nAnswer"},"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":2})", 0}};
    peer.script({whole});
    auto answer = run_async(m.completion(r));
    // The split follows the model named in the answer, qwen3:8b, and not the llama3.2 that was
    // asked for.
    EXPECT_EQ(describe(answer), "reasoning:plan text:Answer");
    // The sum of 3 prompt and 2 answer tokens.
    EXPECT_EQ(answer.usage.total_tokens, 5u);
    EXPECT_EQ(answer.raw_response.raw()["done_reason"], "stop");
    // completion and stream share the request r, so the flag must come from the method called.
    EXPECT_EQ(nlohmann::json::parse(peer.requests().back().body)["stream"], false);
}

}  // namespace
}  // namespace velmora::kiln_core::providers::ollama
