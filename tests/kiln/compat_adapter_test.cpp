// The chat-completions stream adapter and its tool-call bridge, driven over
// the scripted model peer's event streams into a streamed answer.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kiln/core/providers/internal/compat.hpp"
#include "kiln/core/telemetry/log.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers::internal {
namespace compat_adapter_test {

using test::ModelPeer;
using test::run_async;
using test::Transcript;

std::string describe(const StreamingCompletionResponse::Item& item) {
    if (const auto* e = std::get_if<CompletionError>(&item)) return std::string("error:") + e->what();
    const auto& c = std::get<StreamedAssistantContent>(item);
    if (const auto* t = std::get_if<Text>(&c)) return "text:" + t->text;
    if (const auto* tc = std::get_if<streamed::ToolCall>(&c)) {
        return "call:" + tc->tool_call.function.name + ":" + std::string(tc->tool_call.wire_call_id()) + ":" +
               tc->tool_call.function.arguments.dump();
    }
    if (std::holds_alternative<streamed::ToolCallDelta>(c)) return "delta";
    if (const auto* r = std::get_if<streamed::Reasoning>(&c)) return "reasoning:" + r->reasoning.display_text();
    if (const auto* r = std::get_if<streamed::ReasoningDelta>(&c)) return "reasoning_delta:" + r->reasoning;
    if (const auto* f = std::get_if<StreamFinal>(&c)) {
        std::string finish = f->finish_reason ? openai::finish_reason_value(*f->finish_reason).dump() : "none";
        return "final:" + finish + ":" + std::to_string(f->usage.input_tokens) + "/" + std::to_string(f->usage.output_tokens);
    }
    if (const auto* u = std::get_if<UnknownPayload>(&c)) return "unknown:" + u->value.dump();
    return "?";
}

Transcript events(const std::vector<std::string>& datas) {
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}};
    for (const auto& d : datas) t.pieces.push_back({"data: " + d + "\n\n", 0});
    return t;
}

std::vector<std::string> stream_through(const Transcript& t, OpenAICompatibleProfile profile) {
    ModelPeer peer;
    peer.script({t});
    Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-1")).build();
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto source = std::make_unique<GenericEventSource>(client, client.post("/chat/completions"));
        auto raw = run_wire_stream<CompatPayload>(std::make_unique<CompatAdapter>(profile),
                                                  sse_frames(std::move(source), kChatCompletionsSse, chat_completions_frame_filter));
        auto ex = co_await asio::this_coro::executor;
        auto s = StreamingCompletionResponse::stream(ex, profile.provider, std::move(raw));
        std::vector<std::string> out;
        while (auto item = co_await s->next()) {
            std::string d = describe(*item);
            if (d != "delta") out.push_back(std::move(d));
        }
        co_return out;
    }());
}

std::string delta(const std::string& inner, const std::string& finish = "null") {
    return R"({"id":"r1","model":"m","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + inner +
           R"(,"finish_reason":)" + finish + "}]}";
}
std::string call(int index, const std::string& id, const std::string& name, const std::string& args) {
    std::string f = R"({"index":)" + std::to_string(index);
    if (!id.empty()) f += R"(,"id":")" + id + "\"";
    f += R"(,"function":{)";
    if (!name.empty()) f += R"("name":")" + name + "\",";
    f += R"("arguments":)" + nlohmann::json(args).dump() + "}}";
    return delta(R"({"tool_calls":[)" + f + "]}");
}

TEST(CompatAdapter, transcripts_become_the_expected_items) {
    log::set_filter("kiln_core", log::Level::Debug);
    auto deepseek = OpenAICompatibleProfile::openai("deepseek");
    deepseek.whole_tool_calls = true;
    struct Case {
        const char* name;
        Transcript transcript;
        OpenAICompatibleProfile profile;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"text then final with usage", Transcript::load("openai_chat_stream.json"), OpenAICompatibleProfile::openai("openai"),
         {"text:Hel", "text:lo", "text: there", R"(final:"stop":12/3)"}},
        {"two calls interleaved end in index order",
         events({call(1, "call_b", "second", R"({"b":)"), call(0, "call_a", "first", "{}"), call(1, "", "", "2}"),
                 delta("{}", R"("tool_calls")"), "[DONE]"}),
         OpenAICompatibleProfile::openai("openai"),
         {R"(call:first:call_a:{})", R"(call:second:call_b:{"b":2})", R"(final:"tool_calls":0/0)"}},
        {"reasoning closes before text",
         events({delta(R"({"reasoning_content":"think"})"), delta(R"({"reasoning":"more"})"), delta(R"({"content":"ok"})", R"("stop")")}),
         OpenAICompatibleProfile::openai("openai"),
         {"reasoning_delta:think", "reasoning_delta:more", "text:ok", R"(final:"stop":0/0)"}},
        {"a length stop drops a call without argument text",
         events({call(0, "call_a", "blank", "  "), call(1, "call_b", "cut", R"({"x":)"), delta("{}", R"("length")"), "[DONE]"}),
         OpenAICompatibleProfile::openai("openai"),
         {R"(final:"length":0/0)"}},
        {"arguments never valid under stop",
         events({call(0, "call_a", "f", R"({"x":)"), delta("{}", R"("stop")"), "[DONE]"}),
         OpenAICompatibleProfile::openai("openai"),
         {"error:ResponseError: tool call `f` arrived with malformed JSON input: EOF while parsing a value at line 1 column 5",
          R"(final:"stop":0/0)"}},
        {"whole calls stay open, then fail on the finish",
         events({call(0, "call_a", "f", R"({"x":)"), call(0, "", "", "1}"), delta("{}", R"("tool_calls")"), "[DONE]"}),
         deepseek,
         {R"(call:f:call_a:{"x":1})", R"(final:"tool_calls":0/0)"}},
        {"no terminal marker and no finish: no final record",
         events({delta(R"({"content":"a"})")}), OpenAICompatibleProfile::openai("openai"), {"text:a"}},
        {"an index-1 choice is ignored, a refusal is text",
         events({R"({"choices":[{"index":1,"delta":{"content":"x"}}],"usage":{"prompt_tokens":2,"total_tokens":5}})",
                 delta(R"({"content":"","refusal":"no"})"), "[DONE]"}),
         OpenAICompatibleProfile::openai("openai"), {"text:no", "final:none:2/3"}},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        EXPECT_EQ(stream_through(c.transcript, c.profile), c.items) << c.name;
        if (std::string(c.name) == "a length stop drops a call without argument text") {
            EXPECT_EQ(logs.count("dropping streamed tool call cut off before its first argument token tool=blank"), 1u);
            EXPECT_EQ(logs.count("dropping streamed tool call whose arguments never fully arrived tool=cut"), 1u);
        }
    }
    log::clear_filters();
}

TEST(CompatAdapter, whole_call_fragments_end_with_keep_open_then_fail) {
    auto profile = OpenAICompatibleProfile::openai("deepseek");
    profile.whole_tool_calls = true;
    CompatAdapter a(profile);
    Pending out;
    auto feed = [&](const std::string& frame) {
        auto t = triage_frame<CompatPayload>(a.classify(WireFrame::text(frame)));
        a.interpret(std::move(std::get<0>(t)), out);
    };
    feed(call(0, "call_a", "f", "{}"));
    feed(delta("{}", R"("tool_calls")"));
    std::vector<std::string> kinds;
    for (const auto& r : out) {
        const auto& c = std::get<RawStreamingChoice>(r);
        if (const auto* d = std::get_if<raw::ToolCallDelta>(&c)) kinds.push_back(d->content.kind == ToolCallDeltaContent::Kind::Name ? "name" : "args");
        if (const auto* e = std::get_if<ToolInputEnd>(&c)) kinds.push_back("end" + std::to_string(static_cast<int>(e->policy)));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"name", "args", "end3", "end2"}));
}

TEST(ToolCallBridge, keys_supersede_and_ordered_drains) {
    ToolCallBridge b(4);
    EXPECT_EQ(b.open(0, std::nullopt, std::nullopt).key, PartKey::Indexed(0, 4));
    EXPECT_EQ(b.open(1, std::string(), std::string("n")).key, PartKey::Indexed(1, 4));
    b.open(3, std::string("id3"), std::nullopt);
    EXPECT_EQ(b.open(3, std::nullopt, std::nullopt).key, PartKey::Named("id3"));
    auto drained = b.drain_ordered();
    ASSERT_EQ(drained.size(), 3u);
    EXPECT_EQ(drained[0].key.index, 0u);
    EXPECT_EQ(drained[2].key, PartKey::Named("id3"));
    EXPECT_TRUE(b.drain_ordered().empty());
    EXPECT_EQ(b.open(0, std::nullopt, std::nullopt).key, PartKey::Indexed(2, 4));

    ToolCallSlot s;
    s.id = "A";
    s.name = "N";
    struct Case {
        CompatibleToolCallChunk f;
        bool supersedes;
    } cases[] = {
        {{"B", "M", std::nullopt, 0}, true},
        {{"B", "N", "{", 0}, false},
        {{"B", "N", std::nullopt, 0}, true},
        {{"B", "N", "", 0}, true},
        {{"A", "M", std::nullopt, 0}, false},
        {{std::nullopt, "M", std::nullopt, 0}, false},
        {{"B", std::nullopt, std::nullopt, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(supersedes(s, c.f), c.supersedes) << *c.f.id;
    s.name.clear();
    EXPECT_FALSE(supersedes(s, {"B", "M", std::nullopt, 0}));

    ToolCallSlot blank;
    blank.observe_arguments_delta("  ");
    EXPECT_TRUE(blank.saw_arguments);
    EXPECT_FALSE(blank.saw_nonblank_arguments);
    blank.arguments = Value::parse("{}");
    EXPECT_FALSE(blank.end_event(UnparseableInputPolicy::Fail).arguments);
    EXPECT_FALSE(blank.end_event(UnparseableInputPolicy::Fail).id);
}

}  // namespace
}  // namespace velmora::kiln_core::providers::internal
