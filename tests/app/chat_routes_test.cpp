// The chat list and a chat's items over the local API: new chats, titles,
// rename, touch and the list by kind; the item view, keyword search,
// is_running, and the repair of calls and rounds a stopped process left open.
#include "chat_fixture.hpp"

#include "support/log_capture.hpp"

namespace velmora::test {
namespace chat_routes_test {

using nlohmann::json;

TEST_F(ChatApi, InsertMakesAnUntitledUserChatWhateverTheBodySaysAndTellsEverySocket) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    // Two chats of different kinds come first, so the `sort` of 2 below can't come from counting
    // kind 1 alone, which would give 1.
    chat_row("a", 1, 10);
    chat_row("b", 4, 20);
    // Connected before the insert, so the event can't be sent while nobody is listening.
    auto c = client();
    // Every field sent differs from what the server should pick, so a value taken from the body
    // would show up in the checks below.
    auto made = envelope("POST", "/ai_chat/insert",
                         R"({"id":"mine","sort":9,"title":"x","timestamp":1,"type":3})");
    ASSERT_EQ(made["code"], 200) << made;
    const std::string id = made["data"]["id"];
    EXPECT_NE(id, "mine");
    EXPECT_EQ(made["data"]["title"], "new chat");
    EXPECT_EQ(made["data"]["type"], 1);
    EXPECT_EQ(made["data"]["sort"], 2) << "the number of chats of every kind";
    EXPECT_EQ(count("ai_chat", "id = '" + id + "' AND title = 'new chat' AND type = 1"), "1");
    auto event = c->wait_msg(90, id);
    ASSERT_TRUE(event) << "no chat-changed event";
    // The payload is the bare chat id, not the chat row.
    EXPECT_EQ((*event)["msg"]["payload"], id);

    // A background flow's chat is titled from its text and keeps its kind.
    auto task = run(chats()->start_task(std::string(61, 'd'), 3));
    // 61 characters are one over the limit, so the first 60 stay and "..." is added.
    EXPECT_EQ(task.title, std::string(60, 'd') + "...");
    // `sort` is 0 here although chats already exist, unlike the insert route, which stores their
    // count.
    EXPECT_EQ(count("ai_chat", "id = '" + task.id + "' AND type = 3 AND sort = 0"), "1");
    EXPECT_TRUE(c->wait_msg(90, task.id));
}

TEST(ChatTitle, SixtyUnitsStayAndAReferenceIsOneUnit) {
    // The reference is 16 characters long but counts as one unit, so 59 letters plus it make 75
    // characters and still fit the limit of 60.
    const std::string ref = "@[device:web 01]";
    const std::string a60(60, 'a'), a59(59, 'a');
    std::string han;
    // Each of these characters takes three bytes in UTF-8. Cutting after 60 of the 70 shows that
    // characters are counted, as a byte limit would stop after 20.
    for (int i = 0; i < 70; ++i) han += "字";
    std::string han60;
    for (int i = 0; i < 60; ++i) han60 += "字";
    // Text that only resembles a reference is counted character by character: after 59 letters its
    // "@" is unit 60 and the rest is cut. Outer spaces survive, so the trimming seen in rename is
    // not done by `generate_title`.
    struct Case {
        std::string text, title;
    } cases[] = {
        {a60, a60},
        {a60 + "b", a60 + "..."},
        {a59 + ref, a59 + ref},               // the reference is the 60th unit
        {a59 + ref + "b", a59 + ref + "..."}, // and stays whole
        {a60 + ref, a60 + "..."},             // or goes whole
        {a59 + "@[Device:x]", a59 + "@..."},  // not a reference: upper-case kind
        {a59 + "@[device:]", a59 + "@..."},   // nor without a value
        {han, han60 + "..."},
        {"  spaced  ", "  spaced  "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AiChatService::generate_title(c.text), c.title) << c.text;
}

TEST_F(ChatApi, RenameTrimsCutsAndRefusesBlankBeforeLookingTheChatUp) {
    // The odd timestamp lets the later check tell whether a rename touched it.
    auto row = chat_row("c1", 1, 1234, "old");
    // The first case has both faults, an unknown id and a blank title, and gets 40012. That proves
    // the blank check runs before the lookup, which would answer 40011. The ideographic space
    // U+3000 counts as blank too.
    struct Case {
        std::string id, title;
        json expected;
    } refused[] = {
        {"nope", " \t\u3000 ", json{{"code", 40012}, {"message", nullptr}}},
        {"c1", "", json{{"code", 40012}, {"message", nullptr}}},
        {"nope", "title", json{{"code", 40011}, {"message", nullptr}}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(envelope("POST", "/ai_chat/rename", json{{"id", c.id}, {"title", c.title}}.dump()), c.expected)
            << c.id << " / " << c.title;
    }
    EXPECT_EQ(count("ai_chat", "title = 'old'"), "1");
    // Trimming takes the U+3000, spaces and newline off both ends and leaves the space inside
    // "Plan A".
    EXPECT_EQ(envelope("POST", "/ai_chat/rename", json{{"id", "c1"}, {"title", "\u3000 Plan A \n"}}.dump()),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    EXPECT_EQ(count("ai_chat", "title = 'Plan A' AND timestamp = 1234"), "1") << "renaming keeps the list place";
    // Rename cuts like a generated title: 61 characters become 60 plus "...".
    envelope("POST", "/ai_chat/rename", json{{"id", "c1"}, {"title", std::string(61, 'x')}}.dump());
    EXPECT_EQ(count("ai_chat", "title = '" + std::string(60, 'x') + "...'"), "1");
    // A missing title, unlike an empty one, is refused by HTTP status, so this goes through
    // `call()` and not `envelope()`.
    EXPECT_EQ(call("POST", "/ai_chat/rename", R"({"id":"c1"})").status, 422u);
}

TEST_F(ChatApi, ListByKindIsNewestFirstAndTouchMovesAChatToTheHead) {
    // The times don't follow the order of insertion: "fresh" is inserted last but has the lowest
    // time, so it must come out last.
    chat_row("old", 1, 100);
    chat_row("new", 1, 300);
    chat_row("plan", 4, 200);
    chat_row("diag", 3, 400, "new chat");
    chat_row("fresh", 1, 50, "new chat");
    auto list = envelope("GET", "/ai_chat/select_by_type/1");
    EXPECT_EQ(ids(list["data"]), (std::vector<std::string>{"new", "old", "fresh"}));
    EXPECT_EQ(ids(envelope("GET", "/ai_chat/select_by_type/4")["data"]), std::vector<std::string>{"plan"});
    // A valid kind without chats gives an empty array, not the 40015 of an unknown kind.
    EXPECT_EQ(envelope("GET", "/ai_chat/select_by_type/2")["data"], json::array());

    // "old" starts at 100 and must pass "new" at 300, so touching has to give it a time above 300.
    EXPECT_EQ(envelope("POST", "/ai_chat/touch/old")["code"], 200);
    EXPECT_EQ(ids(envelope("GET", "/ai_chat/select_by_type/1")["data"]), (std::vector<std::string>{"old", "new", "fresh"}));
    EXPECT_EQ(envelope("POST", "/ai_chat/touch/nope"), (json{{"code", 40011}, {"message", nullptr}}));

    // These parse as numbers but name no kind, so they are answered inside the envelope.
    for (const char* kind : {"0", "5", "-1"}) {
        EXPECT_EQ(envelope("GET", std::string("/ai_chat/select_by_type/") + kind), (json{{"code", 40015}, {"message", nullptr}}))
            << kind;
    }
    // These fail as path values and get HTTP 400 instead. 32768 is one more than a `std::int16_t`,
    // the type of a chat's kind, can hold, and a plus sign or a fraction is not accepted either.
    for (const char* kind : {"abc", "32768", "+1", "1.0"}) {
        EXPECT_EQ(call("GET", std::string("/ai_chat/select_by_type/") + kind).status, 400u) << kind;
    }
    // Only a user chat waits for its title.
    EXPECT_TRUE(run(chats()->needs_title("fresh")));
    // "diag" has the placeholder title but is of kind 3, "old" is of kind 1 but already titled,
    // and an unknown id answers false instead of failing.
    EXPECT_FALSE(run(chats()->needs_title("diag")));
    EXPECT_FALSE(run(chats()->needs_title("old")));
    EXPECT_FALSE(run(chats()->needs_title("nope")));
}

TEST_F(ChatApi, ItemsAreStoredRowsByTimeThenCacheOnlyRowsEachIdOnce) {
    // "a" and "c" share the time 200 and must come out in that order, after "b" at 100.
    store(item("a", 65, 200, {{"reqId", "r"}}));
    store(item("b", 71, 100, {{"reqId", "r"}}));
    store(item("c", 71, 200, {{"reqId", "r"}}));
    // Belongs to another chat: it must stay out of the listing, and later shows that deletion by
    // id is not limited to the chat passed in.
    store(item("other", 65, 1, {{"reqId", "x"}}, "chat-2"));
    auto svc = items();
    svc->push_item_2_cache(kChat, item("c", 71, 200, {}));   // already stored
    svc->push_item_2_cache(kChat, item("d", 66, 50, {}));    // older than every stored row, still after them
    svc->push_item_2_cache(kChat, item("d", 66, 60, {}));    // a second copy of one id
    // Pushed after "d" with an earlier time, yet listed after it: cached rows keep the order they
    // were pushed in and are not sorted by time.
    svc->push_item_2_cache(kChat, item("e", 76, 10, {}));
    auto listed = envelope("GET", std::string("/ai_chat_item/select_by_chat_id/") + kChat);
    ASSERT_EQ(listed["code"], 200) << listed;
    EXPECT_EQ(ids(listed["data"]), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
    EXPECT_EQ(listed["data"][3]["timestamp"], 50) << "the first cached copy";
    const auto& row = listed["data"][0];
    for (const char* key : {"id", "type", "chat_id", "timestamp", "context", "pid"}) EXPECT_TRUE(row.contains(key)) << key;
    EXPECT_EQ(envelope("GET", "/ai_chat_item/select_by_chat_id/none")["data"], json::array());

    // Deleting by id: the cache first, then rows of any chat.
    EXPECT_EQ(run(svc->delete_by_ids(kChat, {"d", "other"})), 1u);
    EXPECT_EQ(ids(envelope("GET", std::string("/ai_chat_item/select_by_chat_id/") + kChat)["data"]),
              (std::vector<std::string>{"b", "a", "c", "e"}));
    EXPECT_EQ(count("ai_chat_item", "id = 'other'"), "0");
    // The cache still holds "c", which the listing hid behind its stored row, and "e". Taking out
    // both empties the list.
    svc->remove_ids_from_cache(kChat, {"c", "e"});
    EXPECT_FALSE(svc->get_item_cache(kChat)) << "an emptied list leaves the cache";
}

TEST_F(ChatApi, SearchMatchesTheKeywordLiterallyInMessagesAndAnswersOnly) {
    // Each row sits in a chat of its own, so the ids returned tell exactly which text matched. The
    // "plain" row would be found by "%" or "_" if they worked as wildcards, and the "tool" row
    // contains both but is of type 68, which is not searched.
    store(item("p", 65, 1, {{"message", "100% done"}, {"reqId", "r"}}, "pct"));
    store(item("u", 71, 1, {{"delta", "a_b"}, {"reqId", "r"}}, "under"));
    store(item("s", 65, 1, {{"message", "back\\slash"}, {"reqId", "r"}}, "slash"));
    store(item("plain", 71, 1, {{"delta", "axb 100 done"}, {"reqId", "r"}}, "plain"));
    store(item("tool", 68, 1, {{"args", "100% a_b"}, {"reqId", "r"}}, "tool"));
    auto search = [&](const std::string& q) {
        auto e = envelope("GET", "/ai_chat_item/search_chat_ids?q=" + q);
        EXPECT_EQ(e["code"], 200) << q << ": " << e;
        std::vector<std::string> out = e["data"];
        // Sorted because the order of the chats found is not part of what is checked.
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    // The query is URL-encoded: %25 arrives as "%", and %5C below as a backslash.
    EXPECT_EQ(search("%25"), V{"pct"});
    EXPECT_EQ(search("_"), V{"under"});
    EXPECT_EQ(search("%5C"), V{"slash"});
    // Case is ignored, so "DONE" finds "done" in both rows.
    EXPECT_EQ(search("DONE"), (V{"pct", "plain"}));
    // The match runs over the stored JSON text, so the word is found as a key although neither
    // value contains it.
    EXPECT_EQ(search("message"), (V{"pct", "slash"})) << "keys match too";
    EXPECT_EQ(search("%E4%B8%AD"), V{});
    // "%zz" is not a valid escape, so the request is refused with HTTP 400 before any search.
    EXPECT_EQ(call("GET", "/ai_chat_item/search_chat_ids?q=%zz").status, 400u);
    // A blank keyword never reaches the table.
    RawDb(file).exec("DROP TABLE ai_chat_item");
    // Decodes to a space, a tab and a space. With the table gone, an answer of 200 and an empty
    // list is possible only if no query is made.
    EXPECT_EQ(search("+%09+"), V{});
    EXPECT_EQ(envelope("GET", "/ai_chat_item/search_chat_ids")["data"], json::array());
    // A real keyword does reach the missing table, and the failure comes back as code 500 inside a
    // reply whose HTTP status is still 200.
    EXPECT_EQ(envelope("GET", "/ai_chat_item/search_chat_ids?q=x")["code"], 500);
}

TEST_F(ChatApi, IsRunningAnswersTheRequestWhileItRunsThenNull) {
    EXPECT_EQ(envelope("GET", std::string("/ai_chat_item/is_running/") + kChat),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    // No item is stored in this test, so the answer can come only from the live session, and it
    // returns to null as soon as the entry is removed.
    session("req-9");
    EXPECT_EQ(envelope("GET", std::string("/ai_chat_item/is_running/") + kChat)["data"], "req-9");
    sessions()->remove("req-9");
    EXPECT_EQ(envelope("GET", std::string("/ai_chat_item/is_running/") + kChat)["data"], nullptr);
}

TEST_F(ChatApi, RepairClosesOpenCallsAndRoundsOnce) {
    // In c1, call k1 has no type 69 row and round r1 no closing row, while d2 already closes k2.
    // In c2, e2 closes round r2. In c3, "early" comes before the calls for k3 and so closes
    // neither, and "odd" is passed over because its `callId` is a number.
    RawDb raw(file);
    // Rows as a process that stopped mid-round leaves them.
    raw.exec(R"(INSERT INTO ai_chat_item (id, type, chat_id, timestamp, context, pid) VALUES
        ('u1', 65, 'c1', 100, '{"reqId":"r1","parentReqId":"p1","message":"hi"}', NULL),
        ('t1', 68, 'c1', 110, '{"callId":"k1","toolId":"shell","reqId":"r1"}', 'seg'),
        ('t2', 68, 'c1', 120, '{"callId":"k2","reqId":"r1"}', NULL),
        ('d2', 69, 'c1', 130, '{"callId":"k2","reqId":"r1"}', NULL),
        ('x1', 71, 'c1', 150, '{"reqId":"r1","delta":"x"}', NULL),
        ('u2', 65, 'c2', 100, '{"reqId":"r2","parentReqId":null}', NULL),
        ('e2', 63, 'c2', 140, '{"reqId":"r2"}', NULL),
        ('u3', 65, 'c3', 300, '{"reqId":"r3"}', NULL),
        ('early', 69, 'c3', 290, '{"callId":"k3"}', NULL),
        ('t3', 68, 'c3', 310, '{"callId":"k3","toolId":7}', NULL),
        ('t3b', 68, 'c3', 320, '{"callId":"k3","toolId":7}', NULL),
        ('odd', 68, 'c3', 330, '{"callId":5}', NULL))");
    LogCapture logs;
    run(items()->start());
    // Folds context, time and `pid` into one string per row. `coalesce` is needed because joining
    // a NULL `pid` in SQL would make the whole string NULL.
    auto closing = [&](const std::string& where) { return raw.column("SELECT context || '|' || timestamp || '|' || "
                                                                      "coalesce(pid, '-') FROM ai_chat_item WHERE " +
                                                                      where + " ORDER BY timestamp, context"); };
    using V = std::vector<std::string>;
    // Leaves out the two type 69 rows inserted above, so only added ones remain. Each is placed
    // one unit after its call, 110 giving 111, and copies the call's `pid` and its `toolId` with
    // the JSON type kept. The two calls sharing k3 get a row each.
    EXPECT_EQ(closing("type = 69 AND id NOT IN ('d2', 'early')"),
              (V{R"({"callId":"k1","interrupted":true,"result":"exit_code=interrupted","toolId":"shell"}|111|seg)",
                 R"({"callId":"k3","interrupted":true,"result":"exit_code=interrupted","toolId":7}|311|-)",
                 R"({"callId":"k3","interrupted":true,"result":"exit_code=interrupted","toolId":7}|321|-)"}));
    // A round is closed one unit after the last row with its `reqId`: r1 ends at 150 and gives
    // 151. For r3 only u3 at 300 counts, as the later calls in c3 carry no `reqId`, so it gives
    // 301.
    EXPECT_EQ(closing("type = 61"), (V{R"({"interrupted":true,"parentReqId":"p1","reqId":"r1"}|151|-)",
                                       R"({"interrupted":true,"reqId":"r3"}|301|-)"}));
    // Three calls and two rounds, matching the five rows checked above.
    EXPECT_EQ(logs.count("[ai] 收尾上次中断的工具调用 3 条, 对话轮次 2 轮"), 1u);
    // The next start finds everything closed.
    const auto rows = count("ai_chat_item");
    // A fresh capture, so the line logged by the first start can't be counted again.
    LogCapture again;
    run(items()->start());
    EXPECT_EQ(count("ai_chat_item"), rows);
    EXPECT_EQ(again.count("[ai] 收尾上次中断的工具调用 3 条, 对话轮次 2 轮"), 0u);
    // A null parent is copied as null.
    raw.exec(R"(INSERT INTO ai_chat_item VALUES ('u4', 65, 'c4', 5, '{"reqId":"r4","parentReqId":null}', NULL))");
    run(items()->start());
    // The key is present with null here, while r3 above had no such key and got none. The time
    // follows the same rule: 5 becomes 6.
    EXPECT_EQ(closing("type = 61 AND chat_id = 'c4'"), V{R"({"interrupted":true,"parentReqId":null,"reqId":"r4"}|6|-)"});
}

TEST_F(ChatApi, AnUnreadableTableSkipsTheRepairAndTheStartStillSucceeds) {
    RawDb(file).exec("DROP TABLE ai_chat_item");
    LogCapture logs;
    // An exception leaving `start()` would fail the test at this point, so getting past it is half
    // of the check.
    run(items()->start());
    bool logged = false;
    // Compares only the start of each line, because the error text that follows the prefix is not
    // fixed.
    for (const auto& l : logs.lines()) logged |= l.rfind("[ai] 收尾上次中断的记录失败: ", 0) == 0;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace velmora::test
