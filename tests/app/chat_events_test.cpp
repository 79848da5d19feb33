// Agent events on their way to the chat's room, its item cache and its table;
// the write-back of a finished run into the chat's memory; deleting a chat
// with everything it holds; rewinding a chat to one of its items.
#include "chat_fixture.hpp"

#include <fmt/format.h>

#include <fstream>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/generated_image.hpp"
#include "ai/session/history_strip.hpp"
#include "core/json/codec.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace chat_events_test {

using nlohmann::json;
using Kind = RespEventAgent::Kind;

// Builds the record shared by text_delta and text_segment events. The run id is fixed at "run",
// which is why the expected payloads below carry "runId":"run", and the parent id is left unset so
// that tests can add it themselves.
RespAgentDelta delta(std::string req_id, std::string text) {
    RespAgentDelta d;
    d.head.req_id = std::move(req_id);
    d.run_id = "run";
    d.delta = std::move(text);
    return d;
}
// A record with nothing but the request id and no parent. It is enough for both the cancel and the
// done event, so their kind comes from the factory function and not from the record.
RespAgentOpen open_of(std::string req_id) { return RespAgentOpen{RespAgentBase{std::move(req_id), std::nullopt}}; }

// The types of the messages the client saw for the request, in order.
std::vector<int> seen_types(NodeClient& c, const std::string& req_id) {
    // Reads what has arrived at the moment of the call and does not wait. A caller first waits for
    // a message sent after the ones it wants to count, otherwise the list may be short.
    std::vector<int> out;
    for (const auto& l : c.lines()) {
        if (!l.contains("msg")) continue;
        const auto& p = l["msg"]["payload"];
        // The default "" leaves out events whose context has no reqId, such as background-shell
        // output, instead of throwing on the missing key.
        if (p.is_object() && p["context"].value("reqId", "") == req_id) out.push_back(l["msg"]["type"]);
    }
    return out;
}

TEST(AgentEventRecords, PayloadsCarryTheirKeysSortedAndOmitWhatIsAbsent) {
    auto d = delta("r", "hi");
    EXPECT_EQ(RespEventAgent::text_delta(d).to_payload().dump(), R"({"delta":"hi","reqId":"r","runId":"run"})");
    // The same record now gets a parent. The key was missing from the payload above because the
    // optional was unset, and here it lands between delta and reqId, where sorting puts it.
    auto with_parent = RespEventAgent::text_delta(d);
    with_parent.set_parent_req_id("p");
    EXPECT_EQ(velmora::json::to_sorted_text(std::get<RespAgentDelta>(with_parent.record())),
              R"({"delta":"hi","parentReqId":"p","reqId":"r","runId":"run"})");
    RespAgentError err;
    err.head.req_id = "r";
    err.code = 40089;
    // An empty error text is still written as "error":"", while an unset code disappears from the
    // payload a few lines down. Absence is decided by the optional being unset, not by the value
    // being empty.
    EXPECT_EQ(RespEventAgent::error(err).to_payload().dump(), R"({"code":40089,"error":"","reqId":"r"})");
    err.code.reset();
    err.error = "boom";
    EXPECT_EQ(RespEventAgent::error(err).to_payload().dump(), R"({"error":"boom","reqId":"r"})");
    EXPECT_EQ(RespEventAgent::status(RespAgentStatus::memory_trimmed("r", 9, 3)).to_payload().dump(),
              R"({"reqId":"r","stage":"memoryTrimmed","tokensAfter":3,"tokensBefore":9})");
    EXPECT_EQ(RespEventAgent::status(RespAgentStatus::retrying("r", 2, 2)).to_payload().dump(),
              R"({"attempt":2,"maxAttempts":2,"reqId":"r","stage":"retrying"})");
    RespAgentSubagentOpen sub;
    sub.head.req_id = "r";
    EXPECT_EQ(RespEventAgent(Kind::SubagentOpen, sub).to_payload()["title"], nullptr);
    // The stored set, and a record that is not the kind's.
    for (int t = 55; t < 90; ++t) {
        const bool stored = t == 61 || t == 62 || t == 63 || t == 64 || t == 65 || (t >= 68 && t <= 69) ||
                            (t >= 71 && t <= 74) || (t >= 77 && t <= 81);
        EXPECT_EQ(RespEventAgent::is_stored(static_cast<std::int16_t>(t)), stored) << t;
    }
    // The constructor checks that the record belongs to the kind: a Done event given a delta
    // record is refused with an Error, so a mismatched pair never gets as far as a payload.
    EXPECT_THROW(RespEventAgent(Kind::Done, delta("r", "x")), Error);
    EXPECT_EQ(RespEventAgent(Kind::ShellDaemonChunk, RespAgentShellDaemonChunk{"x", "c", "p"}).type(), 83);
    EXPECT_FALSE(RespEventAgent(Kind::QuestionAnswered, RespAgentQuestionAnswered{"k", "answered", {}}).req_id());
}

TEST_F(ChatApi, EventsReachTheRoomOnlyWhileTheirRequestRunsAndCarryTheParent) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    auto c = client();
    auto a = agent();
    // No session: nothing anywhere.
    run_async([&]() -> boost::asio::awaitable<void> {
        a->handler_agent_event(RespEventAgent::text_delta(delta("ghost", "x")), kChat);
        co_return;
    }());
    auto e = session("r1");
    // The session's own parent id is what the client must see. The delta below arrives with
    // "producer-set" already filled in, and the payload check expects "parent-1", so the handler
    // overwrites the producer's value.
    e->set_parent_req_id("parent-1");
    run_async([&]() -> boost::asio::awaitable<void> {
        auto d = delta("r1", "piece");
        d.head.parent_req_id = "producer-set";
        // After the chat id come the item id, the parent item id (pid) and the timestamp, all
        // optional. Here the item id is left out and only pid is given, so the delta hangs under
        // "seg-1", the id under which the whole segment is stored further down.
        a->handler_agent_event(RespEventAgent::text_delta(d), kChat, std::nullopt, std::string("seg-1"));
        RespAgentUser u;
        u.head.req_id = "r1";
        u.message = "hello";
        a->handler_agent_event(RespEventAgent::user(u), kChat, std::string("user-item"));
        a->handler_agent_event(RespEventAgent::text_segment(delta("r1", "whole")), kChat, std::string("seg-1"),
                               std::nullopt, std::int64_t{777});
        co_return;
    }());
    auto first = c->wait_msg(66, kChat);
    ASSERT_TRUE(first);
    const auto& payload = (*first)["msg"]["payload"];
    EXPECT_EQ(payload["context"], (json{{"delta", "piece"}, {"parentReqId", "parent-1"}, {"reqId", "r1"}, {"runId", "run"}}));
    EXPECT_EQ(payload["pid"], "seg-1");
    EXPECT_EQ(payload["chat_id"], kChat);
    // No item id was passed for the delta, so one was generated; generated ids are 21 characters
    // long.
    EXPECT_EQ(payload["id"].get<std::string>().size(), 21u);
    // Rows are written after the handler has returned, so the table is polled. Two rows are
    // expected from three events: the user message and the segment, but not the delta.
    ASSERT_TRUE(eventually([&] { return count("ai_chat_item") == "2"; }));
    EXPECT_EQ(count("ai_chat_item", "id = 'user-item' AND type = 65"), "1");
    EXPECT_EQ(count("ai_chat_item", "id = 'seg-1' AND type = 71 AND timestamp = 777"), "1");
    // Stored rows left the cache; the delta stays until the write-back.
    ASSERT_TRUE(eventually([&] { return items()->get_item_cache(kChat)->size() == 1; }));
    EXPECT_EQ(items()->get_item_cache(kChat)->front().type, 66);

    // From here on the request is cancelled but its session still exists. The delta and the status
    // sent next must be dropped, while cancel and done still go out, as the client needs them to
    // close the request.
    sessions()->cancel("r1");
    run_async([&]() -> boost::asio::awaitable<void> {
        a->handler_agent_event(RespEventAgent::text_delta(delta("r1", "late")), kChat);
        a->handler_agent_event(RespEventAgent::status(RespAgentStatus::stage_of("r1", "thinking")), kChat);
        a->handler_agent_event(RespEventAgent::cancel(open_of("r1")), kChat);
        a->handler_agent_event(RespEventAgent::done(open_of("r1")), kChat);
        // Background-shell output has no request: always sent, never kept.
        a->handler_agent_event(RespEventAgent(Kind::ShellDaemonChunk, RespAgentShellDaemonChunk{"out", kChat, "p1"}), kChat);
        co_return;
    }());
    // The shell chunk was sent last, so once it has arrived everything sent before it has too, and
    // the list read next is complete. The chunk itself has no reqId and does not appear in that
    // list.
    ASSERT_TRUE(c->wait_msg(83, kChat));
    EXPECT_EQ(seen_types(*c, "r1"), (std::vector<int>{66, 65, 71, 61, 63}));
    EXPECT_EQ(seen_types(*c, "ghost"), std::vector<int>{});
    ASSERT_TRUE(eventually([&] { return count("ai_chat_item", "type IN (61, 63)") == "2"; }));
    // The one item left is the first delta. The late delta was not cached, and neither was the
    // shell chunk; cancel and done left the cache once their rows were written.
    ASSERT_TRUE(eventually([&] { return items()->get_item_cache(kChat)->size() == 1; }));
    EXPECT_EQ(count("ai_chat_item", "type = 83"), "0");
}

TEST_F(ChatApi, AFailedStoreLogsAndKeepsTheItemAndADeletingChatStoresNothing) {
    // Occupies the id beforehand, so the insert of the event's row under the same id fails in the
    // database.
    store(item("taken", 65, 1, {{"reqId", "old"}}));
    session("r1");
    session("r2", "chat-2");
    // The mark is set while r2 still has a running session, so it is the mark and not a missing
    // request that keeps the item out of both the table and the cache.
    sessions()->mark_deleting("chat-2");
    LogCapture logs;
    run_async([&]() -> boost::asio::awaitable<void> {
        RespAgentUser u;
        u.head.req_id = "r1";
        agent()->handler_agent_event(RespEventAgent::user(u), kChat, std::string("taken"));
        u.head.req_id = "r2";
        agent()->handler_agent_event(RespEventAgent::user(u), "chat-2", std::string("never"));
        co_return;
    }());
    // Only the fixed start of the line is compared; what follows "error=" is the database's own
    // wording.
    const std::string warning = "[ai] 保存ai_chat_item 失败: chat_id=[chat-1] item_id=[taken] error=";
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : logs.lines()) {
            if (l.rfind(warning, 0) == 0) return true;
        }
        return false;
    }));
    ASSERT_TRUE(items()->get_item_cache(kChat));
    EXPECT_EQ(items()->get_item_cache(kChat)->front().id, "taken");
    // The row counted here is the one stored at the start. The failed item lives on in the cache
    // alone.
    EXPECT_EQ(count("ai_chat_item", "id = 'taken'"), "1");
    EXPECT_FALSE(items()->get_item_cache("chat-2")) << "a deleted chat's items are not kept in the cache either";
    EXPECT_EQ(count("ai_chat_item", "id = 'never'"), "0");
}

// Stored items coming faster than their writes: every row but the one that
// cannot be written reaches the table holding the text the room got, and
// leaves the cache; the failing one is logged and stays cached alone.
TEST_F(ChatApi, ABurstOfStoredItemsIsWrittenAsTheRoomSawItAndAFailingRowFailsAlone) {
    store(item("taken", 65, 1, {{"reqId", "old"}}));
    session("r1");
    LogCapture logs;
    std::vector<std::string> ids;
    // Forty ids, of which number 20 collides with the row stored above. The table therefore ends
    // at 40 rows: the old one plus 39 new ones.
    for (int i = 0; i < 40; ++i) ids.push_back(i == 20 ? "taken" : "u" + std::to_string(i));
    run_async([&]() -> boost::asio::awaitable<void> {
        for (const auto& id : ids) {
            RespAgentUser u;
            u.head.req_id = "r1";
            // A line break, quotes and a non-ASCII letter make any difference in escaping between
            // the two ways of producing the text visible in the comparisons at the end of the
            // test.
            u.message = "line " + id + "\n\"quoted\" é";
            agent()->handler_agent_event(RespEventAgent::user(u), kChat, id);
        }
        co_return;
    }());
    ASSERT_TRUE(eventually([&] { return count("ai_chat_item") == "40"; }));
    const std::string warning = "[ai] 保存ai_chat_item 失败: chat_id=[chat-1] item_id=[taken] error=";
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : logs.lines()) {
            if (l.rfind(warning, 0) == 0) return true;
        }
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return items()->get_item_cache(kChat)->size() == 1; }));
    EXPECT_EQ(items()->get_item_cache(kChat)->front().id, "taken");
    // The cached copy holds the new message, while the table still holds the old row under that
    // id, as the next check shows. The failed insert must not replace what was there.
    EXPECT_EQ(items()->get_item_cache(kChat)->front().context["message"], "line taken\n\"quoted\" é");
    EXPECT_EQ(count("ai_chat_item", "id = 'taken' AND json_extract(context, '$.reqId') = 'old'"), "1");
    RespAgentUser u;
    u.head.req_id = "r1";
    u.message = "line u7\n\"quoted\" é";
    // The stored text has to be byte for byte what both serialisers give: the record written
    // directly as sorted text, and the payload built as a JSON value and then dumped. If the two
    // drift apart, rows no longer match what the room was sent.
    EXPECT_EQ(RawDb(file).one("SELECT context FROM ai_chat_item WHERE id = 'u7'"), velmora::json::to_sorted_text(u));
    EXPECT_EQ(RawDb(file).one("SELECT context FROM ai_chat_item WHERE id = 'u7'"),
              RespEventAgent::user(u).to_payload().dump());
}

// A write that goes along with the queued items: its failure is its own, the
// items still reach the table; its success changes its table's cache.
TEST_F(ChatApi, AWriteAlongTheQueuedItemsFailsAloneOrLandsWithThem) {
    // The three items are queued before the step is handed over, so the step may share a write
    // with them. That is the case in which its failure could take them down too.
    session("r1");
    run_async([&]() -> boost::asio::awaitable<void> {
        for (const char* id : {"u1", "u2", "u3"}) {
            RespAgentUser u;
            u.head.req_id = "r1";
            agent()->handler_agent_event(RespEventAgent::user(u), kChat, std::string(id));
        }
        co_return;
    }());
    bool committed = false;
    // A step consists of the lock of its table, the work done on the connection, and a callback
    // for after the commit. This one inserts a row and then throws, so its insert has to be undone
    // and its callback must not run.
    dao_unit::Step refused{memory()->get_dao()->write_lock(),
                           [](db::Connection& c) {
                               c.exec("INSERT INTO ai_chat_memory VALUES ('half', '{}', 1)");
                               throw Error("refused");
                           },
                           [&] { committed = true; }};
    std::string error;
    try {
        // The step's own exception comes back to whoever awaits the call, with its message
        // unchanged. It is not merely logged, as a failed item row is.
        run(items()->write_with_queued(std::move(refused)));
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "refused");
    EXPECT_FALSE(committed);
    ASSERT_TRUE(eventually([&] { return count("ai_chat_item", "id IN ('u1', 'u2', 'u3')") == "3"; }));
    ASSERT_TRUE(eventually([&] { return !items()->get_item_cache(kChat); }));
    // The row "half" was inserted before the throw, so an empty table shows that the step's work
    // was rolled back even though the items beside it were kept.
    EXPECT_EQ(count("ai_chat_memory"), "0");

    // The success path: load must see "kept" right afterwards, which covers the cache update done
    // after the commit, and the count covers the row itself.
    run(items()->write_with_queued(memory()->save_step(kChat, {"kept", {}, std::nullopt})));
    EXPECT_EQ(run(memory()->load(kChat)).summary, "kept");
    EXPECT_EQ(count("ai_chat_memory", "id = 'chat-1'"), "1");
}

kiln_core::Message text_message(const std::string& text, bool assistant = false) {
    if (assistant) return kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text(text)}};
    return kiln_core::Message::user(text);
}

// Without a text the message holds nothing but the picture. Once images are stripped nothing is
// left of such a message, and it has to vanish as a whole instead of being stored empty.
kiln_core::Message with_image(std::optional<std::string> text) {
    kiln_core::UserMessage m;
    if (text) m.content.push_back(kiln_core::UserContent::text(*text));
    kiln_core::Image img;
    img.data = kiln_core::DocumentSourceKind::base64("aGk=");
    img.media_type = kiln_core::ImageMediaType::PNG;
    m.content.push_back(img);
    return m;
}

TEST_F(ChatApi, WriteBackKeepsTurnBoundariesAndStripsInjectedMessagesAndImages) {
    using entity::ai_chat_memory::MemoryTurn;
    // Only the sizes of these turns matter to the result: 2 and 3 messages. They mark where the
    // old turns end in the session's history, and the contents are taken from that history. The
    // last argument below, "i3", becomes the id of the turn for whatever follows them.
    std::vector<MemoryTurn> previous = {{"i1", {json{{"old", 1}}, json{{"old", 2}}}},
                                        {"i2", {json{{"old", 3}}, json{{"old", 4}}, json{{"old", 5}}}}};
    auto e = session("r1", kChat, previous, "i3");
    std::vector<kiln_core::Message> history = {
        kiln_core::Message::user(std::string(kGoalPrefix) + "ship it"),
        kiln_core::Message::user(std::string(kSummaryHeader) + "older talk"),
        text_message("m1"), text_message("m2", true), text_message("m3"), text_message("m4", true),
        with_image("m5 with a picture"), with_image(std::nullopt), text_message("m6", true),
        kiln_core::Message::user(std::string(kTrimNote)), text_message("m7"), text_message("m8", true),
        text_message("m9"), text_message("addon")};
    {
        // The message list is shared state guarded by its own mutex. The inner block releases the
        // lock before save_run_memory runs.
        std::lock_guard lock(e->messages->mu);
        e->messages->messages = history;
    }
    // The same message also ends the history. Registering it as an addon is what makes the
    // write-back leave it out.
    e->set_addon_messages({text_message("addon")});
    auto svc = items();
    svc->push_item_2_cache(kChat, item("delta", 66, 1, {}));
    svc->push_item_2_cache(kChat, item("status", 76, 2, {}));
    svc->push_item_2_cache(kChat, item("pending", 65, 3, {}));
    LogCapture logs;
    run(agent()->save_run_memory("r1"));
    // Of 14 messages, the goal, the summary, the trim note, the bare picture and the addon go,
    // which leaves 9. They are split as m1 and m2 for i1, m3 to m5 for i2, and m6 to m9 for i3, so
    // 3 turns of 2, 3 and 4 messages. Boundaries must be counted over kept messages only: the
    // injected ones in front would otherwise shift every turn.
    EXPECT_EQ(logs.count("[ai] 保存ai_chat_memory 成功: chat_id=[chat-1] 分组:3 数量:9 摘要:3."), 1u);
    auto loaded = run(memory()->load(kChat));
    ASSERT_EQ(loaded.turns.size(), 3u);
    EXPECT_EQ(loaded.turns[0].item_id, "i1");
    EXPECT_EQ(loaded.turns[0].messages.size(), 2u);
    EXPECT_EQ(loaded.turns[1].messages.size(), 3u);
    EXPECT_EQ(loaded.turns[2].item_id, "i3");
    EXPECT_EQ(loaded.turns[2].messages.size(), 4u);
    EXPECT_EQ(loaded.summary, "sum");
    const auto stored = json(entity::ai_chat_memory::flatten(loaded.turns)).dump();
    for (const char* gone : {"ship it", "older talk", "Hot Memory", "aGk=", "addon"}) {
        EXPECT_EQ(stored.find(gone), std::string::npos) << gone;
    }
    // Stripping an image removes the image part only; the text that stood beside it in the same
    // message is kept.
    EXPECT_NE(stored.find("m5 with a picture"), std::string::npos);
    // Transient items went, the stored kind still waiting for its row stayed.
    ASSERT_TRUE(svc->get_item_cache(kChat));
    EXPECT_EQ(svc->get_item_cache(kChat)->size(), 1u);
    EXPECT_EQ(svc->get_item_cache(kChat)->front().id, "pending");
    EXPECT_EQ(RawDb(file).one("SELECT json_extract(messages, '$.scene') IS NULL FROM ai_chat_memory"), "1");
}

// A long command's live chunks stay in the chat's cache for the newest part
// of their card only; other cards and other kinds keep everything.
TEST_F(ChatApi, TheCacheKeepsTheNewestChunksOfACardUpToItsCap) {
    session("r1");
    // Puts the number into the first eight characters and pads with "a" to the wanted size, so a
    // cached row can be traced back to its chunk. With n = 1 and size 100 the text is "00000001"
    // followed by 92 times "a". The card goes in as the item's pid, which is what the cap is
    // counted by.
    auto chunk = [&](const std::string& card, int n, std::size_t size) {
        RespAgentToolCallChunk c;
        c.head.req_id = "r1";
        c.call_id = "call-" + card;
        c.tool_id = "shell_exec";
        c.run_id = "run";
        c.delta = fmt::format("{:08}", n);
        c.delta.resize(size, 'a');
        agent()->handler_agent_event(RespEventAgent(Kind::ToolCallChunk, std::move(c)), kChat, std::nullopt, card);
    };
    agent()->handler_agent_event(RespEventAgent::text_delta(delta("r1", "thinking")), kChat);
    chunk("card-2", 0, 100);
    constexpr int kChunks = 2600;  // about 20 MiB
    for (int n = 0; n < kChunks; ++n) chunk("card-1", n, 8192);
    chunk("card-2", 1, 100);

    const auto cached = items()->get_item_cache(kChat);
    ASSERT_TRUE(cached);
    std::vector<int> kept;
    std::vector<std::string> others;
    std::size_t bytes = 0;
    for (const auto& row : *cached) {
        const std::string text = row.context.value("delta", "");
        if (row.pid == "card-1") {
            kept.push_back(std::stoi(text.substr(0, 8)));
            // Measures the whole context, keys included, so each row weighs somewhat more than its
            // 8192 characters of text.
            bytes += row.context.dump().size();
        } else {
            others.push_back(row.pid.value_or("") + ":" + text);
        }
    }
    EXPECT_EQ(others, (std::vector<std::string>{":thinking", "card-2:00000000" + std::string(92, 'a'),
                                                "card-2:00000001" + std::string(92, 'a')}));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), kChunks - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "the newest, in order";
    // The lower bound allows for a little over one chunk, since dropping works by whole rows. The
    // upper bound leaves room for half a cap on top, so the cache need not be trimmed at every
    // single chunk.
    EXPECT_GE(bytes, ChatItemCache::kChunkTextCap - 9000);
    EXPECT_LE(bytes, ChatItemCache::kChunkTextCap + ChatItemCache::kChunkTextCap / 2);

    // Removing rows gives their bytes back: the card fills up to its cap again.
    AiChatItemService::IdSet ids;
    // Takes the ids of all rows, the delta and the other card's included, so the cache of this
    // chat is emptied completely.
    for (const auto& row : *cached) ids.insert(row.id);
    items()->remove_ids_from_cache(kChat, ids);
    for (int n = 0; n < 1000; ++n) chunk("card-1", n, 8192);
    // 1000 chunks of 8192 characters are about 8 MB and must all stay. Had the bytes of the
    // removed rows still been counted, the oldest chunks would already have been dropped and the
    // number would be lower.
    EXPECT_EQ(items()->get_item_cache(kChat)->size(), 1000u);
}

TEST_F(ChatApi, WriteBackClearsTransientItemsEvenWhenTheMemoryWriteFails) {
    session("r1");
    items()->push_item_2_cache(kChat, item("delta", 66, 1, {}));
    // With the table gone the memory write is certain to fail, yet the call must return normally.
    // A run that has ended has no more use for its transient items, whether or not its memory was
    // saved.
    RawDb(file).exec("DROP TABLE ai_chat_memory");
    LogCapture logs;
    run(agent()->save_run_memory("r1"));
    bool warned = false;
    for (const auto& l : logs.lines()) warned |= l.rfind("[ai] 保存ai_chat_memory 失败: chat_id=[chat-1] error=", 0) == 0;
    EXPECT_TRUE(warned);
    // With its last item gone the chat has no cache entry at all, so the lookup is empty and does
    // not return an empty list.
    EXPECT_FALSE(items()->get_item_cache(kChat));

    // A chat being deleted and a request that is not running write nothing.
    LogCapture quiet;
    items()->push_item_2_cache("chat-2", item("delta", 66, 1, {}, "chat-2"));
    session("r2", "chat-2");
    sessions()->mark_deleting("chat-2");
    run(agent()->save_run_memory("r2"));
    // The deleting mark ends the write-back before it clears anything, so even the transient item
    // is still there.
    EXPECT_TRUE(items()->get_item_cache("chat-2"));
    run(agent()->save_run_memory("nope"));
    // Compares the whole log, so it also shows that the write-back of chat-2 was skipped without a
    // line of its own.
    EXPECT_EQ(quiet.lines(), std::vector<std::string>{"[ai] 未知 req_id: nope ,错误1."});
}

// Puts one row for the chat into each of six tables. In ai_chat and ai_chat_memory the row's id is
// the chat id itself; in the other four the chat stands in chat_id and the row id gets a suffix.
// That is why the checks below query the two groups by different columns.
void seed_chat(RawDb& raw, const std::string& id) {
    raw.exec("INSERT INTO ai_chat VALUES ('" + id + "', 0, 'x', 1, 1)");
    raw.exec("INSERT INTO ai_chat_item VALUES ('" + id + "-i', 65, '" + id + "', 1, '{}', NULL)");
    raw.exec("INSERT INTO ai_chat_memory VALUES ('" + id + "', '{\"summary\":\"\",\"turns\":[],\"scene\":null}', 1)");
    raw.exec("INSERT INTO ai_chat_memory_snapshot VALUES ('" + id + "-s', '" + id + "', 'x', '{}', 1)");
    raw.exec("INSERT INTO ai_file_change (id, state, path, req_id, timestamp, chat_id, after_text) VALUES ('" + id +
             "-f', 0, '/p', 'r', 1, '" + id + "', '')");
    raw.exec("INSERT INTO ai_chat_2_project VALUES ('" + id + "-l', '" + id + "', 'proj')");
}

TEST_F(ChatApi, DeletingAChatCancelsItsRequestsAndRemovesEverythingItHolds) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    {
        RawDb raw(file);
        seed_chat(raw, kChat);
        seed_chat(raw, "keep");
    }
    // The rows were inserted straight into the file, past the DAOs, so their caches have to be
    // loaded before the service can know of them.
    run(dao<AiChatDao>()->load());
    run(dao<AiChatMemoryDao>()->load());
    run(dao<AiChat2ProjectDao>()->load());
    auto folder = run(app.require<ChatFileStore>()->ensure_dir(kChat, "images"));
    std::ofstream(folder / "a.png") << "png";
    auto parent = session("r1");
    auto nested = session("r1-sub");
    sessions()->insert_tool_cancel("r1", "run", "call");
    // A copy of the token taken before the deletion. It shares its state with the one held by the
    // sessions, so it can still be asked after the chat's entries are gone.
    auto tool = *sessions()->get_tool_cancel("r1", "run", "call");
    items()->push_item_2_cache(kChat, item("cached", 66, 1, {}));
    auto activations = app.require<ToolActivationStore>();
    activations->activate(kChat, {"pdf_write"});
    activations->activate("keep", {"pdf_write"});
    auto c = client();

    EXPECT_EQ(envelope("DELETE", std::string("/ai_chat/delete/") + kChat),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    for (const char* table : {"ai_chat", "ai_chat_memory"}) EXPECT_EQ(count(table, "id = 'chat-1'"), "0") << table;
    for (const char* table : {"ai_chat_item", "ai_chat_memory_snapshot", "ai_file_change", "ai_chat_2_project"}) {
        EXPECT_EQ(count(table, "chat_id = 'chat-1'"), "0") << table;
        EXPECT_EQ(count(table, "chat_id = 'keep'"), "1") << table;
    }
    // The folder is the "images" subfolder; its parent is the chat's own folder, which must go
    // along with the file inside.
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path()));
    EXPECT_TRUE(tool.is_cancelled());
    EXPECT_TRUE(parent->cancel_token.is_cancelled());
    EXPECT_TRUE(nested->cancel_token.is_cancelled());
    EXPECT_FALSE(items()->get_item_cache(kChat));
    EXPECT_TRUE(activations->activated(kChat).empty());
    EXPECT_EQ(activations->activated("keep"), std::set<std::string>{"pdf_write"});
    EXPECT_TRUE(sessions()->is_deleting(kChat)) << "late write-backs of the chat are dropped";
    ASSERT_TRUE(c->wait_msg(91, kChat));
    // Leaves time for a second deletion event to arrive before counting. Without the pause a
    // duplicate could come in just after the count and go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int deleted_events = 0;
    for (const auto& l : c->lines()) deleted_events += l.contains("msg") && l["msg"]["type"] == 91;
    EXPECT_EQ(deleted_events, 1);
    EXPECT_FALSE(run(app.require<AiChatMemoryService>()->find_by_id("chat-1")));
}

TEST_F(ChatApi, AFailedDeletionChangesNothingAndLiftsTheMark) {
    {
        RawDb raw(file);
        seed_chat(raw, kChat);
        // Makes the deletion fail at one of its tables. The rows in the other tables must all
        // survive, so the deletes have to share one transaction.
        raw.exec("DROP TABLE ai_file_change");
    }
    run(dao<AiChatDao>()->load());
    auto reply = envelope("DELETE", std::string("/ai_chat/delete/") + kChat);
    EXPECT_EQ(reply["code"], 500) << reply;
    for (const char* table : {"ai_chat", "ai_chat_memory"}) EXPECT_EQ(count(table, "id = 'chat-1'"), "1") << table;
    for (const char* table : {"ai_chat_item", "ai_chat_memory_snapshot", "ai_chat_2_project"}) {
        EXPECT_EQ(count(table, "chat_id = 'chat-1'"), "1") << table;
    }
    EXPECT_TRUE(dao<AiChatDao>()->cache_map().get(kChat)) << "the cache follows the table";
    // A successful deletion leaves the mark in place, but here the chat lives on. With the mark
    // still set, its later events and write-backs would be dropped.
    EXPECT_FALSE(sessions()->is_deleting(kChat));
}

TEST_F(ChatApi, RevertRestoresTheSnapshotOrCutsTheTurnsAndDeletesTheLaterItems) {
    for (auto [id, ts] : {std::pair{"i1", 100}, {"i2", 110}, {"i3", 200}, {"i4", 210}}) {
        store(item(id, 65, ts, {{"reqId", id}}));
    }
    // Exists in the cache only, so it is not part of the four rows counted below nor of the two
    // deletions reported for the first revert.
    items()->push_item_2_cache(kChat, item("i5", 66, 220, {}));
    using entity::ai_chat_memory::MemoryTurn;
    run(memory()->save_turns(kChat, "now", {{"i1", {json{{"role", "user"}}}}, {"i3", {json{{"role", "user"}}}}},
                             std::nullopt));
    // The snapshot belongs to i3 and differs from the current memory in both summary and turns, so
    // the result shows which of the two a revert used.
    run(app.require<AiChatMemorySnapshotService>()->save_snapshot(
        kChat, "i3", {"then", {MemoryTurn{"i1", {json{{"role", "user"}}}}}, std::nullopt}));

    // Refusals change nothing.
    session("r1");
    // A chat with a running request cannot be reverted. The session is removed right after,
    // otherwise the next refusal would be answered with this code instead of its own.
    EXPECT_EQ(envelope("POST", "/ai_chat/revert", json{{"chatId", kChat}, {"itemId", "i3"}}.dump()),
              (json{{"code", 40013}, {"message", nullptr}}));
    sessions()->remove("r1");
    store(item("foreign", 65, 1, {}, "chat-2"));
    // The item exists but belongs to another chat, which is refused as well: an item id alone is
    // not enough to revert to.
    EXPECT_EQ(envelope("POST", "/ai_chat/revert", json{{"chatId", kChat}, {"itemId", "foreign"}}.dump()),
              (json{{"code", 40014}, {"message", nullptr}}));
    EXPECT_EQ(call("POST", "/ai_chat/revert", json{{"chatId", kChat}}.dump()).status, 422u);
    EXPECT_EQ(count("ai_chat_item", "chat_id = 'chat-1'"), "4");

    LogCapture logs;
    EXPECT_EQ(envelope("POST", "/ai_chat/revert", json{{"chatId", kChat}, {"itemId", "i3"}}.dump())["code"], 200);
    // Going back to i3 removes that item too, not just what follows it: i3 at 200 and i4 at 210
    // are the two deleted rows, and i1 and i2 remain.
    EXPECT_EQ(logs.count("[ai] 重新发起回退完成(快照恢复) chat_id=chat-1 item_id=i3 恢复分组:1 删除消息:2"), 1u);
    EXPECT_EQ(ids(envelope("GET", std::string("/ai_chat_item/select_by_chat_id/") + kChat)["data"]),
              (std::vector<std::string>{"i1", "i2"}));
    auto restored = run(memory()->load(kChat));
    EXPECT_EQ(restored.summary, "then");
    ASSERT_EQ(restored.turns.size(), 1u);

    // No snapshot at i1: the turns are cut before its turn.
    EXPECT_EQ(envelope("POST", "/ai_chat/revert", json{{"chatId", kChat}, {"itemId", "i1"}}.dump())["code"], 200);
    // The memory restored above holds the single turn i1. Cutting before it keeps 0 turns, and the
    // rows i1 and i2 are deleted. The summary is not touched by a cut, so it is still "then".
    EXPECT_EQ(logs.count("[ai] 重新发起回退完成(截断兜底) chat_id=chat-1 item_id=i1 保留分组:0 删除消息:2"), 1u);
    auto cut = run(memory()->load(kChat));
    EXPECT_EQ(cut.summary, "then");
    EXPECT_TRUE(cut.turns.empty());
    EXPECT_EQ(count("ai_chat_item", "chat_id = 'chat-1'"), "0");
}

TEST_F(ChatApi, UnreadableMemoryOrSnapshotFailsTheRevertAndLeavesEverything) {
    store(item("i1", 65, 100, {}));
    store(item("i2", 65, 200, {}));
    RawDb raw(file);
    raw.exec(R"(INSERT INTO ai_chat_memory VALUES ('chat-1', '"just text"', 5))");
    raw.exec(R"(INSERT INTO ai_chat_memory_snapshot VALUES ('s1', 'chat-1', 'i2', '{"summary":"s","messages":[]}', 1))");
    run(dao<AiChatMemoryDao>()->load());
    EXPECT_NE(error_of(memory()->load(kChat)), "no error");
    // At i1 there is no snapshot, so the revert needs the memory and fails on it. At i2 a snapshot
    // exists but cannot be read, and the revert must fail there too instead of falling back to
    // cutting turns. The flat form with "messages" is accepted for a chat's memory, but not for a
    // snapshot.
    for (const char* at : {"i1", "i2"}) {  // i1: memory a JSON string; i2: a snapshot in the flat form
        auto reply = envelope("POST", "/ai_chat/revert", json{{"chatId", kChat}, {"itemId", at}}.dump());
        EXPECT_EQ(reply["code"], 500) << at << ": " << reply;
    }
    EXPECT_EQ(count("ai_chat_item", "chat_id = 'chat-1'"), "2");
    // Joins text and timestamp into one value, so a rewrite that changed either would show.
    EXPECT_EQ(raw.one("SELECT messages || timestamp FROM ai_chat_memory"), "\"just text\"5");
}

TEST_F(ChatApi, QuestionsAreFoundDeclinedOnceAndABrokenOneFailsClearly) {
    // A question without a state key is an open one. The second question differs in its call id
    // and in having a state, which is what protects it from being declined.
    json open_q = {{"callId", "k1"}, {"toolId", "ask_user"}, {"questions", json::array()}, {"reqId", "r"}, {"runId", "u"}};
    json answered = open_q;
    answered["callId"] = "k2";
    answered["state"] = "answered";
    store(item("q1", 77, 1, open_q));
    store(item("q2", 77, 2, answered));
    auto svc = items();
    auto found = run(svc->find_question(kChat, "k1"));
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->second.state);
    EXPECT_FALSE(run(svc->find_question(kChat, "k9")));
    auto declined = run(svc->decline_pending_questions(kChat));
    ASSERT_EQ(declined.size(), 1u);
    EXPECT_EQ(declined[0].question.call_id, "k1");
    EXPECT_EQ(count("ai_chat_item", "id = 'q1' AND json_extract(context, '$.state') = 'declined'"), "1");
    EXPECT_EQ(count("ai_chat_item", "id = 'q2' AND json_extract(context, '$.state') = 'answered'"), "1");
    // Declining writes the state into the row, so a second pass finds nothing open and returns an
    // empty list.
    EXPECT_TRUE(run(svc->decline_pending_questions(kChat)).empty());

    // Its context is an array where an object is expected. Both calls must report this, even the
    // search for k1, whose own row is fine: skipping the row could hide an open question.
    store(item("q3", 77, 0, json::array({1})));  // before the others: the walk meets it first
    EXPECT_NE(error_of(svc->find_question(kChat, "k1")), "no error");
    EXPECT_NE(error_of(svc->decline_pending_questions(kChat)), "no error");
}

// After the start a decline reads a chat only when a question was written to
// it since its last decline, or the last process left one open in it.
TEST_F(ChatApi, AfterTheStartADeclineReadsOnlyTheChatsAQuestionWasWrittenTo) {
    auto open = [](const std::string& call) {
        return json{{"callId", call}, {"toolId", "ask_user"}, {"questions", json::array()}, {"reqId", "r1"}, {"runId", "u"}};
    };
    // Reads the table directly, past the service's marks. A missing state is shown as "open", so
    // an untouched question can be compared like any other.
    auto state_of = [&](const std::string& call) {
        return RawDb(file).one("SELECT ifnull(json_extract(context, '$.state'), 'open') FROM ai_chat_item "
                               "WHERE json_extract(context, '$.callId') = '" + call + "'");
    };
    using Calls = std::vector<std::string>;
    auto svc = items();
    auto declined = [&] {
        Calls calls;
        for (auto& d : run(svc->decline_pending_questions(kChat))) calls.push_back(d.question.call_id);
        return calls;
    };
    store(item("left", 77, 1, open("k1")));
    // Stored before the start, the question counts as left over from the last process, so the chat
    // is marked and the first decline reads it. That read clears the mark, and the second decline
    // has nothing to do.
    run(svc->start());
    EXPECT_EQ(declined(), Calls{"k1"});
    EXPECT_EQ(declined(), Calls{});
    // A row written past the service marks nothing: the chat is not read.
    store(item("unmarked", 77, 2, open("k2")));
    EXPECT_EQ(declined(), Calls{});
    EXPECT_EQ(state_of("k2"), "open");
    // The service's own insert marks the chat, and the read finds both.
    run(svc->insert(item("inserted", 77, 3, open("k3"))));
    // The mark belongs to the chat, not to the question. Once k3 has marked it, the whole chat is
    // read and k2, passed over before, is declined as well, in timestamp order.
    EXPECT_EQ(declined(), (Calls{"k2", "k3"}));
    // A round's question, stored through the event service.
    session("r1");
    run_async([&]() -> boost::asio::awaitable<void> {
        RespAgentQuestion q;
        q.head.req_id = "r1";
        q.run_id = "u";
        q.call_id = "k4";
        q.tool_id = "ask_user";
        q.questions = ::velmora::json::Value(json::array());
        agent()->handler_agent_event(RespEventAgent(RespEventAgent::Kind::Question, std::move(q)), kChat);
        co_return;
    }());
    // The row is written after the handler returns; the decline is asked only once it is in the
    // table, so its state can be checked before and after.
    ASSERT_TRUE(eventually([&] { return count("ai_chat_item", "json_extract(context, '$.callId') = 'k4'") == "1"; }));
    EXPECT_EQ(state_of("k4"), "open");
    EXPECT_EQ(declined(), Calls{"k4"});
    EXPECT_EQ(state_of("k4"), "declined");
    EXPECT_EQ(declined(), Calls{});
}

TEST_F(ChatApi, MemoryIsReplacedWholeReadInOlderFormsAndFiveSnapshotsRemain) {
    auto mem = memory();
    run(mem->save_turns(kChat, "first", {{"i1", {json{{"role", "user"}}}}}, entity::ai_chat_memory::ChatScene{3, "g", {}}));
    run(mem->save_turns(kChat, "second", {}, std::nullopt));
    RawDb raw(file);
    // The second save carries no scene, and the scene of the first must not survive: it is written
    // as null and not left out. The text is compared exactly, with its keys sorted.
    EXPECT_EQ(raw.one("SELECT messages FROM ai_chat_memory WHERE id = 'chat-1'"), R"({"scene":null,"summary":"second","turns":[]})");

    // The accepted forms: an object with flat messages, a bare array of messages, and turns
    // without a summary. Missing parts are read as an empty summary or no scene. In the third case
    // the one user message becomes one turn; a scene needs no more than its taskKind.
    struct Case {
        std::string stored;
        std::string summary;
        std::size_t turns;
        bool scene;
    } read[] = {
        {R"({"summary":"s","messages":[]})", "s", 0, false},
        {R"([])", "", 0, false},
        {R"([{"role":"user","content":[{"type":"text","text":"q"}]}])", "", 1, false},
        {R"({"turns":[],"scene":{"taskKind":2}})", "", 0, true},
    };
    int n = 0;
    for (const auto& c : read) {
        const std::string id = "m" + std::to_string(n++);
        raw.exec("INSERT INTO ai_chat_memory VALUES ('" + id + "', '" + c.stored + "', 1)");
        // The row was inserted past the DAO, so its cache is reloaded before each read.
        run(dao<AiChatMemoryDao>()->load());
        auto loaded = run(mem->load(id));
        EXPECT_EQ(loaded.summary, c.summary) << c.stored;
        EXPECT_EQ(loaded.turns.size(), c.turns) << c.stored;
        EXPECT_EQ(loaded.scene.has_value(), c.scene) << c.stored;
    }
    // Refused forms: a scene without taskKind, an object with neither turns nor messages, and a
    // bare number. These must fail loudly, since reading them as empty would let the next save
    // replace the stored text.
    for (const char* bad : {R"({"turns":[],"scene":{"goal":"g"}})", R"({"summary":"s"})", R"(7)"}) {
        raw.exec("DELETE FROM ai_chat_memory WHERE id = 'bad'");
        raw.exec(std::string("INSERT INTO ai_chat_memory VALUES ('bad', '") + bad + "', 1)");
        run(dao<AiChatMemoryDao>()->load());
        EXPECT_NE(error_of(mem->load("bad")), "no error") << bad;
    }
    // A chat with no row at all is not an error and gives an empty memory, unlike a row that
    // cannot be read.
    EXPECT_TRUE(run(mem->load("none")).turns.empty());

    auto snapshots = app.require<AiChatMemorySnapshotService>();
    for (int i = 1; i <= 7; ++i) {
        run(snapshots->save_snapshot(kChat, "s" + std::to_string(i), {"sum", {}, std::nullopt}));
    }
    // Seven are saved and five kept, so s1 and s2 have been dropped; the order by rowid shows that
    // the oldest go first.
    EXPECT_EQ(raw.column("SELECT item_id FROM ai_chat_memory_snapshot ORDER BY rowid"),
              (std::vector<std::string>{"s3", "s4", "s5", "s6", "s7"}));
    EXPECT_FALSE(run(snapshots->load_snapshot(kChat, "s1")));
    EXPECT_EQ(run(snapshots->load_snapshot(kChat, "s7"))->summary, "sum");
}

TEST_F(ChatApi, DeletingAChatReleasesWhatOtherPartsHoldForIt) {
    // The callback is registered for the whole process and outlives this test, so the list it
    // writes to is static. The static flag registers it once even if the test is repeated, and the
    // list is cleared for each run.
    static std::vector<std::string> released;
    static const bool registered = (ChatReleaseList::add([](const std::string& id) { released.push_back(id); }), true);
    (void)registered;
    released.clear();
    chat_row("gone", 1, 1);
    EXPECT_EQ(envelope("DELETE", "/ai_chat/delete/gone")["code"], 200);
    EXPECT_EQ(released, std::vector<std::string>{"gone"});
    EXPECT_EQ(count("ai_chat"), "0");
}

TEST_F(ChatApi, ASavedImageIsAnnouncedOnlyByARunThatShowsItsOutput) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    auto c = client();
    session("r1");
    auto push = app.require<GeneratedImagePush>();
    // A fresh context does not show its output, so the first push must be dropped although r1 is
    // running. The second context has the flag set but belongs to r9, which has no session. An
    // image is announced when both conditions hold.
    auto ctx = AiRunContext::make("r1", kiln_agent::Agent{}, "", AiRunFlags{}, 1, nullptr, 1, std::nullopt, nullptr, {},
                                  CancellationToken{});
    auto other = AiRunContext::make("r9", kiln_agent::Agent{}, "", AiRunFlags{}, 1, nullptr, 1, std::nullopt, nullptr, {},
                                    CancellationToken{});
    other.flags.push_text = true;
    run_async([&]() -> boost::asio::awaitable<void> {
        push->push(ctx, GeneratedImage{"/hidden.png", "image/png"});  // the run hides its output
        push->push(other, GeneratedImage{"/nobody.png", "image/png"});  // no running request
        ctx.flags.push_text = true;
        push->push(ctx, GeneratedImage{"/shown.png", "image/png"});
        co_return;
    }());
    auto event = c->wait_msg(81, kChat);
    // The visible image was pushed last, so one announced by mistake would have come in earlier;
    // the path check and the count of one would both catch it.
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["msg"]["payload"]["context"],
              (json{{"mediaType", "image/png"}, {"path", "/shown.png"}, {"reqId", "r1"}, {"runId", ctx.run_id}}));
    ASSERT_TRUE(eventually([&] { return count("ai_chat_item", "type = 81") == "1"; }));
    int images = 0;
    for (const auto& l : c->lines()) images += l.contains("msg") && l["msg"]["type"] == 81;
    EXPECT_EQ(images, 1);
}

}  // namespace
}  // namespace velmora::test
