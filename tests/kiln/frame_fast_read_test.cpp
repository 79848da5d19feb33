// The one-pass reads of common stream frames agree with the full reads (or
// leave the frame to them), and an abort ends a stream over a silent peer.
#include <algorithm>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "kiln/core/providers/anthropic/streaming.hpp"
#include "kiln/core/providers/internal/compat.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers {
namespace frame_fast_read_test {

using test::ModelPeer;
using test::run_async;
using test::Transcript;

// A chunk as text, so two reads compare in one line.
std::string describe(const openai::StreamingCompletionChunk<Value>& c) {
    // Present values are quoted and absent ones print as a bare dash, so a missing content (-) and
    // an empty one ("") do not compare equal.
    auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
    std::string out = "id=" + opt(c.id) + " model=" + opt(c.model);
    for (const auto& ch : c.choices) {
        // The finish reason prints its kind's number together with its other text, so two reads
        // that agree on the kind but keep different words still differ. Tool calls count by number
        // alone, which is enough here: the frames expected to be taken have none.
        out += " [content=" + opt(ch.delta.content) + " refusal=" + opt(ch.delta.refusal) + " reasoning=" + opt(ch.delta.reasoning) +
               " reasoning_content=" + opt(ch.delta.reasoning_content) +
               " finish=" + (ch.finish_reason ? std::to_string(static_cast<int>(ch.finish_reason->kind)) + ch.finish_reason->other : "-") +
               " native=" + opt(ch.native_finish_reason) + " index=" + (ch.index ? std::to_string(*ch.index) : "-") +
               " calls=" + std::to_string(ch.delta.tool_calls.size()) + " logprobs=" + (ch.logprobs ? ch.logprobs->dump() : "-") + "]";
    }
    // Members without a field of their own, such as "object" or "created", belong to the
    // comparison too, so one lost by the quick read would show.
    for (const auto& [k, v] : c.extra) out += " " + k + "=" + v.dump();
    return out;
}

// A decode error becomes text instead of leaving the test. If the quick read took a frame that the
// full read rejects, the two strings differ and the trace names the frame.
std::string full_read(std::string_view text) {
    try {
        return describe(openai::read_chunk<Value>(text));
    } catch (const json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(FrameFastRead, chunk_reads_agree_with_the_full_read_or_leave_it) {
    struct Case {
        const char* frame;
        bool fast;  // the one-pass read takes it
    };
    // Frames expected to be taken cover escapes, a surrogate pair, raw UTF-8, nulls and an unknown
    // finish reason. Those left alone cover repeated keys, wrong types, nested objects, an escaped
    // key name, trailing text and unusual numbers: 1.0, -0, 01, and 18446744073709551616, which is
    // 2^64 and so one more than an unsigned 64-bit integer holds.
    const Case cases[] = {
        {R"({"id":"c1","object":"chat.completion.chunk","created":1734480000,"model":"m","system_fingerprint":"fp",)"
         R"("choices":[{"index":0,"delta":{"role":"assistant","content":"tok"},"logprobs":null,"finish_reason":null}],"usage":null})",
         true},
        {R"({"id":null,"model":null,"choices":[{"delta":{"content":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00 h\u00e9llo"}}]})", true},
        {"{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xE2\x82\xAC\"},\"finish_reason\":\"stop\",\"native_finish_reason\":\"end\"}]}", true},
        {R"({"choices":[{"delta":{"reasoning_content":"r","reasoning":"s","refusal":null,"tool_calls":null},"finish_reason":"weird"}]})", true},
        {R"({"choices":[{"index":1,"delta":{}},{"index":0,"delta":{"content":""}}],"flag":true,"off":false,"none":null})", true},
        {R"({"choices":[]})", true},
        // Left to the full read: it gives the same value, or the error.
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
        {R"({"choices":[{"delta":{"content":7}}]})", false},
        {R"({"choices":[{"delta":{"content":[{"type":"text","text":"x"}]}}]})", false},
        {R"({"choices":[{"finish_reason":5}]})", false},
        {R"({"choices":[{"index":1.0}]})", false},
        {R"({"choices":[{"index":-0}]})", false},
        {R"({"choices":[{"index":18446744073709551616}]})", false},
        {R"({"choices":[],"created":01})", false},
        {R"({"choices":[],"created":-5})", false},
        {R"({"choices":[],"created":1.5})", false},
        {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
        {R"({"choices":[{"delta":{"content":"\udc00x"}}]})", false},
        {R"({"choices":[{"delta":{"content":"\x"}}]})", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}", false},
        {R"({"choices":[]} x)", false},
        {R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":2}})", false},
        {R"({"choices":[{"logprobs":{"content":[]}}]})", false},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})", false},
        {R"({"choices":[],"meta":{"a":1}})", false},
        {R"({"id":"x"})", false},
        {R"({"choices":[{"delta":null}]})", false},
        {R"({"ch\u006fices":[]})", false},
        {R"([1,2])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        // A new chunk for each case, so that nothing read from an earlier frame can make a
        // comparison pass.
        openai::StreamingCompletionChunk<Value> fast;
        const bool took = openai::read_chunk_fast(c.frame, fast);
        EXPECT_EQ(took, c.fast);
        // The chunk is looked at only when the read reported success; after a refusal its contents
        // mean nothing to this test.
        if (took) EXPECT_EQ(describe(fast), full_read(c.frame));
    }
}

TEST(FrameFastRead, repeated_other_members_are_not_read_again) {
    const std::string a = R"({"object":"chat.completion.chunk","created":1,"choices":[]})";
    const std::string b = R"({"object":"chat.completion.chunk","created":2,"choices":[]})";
    // A raw control byte is not legal JSON text, so this start value cannot match the members of a
    // real frame, and the first read has to fill extra.
    std::string last = "\x01";
    openai::StreamingCompletionChunk<Value> first, again, changed;
    ASSERT_TRUE(openai::read_chunk_fast(a, first, &last));
    EXPECT_EQ(first.extra.size(), 2u);
    ASSERT_TRUE(openai::read_chunk_fast(a, again, &last));
    // An empty extra here means "same as last time", not "the frame had none". A caller that
    // passes the remembered text must therefore keep the values it got earlier, as the adapter
    // below does.
    EXPECT_TRUE(again.extra.empty());
    // "created" goes from 1 to 2, so the remembered text no longer matches and the members are
    // read again.
    ASSERT_TRUE(openai::read_chunk_fast(b, changed, &last));
    EXPECT_EQ(changed.extra.at("created").dump(), "2");

    // Through the adapter, the stream's final record keeps the last values.
    internal::CompatAdapter adapter(internal::OpenAICompatibleProfile::openai("openai"));
    internal::Pending out;
    // The repeats of a and b bring no extra members, and the closing frame has none at all.
    // Neither may wipe what was gathered, so the record must end with b's value 2 for "created"
    // and with "object" still there.
    for (const auto& f : {a, a, b, b, std::string(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")}) {
        auto ev = adapter.classify(internal::WireFrame::text(f));
        // Alternative 0 of a classified frame is the payload that interpret takes; 1 is an unknown
        // payload and 2 a decode error. The assertion keeps std::get<0> from throwing.
        ASSERT_EQ(ev.index(), 0u);
        adapter.interpret(std::move(std::get<0>(ev)), out);
    }
    // The final record is looked up as the last item, so finish has to run after the last frame
    // and nothing may be added to the list behind it.
    adapter.finish(out);
    ASSERT_FALSE(out.empty());
    const auto& final = std::get<StreamFinal>(std::get<RawStreamingChoice>(out.back()));
    EXPECT_EQ(final.raw.raw().at("additional_params").dump(), R"({"created":2,"object":"chat.completion.chunk"})");
}

TEST(FrameFastRead, anthropic_deltas_read_in_one_pass_keep_the_full_reads_errors) {
    struct Case {
        const char* frame;
        const char* text;                // the delta's text; null when the frame is an error
        const char* scan_error = nullptr;  // the discriminator scan's error, which comes first
    };
    // The second row shows that neither the order of members nor an unknown extra one matters. The
    // error rows each break one thing: a repeated text or type, a fractional index, a text that is
    // a number or missing, a missing index, and a lone surrogate.
    const Case cases[] = {
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \"there\"\n"}})", "Hi \"there\"\n"},
        {R"({"delta":{"text":"x","type":"text_delta","extra":1},"index":2,"type":"content_block_delta"})", "x"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})", nullptr},
        {R"({"type":"content_block_delta","index":0,"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})", nullptr,
         "duplicate `type` discriminator key in stream frame"},
        {R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"a"}})", nullptr},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})", nullptr},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})", nullptr},
        {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})", nullptr},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud800"}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        // No message or block start is sent before the delta: classify alone has to decode the
        // frame, and a new adapter keeps the rows independent.
        anthropic::AnthropicAdapter adapter;
        auto ev = adapter.classify(internal::WireFrame::text(c.frame));
        std::string full = c.scan_error ? std::string("error: ") + c.scan_error : std::string();
        // When the scan fails, its message is the expected one and the full read is not consulted.
        // Otherwise the full read supplies the text or the error that the adapter has to reproduce
        // word for word.
        if (!c.scan_error) {
            try {
                full = anthropic::read_streaming_event(c.frame).delta.text;
            } catch (const json::DecodeError& e) {
                full = std::string("error: ") + e.what();
            }
        }
        if (c.text) {
            ASSERT_EQ(ev.index(), 0u);
            EXPECT_EQ(std::get<0>(ev).delta.text, c.text);
            EXPECT_EQ(full, c.text);
        } else {
            // Alternative 2 carries the decode error. A frame that was wrongly accepted stops here
            // instead of throwing from std::get<2>.
            ASSERT_EQ(ev.index(), 2u);
            EXPECT_EQ(std::string("error: ") + std::get<2>(ev).what(), full);
        }
    }
}

// Every item an adapter gives, as text.
std::string describe_item(const internal::WireResult& r) {
    if (const auto* e = std::get_if<CompletionError>(&r)) return std::string("error:") + e->what();
    const auto& c = std::get<RawStreamingChoice>(r);
    // A named key prints its name, any other prints index/lane, for instance 0/0. Deltas that land
    // in the wrong part therefore differ even when their text is the same.
    const auto key = [](const PartKey& k) { return k.named ? k.name : std::to_string(k.index) + "/" + std::to_string(k.lane); };
    if (const auto* t = std::get_if<raw::TextDelta>(&c)) return "text:" + t->text;
    if (const auto* d = std::get_if<raw::ReasoningDelta>(&c)) return "reasoning:" + key(d->key) + ":" + d->text;
    if (const auto* e = std::get_if<raw::ReasoningEnd>(&c)) return "reasoning_end:" + key(e->key) + ":" + e->signature.value_or("-");
    if (const auto* d = std::get_if<raw::ToolCallDelta>(&c)) {
        return "tool:" + key(d->key) + ":" + std::to_string(static_cast<int>(d->content.kind)) + ":" + d->content.text;
    }
    if (const auto* e = std::get_if<ToolInputEnd>(&c)) return "tool_end:" + key(e->key);
    if (const auto* f = std::get_if<StreamFinal>(&c)) {
        // The raw record is dumped whole, so any difference in what the adapter gathered over the
        // stream shows in this one line.
        return "final:" + f->model.value_or("-") + ":" + f->response_id.value_or("-") + ":" + f->raw.dump();
    }
    if (const auto* u = std::get_if<UnknownPayload>(&c)) return "unknown:" + u->value.dump();
    // Remaining kinds are told apart by their place in the variant alone. Give a kind its own
    // branch above when its contents should count in the comparison.
    return "item:" + std::to_string(c.index());
}

// Frames from memory, all there at once; text frames lent when allowed.
class MemoryFrames final : public internal::FrameSource {
public:
    explicit MemoryFrames(std::vector<std::string> frames) : frames_(std::move(frames)) {}
    // Nothing ever has to be waited for, so the awaited read is the immediate one with its value
    // taken out.
    asio::awaitable<std::optional<Item>> next() override { co_return try_next().value; }
    Poll<Item> try_next() override {
        // The end is a ready result holding no value. It must not look like a pending one, since
        // no later frame will come to wake a reader.
        if (at_ == frames_.size()) return Poll<Item>::ready(std::nullopt);
        return Poll<Item>::ready(Item(internal::WireFrame::text(frames_[at_++])));
    }
    void allow_lent_frames() override { lend_ = true; }
    // The view points into frames_, which does not change after construction, so it stays good for
    // as long as this source lives. Lending moves the same cursor as try_next, so a frame is
    // handed out once, whichever way it is read. At the end this answers Other, and the end itself
    // is then reported by try_next.
    LentText try_lend_text(std::string_view& data) override {
        if (!lend_ || at_ == frames_.size()) return LentText::Other;
        data = frames_[at_++];
        return LentText::Text;
    }

private:
    std::vector<std::string> frames_;
    std::size_t at_ = 0;
    // Stays false until the reader calls allow_lent_frames, so a reader that never asks gets owned
    // frames only.
    bool lend_ = false;
};

// The items of `frames` four ways: classify and interpret alone, with the
// whole-frame path tried first (counting the frames it took), and through
// the wire driver, its items handed on and lent (texts lent as they lie).
// All must agree.
template <class Adapter, class Make>
std::vector<std::string> items_four_ways(Make make, const std::vector<std::string>& frames, std::size_t& taken,
                                         std::size_t* lent_texts = nullptr) {
    using P = typename Adapter::Payload;
    // Index 0 is the reference: classify and interpret alone. 1 tries the whole-frame path first,
    // 2 reads the driver with next and 3 reads it with try_lend.
    std::vector<std::string> ways[4];
    // This count is reset for the caller, but lent_texts is only added to, so its caller has to
    // start it at zero.
    taken = 0;
    for (int way = 0; way < 2; ++way) {
        // Adapters carry state from frame to frame, so each way gets its own; sharing one would
        // let the first run colour the second.
        auto adapter = make();
        internal::Pending out;
        for (const auto& f : frames) {
            internal::WireFrame frame = internal::WireFrame::text(f);
            // After a refusal the same frame goes on to classify and the same list is filled
            // further. interpret_frame must therefore leave both untouched when it returns false,
            // or this way departs from the reference.
            if (way == 1 && adapter->interpret_frame(frame, out)) {
                ++taken;
                continue;
            }
            auto ev = adapter->classify(std::move(frame));
            // An unknown payload and a decode error each become an item in order, and the loop
            // carries on with the next frame. The driver is held to the same behaviour by the
            // comparisons at the end.
            if (auto* p = std::get_if<0>(&ev)) adapter->interpret(std::move(*p), out);
            else if (auto* u = std::get_if<1>(&ev)) out.push_back(RawStreamingChoice(std::move(u->payload)));
            else out.push_back(CompletionError::json_error(std::get<2>(ev).what()));
        }
        // Closing items, such as the final record, may come only now, so the list is turned into
        // text after this call.
        adapter->finish(out);
        for (const auto& r : out) ways[way].push_back(describe_item(r));
    }
    // The driver takes over a new adapter and a source with its own copy of the frames, so the
    // list passed in can serve the next way too.
    auto stream = internal::run_wire_stream<P>(make(), std::make_unique<MemoryFrames>(frames));
    ways[2] = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto r = co_await stream->next()) out.push_back(describe_item(*r));
        co_return out;
    }());
    auto lending = internal::run_wire_stream<P>(make(), std::make_unique<MemoryFrames>(frames));
    for (;;) {
        const RawStream::Lent lent = lending->try_lend();
        // With the frames all in memory, a pending answer would mean that the driver waits for
        // something that cannot arrive. This is an expectation, not an assertion, because the
        // function returns a value and gtest's fatal checks need a void one.
        EXPECT_TRUE(lent.lends && !lent.pending);
        if (lent.text && lent_texts) ++*lent_texts;
        // Lent text is copied into a string and wrapped as an ordinary text delta, so it prints
        // just like an owned one. An answer with neither text nor item is taken as the end.
        if (lent.text) ways[3].push_back(describe_item(RawStreamingChoice(raw::TextDelta{std::string(*lent.text)})));
        else if (lent.item) ways[3].push_back(describe_item(*lent.item));
        else break;
    }
    // Each way is compared with way 0, so a failure points to the path that went astray.
    EXPECT_EQ(ways[1], ways[0]);
    EXPECT_EQ(ways[2], ways[0]);
    EXPECT_EQ(ways[3], ways[0]);
    return ways[0];
}

TEST(FrameFastRead, text_chunks_taken_whole_give_the_items_of_the_usual_path) {
    const std::string head = R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m1",)";
    const std::vector<std::string> frames = {
        head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
        head + R"("choices":[{"index":0,"delta":{"reasoning_content":"think"}}]})",
        head + R"("choices":[{"index":0,"delta":{"content":"a"},"logprobs":null,"finish_reason":null}],"usage":null})",
        head + R"("choices":[{"index":0,"delta":{"content":"b\n\u00e9"}}]})",
        R"({"id":"c2","object":"chat.completion.chunk","created":7,"model":"m2","choices":[{"delta":{"content":"c"}}]})",
        R"({"id":null,"object":"chat.completion.chunk","created":7,"model":null,"choices":[{"delta":{"content":"d"}}]})",
        R"({"id":"c2","object":"chat.completion.chunk","created":8,"model":"m2","choices":[{"delta":{"content":"e"}}]})",
        R"({"id":"c2","object":"chat.completion.chunk","created":8,"model":"m2","choices":[{"index":1,"delta":{"content":"x"}}]})",
        R"({"id":"c2","object":"chat.completion.chunk","created":8,"model":"m2","choices":[]})",
        R"({"id":"c2","object":"chat.completion.chunk","created":8,"model":"m2","choices":[{"delta":{"content":"f"}},{"index":1}]})",
        R"({"id":"c\u0032","object":"chat.completion.chunk","created":8,"model":"m2","choices":[{"delta":{"content":"g"}}]})",
        R"({"id":"c2","object":"chat.completion.chunk","created":8,"model":"m2","choices":[{"delta":{"content":"h","content":"i"}}]})",
        R"({"id":"c2","object":"chat.completion.chunk","created":8,"model":"m2","choices":[{"delta":{"content":"j"},"finish_reason":"stop"}]})",
        "[DONE]",
    };
    std::size_t taken = 0;
    const auto items = items_four_ways<internal::CompatAdapter>(
        [] { return std::make_unique<internal::CompatAdapter>(internal::OpenAICompatibleProfile::openai("openai")); }, frames, taken);
    // The reasoning ends before the first text; text of index 1 and an empty content give nothing.
    EXPECT_EQ(items.front(), "reasoning:0/0:think");
    EXPECT_EQ(items[1], "reasoning_end:0/0:-");
    // The twelve characters compared cover the kind, model and id; the raw record behind them is
    // left to the four-way comparison.
    EXPECT_EQ(items.back().substr(0, 12), "final:m2:c2:");
    // Taken whole: a, b, c (new id and model), d, and after the change of
    // "created" is read the usual way, index 1 and the empty list.
    EXPECT_EQ(taken, 6u);
}

TEST(FrameFastRead, anthropic_deltas_taken_whole_give_the_items_of_the_usual_path) {
    // The body is pasted in as raw JSON, so a test can pass a malformed or odd delta. delta(1, X)
    // gives a content_block_delta with index 1 and X as its delta.
    const auto delta = [](int index, const std::string& body) {
        return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + body + "}";
    };
    const std::vector<std::string> frames = {
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude",)"
        R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
        delta(0, R"({"type":"thinking_delta","thinking":"hm"})"),
        delta(0, R"({"type":"signature_delta","signature":"sig"})"),
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        delta(1, R"({"type":"text_delta","text":"Hi\n"})"),
        delta(1, R"({"type":"text_delta","text":"a","text":"b"})"),
        delta(1, R"({"type":"weird_delta","text":"a"})"),
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu_1","name":"f","input":{}}})",
        // Text inside a tool call gives nothing, also in the shape of the last text frame.
        delta(2, R"({"type":"text_delta","text":"hidden0"})"),
        delta(2, R"({"type":"text_delta","text":"hidden"})"),
        delta(2, R"({"type":"input_json_delta","partial_json":"{\"a\":"})"),
        delta(2, R"({"type":"input_json_delta","partial_json":"1}"})"),
        R"({"type":"content_block_stop","index":2})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}})",
    };
    std::size_t taken = 0;
    const auto items = items_four_ways<anthropic::AnthropicAdapter>([] { return std::make_unique<anthropic::AnthropicAdapter>(); },
                                                                     frames, taken);
    EXPECT_EQ(items[0], "reasoning:0/0:hm");
    EXPECT_EQ(items[1], "reasoning_end:0/0:sig");
    // Item 2 is not pinned here, only compared between the four ways. Item 3 is the first text,
    // with its escape already turned into a real newline.
    EXPECT_EQ(items[3], "text:Hi\n");
    // Nine of the frames are deltas; without the one that repeats its text and the one of an
    // unknown kind, seven remain. The deltas inside the tool call count as taken although their
    // text gives no item.
    EXPECT_EQ(taken, 7u);
}

// Frames equal to the last one but for their text: only the text is read
// then, so each text that is not plain (escapes, control bytes, quotes that
// change the frame's build, ill-formed UTF-8) must still get the usual path.
TEST(FrameFastRead, frames_differing_only_in_text_give_the_items_of_the_usual_path) {
    // These go between the quotes of a frame as they stand, so they are JSON source and not
    // decoded text. "esc\\n" is an escape to be decoded, the lone backslash swallows the closing
    // quote, and the two that begin with q close the string early and add members. \x7F is legal
    // unescaped in JSON, and \xED\xA0\x80 is a surrogate encoded as UTF-8, which is ill-formed.
    std::vector<std::string> texts = {
        "a", "", "b c", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "esc\\n", "ctl\x01", "bad\xC3", "bad\xED\xA0\x80",
        R"(q","content":"dup)", R"(q"},"finish_reason":"stop","x":{"y":")", "\\", "d", "\x7F", "e",
    };
    // An escape, a control byte and a two-byte character at every place of
    // a text longer than the 16 bytes tested at a time, each after a plain
    // frame that leaves its shape to compare with.
    for (std::size_t k = 0; k < 20; ++k) {
        for (const char* odd : {"\\n", "\x01", "\xC3\xA9"}) {
            texts.push_back("plain");
            // The odd piece starts at byte k, from 0 to 19, with 19 plain letters around it. At k
            // = 15 the two-byte character covers bytes 15 and 16, so it straddles the edge of the
            // first 16-byte block.
            texts.push_back(std::string(k, 'a') + odd + std::string(19 - k, 'b'));
        }
    }
    // The head ends inside an open string and the tail starts by closing it, so the text between
    // them is the sole difference from frame to frame.
    const std::string chat_head = R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m1","choices":[{"index":0,"delta":{"content":")";
    const std::string chat_tail = R"("},"logprobs":null,"finish_reason":null}]})";
    std::vector<std::string> chat = {chat_head + "first" + chat_tail};
    for (const auto& t : texts) chat.push_back(chat_head + t + chat_tail);
    // The same text in another shape, then the first shape again.
    chat.push_back(R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m1","choices":[{"delta":{"content":"o"}}]})");
    chat.push_back(chat_head + "again" + chat_tail);
    chat.push_back(chat_head + "again2" + chat_tail);
    // Same build up to the end, but with a finish reason in place of null: a comparison that
    // stopped after the text would miss it.
    chat.push_back(R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m1","choices":[{"index":0,"delta":{"content":"z"},"logprobs":null,"finish_reason":"stop"}]})");
    chat.push_back("[DONE]");
    std::size_t taken = 0;
    auto items = items_four_ways<internal::CompatAdapter>(
        [] { return std::make_unique<internal::CompatAdapter>(internal::OpenAICompatibleProfile::openai("openai")); }, chat, taken);
    EXPECT_NE(std::find(items.begin(), items.end(), "text:\xF0\x9F\x98\x80"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "text:esc\n"), items.end());
    // The frame with a second "content" must not yield that second value as text, which could
    // happen if its quote were not noticed.
    EXPECT_EQ(std::find(items.begin(), items.end(), "text:dup"), items.end());
    // A lower bound, not an exact count: it proves that the quick path really ran, since the
    // comparison alone would also pass if it refused each frame.
    EXPECT_GE(taken, 10u);

    const std::string delta_head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    const std::string delta_tail = R"("}})";
    std::vector<std::string> anthropic = {
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude",)"
        R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    };
    for (const auto& t : texts) anthropic.push_back(delta_head + t + delta_tail);
    // Another kind and index of the same length, then the first again.
    anthropic.push_back(R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hm"}})");
    anthropic.push_back(delta_head + "again" + delta_tail);
    anthropic.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","extra":"y"}})");
    // This has the build of the frame before it, with a member after the text. The text x2 must
    // come out without the tail being mistaken for part of it; it is looked for below.
    anthropic.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x2","extra":"y"}})");
    anthropic.push_back(R"({"type":"content_block_stop","index":0})");
    anthropic.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}})");
    std::size_t lent = 0;
    // The count of taken frames is reset inside, so the variable can be used again, while lent has
    // to come in as zero.
    items = items_four_ways<anthropic::AnthropicAdapter>([] { return std::make_unique<anthropic::AnthropicAdapter>(); },
                                                         anthropic, taken, &lent);
    EXPECT_NE(std::find(items.begin(), items.end(), "text:x2"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "text:esc\n"), items.end());
    EXPECT_EQ(std::find(items.begin(), items.end(), "text:dup"), items.end());
    EXPECT_GE(taken, 10u);
    // Plain texts of the last shape are lent as they lie in the frame.
    EXPECT_GE(lent, 10u);
}

TEST(FrameFastRead, abort_ends_a_stream_whose_peer_went_silent) {
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}};
    // Two events arrive in one write, then the peer holds the next one back for a delay of 30000.
    // The time limit at the end lies below that delay, so a stream that waited for the peer would
    // fail it.
    t.pieces = {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n", 0},
                {"data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n", 30000}};
    ModelPeer peer;
    peer.script({t});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    const auto started = std::chrono::steady_clock::now();
    auto result = run_async([&]() -> asio::awaitable<std::pair<std::size_t, std::string>> {
        auto source = std::make_unique<GenericEventSource>(client, client.post("/chat/completions"));
        auto raw = internal::run_wire_stream<internal::CompatPayload>(
            std::make_unique<internal::CompatAdapter>(internal::OpenAICompatibleProfile::openai("openai")),
            internal::sse_frames(std::move(source), internal::kChatCompletionsSse, internal::chat_completions_frame_filter));
        auto s = StreamingCompletionResponse::stream(co_await asio::this_coro::executor, "openai", std::move(raw));
        std::size_t items = 0;
        // Both items that are available get read before the abort is set up, so their count does
        // not depend on timing.
        items += (co_await s->next()).has_value();
        items += (co_await s->next()).has_value();
        auto handle = s->abort_handle();
        // The abort has to come from another thread because this coroutine is held in next. The
        // pause gives that read time to start waiting, and the handle is captured by value so the
        // thread has its own.
        std::thread aborter([handle] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            handle.abort();
        });
        while (co_await s->next()) ++items;
        // A std::thread that is destroyed while still joinable ends the program, so it is joined
        // before the coroutine returns.
        aborter.join();
        co_return std::pair<std::size_t, std::string>{items, json::to_value(s->choice).dump()};
    }());
    // Still two: the abort ends the stream without adding an item, neither the late text nor an
    // error. The text gathered before it stays available in choice.
    EXPECT_EQ(result.first, 2u);
    EXPECT_EQ(result.second, R"([{"text":"ab","type":"text"}])");
    // Ended by the abort, long before the peer's next write.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace velmora::kiln_core::providers
