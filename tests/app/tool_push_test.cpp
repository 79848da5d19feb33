// Live output of running tool calls as the chat's room receives it: chunks of
// a call's card (type 70), with the whole output kept beside them, also after
// the call's round has ended.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "run_room.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace tool_push_test {

using nlohmann::json;

// Follows the output of a running tool from the chunk callback to a real socket client in the
// chat's room, and to the buffer that keeps the text. A test opens a request and its run, builds a
// shell or device callback for a call, feeds it pieces, and reads the type 70 rows the client
// received. Delivery is asynchronous, so rows are polled for, while the buffer can be checked
// under its lock once feeding is done. The buffer's own trimming is tested apart, with no room or
// client.
class ToolPush : public RunRoom {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once and the test body does not run, so a host without the
        // package reports a skip instead of a failure.
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        ASSERT_TRUE(start_room());
        // Built on the same session cache that open() fills, so the callbacks can find the
        // requests inserted there.
        chunks = std::make_shared<ToolCallChunkPush>(agents, sessions);
    }

    // A running request of "chat-1" and its run.
    std::shared_ptr<AiRunContext> open(const std::string& req_id) {
        auto chat = std::make_shared<ReqChatContext>();
        chat->ai_chat_id = "chat-1";
        sessions->insert(req_id, std::make_shared<ChatSessionCacheEntry>(
                                     "", 0, std::make_shared<SharedHistory>(), row(), "item-1",
                                     std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, chat,
                                     ToolList{}, CancellationToken{}));
        // The run carries the chat id as well as the session entry does, so a chunk can still find
        // its room after the entry is removed.
        return std::make_shared<AiRunContext>(AiRunContext::make(req_id, kiln_agent::Agent{}, "", AiRunFlags{}, 0,
                                                                 nullptr, 1, std::string("chat-1"), nullptr, {}, {}));
    }
    // The payload rows of one type the room saw, in order.
    std::vector<json> seen(int type) {
        std::vector<json> out;
        for (const auto& l : client->lines()) {
            // The client also reports lines without a message, which are passed over.
            if (l.contains("msg") && l["msg"]["type"] == type) out.push_back(l["msg"]["payload"]);
        }
        return out;
    }
    void feed(const ChunkCallback& cb, std::vector<std::string> pieces) {
        run_async([&]() -> boost::asio::awaitable<void> {
            // Each piece is awaited before the next is given, so the rows come in the order of the
            // pieces.
            for (auto& p : pieces) co_await cb(p);
        }());
    }

    std::shared_ptr<ToolCallChunkPush> chunks;
};

TEST_F(ToolPush, ShellChunksReachTheCardAsTheyComeAndTheBufferKeepsTheText) {
    auto run = open("r1");
    const std::string card = sessions->ensure_tool_item_id("r1", "call-1");
    auto [cb, buffer] = chunks->build_shell_chunk_callback(run, "call-1", "shell_exec");
    // "中" cut across two chunks, a stray continuation byte, an empty piece.
    feed(cb, {"hello ", "\xE4\xB8", "\xAD\n", "bad \x80 byte", ""});
    // Five pieces must give five rows. A shell chunk is pushed even when it has no text to show
    // yet.
    ASSERT_TRUE(eventually([&] { return seen(70).size() == 5; })) << client->lines().size();
    const auto rows = seen(70);
    // "\xE4\xB8" is the start of "中" and is held back, so its row has an empty delta. "\xAD\n"
    // completes the character in the next row. The stray \x80 can belong to no character and
    // becomes U+FFFD, the bytes EF BF BD.
    const std::vector<std::string> deltas = {"hello ", "", "中\n", "bad \xEF\xBF\xBD byte", ""};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& c = rows[i]["context"];
        EXPECT_EQ(c["delta"], deltas[i]) << i;
        EXPECT_EQ(c["callId"], "call-1");
        EXPECT_EQ(c["toolId"], "shell_exec");
        EXPECT_EQ(c["reqId"], "r1");
        EXPECT_EQ(c["runId"], run->run_id);
        // Shell chunks leave the key out altogether instead of sending it empty or null.
        EXPECT_FALSE(c.contains("deviceId")) << c.dump();
        EXPECT_EQ(rows[i]["pid"], card);
    }
    // The buffer is shared with the callback, so its text is copied while the lock is held.
    std::lock_guard lock(buffer->mu);
    EXPECT_EQ(std::string(buffer->kept()), "hello 中\nbad \xEF\xBF\xBD byte");
}

TEST_F(ToolPush, DeviceChunksCarryTheirDeviceAndSkipEmptyText) {
    auto run = open("r1");
    auto cb = chunks->build_device_chunk_callback(run, "call-2", "ssh_shell_exec_batch", "dev-7");
    feed(cb, {"", "up 3 days\n"});
    ASSERT_TRUE(eventually([&] { return !seen(70).empty(); }));
    // The first row proves only that something arrived. The pause gives a wrongly pushed second
    // row time to show before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto rows = seen(70);
    ASSERT_EQ(rows.size(), 1u) << "an empty device chunk pushes nothing";
    EXPECT_EQ(rows[0]["context"]["deviceId"], "dev-7");
    EXPECT_EQ(rows[0]["context"]["delta"], "up 3 days\n");
}

TEST_F(ToolPush, AChunkOfAnEndedRequestReachesItsChatOrIsLoggedOnceAndTheToolGoesOn) {
    auto run = open("r1");
    auto [cb, buffer] = chunks->build_shell_chunk_callback(run, "call-3", "shell_exec");
    // Removed after the callback was built but before its first chunk, so both chunks have to find
    // the room without the session entry.
    sessions->remove("r1");
    // A process that outlives its round still shows its output in the chat's room.
    feed(cb, {"late\n", "more\n"});
    ASSERT_TRUE(eventually([&] { return seen(70).size() == 2; })) << client->lines().size();
    EXPECT_EQ(seen(70)[1]["context"]["delta"], "more\n");
    EXPECT_EQ(seen(70)[1]["context"]["reqId"], "r1");
    {
        std::lock_guard lock(buffer->mu);
        EXPECT_EQ(std::string(buffer->kept()), "late\nmore\n") << "the output is kept as it is shown";
    }

    // A run that names no chat has nowhere to go: said once per process, kept all the same.
    auto lost = std::make_shared<AiRunContext>(AiRunContext::make("r2", kiln_agent::Agent{}, "", AiRunFlags{}, 0,
                                                                  nullptr, 1, std::nullopt, nullptr, {}, {}));
    // The request r2 was never inserted and the run has no chat, so neither way to a room is open.
    auto [quiet, kept] = chunks->build_shell_chunk_callback(lost, "call-4", "shell_exec");
    auto dev = chunks->build_device_chunk_callback(lost, "call-4", "telnet_shell_exec_batch", "dev-1");
    LogCapture log;
    feed(quiet, {"a\n", "b\n", "c\n"});
    feed(dev, {"late\n"});
    // Three failed chunks give one line, since the callback remembers that it has already
    // reported. The device callback for the same call keeps its own count and logs its own line.
    EXPECT_EQ(log.count("[ai] 推送实时回显失败 call_id=call-4 tool_id=shell_exec error=unknown req_id: r2"), 1u);
    EXPECT_EQ(log.count("[ai] 推送设备回显失败 call_id=call-4 device_id=dev-1 error=unknown req_id: r2"), 1u);
    // The direct push throws where the callbacks only log, so a failure to show output does not
    // stop the tool.
    EXPECT_THROW(chunks->push_for_device(*lost, "call-4", "shell_exec", std::nullopt, "x"), Error);
    std::lock_guard lock(kept->mu);
    EXPECT_EQ(std::string(kept->kept()), "a\nb\nc\n") << "the output is kept even when nobody sees it live";
}

TEST(OutputBufferCap, KeepsTheNewestBytesFromACharacterBoundaryWithAbsoluteOffsets) {
    OutputBuffer buf(10);
    buf.append("0123456789");
    EXPECT_EQ(buf.kept(), "0123456789");
    // Twelve bytes against a cap of ten drop the first two. The window then starts at offset 2 and
    // ends at 12, counted from the start of the stream.
    buf.append("ab");
    EXPECT_EQ(buf.kept(), "23456789ab");
    EXPECT_EQ(buf.kept_start(), 2u);
    EXPECT_EQ(buf.end(), 12u);
    EXPECT_EQ(buf.since(0), "23456789ab") << "an offset before the window reads from its start";
    // Offset 10 lies eight bytes into a window that starts at 2, which leaves "ab". Offset 12 is
    // the end and reads as empty.
    EXPECT_EQ(buf.since(10), "ab");
    EXPECT_EQ(buf.since(12), "");
    // A cut inside a three-byte character moves on to the next one.
    buf.append("中x");
    // "中x" adds four bytes, so the end moves from 12 to 16 and the window starts at 6. Four
    // digits, "ab", three bytes of "中" and "x" fill the ten bytes exactly.
    EXPECT_EQ(buf.kept(), "6789ab中x");
    EXPECT_EQ(buf.end(), 16u);
    std::string big(5000, 'z');
    // One chunk far larger than the cap replaces the whole window. The end still counts every byte
    // and moves from 16 to 5016.
    buf.append(big);
    EXPECT_EQ(buf.kept(), std::string(10, 'z'));
    EXPECT_EQ(buf.kept_start(), buf.end() - 10);
    EXPECT_EQ(buf.since(buf.end() - 3), "zzz");
    EXPECT_EQ(buf.chars(), 10u);
}

TEST(OutputBufferCap, ALongStreamKeepsItsNewestCharactersAcrossManyDrops) {
    // Chunks of mixed widths, so the cut falls inside characters and the
    // front is erased many times over.
    constexpr std::size_t cap = 8192;
    OutputBuffer buf(cap);
    std::string all;
    // The pieces are one to five bytes wide, which keeps moving the cut to different places within
    // a character.
    const std::string pieces[] = {"a", "é", "中", "😀", "line\n"};
    for (std::size_t i = 0; i < 20000; ++i) {
        std::string chunk;
        // Each chunk joins one to seven pieces, starting at a different piece from round to round.
        for (std::size_t k = 0; k <= i % 7; ++k) chunk += pieces[(i + k) % 5];
        buf.append(chunk);
        all += chunk;
        // The comparison scans the whole window, so it is made only on every 997th round, the
        // first included.
        if (i % 997 != 0) continue;
        // The expected window is worked out from the untrimmed text. With 8200 bytes the cut falls
        // at 8, and it moves forward past bytes of the form 10xxxxxx until a character begins.
        std::size_t start = all.size() > cap ? all.size() - cap : 0;
        while (start < all.size() && (static_cast<unsigned char>(all[start]) & 0xC0) == 0x80) ++start;
        ASSERT_EQ(buf.kept(), std::string_view(all).substr(start)) << i;
        ASSERT_EQ(buf.kept_start(), start);
        ASSERT_EQ(buf.end(), all.size());
        std::size_t chars = 0;
        // Every byte that is not a continuation byte begins one character, so counting those gives
        // the number of characters.
        for (std::size_t j = start; j < all.size(); ++j) chars += (static_cast<unsigned char>(all[j]) & 0xC0) != 0x80;
        ASSERT_EQ(buf.chars(), chars);
    }
}

}  // namespace
}  // namespace velmora::test
