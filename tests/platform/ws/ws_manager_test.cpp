/*
 * Runs a WsManager against fake sockets and checks message dispatch, room membership, sends that
 * wait, and payload reading. Messages go in as raw JSON text, and Probe handles note what reaches
 * them in a journal owned by the test, so the journal's order is the order of dispatch. Coroutines
 * go through run_async one at a time, and the assertions rely on their effects being complete when
 * it returns. The Reads handle records either the decoded payload or the error text, which lets
 * one expected list cover both outcomes.
 */
#include <gtest/gtest.h>

#include "base/db_fixture.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "platform/ws/fake_socket.hpp"

namespace velmora::test {
namespace ws_manager_test {

struct Keys {
    std::int32_t n = 0;
    std::string text;
};
VELMORA_JSON(Keys, (n, text))

}  // namespace ws_manager_test
}  // namespace velmora::test

// Placed at global scope with the type's full name, which is why the namespaces close above it and
// open again below.
VELMORA_JSON_IMPL(velmora::test::ws_manager_test::Keys);

namespace velmora::test {
namespace ws_manager_test {

using boost::asio::awaitable;

// A handle that notes what reached it.
struct Probe : HandleBase {
    std::string label;
    std::int16_t lo, hi;
    // Borrowed from the test and shared by its probes, so calls to different handles appear in one
    // sequence. The vector must be alive whenever a callback runs.
    std::vector<std::string>* journal;
    bool fail_open = false;
    Probe(std::string l, std::int16_t a, std::int16_t b, std::vector<std::string>* j)
        : label(std::move(l)), lo(a), hi(b), journal(j) {}
    std::string_view name() const override { return label; }
    // Both ends count: with A at 0 to 4 and B at 3 to 9, types 3 and 4 belong to both.
    bool contains_type(std::int16_t t) const override { return t >= lo && t <= hi; }
    awaitable<void> handle_open(WsSocketPtr s) override {
        journal->push_back(label + ":open");
        // Thrown after the journal entry, so a failed open still shows that the handle was called.
        if (fail_open) throw Error("no");
        co_return;
    }
    awaitable<void> handle_close(WsSocketPtr s) override {
        journal->push_back(label + ":close");
        co_return;
    }
    awaitable<void> handle_msg(WsSocketPtr s, WsMessage m) override {
        journal->push_back(label + ":" + std::to_string(m->type));
        co_return;
    }
};

TEST(WsManager, dispatches_by_type_in_registration_order) {
    WsManager ws;
    LogCapture log;
    std::vector<std::string> j;
    auto a = std::make_shared<Probe>("A", 0, 4, &j);
    // The overlap with A makes type 3 reach both handles, while type 1 reaches A alone and -1
    // neither.
    auto b = std::make_shared<Probe>("B", 3, 9, &j);
    a->fail_open = true;
    ws.register_handle(a);
    ws.register_handle(b);
    auto s = std::make_shared<FakeSocket>("s1");
    run_async(ws.handle_connection(s));
    EXPECT_EQ(ws.room_size(WsManager::kAllRoom), 1u);  // a failing open leaves the socket in

    run_async(ws.handle_msg(s, R"({"type":3,"session_id":"x"})"));
    // The array form gives type, session and payload by position, so this one is type 1 and ends
    // as "A:1".
    run_async(ws.handle_msg(s, R"([1,"x",null])"));
    run_async(ws.handle_msg(s, R"({"type":-1,"session_id":"x"})"));
    // The type is a signed 16-bit number, whose largest value is 32767.
    run_async(ws.handle_msg(s, R"({"type":40000,"session_id":"x"})"));               // out of range: dropped
    // A accepts both 1 and 2, so taking either value would leave an extra journal entry.
    run_async(ws.handle_msg(s, R"({"type":1,"type":2,"session_id":"x"})"));          // repeated key: dropped
    run_async(ws.handle_msg(s, R"({"session_id":"x"})"));
    // "B:open" after A's throw shows that one failing handle does not keep the next from being
    // opened.
    EXPECT_EQ(j, (std::vector<std::string>{"A:open", "B:open", "A:3", "B:3", "A:1"}));
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ws] 未找到对应类型的 handle type=-1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ws] 连接回调失败 name=A error=no"), lines.end());

    run_async(ws.handle_disconnect(s));
    // Closing in reverse order would leave "A:close" at the end instead.
    EXPECT_EQ(j.back(), "B:close");
    EXPECT_EQ(ws.room_size(WsManager::kAllRoom), 0u);
}

TEST(WsManager, rooms_and_broadcasts) {
    WsManager ws;
    auto s1 = std::make_shared<FakeSocket>("s1"), s2 = std::make_shared<FakeSocket>("s2");
    // Before any handle registers, a socket still joins the broadcast room.
    run_async(ws.handle_connection(s1));
    std::vector<std::string> j;
    ws.register_handle(std::make_shared<Probe>("A", 0, 0, &j));
    run_async(ws.handle_connection(s2));
    ws.join("chat", s2);
    // A second join of the same socket must not count twice, or the "chat" broadcast below would
    // reach s2 twice.
    ws.join("chat", s2);
    EXPECT_EQ(ws.room_size("chat"), 1u);

    ws.broadcast_all(RespSocketContext{95, "main", std::nullopt});
    ws.broadcast("chat", RespSocketContext{66, "c1", json::Value::parse(R"({"b":1,"a":2})")});
    // A room without members is no error, and neither socket may receive type 1.
    ws.broadcast("nobody", RespSocketContext{1, "x", std::nullopt});
    EXPECT_EQ(s1->types(), std::vector<int>{95});
    EXPECT_EQ(s2->types(), (std::vector<int>{95, 66}));
    // An absent payload is sent as an explicit null, not left out.
    EXPECT_EQ(s2->sent()[0].dump(), R"({"payload":null,"session_id":"main","type":95})");

    // The explicit length 2 keeps the leading zero byte, at which a plain C string would end.
    ws.send_bin(*s2, RespSocketBinContext{83, "r1", std::string("\x00\xff", 2)});
    auto bin = s2->sent().back();
    EXPECT_EQ(bin["payload"]["_placeholder"], true);
    EXPECT_EQ(bin["payload"]["num"], 0);

    // Leaving with an id that is not in the room must do nothing.
    ws.leave("chat", "nobody");
    run_async(ws.handle_disconnect(s2));
    EXPECT_EQ(ws.room_size("chat"), 0u);
    run_async(ws.handle_disconnect(s1));
    // Zero here also proves that s2's disconnect took it out of this room as well as "chat".
    EXPECT_EQ(ws.room_size(WsManager::kAllRoom), 0u);
    auto s3 = std::make_shared<FakeSocket>("s3");
    run_async(ws.handle_connection(s3));
    // The room emptied above must be usable again for a later connection.
    EXPECT_EQ(ws.room_size(WsManager::kAllRoom), 1u);
}

TEST(WsManager, terminal_data_waits_for_a_full_queue_instead_of_being_lost) {
    WsManager ws;
    auto s = std::make_shared<FakeSocket>("s1");
    s->refuse_next(5);
    // The data is a JSON array of byte values: 104 and 105 are "h" and "i". The send must outlast
    // the five refusals and deliver the bytes once.
    run_async(ws.send_msg_wait(s, 3, "t1", "[104,105]"));
    EXPECT_EQ(s->bytes_of(3, "t1"), "hi");
    s->disconnect();
    run_async(ws.send_msg_wait(s, 3, "t1", "[1]"));  // gone: given up at once
    EXPECT_EQ(s->sent().size(), 1u);
}

// A handle reads its record from the message as it came in, text or tree.
TEST(WsManager, a_handle_reads_the_payload_of_a_message_from_its_text) {
    struct Reads : HandleBase {
        std::vector<std::string> got;
        std::string_view name() const override { return "R"; }
        bool contains_type(std::int16_t) const override { return true; }
        awaitable<void> handle_msg(WsSocketPtr, WsMessage m) override {
            try {
                // Throws on a missing or malformed payload, in which case the tree is not read and
                // the catch records the message instead.
                auto k = as_payload<Keys>(*m);
                auto tree = payload_tree(*m);
                got.push_back(std::to_string(k.n) + " " + k.text + " " + (tree ? tree->dump() : "none"));
            } catch (const Error& e) {
                got.push_back(e.what());
            }
            co_return;
        }
    };
    // The first text holds an escaped quote and closing brackets, which a search for the payload's
    // end must not take for structure. Its keys also come in another order than in the dumped
    // tree, where n precedes text. The second has an empty text, hence the two spaces in its
    // result.
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {R"({"type":5,"session_id":"x","payload":{"data":{"text":"a\"]},[","n":-3}}})",
         R"(-3 a"]},[ {"data":{"n":-3,"text":"a\"]},["}})"},
        {R"([5,"x",{"data":{"n":1,"text":""}}])", R"(1  {"data":{"n":1,"text":""}})"},
        {R"({"type":5,"session_id":"x","payload":null})", "payload is empty"},
        {R"({"type":5,"session_id":"x"})", "payload is empty"},
        {R"({"type":5,"session_id":"x","payload":{"data":{"n":"1"}}})", R"(payload invalid: invalid type: string "1", expected i32)"},
        {R"({"type":5,"session_id":"x","payload":{"data":{"n":1}}})", "payload invalid: missing field `text`"},
        // A key given twice is refused, not read as either of its values.
        {R"({"type":5,"session_id":"x","payload":{"data":{"n":1,"text":"","n":2}}})", "payload invalid: duplicate field `n`"},
    };
    WsManager ws;
    auto reads = std::make_shared<Reads>();
    ws.register_handle(reads);
    auto s = std::make_shared<FakeSocket>("s1");
    for (const auto& c : cases) run_async(ws.handle_msg(s, c.text));
    // The same payloads built as trees read alike.
    run_async(ws.handle_message(s, std::make_shared<ReqSocketContext>(ReqSocketContext{
                                       5, "x", json::Value::parse(R"({"data":{"n":1,"text":""}})"), {}})));
    run_async(ws.handle_message(s, std::make_shared<ReqSocketContext>(ReqSocketContext{5, "x", std::nullopt, {}})));
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.expected);
    // Same record as the second text case, so the tree form must give the same string.
    expected.push_back(cases[1].expected);
    expected.push_back("payload is empty");
    EXPECT_EQ(reads->got, expected);
}

}  // namespace
}  // namespace velmora::test
