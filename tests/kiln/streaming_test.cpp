// Streamed answers: raw-item scripts against the items the caller reads and
// the assistant message the stream assembles; pause and abort.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "kiln/core/streaming/streaming.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_core {
namespace streaming_test {

using test::run_async;
using Result = RawStream::Result;

// How a scripted stream hands its items on: only when awaited, lent where
// it holds them, or lent with text deltas lent as their text alone.
enum class Lending { None, Items, Texts };

// A raw stream that replays its items; `hang` makes it wait forever at the end.
class ScriptedRaw : public RawStream {
public:
    // The counter is optional and stays owned by the caller, who must keep it alive as long as the
    // stream. It counts calls of next, not items that were lent.
    ScriptedRaw(std::vector<Result> items, bool hang, std::atomic<int>* pulls, Lending lending = Lending::None)
        : items_(std::move(items)), hang_(hang), pulls_(pulls), lending_(lending) {}
    // Shares pos_ with next, so an item leaves by one of the two ways and not by both. Under None
    // the call leaves pos_ alone and each item has to be awaited. A lent item points into items_,
    // which does not change size after construction, so the pointer holds as long as the stream
    // does.
    Lent try_lend() override {
        if (lending_ == Lending::None) return Lent{false, true, nullptr};
        // All items are gone. The second flag tells the reader whether to wait, which leads it to
        // the endless wait in next, or to take this as the end.
        if (pos_ == items_.size()) return Lent{true, hang_, nullptr};
        Result& r = items_[pos_++];
        // An entry may be an error instead of a choice. The pointer is then null, and the test
        // below must not look inside it.
        const auto* c = std::get_if<RawStreamingChoice>(&r);
        if (const auto* t = c ? std::get_if<raw::TextDelta>(c) : nullptr; t && lending_ == Lending::Texts) {
            Lent lent{true, false, nullptr};
            // Only the text is handed over and the item pointer stays null, so the reader has to
            // handle a delta that comes without its item.
            lent.text = t->text;
            return lent;
        }
        return Lent{true, false, &r};
    }
    asio::awaitable<std::optional<Result>> next() override {
        // Counted before anything else, so the call that finds the end is included.
        if (pulls_) ++*pulls_;
        if (pos_ < items_.size()) co_return items_[pos_++];
        if (hang_) {
            // An hour stands for forever: no test waits that long, so only cancelling the wait can
            // end it.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return std::nullopt;
    }

private:
    std::vector<Result> items_;
    std::size_t pos_ = 0;
    bool hang_;
    // Not owned, and may be null. It is atomic because the pause test reads it from a second
    // thread.
    std::atomic<int>* pulls_;
    Lending lending_;
};

PartKey named(const char* n) { return PartKey::Named(n); }
// The tool scripts use the default lane 4 and the reasoning scripts pass lane 0, so index 0 can
// appear for both in one script as two different keys.
PartKey indexed(std::uint64_t i, std::uint8_t lane = 4) { return PartKey::Indexed(i, lane); }
Result text(const char* t) { return raw::TextDelta{t}; }
Result name_delta(PartKey k, const char* t) { return raw::ToolCallDelta{std::move(k), {ToolCallDeltaContent::Kind::Name, t}}; }
Result args_delta(PartKey k, const char* t) {
    return raw::ToolCallDelta{std::move(k), {ToolCallDeltaContent::Kind::Arguments, t}};
}
// Carries no name or arguments of its own, so a call made from it is built from the deltas that
// came before under the same key.
Result end_of(PartKey k, UnparseableInputPolicy policy = UnparseableInputPolicy::Fail) {
    ToolInputEnd e;
    e.key = std::move(k);
    e.policy = policy;
    return e;
}
// The response id is the same in every final, which is why the identity test can expect "resp_1".
Result final_of(std::optional<FinishReason::Kind> reason, const char* message_id = nullptr) {
    StreamFinal f = StreamFinal::make("openai", Usage{1, 2, 3});
    if (reason) f.finish_reason = FinishReason::of(*reason);
    if (message_id) f.message_id = message_id;
    f.response_id = "resp_1";
    return f;
}

// One line per item, so a script's expectations read as a list.
std::string describe(const StreamingCompletionResponse::Item& item) {
    // Errors are told apart first; what is left must be assistant content. Ids are left out of the
    // text because minted ones differ from run to run.
    if (const auto* e = std::get_if<CompletionError>(&item)) return std::string("error:") + e->what();
    const auto& c = std::get<StreamedAssistantContent>(item);
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Text>) return "text:" + x.text;
            else if constexpr (std::is_same_v<T, streamed::ToolCall>)
                return "call:" + x.tool_call.function.name + x.tool_call.function.arguments.dump();
            else if constexpr (std::is_same_v<T, streamed::ToolCallDelta>)
                return std::string(x.content.kind == ToolCallDeltaContent::Kind::Name ? "name:" : "args:") + x.content.text;
            else if constexpr (std::is_same_v<T, streamed::Reasoning>) return "reasoning:" + x.reasoning.display_text();
            else if constexpr (std::is_same_v<T, streamed::ReasoningDelta>) return "think:" + x.reasoning;
            else if constexpr (std::is_same_v<T, StreamFinal>) return "final:" + (x.finish_reason ? json::to_text(*x.finish_reason) : "none");
            else return "unknown:" + x.value.dump();
        },
        static_cast<const StreamedAssistantContent&>(c));
}

struct Played {
    // The described items, with one more entry if the stream gives something after its end. That
    // entry makes any comparison of the lists fail.
    std::vector<std::string> items;
    std::vector<StreamingCompletionResponse::Item> raw_items;
    // Kept so that a test can read the assembled message and the identity once the stream is over.
    std::unique_ptr<StreamingCompletionResponse> stream;
};

std::string choice_text(const std::vector<AssistantContent>& choice);

// The script played each way of handing items on; all must give the same
// items and message (the first is returned).
Played run_script(std::vector<Result> script) {
    // Indexed by the value of the enum, so None is 0 and serves as the measure for the other two.
    // A fourth way of lending would need a larger array and a higher bound in the loop that
    // compares them.
    Played ways[3];
    for (Lending lending : {Lending::None, Lending::Items, Lending::Texts}) {
        Played& r = ways[static_cast<int>(lending)];
        r = run_async([&]() -> asio::awaitable<Played> {
            Played r;
            // The script is copied into each raw stream, since a stream can play its items only
            // once.
            r.stream = StreamingCompletionResponse::stream(co_await asio::this_coro::executor, "openai",
                                                           std::make_unique<ScriptedRaw>(script, false, nullptr, lending));
            while (auto item = co_await r.stream->next()) {
                // The description has to be made first, because the next line moves the item away.
                r.items.push_back(describe(*item));
                r.raw_items.push_back(std::move(*item));
            }
            if (co_await r.stream->next()) r.items.push_back("item after the end");
            co_return r;
        }());
    }
    for (int way = 1; way < 3; ++way) {
        EXPECT_EQ(ways[way].items, ways[0].items) << "lending way " << way;
        EXPECT_EQ(choice_text(ways[way].stream->choice), choice_text(ways[0].stream->choice)) << "lending way " << way;
    }
    // Played holds a unique_ptr and cannot be copied, and an array element is not moved on return
    // unless told to.
    return std::move(ways[0]);
}

// Assistant content as its stored JSON, tool-call ids masked (minted ones differ per run).
std::string choice_text(const std::vector<AssistantContent>& choice) {
    auto v = json::to_value(choice);
    // Only tool calls get their id masked. Reasoning ids such as "rs_1" stay visible and are
    // compared.
    for (auto& b : v.raw()) {
        if (b["type"] == "toolcall") b["id"] = "*";
    }
    return v.dump();
}

TEST(StreamingResponse, raw_item_scripts_give_items_and_the_assembled_message) {
    struct Case {
        const char* name;
        std::vector<Result> script;
        // May be shorter than the script. Starts of blocks, ends of text blocks, ends under Drop
        // or KeepOpen, a repeated end and a second final give no item.
        std::vector<std::string> items;
        const char* choice;  // stored JSON of `choice`
    };
    // Used for an end that restates its block. The streamed text "x" and id "rs_2" both give way
    // to "full thought" and "rs_1".
    Reasoning restated{"rs_1", {ReasoningContent::plain("full thought")}};
    // Its arguments hold everything the streamed input {"q":"x"} holds and n besides. That lets it
    // take over the open input, so the message has one call and not two.
    RawStreamingToolCall whole = RawStreamingToolCall::make(named("call_9"), "search", Value::parse(R"({"q":"x","n":2})"));
    // In the streamed tool call the later non-empty name wins, and the "null" sent ahead of the
    // arguments is passed on as a delta but left out of what is parsed, so the pieces give
    // {"q":"x"}. Its final says Stop and is reported as tool_calls because a call was made. Under
    // KeepOpen "{" fails to parse at the first end, waits, and becomes {} once "}" arrives.
    const Case cases[] = {
        {"empty source", {}, {}, "[]"},
        {"two text deltas", {text("Hel"), text("lo")}, {"text:Hel", "text:lo"}, R"([{"text":"Hello","type":"text"}])"},
        {"text block with parameters only is kept, an empty one is not",
         {raw::TextStart{named("t1"), Value::parse(R"({"cite":[1]})")}, raw::TextEnd{named("t1")},
          raw::TextStart{named("t2"), std::nullopt}, raw::ReasoningDelta{"r", indexed(0, 0), std::nullopt}},
         {"think:r"},
         R"([{"additional_params":{"cite":[1]},"text":"","type":"text"},{"content":[{"content":{"text":"r"},"type":"text"}],"id":null,"type":"reasoning"}])"},
        {"reasoning closes the open text block",
         {text("a"), raw::ReasoningDelta{"r", indexed(0, 0), std::nullopt}, text("b")},
         {"text:a", "think:r", "text:b"},
         R"([{"text":"a","type":"text"},{"content":[{"content":{"text":"r"},"type":"text"}],"id":null,"type":"reasoning"},{"text":"b","type":"text"}])"},
        {"announcing an earlier key sends text back to its block",
         {raw::TextStart{named("t1"), std::nullopt}, text("a"), raw::ReasoningStart{indexed(0, 0), std::nullopt},
          raw::TextStart{named("t1"), std::nullopt}, text("b")},
         {"text:a", "text:b"},
         R"([{"text":"ab","type":"text"},{"content":[],"id":null,"type":"reasoning"}])"},
        {"streamed tool call: names restate, null placeholder, end parses",
         {name_delta(indexed(0), "get_w"), name_delta(indexed(0), "get_weather"), name_delta(indexed(0), ""),
          args_delta(indexed(0), "null"), args_delta(indexed(0), R"({"q":)"), args_delta(indexed(0), R"("x"})"),
          end_of(indexed(0)), final_of(FinishReason::Kind::Stop)},
         {"name:get_w", "name:get_weather", "name:", "args:null", R"(args:{"q":)", R"(args:"x"})",
          R"(call:get_weather{"q":"x"})", "final:\"tool_calls\""},
         R"([{"additional_params":null,"function":{"arguments":{"q":"x"},"name":"get_weather"},"id":"*","signature":null,"type":"toolcall"}])"},
        {"malformed arguments under Fail give an error and the stream goes on",
         {name_delta(indexed(0), "f"), args_delta(indexed(0), "{oops"), end_of(indexed(0)), text("after")},
         {"name:f", "args:{oops",
          "error:ResponseError: tool call `f` arrived with malformed JSON input: key must be a string at line 1 column 2",
          "text:after"},
         R"([{"text":"after","type":"text"}])"},
        {"policies: drop, empty object, keep open",
         {name_delta(indexed(0), "a"), args_delta(indexed(0), "{"), end_of(indexed(0), UnparseableInputPolicy::Drop),
          name_delta(indexed(1), "b"), args_delta(indexed(1), "{"), end_of(indexed(1), UnparseableInputPolicy::EmptyObject),
          name_delta(indexed(2), "c"), args_delta(indexed(2), "{"), end_of(indexed(2), UnparseableInputPolicy::KeepOpen),
          args_delta(indexed(2), "}"), end_of(indexed(2)), end_of(indexed(2))},
         {"name:a", "args:{", "name:b", "args:{", "call:b{}", "name:c", "args:{", "args:}", "call:c{}"},
         R"([{"additional_params":null,"function":{"arguments":{},"name":"b"},"id":"*","signature":null,"type":"toolcall"},{"additional_params":null,"function":{"arguments":{},"name":"c"},"id":"*","signature":null,"type":"toolcall"}])"},
        {"a whole call consumes the one keyless input it subsumes",
         {name_delta(indexed(0), "search"), args_delta(indexed(0), R"({"q":"x"})"), whole},
         {"name:search", R"(args:{"q":"x"})", R"(call:search{"n":2,"q":"x"})"},
         R"([{"additional_params":null,"function":{"arguments":{"n":2,"q":"x"},"name":"search"},"id":"*","provider":{"call_id":"call_9"},"signature":null,"type":"toolcall"}])"},
        {"reasoning deltas then a signed end; a restated end replaces the content",
         {raw::ReasoningDelta{"a", indexed(0, 0), "rs_1"}, raw::ReasoningDelta{"b", indexed(0, 0), std::nullopt},
          raw::ReasoningEnd{indexed(0, 0), std::nullopt, "sig", false},
          raw::ReasoningDelta{"x", indexed(1, 0), "rs_2"}, raw::ReasoningEnd{indexed(1, 0), restated, std::nullopt, false},
          raw::ReasoningEnd{named("never"), std::nullopt, "s2", false}},
         {"think:a", "think:b", "reasoning:ab", "think:x", "reasoning:full thought", "reasoning:"},
         R"([{"content":[{"content":{"signature":"sig","text":"ab"},"type":"text"}],"id":"rs_1","type":"reasoning"},{"content":[{"content":{"text":"full thought"},"type":"text"}],"id":"rs_1","type":"reasoning"},{"content":[{"content":{"signature":"s2","text":""},"type":"text"}],"id":null,"type":"reasoning"}])"},
        {"only the first final counts, errors pass, unknown payloads pass",
         {final_of(FinishReason::Kind::Stop), Result(CompletionError::provider("boom")), final_of(FinishReason::Kind::Length),
          UnknownPayload{Value::parse(R"({"x":1})")}},
         {"final:\"stop\"", "error:ProviderError: boom", R"(unknown:{"x":1})"},
         "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Played r = run_script(c.script);
        EXPECT_EQ(r.items, c.items);
        // Calls that failed or were dropped must be missing here, even though their deltas were
        // already shown to the reader.
        EXPECT_EQ(choice_text(r.stream->choice), c.choice);
    }
}

TEST(StreamingResponse, ids_tie_deltas_to_their_call_and_reasoning) {
    Played r = run_script({name_delta(indexed(0), "f"), args_delta(indexed(0), "{}"), end_of(indexed(0)),
                        raw::ReasoningDelta{"a", indexed(0, 0), std::nullopt}, raw::ReasoningEnd{indexed(0, 0), std::nullopt, "s", false},
                        raw::ReasoningEnd{indexed(0, 0), std::nullopt, "s2", false}});
    // Both the index and the kind are checked: a missing item or an error in its place throws
    // instead of being read as content.
    auto content = [&](std::size_t i) -> const StreamedAssistantContent& { return std::get<StreamedAssistantContent>(r.raw_items.at(i)); };
    const auto& d0 = std::get<streamed::ToolCallDelta>(content(0));
    // No id came over the wire for this call, so one of 21 characters was minted. The deltas and
    // the finished call must share it, since it is how a reader joins them.
    EXPECT_EQ(d0.internal_call_id.size(), 21u);
    EXPECT_EQ(std::get<streamed::ToolCallDelta>(content(1)).internal_call_id, d0.internal_call_id);
    EXPECT_EQ(std::get<streamed::ToolCall>(content(2)).internal_call_id, d0.internal_call_id);
    const auto& rd = std::get<streamed::ReasoningDelta>(content(3));
    // The reasoning deltas have an id of their own kind, which ties them to the finished block.
    EXPECT_EQ(std::get<streamed::Reasoning>(content(4)).correlation_id, rd.correlation_id);
    // A second signature on an ended block is a new block with the same id.
    EXPECT_EQ(std::get<streamed::Reasoning>(content(5)).correlation_id, rd.correlation_id);
}

TEST(StreamingResponse, message_id_identity_and_final_record) {
    Played r = run_script({raw::MessageId{"m-1"}, final_of(FinishReason::Kind::Stop, "m-2")});
    // The id announced during the stream wins over the "m-2" in the final.
    EXPECT_EQ(r.stream->message_id, "m-1");
    EXPECT_EQ(r.stream->identity(), (ResponseIdentity{"m-1", "resp_1", std::nullopt}));
    EXPECT_EQ(r.stream->response->finish_reason, FinishReason::of(FinishReason::Kind::Stop));

    Played only_final = run_script({final_of(std::nullopt, "m-2")});
    // With no id announced before it, the final's own is taken.
    EXPECT_EQ(only_final.stream->message_id, "m-2");
    Played none = run_script({text("x")});
    // Without a final there is no response id either, so the identity is empty although text
    // arrived.
    EXPECT_EQ(none.stream->identity(), ResponseIdentity{});
    EXPECT_FALSE(none.stream->response);
}

TEST(StreamingResponse, a_paused_stream_reads_nothing_and_loses_nothing) {
    std::atomic<int> pulls{0};
    std::vector<Result> script;
    for (int i = 0; i < 50; ++i) script.push_back(text(std::to_string(i).c_str()));
    auto got = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        // Nothing is lent here, so each item costs one call of next and the counter shows exactly
        // how much was read.
        auto s = StreamingCompletionResponse::stream(ex, "p", std::make_unique<ScriptedRaw>(script, false, &pulls));
        std::vector<std::string> seen;
        for (int i = 0; i < 10; ++i) seen.push_back(describe(*co_await s->next()));
        s->pause().pause();
        // Taken after pausing and before the thread starts, so any read during the pause shows as
        // a higher count.
        const int before = pulls.load();
        // Resume from another thread a little later; meanwhile the poll waits.
        std::thread resumer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Checked just before resuming, after the reader has had 100 ms in which to read too
            // much.
            EXPECT_EQ(pulls.load(), before);
            s->pause().resume();
        });
        while (auto item = co_await s->next()) seen.push_back(describe(*item));
        // The loop above can only end after the resume, so the thread is nearly done and joining
        // it does not hold up the stream.
        resumer.join();
        co_return seen;
    }());
    ASSERT_EQ(got.size(), 50u);
    // The order is checked along with the count, so an item lost or repeated around the pause
    // would show.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "text:" + std::to_string(i));
}

TEST(StreamingResponse, abort_while_pending_ends_with_the_blocks_so_far) {
    auto result = run_async([&]() -> asio::awaitable<std::pair<bool, std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto s = StreamingCompletionResponse::stream(
            ex, "p", std::make_unique<ScriptedRaw>(std::vector<Result>{text("Hel"), text("lo")}, true, nullptr));
        // Both texts are read first, so the next call has nothing left and is waiting when the
        // abort comes.
        co_await s->next();
        co_await s->next();
        auto handle = s->abort_handle();
        // The thread gets its own copy of the handle and does not touch the stream itself.
        std::thread aborter([handle] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            handle.abort();
        });
        // An aborted wait must look like a normal end: no item and no error.
        const bool ended = !(co_await s->next());
        aborter.join();
        // Asks once more to see that the end lasts. The two deltas are still joined into one
        // block, so an abort loses nothing that was already read.
        co_return std::pair<bool, std::string>{ended && !(co_await s->next()), choice_text(s->choice)};
    }());
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, R"([{"text":"Hello","type":"text"}])");
}

TEST(StreamingResponse, more_than_64_mib_of_text_ends_with_one_error) {
    const std::string mib(std::size_t(1) << 20, 'x');
    std::vector<Result> script;
    // 63 MiB of text and 1 MiB of reasoning come to 64 MiB exactly, which is still allowed. The
    // single byte of "y" is the first one past the bound, which shows that both kinds are counted
    // together.
    for (int i = 0; i < 63; ++i) script.push_back(raw::TextDelta{mib});
    script.push_back(raw::ReasoningDelta{mib, indexed(0, 0), std::nullopt});
    script.push_back(text("y"));
    script.push_back(text("never read"));
    Played r = run_script(script);
    // 63 texts, one reasoning delta and the error. Neither "y" nor the text after it becomes an
    // item.
    ASSERT_EQ(r.items.size(), 65u);
    EXPECT_EQ(r.items.back(), "error:ResponseError: streamed text and reasoning exceed 64 MiB");
    // The blocks so far are kept.
    ASSERT_EQ(r.stream->choice.size(), 2u);
    // The refused "y" is not in the block either.
    EXPECT_EQ(std::get<Text>(r.stream->choice[0]).text.size(), 63 * mib.size());
}

TEST(PartsAccumulator, arguments_past_the_bound_warn_once_and_take_the_policy) {
    // Has to exist before the accumulator writes its warning, or the warning would not be caught.
    test::LogCapture logs;
    PartsAccumulator acc;
    // Blanks after "{}" are valid JSON, so the input would still parse at any length. The failure
    // below can therefore only come from the bound.
    const std::string half(kToolInputBound / 2, ' ');
    acc.tool_name_delta(indexed(0), "big");
    acc.tool_args_delta(indexed(0), "{}");
    // With the two bytes of "{}" this one fits. A second half would bring the total to more than
    // the bound.
    acc.tool_args_delta(indexed(0), half);
    acc.tool_args_delta(indexed(0), half);  // would pass the bound: refused whole
    acc.tool_args_delta(indexed(0), half);
    acc.tool_args_delta(indexed(0), " ");   // fits again: appended, the mark stays
    std::size_t warnings = 0;
    for (const auto& l : logs.lines()) {
        if (l.find("streamed tool-call input exceeded the accumulation bound") != std::string::npos) ++warnings;
    }
    // Two pieces were refused, but the warning is given once for each input and not for each
    // piece.
    EXPECT_EQ(warnings, 1u);
    ToolInputEnd e;
    e.key = indexed(0);
    e.policy = UnparseableInputPolicy::Fail;
    auto failed = acc.tool_input_end(e);
    ASSERT_TRUE(failed.error);
    EXPECT_STREQ(failed.error->what(),
                 "ResponseError: tool call `big` arrived with malformed JSON input: tool-call input exceeded the accumulation bound");
    // The key was not finished: a later end is an end without streamed input.
    e.name = "big";
    // The failed input is gone by now, so the name has to come with the end itself, and the call
    // gets empty arguments.
    e.policy = UnparseableInputPolicy::EmptyObject;
    auto later = acc.tool_input_end(e);
    ASSERT_TRUE(later.call);
    EXPECT_EQ(later.call->first.function.arguments, Value::parse("{}"));
}

TEST(PartsAccumulator, keyless_inputs_and_subsumption) {
    // An object covers another when it has all of its members, at every depth, and may have more.
    // Arrays get no such freedom: [1,2] does not cover [1].
    EXPECT_TRUE(json_subsumes(Value::parse(R"({"a":{"x":1,"y":2}})"), Value::parse(R"({"a":{"x":1}})")));
    EXPECT_FALSE(json_subsumes(Value::parse(R"({"a":1})"), Value::parse(R"({"a":1,"b":2})")));
    EXPECT_FALSE(json_subsumes(Value::parse("[1,2]"), Value::parse("[1]")));

    auto call = [](const char* args) {
        return ToolCall::from_wire("call_1", ToolFunction{"search", Value::parse(args)});
    };
    PartsAccumulator contradicted;
    contradicted.tool_name_delta(indexed(0), "search");
    const std::string streamed_id = contradicted.tool_args_delta(indexed(0), R"({"q":"x"})");
    // The streamed q is "x" and the whole call says "y", so they are two different calls, and this
    // one keeps the id passed in.
    EXPECT_EQ(contradicted.tool_call(named("call_1"), call(R"({"q":"y"})"), "own"), "own");

    PartsAccumulator two;
    two.tool_name_delta(indexed(0), "search");
    two.tool_name_delta(indexed(1), "search");
    // Two open inputs would both fit. The accumulator does not guess between them, so the call
    // keeps its own id.
    EXPECT_EQ(two.tool_call(named("call_1"), call("{}"), "own"), "own");

    PartsAccumulator repeated;
    repeated.tool_name_delta(indexed(0), "f");
    ToolInputEnd e;
    e.key = indexed(0);
    // An end without any arguments still makes a call as long as the name is known.
    EXPECT_TRUE(repeated.tool_input_end(e).call);
    test::LogCapture logs;
    e.name = "f";
    // The key was finished by the end before, so a repeat gives no second call. This differs from
    // the failed input above, where a later end did give one.
    EXPECT_FALSE(repeated.tool_input_end(e).call);

    PartsAccumulator nameless;
    nameless.tool_args_delta(indexed(0), "{}");
    // Reset so that the name "f" from the part above does not reach this end and fill in the
    // missing name.
    e = ToolInputEnd{};
    e.key = indexed(0);
    e.policy = UnparseableInputPolicy::KeepOpen;
    // There are arguments but no name, so no call can be made yet. KeepOpen holds the input
    // instead of giving it up.
    EXPECT_FALSE(nameless.tool_input_end(e).call);
    EXPECT_EQ(nameless.tool_name_delta(indexed(0), "late").size(), 21u);
    e.policy = UnparseableInputPolicy::Fail;
    // The name has arrived in the meantime, and with the "{}" kept from before even the strict
    // policy gives a call.
    auto done = nameless.tool_input_end(e);
    ASSERT_TRUE(done.call);
    EXPECT_EQ(done.call->first.function.name, "late");
}

}  // namespace
}  // namespace velmora::kiln_core
