// The wire layer: frames classified, triaged and driven through an adapter,
// over the scripted model peer's event streams and over in-memory frames.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "kiln/core/providers/internal/wire.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers::internal {
namespace wire_test {

using test::ModelPeer;
using test::run_async;
using test::Transcript;
using Chunk = openai::StreamingCompletionChunk<openai::Usage>;

// Text of each chunk's first choice as a text item; "[DONE]" ends the answer.
// With `reads_text`, a plain chunk built by chunk() below is also taken as a
// lent text frame, as a provider's adapter takes its text deltas.
class TextAdapter final : public WireAdapter<Chunk> {
public:
    explicit TextAdapter(bool reads_text = false) : reads_text_(reads_text) {}
    bool reads_text_frames() const override { return reads_text_; }
    // Recognises exactly the bytes chunk() produces and lends the part between head and tail, so
    // chunk("a") gives "a". The view points into `data` and is valid only as long as that is.
    bool text_frame(std::string_view data, std::string_view& text) override {
        constexpr std::string_view head = R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":")";
        constexpr std::string_view tail = R"("}}]})";
        // The size test comes first because a frame shorter than head plus tail could match both
        // with overlapping bytes, and the length computed below would wrap around.
        if (!reads_text_ || data.size() < head.size() + tail.size() || !data.starts_with(head) || !data.ends_with(tail))
            return false;
        const std::string_view inner = data.substr(head.size(), data.size() - head.size() - tail.size());
        // A backslash needs decoding and a quote would end the JSON string early, so such frames
        // are refused here and take the full read in classify().
        if (inner.find_first_of("\\\"") != std::string_view::npos) return false;
        text = inner;
        // Counted in a static, since each adapter is moved into its stream and the test keeps no
        // handle to it.
        ++lent_texts;
        return true;
    }
    // as_str may build its text in `scratch`, so that must live as long as `t`. The end marker has
    // to match exactly; it sets done_ and returns a chunk with no choices, from which interpret()
    // makes no item.
    WireEvent<Chunk> classify(WireFrame frame) override {
        std::string scratch;
        std::string_view t = frame.as_str(scratch);
        if (t == "[DONE]") {
            done_ = true;
            return Chunk{};
        }
        return classify_chat_completions_frame<Chunk>(t, [](std::string_view s) { return openai::read_chunk<openai::Usage>(s); });
    }
    // Walks all choices of the chunk; one without content adds nothing.
    void interpret(Chunk c, Pending& out) override {
        for (auto& ch : c.choices) {
            if (ch.delta.content) out.push_back(RawStreamingChoice(raw::TextDelta{*ch.delta.content}));
        }
    }
    // The fixed text marks in the output where the driver flushes, which the tests expect right
    // before the error that ends a stream.
    void flush_before_terminal_error(Pending& out) override { out.push_back(RawStreamingChoice(raw::TextDelta{"flushed"})); }
    // Reached when the frames run out by themselves. After "[DONE]" the expected lists hold no
    // "final", as the driver stops on done() instead.
    void finish(Pending& out) override { out.push_back(RawStreamingChoice(StreamFinal::make("test", Usage{}))); }
    bool done() const override { return done_; }

    static inline int lent_texts = 0;

private:
    bool reads_text_ = false;
    bool done_ = false;
};

// Gives every result a short text so that whole streams compare as string lists. A signature is
// appended only if present: "reasoning_end:sig" against plain "reasoning_end".
std::string describe(const WireResult& r) {
    if (const auto* e = std::get_if<CompletionError>(&r)) return std::string("error:") + e->what();
    const auto& c = std::get<RawStreamingChoice>(r);
    if (const auto* t = std::get_if<raw::TextDelta>(&c)) return "text:" + t->text;
    if (const auto* u = std::get_if<UnknownPayload>(&c)) return "unknown:" + u->value.dump();
    if (std::holds_alternative<StreamFinal>(c)) return "final";
    if (const auto* d = std::get_if<raw::ReasoningDelta>(&c)) return "reasoning:" + d->text;
    if (const auto* e = std::get_if<raw::ReasoningEnd>(&c)) return "reasoning_end" + (e->signature ? ":" + *e->signature : std::string());
    return "other";
}

std::vector<std::string> drain(RawStream& s) {
    // The lambda is a temporary that its coroutine refers back to. It lives to the end of this
    // statement, so run_async must finish the coroutine before returning.
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto r = co_await s.next()) out.push_back(describe(*r));
        co_return out;
    }());
}

// The text is pasted in unescaped, so the caller passes it in JSON form: backslash and n give a
// newline once decoded. The layout must stay equal to head and tail in text_frame(), or no frame
// would be lent as text.
std::string chunk(const std::string& text) {
    return R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":")" + text + R"("}}]})";
}

Transcript events(std::vector<std::string> datas, std::optional<std::size_t> cut = std::nullopt) {
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}};
    // Each event is a piece of its own, closed by the blank line that ends a server-sent event.
    for (auto& d : datas) t.pieces.push_back({"data: " + d + "\n\n", 0});
    t.cut_after = cut;
    return t;
}

// Read as a streaming response reads: lent while there, awaited otherwise.
std::vector<std::string> drain_lent(RawStream& s) {
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            const RawStream::Lent lent = s.try_lend();
            EXPECT_TRUE(lent.lends);
            // Has to be asked first: a pending result carries neither text nor item, and without
            // this branch it would be taken for the end of the stream.
            if (lent.pending) {
                auto r = co_await s.next();
                if (!r) break;
                out.push_back(describe(*r));
            } else if (lent.text) {
                // Copied at once, as the lent view belongs to the stream, which is read again in
                // the next round.
                out.push_back("text:" + std::string(*lent.text));
            } else if (lent.item) {
                out.push_back(describe(*lent.item));
            } else {
                break;
            }
        }
        co_return out;
    }());
}

// The items of one answer, read three ways (which must agree): awaited,
// lent, and lent with plain text frames taken as texts.
std::vector<std::string> over_peer(const Transcript& t) {
    std::vector<std::string> ways[3];
    for (int way = 0; way < 3; ++way) {
        // A new peer, client and stream for each way, so that every read gets the transcript from
        // its start and no adapter state is left over.
        ModelPeer peer;
        peer.script({t});
        Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-1")).build();
        auto source = std::make_unique<GenericEventSource>(client, client.post("/chat/completions"));
        // Bytes pass from the event source through sse_frames, which splits and filters them, to
        // the adapter. Only the third way lets the adapter lend plain text frames.
        auto stream = run_wire_stream<Chunk>(std::make_unique<TextAdapter>(way == 2),
                                             sse_frames(std::move(source), kChatCompletionsSse, chat_completions_frame_filter));
        ways[way] = way == 0 ? drain(*stream) : drain_lent(*stream);
    }
    EXPECT_EQ(ways[1], ways[0]);
    EXPECT_EQ(ways[2], ways[0]);
    return ways[0];
}

TEST(WireStream, event_streams_through_the_driver) {
    test::LogCapture logs;
    using V = std::vector<std::string>;
    // Bad frames give one error item each and the stream goes on.
    EXPECT_EQ(over_peer(events({chunk("a"), R"({"choices": [)", " [DONE]", "  ", R"({"choices":[],"choices":[]})", "[1,2]",
                                R"({"object": 7})", R"({"object":"chat.completion.chunk"})", R"({"a":1}{"b":2})", chunk("b"),
                                "[DONE]", chunk("never")})),
              (V{"text:a",
                 "error:JsonError: EOF while parsing a list at line 1 column 13",
                 "error:JsonError: expected value at line 1 column 3",
                 "error:JsonError: duplicate `choices` discriminator key in stream frame",
                 "unknown:[1,2]",
                 R"(unknown:{"object":7})",
                 "error:JsonError: missing field `choices`",
                 "error:JsonError: trailing characters at line 1 column 8",
                 "text:b"}));
    // Once in each of the three reads.
    EXPECT_EQ(logs.count("skipping unmodeled wire payload kind= payload_bytes=5"), 3u);
    // The size is that of the compact form: {"object": 7} has 13 bytes as sent, but 12 once the
    // space is gone. The kind is empty because neither payload has a string tag.
    EXPECT_EQ(logs.count("skipping unmodeled wire payload kind= payload_bytes=12"), 3u);

    // An error event ends the stream after the flush.
    const V error_event = over_peer(events({chunk("a"), R"({"error":{"message":"overloaded"}})", chunk("b")}));
    // Three items and no more: the chunk "b" after the error event is not read.
    ASSERT_EQ(error_event.size(), 3u);
    EXPECT_EQ(error_event[1], "text:flushed");
    EXPECT_EQ(error_event[2].rfind("error:ProviderResponse", 0), 0u) << error_event[2];

    // The frames ending normally: finish runs.
    EXPECT_EQ(over_peer(events({chunk("a")})), (V{"text:a", "final"}));

    // A chunked body cut mid-chunk: the flush, one transport error, no final record.
    Transcript cut = events({chunk("a"), chunk("b")});
    // Lets the first event through whole and then 10 bytes of the second, which ends at `data:
    // {"ob`, so "b" never becomes a frame.
    cut.cut_after = cut.pieces[0].data.size() + 10;
    const V broken = over_peer(cut);
    ASSERT_EQ(broken.size(), 3u) << ::testing::PrintToString(broken);
    EXPECT_EQ(broken[0], "text:a");
    EXPECT_EQ(broken[1], "text:flushed");
    EXPECT_EQ(broken[2].rfind("error:", 0), 0u);

    // A line over the bound: the same, after the frames before it.
    Transcript oversize = events({chunk("a"), chunk("b")});
    oversize.pieces.push_back({"data: ", 0});
    // The "data: " line is left open and 1 MiB blocks without a newline follow, so the line grows
    // until it passes the 16 MiB bound.
    oversize.endless = Transcript::Piece{std::string(1 << 20, 'y'), 0};
    const V too_long = over_peer(oversize);
    ASSERT_EQ(too_long.size(), 4u) << ::testing::PrintToString(too_long);
    EXPECT_EQ(too_long[2], "text:flushed");
    EXPECT_EQ(too_long[3], "error:ProviderError: Http client error: event-stream line exceeds 16 MiB");

    // Frames that arrive together are lent as texts where plain, the others
    // (an escape, a bad frame, the end) read as before, in order.
    Transcript together = events({});
    // All six frames travel in one piece, so after the first arrives the rest can be there already
    // and be lent without waiting.
    together.pieces.push_back({"data: " + chunk("a") + "\n\ndata: " + chunk("b") + "\n\ndata: " + chunk(R"(c\nd)") +
                                   "\n\ndata: {\"choices\": [\n\ndata: " + chunk("e") + "\n\ndata: [DONE]\n\n",
                               0});
    // The counter is static and keeps counts from earlier streams, so only the difference is
    // tested.
    const int lent_before = TextAdapter::lent_texts;
    EXPECT_EQ(over_peer(together),
              (V{"text:a", "text:b", "text:c\nd", "error:JsonError: EOF while parsing a list at line 1 column 13",
                 "text:e"}));
    // Three chunks here are plain (a, b, e). The lower bound leaves room for one of them to be
    // read by awaiting instead.
    EXPECT_GE(TextAdapter::lent_texts - lent_before, 2);
}

// Hands out prepared items in order without suspending, then reports the end. An item may also be
// an error, which lets a test place a transport failure between two frames.
class Frames final : public FrameSource {
public:
    explicit Frames(std::deque<Item> items) : items_(std::move(items)) {}
    asio::awaitable<std::optional<Item>> next() override {
        if (items_.empty()) co_return std::nullopt;
        // Moved out before pop_front(), which destroys the front element.
        Item i = std::move(items_.front());
        items_.pop_front();
        co_return i;
    }

private:
    std::deque<Item> items_;
};

// Emits a final record on its second frame.
class FinalOnSecond final : public WireAdapter<int> {
public:
    // Ignores the frame and returns its running number, so interpret() gets 1, 2 and so on.
    WireEvent<int> classify(WireFrame) override { return ++n_; }
    void interpret(int n, Pending& out) override {
        if (n == 2) out.push_back(RawStreamingChoice(StreamFinal::make("t", Usage{})));
        else out.push_back(RawStreamingChoice(raw::TextDelta{std::to_string(n)}));
    }

private:
    int n_ = 0;
};

TEST(WireStream, a_final_record_ends_the_stream_and_errors_end_it_after_the_flush) {
    std::deque<FrameSource::Item> items;
    // Four frames are supplied but the final record comes with the second, so "text:3" would show
    // a stream that read on too far.
    for (int i = 0; i < 4; ++i) items.emplace_back(WireFrame::text("x"));
    auto s = run_wire_stream<int>(std::make_unique<FinalOnSecond>(), std::make_unique<Frames>(std::move(items)));
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"text:1", "final"}));

    std::deque<FrameSource::Item> with_error;
    with_error.emplace_back(WireFrame::text(chunk("a")));
    // The source itself yields this error. The driver treats it like an error event: flush, then
    // the error, and "b" is left unread.
    with_error.emplace_back(CompletionError::provider("gone"));
    with_error.emplace_back(WireFrame::text(chunk("b")));
    auto e = run_wire_stream<Chunk>(std::make_unique<TextAdapter>(), std::make_unique<Frames>(std::move(with_error)));
    EXPECT_EQ(drain(*e), (std::vector<std::string>{"text:a", "text:flushed", "error:ProviderError: gone"}));
}

TEST(WireScan, discriminators_and_tagged_frames) {
    const std::string_view keys[] = {"type"};
    // Only top-level keys count: the nested "x" is passed over and "ping" is found. The escaped
    // quote in "b" must not end its string, or the brackets after it would be misread.
    auto scan = scan_discriminators(R"({"a":{"type":"x"},"type":"ping","b":[1,{"c":"\""}]})", keys, true);
    ASSERT_TRUE(scan);
    EXPECT_EQ((*scan)[0].value, "ping");
    // A frame that is not an object gives no result, even with the key nested inside; that differs
    // from an object without the key.
    EXPECT_FALSE(scan_discriminators(R"([1,{"type":"x"}])", keys, true));
    EXPECT_FALSE(scan_discriminators(R"("type")", keys, true));
    auto numeric = scan_discriminators(R"({"type":5})", keys, true);
    // `seen` without a value means the key is there but holds something other than a string, here
    // the number 5.
    EXPECT_TRUE((*numeric)[0].seen);
    EXPECT_FALSE((*numeric)[0].value);
    // With the last argument false a second "type" raises no error and the first value is kept;
    // the table below shows the same text failing with true.
    EXPECT_EQ((*scan_discriminators(R"({"type":"a","type":"b"})", keys, false))[0].value, "a");
    EXPECT_EQ((*scan_discriminators(R"({"t\u0079pe":"esc"})", keys, false))[0].value, "esc");
    for (const auto& [text, message] : std::vector<std::pair<const char*, const char*>>{
             {R"({"type":"a","type":"b"})", "duplicate `type` discriminator key in stream frame"},
             {R"({"type":"a"} {"b":1})", "trailing characters"},
             {R"({"type":"a",})", "trailing comma"},
             {"", "EOF while parsing a value"}}) {
        // Each text must throw. ADD_FAILURE does not leave the loop, so the remaining cases still
        // run.
        try {
            scan_discriminators(text, keys, true);
            ADD_FAILURE() << text;
        } catch (const json::DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << " -> " << e.what();
        }
    }

    static constexpr std::string_view kinds[] = {"ping", "error"};
    // Reads and dumps the frame, so a result in alternative 0 shows that the reader was called.
    // Alternative 1 holds an unmodelled payload and 2 an error.
    auto read = [](std::string_view t) { return Value::parse(t).dump(); };
    auto ping = classify_tagged_frame<std::string>(R"({"type":"ping"})", "type", kinds, read);
    EXPECT_EQ(std::get<0>(ping), R"({"type":"ping"})");
    // "foo" is not among the kinds, so the reader is passed over and the whole payload is kept
    // along with its tag.
    auto foo = classify_tagged_frame<std::string>(R"({"type":"foo","x":1})", "type", kinds, read);
    EXPECT_EQ(std::get<1>(foo).kind, "foo");
    EXPECT_EQ(std::get<1>(foo).payload.value.dump(), R"({"type":"foo","x":1})");
    // Without the tag: read as T, or (where the vendor says so) unmodelled; a
    // tag that is not a string is read either way.
    EXPECT_EQ(std::get<0>(classify_tagged_frame<std::string>(R"({"x":1})", "type", kinds, read)), R"({"x":1})");
    auto untagged = classify_tagged_frame<std::string>(R"({"x":1})", "type", kinds, read, Untagged::Unmodeled);
    EXPECT_EQ(std::get<1>(untagged).kind, "");
    EXPECT_EQ(std::get<1>(untagged).payload.value.dump(), R"({"x":1})");
    EXPECT_EQ(std::get<0>(classify_tagged_frame<std::string>(R"({"type":5})", "type", kinds, read, Untagged::Unmodeled)),
              R"({"type":5})");
    // The repeated tag comes back as the error alternative, not as an exception as from
    // scan_discriminators, and takes precedence over the Unmodeled choice.
    const std::string duplicate = std::get<2>(classify_tagged_frame<std::string>(R"({"type":"a","type":"b"})", "type", kinds,
                                                                                 read, Untagged::Unmodeled))
                                      .what();
    EXPECT_NE(duplicate.find("duplicate `type` discriminator key in stream frame"), std::string::npos) << duplicate;

    std::string scratch;
    // The byte FF is not valid UTF-8 and becomes U+FFFD, written EF BF BD. The literals are split
    // because "b" is a hex digit and would be read as part of the escape before it.
    EXPECT_EQ(WireFrame::bytes("a\xff" "b").as_str(scratch), "a\xEF\xBF\xBD" "b");
    const auto blank = skip_blank_frames(" \t\r\n ");
    ASSERT_TRUE(blank.has_value());
    EXPECT_TRUE(std::holds_alternative<SkipFrame>(*blank));
    // No value means the filter makes no decision and the frame goes on to be classified.
    EXPECT_FALSE(skip_blank_frames(" x ").has_value());
}

// What a scan of "type" and "object" gave: an error text, "array" for a
// non-object, or each key as seen/value.
std::string scan_verdict(std::string_view text, bool views) {
    static constexpr std::string_view keys[] = {"type", "object"};
    try {
        std::string out;
        // The two scan forms report differently, one filling caller storage and returning a bool,
        // the other returning an optional. Both are written the same way here: {"type":5} gives
        // "+~;-~;".
        if (views) {
            KeyView v[2];
            if (!scan_discriminator_views(text, keys, true, v)) return "array";
            for (const auto& k : v) out += (k.seen ? "+" : "-") + (k.value ? std::string(*k.value) : "~") + ";";
        } else {
            auto v = scan_discriminators(text, keys, true);
            if (!v) return "array";
            for (const auto& k : *v) out += (k.seen ? "+" : "-") + k.value.value_or("~") + ";";
        }
        return out;
    } catch (const json::DecodeError& e) {
        return std::string("error:") + e.what();
    }
}

// The same verdict from a full read of the frame.
std::string read_verdict(std::string_view text) {
    try {
        const Value v = Value::parse(text);
        if (!v.raw().is_object()) return "array";
        std::string out;
        // Same keys in the same order as in scan_verdict, since the two results are compared as
        // whole strings.
        for (const char* key : {"type", "object"}) {
            auto m = v.raw().find(key);
            out += m == v.raw().end() ? "-~;" : "+" + (m->is_string() ? m->get<std::string>() : "~") + ";";
        }
        return out;
    } catch (const json::DecodeError& e) {
        return std::string("error:") + e.what();
    }
}

TEST(WireScan, verdicts_agree_with_a_full_read_over_tricky_frames) {
    std::vector<std::string> frames = {
        R"({})", R"( { "type" : "a" , "object" : "b" } )", "\t{\"type\":\"a\"}\r\n", R"([])", R"( 5 )", R"(null)",
        R"({"t\u0079pe":"esc","object":"chat.completion.\u0063hunk"})", R"({"type":"\"quoted\" \\ \/ \n"})",
        R"({"type":{"type":"inner"},"object":["type",{"object":"x"}]})", R"({"type":-0.5e+3,"object":1E-2,"n":0})",
        R"({"type":true,"object":false,"x":null})", R"({"type":"\\\\"})", R"({"x":"\\\"","type":"a"})",
        // Faults the full read reports with its own text.
        R"({"type":"a"} {"b":1})", R"({"type":"a",})", R"({"type":"a")", R"({"type":"a})", R"({"type":"a\)",
        R"({"type":01})", R"({"type":1.})", R"({"type":-})", R"({"type":tru})", R"({"type" "a"})", R"({type:"a"})",
        R"({"a":[1,,2]})", R"({"a":[1,2})", "", "   ", R"("unterminated)", R"({"ob\qect":1})", R"({"type":"\q"})",
        R"({"type":"\ud800"})", R"({"t\u00"})", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
    };
    // Escapes and quotes at every place of a 16-byte block, in skipped and in scanned strings.
    for (std::size_t n = 0; n < 40; ++n) {
        const std::string pad(n, 'a');
        // With n = 1 the value of "x" ends in an escaped quote, which does not close it, and
        // "type" ends in an escaped backslash, after which the quote does. The verdict is
        // "+a\;+a;".
        frames.push_back(R"({"x":")" + pad + R"(\"","type":")" + pad + R"(\\","object":")" + pad + R"("})");
        frames.push_back(R"({"type":")" + pad + R"(\")" + "\"}");
        // The escape at the end of a scanned value has to be decoded: n = 1 gives "-~;+aA;".
        frames.push_back(R"({")" + pad + R"(":1,"object":")" + pad + R"(\u0041"})");
    }
    // The scan leaves the bytes of strings to the frame's one full read.
    const std::set<std::string> bytes_unchecked = {"{\"type\":\"a\xff\"}", R"({"x":"\q","type":"a"})"};
    frames.insert(frames.end(), bytes_unchecked.begin(), bytes_unchecked.end());
    for (const auto& f : frames) {
        const std::string scanned = scan_verdict(f, false);
        EXPECT_EQ(scan_verdict(f, true), scanned) << f;
        // For these two the verdicts must differ: the scan passes and the full read fails. The
        // general comparison below would reject that, hence the continue.
        if (bytes_unchecked.contains(f)) {
            EXPECT_EQ(scanned.rfind("error:", 0), std::string::npos) << f << " -> " << scanned;
            EXPECT_EQ(read_verdict(f).rfind("error:", 0), 0u) << f;
            continue;
        }
        EXPECT_EQ(scanned, read_verdict(f)) << f;
    }
}

TEST(WireReasoning, blocks_close_before_text_calls_or_at_a_signature) {
    auto run = [](std::vector<ChunkParts> chunks) {
        // One lifecycle serves all chunks of a run, as a reasoning block opened in one chunk may
        // be closed by a later one.
        MintedReasoningLifecycle life;
        Pending out;
        for (auto& c : chunks) life.emit_chunk(std::move(c), out);
        std::vector<std::string> got;
        for (const auto& r : out) got.push_back(describe(r));
        return got;
    };
    using V = std::vector<std::string>;
    // The text in the second chunk closes the block left open by the first. The next case has both
    // in one chunk and must give the same order.
    EXPECT_EQ(run({{{}, "a", {}, {}}, {{}, {}, {}, "b"}}), (V{"reasoning:a", "reasoning_end", "text:b"}));
    EXPECT_EQ(run({{{}, "a", {}, "b"}}), (V{"reasoning:a", "reasoning_end", "text:b"}));
    // The first member of a chunk carries finished items; the open block has to close before they
    // are passed on.
    Pending call;
    call.push_back(RawStreamingChoice(raw::TextDelta{"call"}));
    EXPECT_EQ(run({{{}, "a", {}, {}}, {std::move(call), {}, {}, {}}}), (V{"reasoning:a", "reasoning_end", "text:call"}));
    // The signature travels on the end of the block, and the text of the same chunk comes after
    // it.
    EXPECT_EQ(run({{{}, "a", "sig", "t"}}), (V{"reasoning:a", "reasoning_end:sig", "text:t"}));
    // Empty strings neither open a block nor send text, so there is nothing to close either.
    EXPECT_EQ(run({{{}, "", {}, ""}}), V{});
}

TEST(WireEnvelope, error_bodies_read_by_the_message_rule) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":"quota"})", "quota"},
        {R"({"error":{"message":"m","code":1}})", R"({"code":1,"message":"m"})"},
        {R"({"error":null,"message":"text"})", "text"},
        {R"({"message":5})", "5"},
        {R"({"message":null})", "null"},
        {"{}", ""},
    };
    // A string error is taken as it is and an object is dumped whole with its keys sorted, so
    // "code" precedes "message". A null error falls through to "message", whose non-string values
    // are dumped, and an empty object gives an empty text.
    for (const auto& [body, message] : cases) EXPECT_EQ(error_message(Value::parse(body)), message) << body;
    try {
        // Valid JSON but not an object, so this must throw, unlike the empty object above.
        error_message(Value::parse(R"("x")"));
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.bare(), "error envelope must be a JSON object");
    }
}

}  // namespace
}  // namespace velmora::kiln_core::providers::internal
