// Streaming runs of the assistant against the scripted model peer, watched
// from the chat's room by the npm socket.io client: the segments and tool
// cards a user sees, the run memory left in the run context, the resends of
// failed model calls and the errors shown, with the items kept in app.db.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/ai_tool_id.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/tools/tool_base.hpp"
#include "ai/memory/compactor.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "app/http/socket_io.hpp"
#include "base/db_fixture.hpp"
#include "http_fixture.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "core/temp_dir.hpp"
#include "join_chat.hpp"
#include "run_room.hpp"
#include "support/async.hpp"
#include "support/chat_stream.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace stream_run_test {

using nlohmann::json;
using kiln_core::Message;
namespace ka = kiln_agent;
namespace kc = kiln_core;

// The body has a message but no code member; the resend test relies on that when it checks that
// the shown error carries no code.
Transcript busy(int status) { return status_answer(status, R"({"error":{"message":"busy"}})"); }

// One model turn that says `text` (when not empty) and calls the tools.
Transcript calls_answer(const std::string& text, std::vector<std::pair<std::string, std::string>> calls) {
    // The stream goes in this order: the optional text, one chunk for each call, an empty delta
    // with the finish reason "tool_calls", then [DONE]. Call ids count from 1 within one answer,
    // so the first call of a later turn is "call_1" again.
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    // An empty text adds no piece at all, so a turn that only calls tools opens no text segment.
    if (!text.empty()) t.pieces.push_back({completion_chunk({{"content", text}}), 0});
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int idx = static_cast<int>(i);
        // Each call arrives whole, with name and arguments in a single chunk; the index is what
        // keeps several calls of one turn apart.
        t.pieces.push_back({completion_chunk({{"tool_calls", json::array({{{"index", idx},
                                                                           {"id", "call_" + std::to_string(i + 1)},
                                                                           {"type", "function"},
                                                                           {"function", {{"name", calls[i].first},
                                                                                         {"arguments", calls[i].second}}}}})}}),
                            0});
    }
    t.pieces.push_back({completion_chunk(json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

// One messages-style answer: each block is {"thinking", text}, {"text", text} or
// {"tool_use:NAME", arguments}, streamed as the messages API sends them.
Transcript messages_answer(const std::vector<std::pair<std::string, std::string>>& blocks) {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    // The event name is taken from the data's own "type", so the two lines of an event cannot
    // disagree.
    auto event = [&](const json& data) {
        t.pieces.push_back({"event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n", 0});
    };
    event({{"type", "message_start"},
           {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
                        {"content", json::array()}, {"stop_reason", nullptr}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}});
    // Set by a tool block and read after the loop, where it decides the stop reason of the whole
    // message.
    bool calls = false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& [kind, body] = blocks[i];
        json start, delta;
        if (kind == "thinking") {
            start = {{"type", "thinking"}, {"thinking", ""}};
            delta = {{"type", "thinking_delta"}, {"thinking", body}};
        } else if (kind == "text") {
            start = {{"type", "text"}, {"text", ""}};
            delta = {{"type", "text_delta"}, {"text", body}};
        } else {
            calls = true;
            // substr(9) cuts off "tool_use:", so "tool_use:lookup" names the tool "lookup".
            // Whatever is neither "thinking" nor "text" lands here, and a kind shorter than nine
            // characters would throw. The id uses the block's index: a call in the third block is
            // "toolu_2".
            start = {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(i)}, {"name", kind.substr(9)}, {"input", json::object()}};
            delta = {{"type", "input_json_delta"}, {"partial_json", body}};
        }
        event({{"type", "content_block_start"}, {"index", i}, {"content_block", start}});
        event({{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
        // A thinking block gets a signature delta after its text and before its stop; the other
        // kinds have a single delta.
        if (kind == "thinking") event({{"type", "content_block_delta"}, {"index", i}, {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}});
        event({{"type", "content_block_stop"}, {"index", i}});
    }
    // The stop reason is "tool_use" as soon as one block was a call, whatever its position, and
    // "end_turn" otherwise.
    event({{"type", "message_delta"}, {"delta", {{"stop_reason", calls ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
           {"usage", {{"output_tokens", 7}}}});
    event({{"type", "message_stop"}});
    return t;
}

// Fixture for one streaming run at a time: start() registers the session and builds the context,
// run() drives it to its end, and seen() and types() read what the socket client has received.
// Each start() uses the request id "r1", so a test with several runs removes that session in
// between. Timing, flags and the parent request are changed after start() or SetUp() but before
// the run begins.
class StreamRun : public RunRoom {
protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, so the bodies can use the client
        // without checking for it.
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        ASSERT_TRUE(start_room());
        // An idle limit far above a loaded machine's answer time, short back-offs.
        runner->set_timing({std::chrono::seconds(10), std::chrono::milliseconds(50), std::chrono::milliseconds(80)});
    }

    // A chat run's context over a registered session of "chat-1".
    std::shared_ptr<AiRunContext> start(std::string prompt, std::vector<ka::DynamicTool> tools = {},
                                        std::vector<Message> history = {}, std::size_t max_turns = 10,
                                        ToolList session_tools = {}, AiRunFlags flags = {true, true, true, true, true, true}) {
        // The same history object goes to the session entry and to the context. That is why a test
        // can read through ctx->history what the run left behind.
        auto shared = std::make_shared<SharedHistory>();
        shared->messages = std::move(history);
        auto chat = std::make_shared<ReqChatContext>();
        chat->ai_chat_id = "chat-1";
        // The fixture's cancel token goes both into the session entry and into the context below,
        // so cancel.cancel() in a test reaches the run by either way.
        sessions->insert("r1", std::make_shared<ChatSessionCacheEntry>("", 0, shared, row(), "item-1",
                                                                       std::vector<entity::ai_chat_memory::MemoryTurn>{},
                                                                       std::nullopt, chat, std::move(session_tools), cancel));
        auto r = row();
        // Builds the same agent afresh on demand; the string argument is ignored. The row and the
        // tools are captured by value because the builder outlives this call. As the lambda is a
        // coroutine, its captures live in the closure, not in the coroutine frame, so the closure
        // must stay alive until the coroutine ends; the shared pointer is there to hold it.
        auto builder = std::make_shared<const AgentBuildFn>([r, tools](const std::string&) -> boost::asio::awaitable<ka::Agent> {
            co_return build_agent(r, "", tools);
        });
        return std::make_shared<AiRunContext>(AiRunContext::make("r1", build_agent(r, "", tools), std::move(prompt),
                                                                 flags, max_turns, shared, 2, std::string("chat-1"),
                                                                 builder, {}, cancel));
    }

    // At least one of the two is empty: a run that returns leaves the error empty, one that throws
    // leaves the text empty. Both empty means the run ended quietly without text, as after a
    // cancel during a back-off.
    struct Outcome {
        std::string text;
        std::string error;
    };
    // Blocks the test's thread until the run is over, so a test that has to act during the run
    // needs a second thread. The output type is fixed to std::string; runs with a typed verdict
    // call the runner directly.
    Outcome run(std::shared_ptr<AiRunContext> ctx, AgentRole role = AgentRole::Main) {
        try {
            return {run_async(runner->run_stream<std::string>(std::move(ctx), role)), ""};
        } catch (const std::exception& e) {
            return {"", e.what()};
        }
    }

    // The chat's messages of `type` so far, payloads only.
    std::vector<json> seen(int type) {
        // A snapshot of what has arrived by now. Events travel to the client on their own time, so
        // a test that expects one waits for it first, and a test that expects none sleeps a little
        // before it looks.
        std::vector<json> out;
        for (const auto& l : client->lines()) {
            // Lines without "msg" are the client's other output and are passed over.
            if (l.contains("msg") && l["msg"]["type"] == type) out.push_back(l["msg"]["payload"]);
        }
        return out;
    }
    // The types of the chat's messages in arrival order.
    std::vector<int> types() {
        std::vector<int> out;
        for (const auto& l : client->lines()) {
            if (l.contains("msg")) out.push_back(l["msg"]["type"].get<int>());
        }
        return out;
    }
};

// The result is always "disk 40%". The pointer, when given, is written during the run, so the
// vector must outlive the run and is read after run() has returned.
ka::DynamicTool lookup_tool(std::vector<json>* received = nullptr) {
    return ka::DynamicTool("lookup", "looks up", ka::Value::parse(R"({"type":"object"})"),
                           [received](ka::Value args, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                               // Stores the arguments as the tool gets them, which is the model's
                               // object plus what was added on the way, such as
                               // "__internal_call_id".
                               if (received) received->push_back(args.raw());
                               co_return ka::ToolOutcome::success(ka::ToolOutput::text("disk 40%"));
                           });
}

TEST_F(StreamRun, segments_cards_and_memory_of_a_two_turn_run) {
    // One text delta and a call in the first turn, two text deltas in the second: this gives the
    // three deltas and two segments counted below.
    peer.script({calls_answer("Let me look", {{"lookup", R"({"q":"disk"})"}}), streamed_answer({"done ", "here"})});
    std::vector<json> received;
    auto ctx = start("check the disk", {lookup_tool(&received)}, {Message::user("earlier")});
    auto out = run(ctx);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.text, "done here");
    // The run can return before the client has received its events, so the counts are read only
    // after the last segment is there.
    ASSERT_TRUE(client->wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 71 && l["msg"]["payload"]["context"]["delta"] == "done here";
    }));

    // Deltas carry their segment's id as pid; the segment's 71 has that id and the whole text.
    auto deltas = seen(66);
    ASSERT_EQ(deltas.size(), 3u);
    auto segments = seen(71);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(deltas[0]["pid"], segments[0]["id"]);
    EXPECT_EQ(segments[0]["context"]["delta"], "Let me look");
    EXPECT_EQ(deltas[1]["pid"], segments[1]["id"]);
    EXPECT_EQ(deltas[2]["pid"], segments[1]["id"]);
    EXPECT_NE(segments[0]["id"], segments[1]["id"]);
    // The finished segment has the timestamp of its first delta, here "done ".
    EXPECT_EQ(segments[1]["timestamp"], deltas[1]["timestamp"]);

    // One card opened before the tool ran and closed once; "thinking" after the batch.
    auto cards = seen(68);
    auto dones = seen(69);
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(cards[0]["context"]["toolId"], "lookup");
    EXPECT_EQ(dones[0]["pid"], cards[0]["id"]);
    EXPECT_EQ(dones[0]["context"]["result"], "disk 40%");
    ASSERT_EQ(received.size(), 1u);
    // The tool finds the id of its own card among its arguments, which lets its work be tied to
    // the card the user sees.
    EXPECT_EQ(received[0]["__internal_call_id"], cards[0]["context"]["callId"]);
    auto order = types();
    // Index of the first message of a type at or after `from`. A type that did not come gives the
    // size of the list, so presence is settled by the counts around these comparisons and only the
    // order by the comparisons themselves.
    auto pos = [&](int type, std::size_t from = 0) {
        return std::find(order.begin() + static_cast<std::ptrdiff_t>(from), order.end(), type) - order.begin();
    };
    // The text segment must be closed before the card of the call opens, so the room shows them in
    // the order the model produced them.
    EXPECT_LT(pos(71), pos(68));
    EXPECT_LT(pos(68), pos(69));
    // The search starts at the closed card because a status 76 already came when the stream
    // opened; a search from the start would find that one.
    EXPECT_LT(pos(69), pos(76, static_cast<std::size_t>(pos(69))));
    std::size_t thinking = 0;
    // The comparison adds 0 or 1, so statuses with another stage do not count.
    for (const auto& s : seen(76)) thinking += s["context"]["stage"] == "thinking";
    EXPECT_EQ(thinking, 2u);  // when the stream opened, and after the tool batch

    // The memory: the earlier message, the prompt, the text with the call, the result, the answer.
    {
        // The messages are guarded by the history's mutex, and the session entry shares the
        // object, so the lock is taken even though the run is over.
        std::lock_guard lk(ctx->history->mu);
        const auto& m = ctx->history->messages;
        ASSERT_EQ(m.size(), 5u) << velmora::json::to_text(m);
        EXPECT_EQ(m[0], Message::user("earlier"));
        EXPECT_TRUE(std::holds_alternative<kc::AssistantMessage>(m[2]));
        // The tool's result is kept as a user message, so index 3 is the answer to the call and
        // not a second prompt.
        EXPECT_TRUE(std::holds_alternative<kc::UserMessage>(m[3]));
    }
    // Usage: two model calls.
    EXPECT_EQ(sessions->get("r1")->usage().completions, 2u);

    // The finished segments are stored.
    ASSERT_TRUE(eventually([&] {
        // The rows are read again at each poll, as the segments may reach the database after the
        // run has returned.
        auto rows = run_async(items->select_by_chat_id("chat-1"));
        return std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.get().type == 71; }) == 2;
    }));
}

TEST_F(StreamRun, unknown_request_fails_before_any_model_request) {
    peer.script({streamed_answer({"never"})});
    auto ctx = start("hello");
    // The context is complete and an answer is scripted, but the session is gone before the run
    // begins. The empty request list below therefore shows that the lookup of the session comes
    // before the first model call.
    sessions->remove("r1");
    auto out = run(ctx);
    EXPECT_EQ(out.error, "unknown req_id: r1");
    EXPECT_TRUE(peer.requests().empty());
}

// Each status of the chat, with the attempt when it has one.
std::vector<std::string> stages(const std::vector<json>& statuses) {
    // Turns a status into a short text: stage "retrying" with attempt 2 and maxAttempts 2 becomes
    // "retrying 2/2", while a stage without an attempt stays as it is, such as "thinking".
    std::vector<std::string> out;
    for (const auto& s : statuses) {
        std::string stage = s["context"]["stage"];
        if (s["context"].contains("attempt")) {
            stage += " " + std::to_string(s["context"]["attempt"].get<int>()) + "/" +
                     std::to_string(s["context"]["maxAttempts"].get<int>());
        }
        out.push_back(stage);
    }
    return out;
}

TEST_F(StreamRun, failed_model_calls_are_resent_in_place_or_shown_once) {
    // `requests` counts all model calls of the case, the first included; `shown` says whether
    // exactly one error event must reach the room.
    struct Case {
        std::string name;
        std::vector<Transcript> answers;
        std::size_t requests;
        std::string text;
        bool shown;
    };
    // 503 and 429 are resent, with three requests as the most: two failures still leave room for
    // an answer, a third ends the run. 501 and 404 end it at once, so being a 5xx status is not
    // enough for a resend. The "never" answers would turn up as the run's text if such a resend
    // took place.
    const std::vector<Case> cases = {
        {"503 twice, then an answer", {busy(503), busy(503), streamed_answer({"ok"})}, 3, "ok", false},
        {"429, then an answer", {busy(429), streamed_answer({"ok"})}, 2, "ok", false},
        {"503 three times", {busy(503)}, 3, "", true},
        {"501 at once", {busy(501), streamed_answer({"never"})}, 1, "", true},
        {"404 at once", {busy(404), streamed_answer({"never"})}, 1, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.script(c.answers);
        // The peer's requests and the client's lines pile up over the cases, so each case takes
        // marks here and judges only what came after them.
        const std::size_t before = peer.requests().size();
        const std::size_t errors = seen(64).size(), statuses = seen(76).size();
        auto out = run(start("hello"));
        EXPECT_EQ(peer.requests().size() - before, c.requests);
        if (c.shown) {
            // This fixed text tells the caller that the runner has already dealt with the error,
            // so the caller must not show it a second time.
            EXPECT_EQ(out.error, "stream error already emitted");
            ASSERT_TRUE(eventually([&] { return seen(64).size() == errors + 1; }));
            auto err = seen(64).back()["context"];
            EXPECT_FALSE(err.contains("code")) << err;
            EXPECT_FALSE(err["error"].get<std::string>().empty());
        } else {
            EXPECT_EQ(out.error, "");
            EXPECT_EQ(out.text, c.text);
        }
        // A resend repeats the same request, the prompt last.
        auto reqs = peer.requests();
        // reqs[before] is this case's first request and the later ones are its resends; a case
        // with one request skips the loop. The bodies are parsed, so only the content of the
        // messages counts.
        for (std::size_t i = before + 1; i < reqs.size(); ++i) {
            EXPECT_EQ(json::parse(reqs[i].body)["messages"], json::parse(reqs[before].body)["messages"]);
        }
        // Only a case with three requests gets as far as the second resend, the one that shows the
        // attempt.
        if (c.requests == 3) {
            // The first resend shows "thinking", the second "retrying 2/2"; the
            // status events reach the room on their own time.
            auto mine = [&] {
                // Copied into a local so that both iterators belong to the same vector; each call
                // of seen() returns a new one.
                auto all = seen(76);
                return stages({all.begin() + static_cast<std::ptrdiff_t>(statuses), all.end()});
            };
            EXPECT_TRUE(eventually([&] {
                auto m = mine();
                return std::find(m.begin(), m.end(), "retrying 2/2") != m.end();
            })) << json(mine());
        }
        // Gives a late or doubled error event time to arrive before the exact count is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(seen(64).size(), errors + (c.shown ? 1 : 0));
        sessions->remove("r1");
    }
}

TEST_F(StreamRun, no_resend_once_text_came) {
    Transcript cut;
    cut.headers.emplace_back("content-type", "text/event-stream");
    cut.pieces.push_back({completion_chunk({{"content", "half an answ"}}), 0});
    // Cutting at the full body size lets the text through and then ends the connection, with
    // neither a finish reason nor [DONE]. The failure thus comes after text was shown, where a
    // resend would repeat it.
    cut.cut_after = cut.body_size();
    peer.script({cut, streamed_answer({"never"})});
    auto ctx = start("hello");
    auto out = run(ctx);
    // The second scripted answer stays unused: one delta is enough to turn a failure that might be
    // resent into a shown error.
    EXPECT_EQ(out.error, "stream error already emitted");
    EXPECT_EQ(peer.requests().size(), 1u);
    // The text streamed so far is kept in memory after the prompt, and its segment was shown.
    std::lock_guard lk(ctx->history->mu);
    ASSERT_EQ(ctx->history->messages.size(), 2u);
    EXPECT_EQ(ctx->history->messages[1],
              Message(kc::AssistantMessage{std::nullopt, {kc::AssistantContent::text("half an answ")}}));
    ASSERT_TRUE(client->wait_msg(71));
}

TEST_F(StreamRun, cancel_during_a_backoff_returns_empty_text_without_an_event) {
    // Back-offs of 30 s make sure that the cancel falls inside the wait; with the fixture's 50 ms
    // the resend could come first.
    runner->set_timing({std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(30)});
    peer.script({busy(503), streamed_answer({"never"})});
    auto ctx = start("hello");
    // run() blocks this thread, so the cancel comes from another one. It waits for the first
    // request and then 100 ms more, for the 503 to be read and the back-off to begin.
    std::thread canceller([&] {
        eventually([&] { return peer.requests().size() == 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.cancel();
    });
    auto out = run(ctx);
    // Joined before the checks, as the thread refers to this test's locals.
    canceller.join();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.text, "");
    // The cancelled wait is not followed by the resend, though an answer was ready.
    EXPECT_EQ(peer.requests().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(seen(64).empty());
}

TEST_F(StreamRun, image_refused_with_400_is_dropped_and_the_run_rerun_as_text) {
    peer.script({status_answer(400, R"({"error":{"message":"image input is not supported"}})"), streamed_answer({"text only"})});
    kc::Image img;
    img.data = kc::DocumentSourceKind::base64("iVBORw0KGgo=");
    img.media_type = kc::ImageMediaType::PNG;
    auto base = start("what is this");
    // with_prompt_images() consumes the context it is called on, so only `ctx` may be used from
    // here on.
    auto ctx = std::make_shared<AiRunContext>(std::move(*base).with_prompt_images({kc::UserContent(img)}));
    auto out = run(ctx);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.text, "text only");
    // The refusal costs one request more: the first carries the image, the second has the same run
    // without it.
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_NE(peer.requests()[0].body.find("image_url"), std::string::npos);
    EXPECT_EQ(peer.requests()[1].body.find("image_url"), std::string::npos);
    // The user is told even though the run succeeds: the event has code 40004 and an empty error
    // text, so the code alone says what happened.
    auto err = client->wait_msg(64);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->at("msg")["payload"]["context"]["code"], 40004);
    EXPECT_EQ(err->at("msg")["payload"]["context"]["error"], "");
    // The images are dropped from the context itself, not just from one request, so later requests
    // of this context do not send them again.
    EXPECT_EQ(ctx->prompt_image_count(), 0u);
}

TEST_F(StreamRun, proxy_codes_are_shown_only_with_the_error_switch) {
    for (bool push_error : {true, false}) {
        SCOPED_TRACE(push_error);
        // The JSON object stands behind plain words, so the body as a whole does not parse; the
        // code 41010 has to be found inside the text.
        peer.script({status_answer(403, R"(proxy says {"error":{"code":41010,"message":"quota"}})")});
        auto ctx = start("hello");
        // Changed on the context after start() and before the run, which reads its switches from
        // there.
        ctx->flags.push_error = push_error;
        const auto before = seen(64).size();
        // The same text comes with the switch off, when no event was sent. It means that the error
        // has been handled, not that the user has seen it.
        EXPECT_EQ(run(ctx).error, "stream error already emitted");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        auto errors = seen(64);
        ASSERT_EQ(errors.size(), before + (push_error ? 1 : 0));
        if (push_error) EXPECT_EQ(errors.back()["context"]["code"], 41010);
        sessions->remove("r1");
    }
}

TEST_F(StreamRun, turn_limit_and_cut_answers_mark_a_top_level_request_to_continue) {
    // The turn limit: no event, the driver's history as memory, the mark.
    peer.script({calls_answer("", {{"lookup", "{}"}}), calls_answer("", {{"lookup", "{}"}})});
    // With a limit of one turn and a model that calls a tool each time, the run cannot reach a
    // plain answer and must end at the limit. That is not an error for the caller: the outcome is
    // clean and only the session's mark tells of it.
    auto ctx = start("look twice", {lookup_tool()}, {}, 1);
    auto out = run(ctx);
    EXPECT_EQ(out.error, "");
    // The mark lives in the session entry, so it is read before the session is removed.
    EXPECT_TRUE(sessions->get("r1")->take_auto_continue());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(seen(64).empty());
    sessions->remove("r1");

    // "length": marked with the switch on, not without it, nor for a nested request.
    struct Case {
        bool auto_continue;
        bool nested;
        bool marked;
    };
    // Of the three cases only the first is marked. The second has the switch off; the third has it
    // on but belongs to a parent request.
    for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
        Transcript cut;
        cut.headers.emplace_back("content-type", "text/event-stream");
        cut.pieces.push_back({completion_chunk({{"content", "long"}}), 0});
        // The finish reason "length" means the answer was cut by its token limit; the text before
        // it is still returned as the result.
        cut.pieces.push_back({completion_chunk(json::object(), "length"), 0});
        cut.pieces.push_back({"data: [DONE]\n\n", 0});
        peer.script({cut});
        auto run_ctx = start("write a lot");
        run_ctx->flags.auto_continue = c.auto_continue;
        // A session counts as nested through its parent id, which has to be set before the run
        // looks at it.
        if (c.nested) sessions->get("r1")->set_parent_req_id("parent");
        EXPECT_EQ(run(run_ctx).text, "long");
        EXPECT_EQ(sessions->get("r1")->take_auto_continue(), c.marked);
        sessions->remove("r1");
    }
}

// A built-in tool by name whose repeated-query flag the test sets; its runs are counted.
class CountedTool final : public ToolBase {
public:
    CountedTool(std::string name, bool dedup) : name_(std::move(name)), dedup_(dedup) {}
    // The id is looked up from the name, so the tests use names of built-in tools.
    std::int16_t tool_id() const override { return AiToolId::from_name(name_); }
    bool dedup_in_run() const override { return dedup_; }
    // Ignores the push reference, which is why the tests can pass nullptr.
    ka::DynamicTool as_kiln_tool(DonePushRef) const override {
        // The closure takes a copy of the pointer, not of the number. The counter so outlives this
        // object if need be, and runs() sees the calls of every tool made here, even though this
        // method is const.
        auto runs = runs_;
        return ka::DynamicTool(name_, "counted", ka::Value::parse(R"({"type":"object"})"),
                               [runs](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   ++*runs;
                                   co_return ka::ToolOutcome::success(ka::ToolOutput::text("rows"));
                               });
    }
    int runs() const { return *runs_; }

private:
    std::string name_;
    bool dedup_;
    // Atomic because the tool runs on the run's executor while the test reads the count from its
    // own thread.
    std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(StreamRun, repeated_queries_of_dedup_tools_run_once_per_run) {
    auto devices = std::make_shared<CountedTool>("select_all_device", true);
    auto reads = std::make_shared<CountedTool>("file_read", false);
    // The same query in two turns, members in another order the second time.
    peer.script({calls_answer("", {{"select_all_device", R"({"a":1,"b":"x"})"}, {"file_read", R"({"path":"/a"})"}}),
                 calls_answer("", {{"select_all_device", R"({ "b":"x", "a":1 })"}, {"file_read", R"({"path":"/a"})"}}),
                 streamed_answer({"done"})});
    // Each tool goes in twice: as a DynamicTool that the agent can call, and as a ToolBase in the
    // session's list. Only the latter carries dedup_in_run(), so without the session's list the
    // flag could not be known.
    auto ctx = start("list", {devices->as_kiln_tool(nullptr), reads->as_kiln_tool(nullptr)}, {}, 10,
                     ToolList{devices, reads});
    auto out = run(ctx);
    ASSERT_EQ(out.error, "");
    // The second query differs only in spacing and member order, {"a":1,"b":"x"} against {
    // "b":"x", "a":1 }, and still counts as the same one.
    EXPECT_EQ(devices->runs(), 1);
    // The same arguments twice, but the flag is off, so the tool runs both times.
    EXPECT_EQ(reads->runs(), 2);
    ASSERT_EQ(peer.requests().size(), 3u);
    const std::string skip =
        "tool `select_all_device` was already queried with identical arguments this turn; the result is above, reuse it "
        "instead of calling again.";
    // dump() gives the text with its quotes and escapes, as it stands in the request body. With
    // the quotes included, the note must be the whole string value and not a part of a longer one.
    EXPECT_NE(peer.requests()[2].body.find(json(skip).dump()), std::string::npos);
    // The second request carries the results of the first turn, which were both real; the note
    // belongs to the second turn alone.
    EXPECT_EQ(peer.requests()[1].body.find("already queried"), std::string::npos);
}

TEST_F(StreamRun, idle_model_is_resent_when_nothing_came_and_shown_when_text_came) {
    // The idle limit is 2 s here, against pieces the peer holds back for 20 s, so the limit ends
    // the wait long before the piece comes.
    runner->set_timing({std::chrono::seconds(2), std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    // Silence after the headers, then an answer on the resend.
    peer.script({streamed_answer({"late"}, 20000), streamed_answer({"on time"})});
    auto out = run(start("hello"));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.text, "on time");
    EXPECT_EQ(peer.requests().size(), 2u);
    sessions->remove("r1");

    // Text, then silence: no resend, code 40089, the text kept in memory.
    Transcript stalls;
    stalls.headers.emplace_back("content-type", "text/event-stream");
    // The first piece comes at once and resets nothing for the second: the 20 s before "never"
    // exceed the idle limit after text has already been shown.
    stalls.pieces = {{completion_chunk({{"content", "partial"}}), 0}, {completion_chunk({{"content", "never"}}), 20000}};
    peer.script({stalls, streamed_answer({"never"})});
    auto ctx = start("again");
    out = run(ctx);
    EXPECT_EQ(out.error, "stream error already emitted");
    // Two requests from the first part and one from this run; a resend would make it four.
    EXPECT_EQ(peer.requests().size(), 3u);
    auto err = client->wait_msg(64);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->at("msg")["payload"]["context"]["code"], 40089);
    std::lock_guard lk(ctx->history->mu);
    ASSERT_EQ(ctx->history->messages.size(), 2u);
    EXPECT_EQ(ctx->history->messages[1],
              Message(kc::AssistantMessage{std::nullopt, {kc::AssistantContent::text("partial")}}));
}

TEST_F(StreamRun, cancel_while_a_tool_runs_keeps_the_run_so_far) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    ka::DynamicTool slow("lookup", "slow", ka::Value::parse(R"({"type":"object"})"),
                         [started](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                             started->store(true);
                             // The timer waits on the coroutine's own executor and blocks no
                             // thread, so the run can take notice of the cancel while the tool is
                             // still busy.
                             boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
                             co_await t.async_wait(boost::asio::use_awaitable);
                             co_return ka::ToolOutcome::success(ka::ToolOutput::text("late"));
                         });
    peer.script({calls_answer("looking", {{"lookup", "{}"}}), streamed_answer({"never"})});
    auto ctx = start("look", {slow}, {Message::user("before")});
    std::thread canceller([&] {
        // Cancels only once the tool has really begun; an earlier cancel would hit the model's
        // stream, which is another case.
        eventually([&] { return started->load(); });
        cancel.cancel();
    });
    auto out = run(ctx);
    canceller.join();
    EXPECT_EQ(out.error, "");
    // The text of the cut turn is returned as the result, though no final answer came.
    EXPECT_EQ(out.text, "looking");
    EXPECT_EQ(peer.requests().size(), 1u);
    // The earlier message, the prompt, the text; the unanswered call is dropped.
    std::lock_guard lk(ctx->history->mu);
    // A call without its result must not stay in the history, as the model would be sent an
    // unanswered call in the next run.
    ASSERT_EQ(ctx->history->messages.size(), 3u) << velmora::json::to_text(ctx->history->messages);
    EXPECT_EQ(ctx->history->messages[2],
              Message(kc::AssistantMessage{std::nullopt, {kc::AssistantContent::text("looking")}}));
}

TEST_F(StreamRun, cancel_while_the_model_is_silent_ends_the_run_at_once) {
    // Text, then 20 s of silence: the cancel must end the wait on the stream,
    // not the model's next piece or the idle limit.
    Transcript stalls;
    stalls.headers.emplace_back("content-type", "text/event-stream");
    stalls.pieces = {{completion_chunk({{"content", "partial"}}), 0}, {completion_chunk({{"content", "late"}}), 20000}};
    peer.script({stalls});
    auto ctx = start("wait", {}, {Message::user("before")});
    std::thread canceller([&] {
        // Waits for the delta to reach the room, so "partial" is surely received before the
        // cancel; otherwise the text could be empty.
        eventually([&] { return client->wait_msg(66).has_value(); });
        cancel.cancel();
    });
    auto out = run(ctx);
    canceller.join();
    // Reaching the idle limit after text would give an error instead, so the empty error shows
    // that it was the cancel that ended the wait.
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.text, "partial");
    EXPECT_EQ(peer.requests().size(), 1u);
    std::lock_guard lk(ctx->history->mu);
    ASSERT_EQ(ctx->history->messages.size(), 3u) << velmora::json::to_text(ctx->history->messages);
    EXPECT_EQ(ctx->history->messages[2],
              Message(kc::AssistantMessage{std::nullopt, {kc::AssistantContent::text("partial")}}));
}

TEST_F(StreamRun, model_images_are_saved_in_the_chat_or_dropped_with_the_run_going_on) {
    // Points the data directory at the fixture's temporary one while this test runs, so the images
    // are stored below `dir`.
    ScopedEnv data("VELMORA_DATA_DIR", dir.c_str());
    Transcript page = status_answer(404, "<html>not here</html>");
    page.headers = {{"content-type", "text/html; charset=utf-8"}};
    peer.script({page});
    // The run itself is never started; the context only supplies the session and the chat. The
    // peer's scripted page is therefore there for an image download, not for a model call.
    auto ctx = start("draw");
    const std::string png = "iVBORw0KGgo=";
    struct Case {
        json part;
        std::optional<std::string> media_type;  // none: nothing saved
    };
    // A data URL is accepted as a plain string or under "url", and blanks around the payload are
    // ignored. The media type is kept as written, so "image/jpg" is not changed to "image/jpeg".
    // Another parameter before ";base64", no ";base64", capitals in the type or the scheme, an
    // HTML page and a part without an image all give nothing, without an exception.
    const std::vector<Case> cases = {
        {{{"image_url", "data:image/png;base64,  " + png + "  "}}, "image/png"},
        {{{"image_url", {{"url", "data:image/jpg;base64," + png}}}}, "image/jpg"},
        {{{"image_url", "data:image/png;charset=utf-8;base64," + png}}, std::nullopt},
        {{{"image_url", "data:image/png," + png}}, std::nullopt},
        {{{"image_url", "data:image/JPEG;base64," + png}}, std::nullopt},
        {{{"image_url", "DATA:image/png;base64," + png}}, std::nullopt},
        {{{"image_url", peer.url() + "/missing.png"}}, std::nullopt},
        {{{"text", "no image here"}}, std::nullopt},
    };
    std::size_t saved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part.dump());
        auto img = run_async(runner->handle_stream_image(*ctx, c.part));
        ASSERT_EQ(img.has_value(), c.media_type.has_value());
        if (!img) continue;
        ++saved;
        EXPECT_EQ(img->media_type, *c.media_type);
        EXPECT_EQ(std::filesystem::path(img->path).parent_path(), dir / "chat" / "chat-1" / "images");
        // Twelve base64 characters with one pad character decode to 3 * 3 - 1 = 8 bytes.
        EXPECT_EQ(std::filesystem::file_size(img->path), 8u);
    }
    // Of all the parts only the one with the peer's URL caused a request.
    EXPECT_EQ(peer.requests().size(), 1u);
    // The folder holds exactly the accepted images: refused parts leave no file, and the two saved
    // ones have files of their own although their bytes are equal.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "chat" / "chat-1" / "images"),
                            std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(saved));

    // The run's note lists the saved paths, one line each, after the memory.
    runner->note_generated_images(*ctx, {{"/a.png", "image/png"}, {"/b.jpg", "image/jpeg"}});
    std::lock_guard lk(ctx->history->mu);
    // The history was empty and no run added to it, so the note is the only message. It is stored
    // as a user message, for the next turn to read.
    ASSERT_EQ(ctx->history->messages.size(), 1u);
    EXPECT_EQ(ctx->history->messages[0],
              Message::user("[Generated Images]\n上一轮模型生成的图片已保存为本地文件，用户已在界面看到，需要引用时直接给路径：\n- "
                            "/a.png\n- /b.jpg"));

    // Without a session nothing is downloaded.
    sessions->remove("r1");
    // Without the session there is no chat to save into, so the call gives up before the download;
    // the request count stays at one.
    EXPECT_FALSE(run_async(runner->handle_stream_image(*ctx, {{"image_url", peer.url() + "/x.png"}})));
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(StreamRun, reasoning_is_a_segment_of_its_own_closed_when_the_text_begins) {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    // Reasoning comes in a member of its own beside "content"; the change from one to the other is
    // what separates the two segments.
    t.pieces.push_back({completion_chunk({{"reasoning_content", "Thinking "}}), 0});
    t.pieces.push_back({completion_chunk({{"reasoning_content", "it over"}}), 0});
    t.pieces.push_back({completion_chunk({{"content", "The "}}), 0});
    t.pieces.push_back({completion_chunk({{"content", "answer"}}), 0});
    t.pieces.push_back({completion_chunk(json::object(), "stop"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    peer.script({t});
    auto out = run(start("why"));
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.text, "The answer");
    // The text segment is the last one to close, so the reasoning events are in by then.
    ASSERT_TRUE(client->wait([](const json& l) { return l.contains("msg") && l["msg"]["type"] == 71; }));

    auto thoughts = seen(67);
    auto reasoning = seen(72);
    ASSERT_EQ(thoughts.size(), 2u);
    ASSERT_EQ(reasoning.size(), 1u);
    EXPECT_EQ(reasoning[0]["context"]["delta"], "Thinking it over");
    for (const auto& d : thoughts) EXPECT_EQ(d["pid"], reasoning[0]["id"]);
    auto text = seen(71);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_NE(text[0]["id"], reasoning[0]["id"]);
    EXPECT_EQ(text[0]["context"]["delta"], "The answer");

    // The reasoning ends when the first text delta arrives, not at the end of the stream.
    auto order = types();
    auto first_text = std::find(order.begin(), order.end(), 66);
    auto reasoning_end = std::find(order.begin(), order.end(), 72);
    // Holds only if the reasoning segment 72 arrived before the first text delta 66.
    EXPECT_LT(reasoning_end - order.begin(), first_text - order.begin());

    // Both segments are stored; their deltas are gone once the run's memory is written.
    run_async(agents->save_run_memory("r1"));
    ASSERT_TRUE(eventually([&] {
        auto rows = run_async(items->select_by_chat_id("chat-1"));
        return std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.get().type == 71; }) == 1 &&
               std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.get().type == 72; }) == 1;
    }));
    // Read once and not polled: with the memory written and both segments stored, no delta row may
    // be left.
    auto rows = run_async(items->select_by_chat_id("chat-1"));
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.get().type == 66 || r.get().type == 67; }),
              0);
}

TEST_F(StreamRun, a_messages_style_stream_gives_the_same_segments_and_cards) {
    // Sends the requests to /v1/messages, as checked below. It is set before start(), which calls
    // row() for both the session and the agent.
    provider = 1;
    // The three blocks of the first answer become a reasoning segment, a text segment and a card;
    // the second answer adds one more text segment.
    peer.script({messages_answer({{"thinking", "need the disk"}, {"text", "Let me look"}, {"tool_use:lookup", R"({"q":"disk"})"}}),
                 messages_answer({{"text", "disk is at 40%"}})});
    std::vector<json> received;
    auto out = run(start("check the disk", {lookup_tool(&received)}));
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.text, "disk is at 40%");
    ASSERT_TRUE(client->wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 71 && l["msg"]["payload"]["context"]["delta"] == "disk is at 40%";
    }));
    auto reasoning = seen(72);
    ASSERT_EQ(reasoning.size(), 1u);
    EXPECT_EQ(reasoning[0]["context"]["delta"], "need the disk");
    auto segments = seen(71);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]["context"]["delta"], "Let me look");
    auto cards = seen(68);
    auto dones = seen(69);
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(cards[0]["context"]["toolId"], "lookup");
    EXPECT_EQ(dones[0]["context"]["result"], "disk 40%");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["q"], "disk");

    // The second request sends the call and its result back in the messages form.
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1/messages");
    auto body = json::parse(requests[1].body);
    const auto& messages = body["messages"];
    // At least the prompt, the assistant's message with the call, and the message with its result.
    ASSERT_GE(messages.size(), 3u);
    bool tool_result = false;
    // The result must be in the last message, though it may stand beside other parts there.
    for (const auto& part : messages.back()["content"]) tool_result |= part["type"] == "tool_result";
    EXPECT_TRUE(tool_result) << messages.back().dump();
}

TEST_F(StreamRun, router_and_auditor_runs_read_their_verdicts_and_show_nothing) {
    // Their JSON comes split over deltas, amid prose.
    peer.script({streamed_answer({"Sure: {\"task_kind\":\"direct_", "answer\",\"goal\":\"  g  \",\"language\":\" \",\"title\":\"t\"} ok"}),
                 streamed_answer({"no json here"}),
                 streamed_answer({"{\"allow\":true,\"reason\":\"dropped\",", "\"checked\":\" rm \"}"}),
                 streamed_answer({"{\"allow\":false,\"reason\":\"  \"}"}),
                 streamed_answer({"I would not"})});
    const AiRunFlags router_flags{true, false, false, false, false, false};
    // Calls the runner directly because run() always asks for a std::string.
    auto decision = run_async(runner->run_stream<RouterDecision>(start("hi", {}, {}, 2, {}, router_flags), AgentRole::Router));
    // The object is split inside "direct_answer", so the deltas have to be joined before it is
    // parsed, and the words around it are skipped. "  g  " is trimmed to "g", and the blank
    // language counts as none.
    EXPECT_EQ(decision, (RouterDecision{TaskKind::DirectAnswer, "g", std::nullopt, "t"}));
    sessions->remove("r1");
    decision = run_async(runner->run_stream<RouterDecision>(start("hi", {}, {}, 2, {}, router_flags), AgentRole::Router));
    // An answer without JSON does not fail the run: the decision falls back to MultiStep with
    // nothing else filled in.
    EXPECT_EQ(decision, (RouterDecision{TaskKind::MultiStep, std::nullopt, std::nullopt, std::nullopt}));

    // In the order of the last three scripted answers. When the action is allowed, the reason is
    // emptied and " rm " is trimmed. A refusal with a blank reason gets a fixed one, and an answer
    // without JSON counts as a refusal, so only a readable "allow" lets anything through.
    const std::vector<AuditVerdict> verdicts = {{"", "rm", true},
                                                {"auto audit rejected without a reason", "", false},
                                                {"auto audit returned no parseable verdict", "", false}};
    for (const auto& want : verdicts) {
        sessions->remove("r1");
        auto got = run_async(runner->run_stream<AuditVerdict>(start("audit", {}, {}, 2, {}, AiRunFlags{}), AgentRole::Audit));
        EXPECT_EQ(got, want) << want.reason;
    }
    // One request for each run: an answer that cannot be read is not asked for again.
    EXPECT_EQ(peer.requests().size(), 5u);
    // Nothing of the five runs reached the chat: no text, reasoning or status.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int type : {66, 67, 71, 72, 76}) EXPECT_TRUE(seen(type).empty()) << type;
}

}  // namespace
}  // namespace velmora::test
