// The wake bus: signals of background work wait per chat, and one round of
// the chat starts (origin 2) once no request of it runs, with every signal
// queued since in its message.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "ai/runtime/wake_bus.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/sync.hpp"
#include "core/time_util.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace wake_bus_test {

// Drives a wake bus with a round runner that stays suspended until the test releases it, so a test
// decides how long a chat stays busy. The runner and the test body meet in one mutex-guarded
// record of started rounds and their hold tokens, and in the session cache, which the bus also
// reads. A running request is imitated by an entry in that cache. Tests signal a source, wait
// until a round shows up in the record, read its request, then end it by index.
class WakeBusTest : public testing::Test {
protected:
    struct Round {
        std::string req_id;
        std::shared_ptr<const ReqChatContext> request;
    };

    void SetUp() override {
        runtime::start();
        // The runner captures shared pointers and not the fixture, so a round still suspended when
        // a test ends does not reach into a destroyed fixture.
        bus->set_round_runner([st = st, sessions = sessions](std::string req_id,
                                                             std::shared_ptr<const ReqChatContext> request)
                                  -> boost::asio::awaitable<void> {
                // A woken round runs as the chat's request until the test lets it end.
                sessions->insert(req_id, entry(request));
                CancelToken hold;
                {
                    // The lock ends before the wait below. Held across it, end_round() would block
                    // on the mutex and could never cancel the token that ends the wait.
                    std::lock_guard lk(st->mu);
                    st->rounds.push_back({req_id, request});
                    // The stored copy shares its state with hold, so cancelling it from the test
                    // resumes this coroutine. Round and hold are pushed under one lock, which
                    // keeps their indexes equal.
                    st->holds.push_back(hold);
                }
                co_await hold.wait();
                // The entry is removed before the possible throw, so a failed round does not leave
                // the chat looking busy.
                sessions->remove(req_id);
                // The message carries the titles of its sources, so a source titled "fail job" is
                // enough to make its round fail.
                if (request->message.find("fail") != std::string::npos) throw Error("round broke");
            });
    }
    void TearDown() override {
        std::lock_guard lk(st->mu);
        // Some tests leave their last round suspended; cancelling the holds lets those coroutines
        // finish.
        for (auto& h : st->holds) h.cancel();
    }

    static std::shared_ptr<ChatSessionCacheEntry> entry(std::shared_ptr<const ReqChatContext> ctx) {
        entity::ai_provide::Model row;
        return std::make_shared<ChatSessionCacheEntry>("", 1000, std::make_shared<SharedHistory>(), row, "item",
                                                       std::vector<entity::ai_chat_memory::MemoryTurn>{},
                                                       std::nullopt, std::move(ctx), ToolList{}, CancellationToken{});
    }
    static std::shared_ptr<ReqChatContext> context(std::string chat) {
        auto c = std::make_shared<ReqChatContext>();
        c->ai_chat_id = std::move(chat);
        c->ai_provide_id = "pv";
        c->thinking_level = "high";
        c->confirm_mode = ConfirmMode::Silent;
        // The image is set so that a test can see it dropped from the woken round, while provider,
        // thinking level and confirm mode must come through.
        c->images = {{"aGk=", "image/png"}};
        return c;
    }
    WakeSource source(WakeSourceKind kind, std::string id, std::string title, std::string chat = "c1") {
        return WakeSource::make(kind, std::move(id), std::move(title), std::nullopt, context(std::move(chat)));
    }
    // Returns a copy made under the lock, because the runner may append a round while the caller
    // is reading.
    std::vector<Round> started() {
        std::lock_guard lk(st->mu);
        return st->rounds;
    }
    void end_round(std::size_t i) {
        std::lock_guard lk(st->mu);
        // at() throws if round i has not started, so callers first wait for started() to reach i +
        // 1.
        st->holds.at(i).cancel();
    }

    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    // This initializer reads sessions, which must stay declared above it, as members are built in
    // declaration order.
    std::shared_ptr<WakeBus> bus = std::make_shared<WakeBus>(sessions);
    struct Shared {
        std::mutex mu;
        std::vector<Round> rounds;
        std::vector<CancelToken> holds;
    };
    std::shared_ptr<Shared> st = std::make_shared<Shared>();
};

TEST_F(WakeBusTest, SignalsDuringARoundWaitAndStartOneWokenRoundWithThemAll) {
    sessions->insert("user-round", entry(context("c1")));
    bus->register_source(source(WakeSourceKind::Shell, "p1", "make all"));
    bus->signal("c1", "p1", "line one");
    bus->signal("c1", "p1", "line two");
    EXPECT_TRUE(started().empty()) << "a running request holds the signals back";
    EXPECT_FALSE(bus->is_waking("c1"));

    // The request leaves the cache before the round end is reported; otherwise the bus would still
    // find the chat busy and keep the signals waiting.
    sessions->remove("user-round");
    bus->on_round_end("c1");
    ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
    auto round = started()[0];
    EXPECT_EQ(round.request->origin, 2);
    EXPECT_EQ(round.request->ai_chat_id, "c1");
    EXPECT_EQ(round.request->ai_provide_id, "pv");
    EXPECT_EQ(round.request->thinking_level, "high");
    EXPECT_EQ(round.request->confirm_mode, ConfirmMode::Silent);
    EXPECT_TRUE(round.request->images.empty());
    const auto& m = round.request->message;
    // rfind limited to position 0 can match only at the start, so this is a prefix test. The count
    // of 2 covers both queued signals.
    EXPECT_EQ(m.rfind("[后台唤醒] 本对话的后台唤醒源投递了 2 条信号，", 0), 0u) << m;
    // The clock time of a signal differs per run, so a pattern checks its form, while order,
    // title, id and text are fixed.
    EXPECT_TRUE(std::regex_search(m, std::regex("\n1\\. \\d\\d:\\d\\d:\\d\\d 后台命令「make all」 id=p1\nline one\n"
                                                "2\\. \\d\\d:\\d\\d:\\d\\d 后台命令「make all」 id=p1\nline two\n")))
        << m;
    // The source was registered a moment ago, so its age reads 0s. The stop tool named depends on
    // the kind: shell_process_kill here, loop_stop for a loop.
    EXPECT_NE(m.find("仍在运行的后台唤醒源：\n- 后台命令「make all」 id=p1 已运行=0s 停止用 shell_process_kill\n"),
              std::string::npos)
        << m;
    EXPECT_TRUE(bus->is_waking("c1"));

    // A signal during the woken round starts the next one right after it.
    bus->signal("c1", "p1", "line three");
    // When nothing should happen there is no event to wait for, so a fixed pause gives a wrongly
    // started round time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started().size(), 1u);
    end_round(0);
    // The test does not call on_round_end here; the bus goes on to the next round by itself. That
    // round counts 1 signal, not 3, so the first one used up the earlier two.
    ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
    EXPECT_NE(started()[1].request->message.find("投递了 1 条信号"), std::string::npos);
    EXPECT_NE(started()[1].req_id, started()[0].req_id);
    end_round(1);
    ASSERT_TRUE(eventually([&] { return !bus->is_waking("c1"); }));
    EXPECT_EQ(started().size(), 2u);
}

TEST_F(WakeBusTest, AFinishedSourceIsListedAsSignalOnlyAndStoppedSourcesDropTheirTexts) {
    LogCapture log;
    auto loop = source(WakeSourceKind::Loop, "L1", "watch disk");
    // Ages are cut to whole seconds: 90500 ms prints as 90s, and still does if the round's message
    // is built a little under 500 ms later.
    loop.started_at = time_util::now_millis() - 90500;
    bus->register_source(loop);
    auto shell = source(WakeSourceKind::Shell, "p9", "tail -f x");
    auto shell_token = shell.cancel;
    bus->register_source(shell);

    // The closing text is queued like a signal, and as the chat is idle a round starts at once.
    bus->finish("c1", "p9", "exit_code=0");
    ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
    const auto m = started()[0].request->message;
    EXPECT_NE(m.find("后台命令「tail -f x」 id=p9\nexit_code=0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("- 循环监控「watch disk」 id=L1 已运行=90s 停止用 loop_stop\n"), std::string::npos) << m;
    // In the signal list the id is followed by a line feed, in the running list by the age, so
    // this search can hit only the running list.
    EXPECT_EQ(m.find("「tail -f x」 id=p9 已运行"), std::string::npos) << "a finished source is no longer running";
    EXPECT_FALSE(shell_token.is_cancelled()) << "finish leaves the token alone";
    end_round(0);
    // The chat has to be idle again before the next part, or the later signals would join a round
    // still in progress.
    ASSERT_TRUE(eventually([&] { return !bus->is_waking("c1"); }));

    auto stopped = bus->stop("c1", "L1");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->cancel.is_cancelled());
    EXPECT_FALSE(bus->stop("c1", "L1"));
    // L1 is no longer registered, so both late texts are dropped, each with its own log line. The
    // wait for exactly two rounds further down also shows that they started none.
    bus->finish("c1", "L1", "late");
    bus->signal("c1", "L1", "later");
    EXPECT_TRUE(bus->list("c1").empty());
    EXPECT_EQ(log.count("[ai] 唤醒源已注销, 丢弃结束信号 chat_id=c1 id=L1"), 1u);
    EXPECT_EQ(log.count("[ai] 唤醒源已注销, 丢弃信号 chat_id=c1 id=L1"), 1u);
    EXPECT_EQ(log.count("[ai] 停止并注销唤醒源 chat_id=c1 kind=Loop id=L1"), 1u);

    // With nothing left running, the message says so.
    bus->register_source(source(WakeSourceKind::Shell, "p10", "sleep 1"));
    bus->finish("c1", "p10", "done");
    ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
    const auto last = started()[1].request->message;
    EXPECT_EQ(last.substr(last.size() - std::string("当前没有仍在运行的后台唤醒源。").size()),
              "当前没有仍在运行的后台唤醒源。");
}

TEST_F(WakeBusTest, ReleaseCancelsTheChatsSourcesAndDropsItsSignals) {
    // The busy entry keeps the signal queued, so that release has something to drop.
    sessions->insert("busy", entry(context("c2")));
    auto a = source(WakeSourceKind::Shell, "a", "one", "c2");
    auto b = source(WakeSourceKind::Loop, "b", "two", "c2");
    auto other = source(WakeSourceKind::Shell, "z", "elsewhere", "c3");
    bus->register_source(a);
    bus->register_source(b);
    bus->register_source(other);
    bus->signal("c2", "a", "pending");
    bus->release("c2");
    EXPECT_TRUE(a.cancel.is_cancelled());
    EXPECT_TRUE(b.cancel.is_cancelled());
    EXPECT_FALSE(other.cancel.is_cancelled());
    EXPECT_TRUE(bus->list("c2").empty());
    ASSERT_EQ(bus->list("c3").size(), 1u);

    sessions->remove("busy");
    // Had the signal survived the release, this call would start a round with it, since the chat
    // is now free.
    bus->on_round_end("c2");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(started().empty()) << "the released chat's signal is gone";
    EXPECT_FALSE(bus->is_waking("c2")) << "a wake without signals leaves no trace";

    // Exit: every source cancelled.
    run_async(bus->on_exit());
    EXPECT_TRUE(other.cancel.is_cancelled());
    EXPECT_TRUE(bus->list("c3").empty());
}

TEST_F(WakeBusTest, AFailedWokenRoundIsLoggedAndTheChatCanWakeAgain) {
    LogCapture log;
    bus->register_source(source(WakeSourceKind::Shell, "f", "fail job"));
    bus->signal("c1", "f", "x");
    ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
    end_round(0);
    ASSERT_TRUE(eventually([&] { return log.count("[ai] 唤醒轮次失败 chat_id=c1 error=round broke") == 1; }));
    // The failed round must be fully over before the next signal, which then has to start a round
    // of its own.
    ASSERT_TRUE(eventually([&] { return !bus->is_waking("c1"); }));
    bus->signal("c1", "f", "again");
    ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
    // Both rounds report one signal: the text of the failed round is not queued again for the
    // second.
    EXPECT_EQ(log.count("[ai] 唤醒新一轮 chat_id=c1 signals=1"), 2u);

    // Without a chat service the round fails the same way.
    auto lone = std::make_shared<WakeBus>(sessions);
    // No runner was set on this bus, so it looks for the AgentChat component and the failed lookup
    // takes the place of the round's error.
    lone->register_source(source(WakeSourceKind::Shell, "q", "job", "c9"));
    lone->signal("c9", "q", "x");
    ASSERT_TRUE(eventually([&] {
        return log.count("[ai] 唤醒轮次失败 chat_id=c9 error=AgentChat component not exists in registry") == 1;
    }));
}

}  // namespace
}  // namespace velmora::test
