// Commands mounted in the background: the wake-pattern matchers over real
// output buffers, the watcher of a mounted /bin/sh child (signals for new
// matching lines, its end, its removal and the panel's list), and
// "shell_exec" calls that mount with a pattern or after a Detach.
#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "ai/session/chat_session_cache_entry.hpp"
#include "ai/tools/shell/local_shell_wake.hpp"
#include "local_shell_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace shell_resident_test {

using nlohmann::json;

WakeRegex compiled(const std::string& pattern) {
    auto c = WakeRegex::compile(pattern);
    if (auto* e = std::get_if<std::string>(&c)) throw Error("bad test pattern: " + *e);
    return std::get<WakeRegex>(std::move(c));
}

void append(const ShellProcessEntry& e, std::string_view text) {
    std::lock_guard lock(e.output_buf->mu);
    e.output_buf->append(text);
}

TEST(WakeRegexTable, PatternsTheEngineCannotRunInLinearTimeAreRefused) {
    for (const std::string bad : {"(?=x)", "(a)\\1", "(", "a{1001}b{1001}c{1001}"}) {
        auto c = WakeRegex::compile(bad);
        ASSERT_TRUE(std::holds_alternative<std::string>(c)) << bad;
        EXPECT_FALSE(std::get<std::string>(c).empty()) << bad;
    }
    EXPECT_TRUE(std::holds_alternative<WakeRegex>(WakeRegex::compile("(?i)ready|done$")));
}

TEST(WakeRegexTable, LinesOfATextAreTestedWithoutTheirEndsAndAtMostTwentyTravel) {
    std::string many;
    for (int i = 1; i <= 25; ++i) many += fmt::format("hit {}\r\nmiss\n", i);
    std::string first20;
    for (int i = 1; i <= 20; ++i) first20 += fmt::format("{}hit {}", i > 1 ? "\n" : "", i);
    struct Case {
        std::string pattern, text;
        std::optional<std::string> want;
    } cases[] = {
        {"done$", "all done\r\n", "all done"},
        {"done$", "done already\n", std::nullopt},
        {"^b", "a\nb1\nc\nb2", "b1\nb2"},
        {"x", "", std::nullopt},
        {"hit", many, first20},
        {"中文", "一行中文\n", "一行中文"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_shell_wake::match_regex_text(compiled(c.pattern), c.text), c.want) << c.pattern << " / " << c.text;
    }
}

class Resident : public LocalShell {
protected:
    void SetUp() override {
        LocalShell::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shell->set_timing(SuperviseTiming{.watch_poll = std::chrono::milliseconds(100)});
        wake->set_round_runner([st = rounds_](std::string, std::shared_ptr<const ReqChatContext> request)
                                   -> boost::asio::awaitable<void> {
            std::lock_guard lock(st->mu);
            st->messages.push_back(request->message);
            co_return;
        });
    }
    // The messages of every woken round so far, joined.
    std::string woken() {
        std::lock_guard lock(rounds_->mu);
        std::string all;
        for (const auto& m : rounds_->messages) all += m + "\n";
        return all;
    }
    std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // A session of "chat-1" that no running request holds, so every signal wakes at once.
    std::shared_ptr<ChatSessionCacheEntry> idle_session() {
        auto context = std::make_shared<ReqChatContext>();
        context->ai_chat_id = "chat-1";
        return std::make_shared<ChatSessionCacheEntry>("", 0, std::make_shared<SharedHistory>(), row(), "item-1",
                                                       std::vector<entity::ai_chat_memory::MemoryTurn>{},
                                                       std::nullopt, context, ToolList{}, cancel);
    }
    std::string wait_for_marker(const std::filesystem::path& m) {
        return fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done", m.string());
    }
    std::vector<json> daemon_lists() {
        std::vector<json> out;
        for (const auto& c : of_type(75)) out.push_back(c["daemons"]);
        return out;
    }

    LogCapture logs;
    struct Rounds {
        std::mutex mu;
        std::vector<std::string> messages;
    };
    std::shared_ptr<Rounds> rounds_ = std::make_shared<Rounds>();
};

TEST_F(Resident, TheLineCursorTestsEachCompleteLineOnceAndWaitsForAPartialOne) {
    auto e = spawn("sleep 60");
    const auto ready = compiled("READY");
    append(e, "READY before\n");
    std::uint64_t cursor = e.output_buf->end();
    auto m = local_shell_wake::match_regex_lines(e, ready, cursor);
    EXPECT_EQ(m.cursor, cursor);
    EXPECT_FALSE(m.lines) << "nothing new";

    append(e, "no\nREADY one\nprogress READY");
    m = local_shell_wake::match_regex_lines(e, ready, cursor);
    EXPECT_EQ(m.lines, "READY one") << "the partial last line is not tested";
    EXPECT_EQ(m.cursor, cursor + std::string_view("no\nREADY one\n").size());
    cursor = m.cursor;
    m = local_shell_wake::match_regex_lines(e, ready, cursor);
    EXPECT_FALSE(m.lines);
    EXPECT_EQ(m.cursor, cursor) << "the partial line waits for its line feed";
    append(e, " 100%\n");
    m = local_shell_wake::match_regex_lines(e, ready, cursor);
    EXPECT_EQ(m.lines, "progress READY 100%");

    // A cursor inside a character starts at the next one.
    const std::uint64_t at = m.cursor;
    append(e, "日READY\n");
    m = local_shell_wake::match_regex_lines(e, compiled("^READY$"), at + 1);
    EXPECT_EQ(m.lines, "READY");
    EXPECT_EQ(m.cursor, e.output_buf->end());
}

TEST_F(Resident, AMountedWakeSourceWakesForNewLinesAndForItsEndThenLeaves) {
    const auto go = dir / "go";
    auto e = spawn(fmt::format("\n  {}; exit 3  \nsecond line", wait_for_marker(go)));
    append(e, "READY printed before the mount\n");
    const auto session = idle_session();
    const std::string text = shell->finish_resident(e, *session, compiled("READY|done$"), "why");
    EXPECT_EQ(text, fmt::format("READY printed before the mount\n\nthe command is mounted in the background as a wake "
                                "source: process_id={} pid={}, reason: why. it outlives this turn; when a full output "
                                "line matches wake_pattern or it exits you will be woken by a new [后台唤醒] message "
                                "carrying the output, so do not poll it with shell_process_log. keep going with steps "
                                "that do not depend on it; when nothing else is left, end this turn and state what you "
                                "are waiting for. stop it with shell_process_kill when it is no longer needed; the "
                                "user may also stop it in the UI; a stopped source never wakes you again.",
                                e.process_id, *e.process.pid()));
    EXPECT_TRUE(e.is_resident());
    auto source = wake->get("chat-1", e.process_id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->title, "") << "the command's first line is blank";
    EXPECT_EQ(source->kind, WakeSourceKind::Shell);
    ASSERT_TRUE(eventually([&] { return !daemon_lists().empty(); }));
    ASSERT_EQ(daemon_lists().back().size(), 1u);
    EXPECT_EQ(daemon_lists().back()[0]["processId"], e.process_id);

    // Two matching lines at once give one signal; lines that do not match, none.
    append(e, "one READY\nnothing\nall done\r\n");
    ASSERT_TRUE(eventually([&] { return count(woken(), "输出命中 wake_pattern") == 1; }, std::chrono::seconds(20)));
    EXPECT_NE(woken().find("输出命中 wake_pattern：\none READY\nall done\n"), std::string::npos) << woken();
    EXPECT_EQ(woken().find("before the mount"), std::string::npos) << "output before the mount never wakes";

    std::string many;
    for (int i = 0; i < 25; ++i) many += fmt::format("READY {}\n", i);
    append(e, many);
    ASSERT_TRUE(eventually([&] { return count(woken(), "输出命中 wake_pattern") == 2; }, std::chrono::seconds(20)));
    EXPECT_NE(woken().find("READY 19\n"), std::string::npos);
    EXPECT_EQ(count(woken(), "READY 2"), 1u) << "the first 20 only: " << woken();

    std::ofstream(go).put('x');
    ASSERT_TRUE(eventually([&] { return !registry->get("chat-1", e.process_id); }, std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return woken().find("进程已结束") != std::string::npos; }, std::chrono::seconds(20)));
    EXPECT_TRUE(std::regex_search(woken(), std::regex("READY 24\n\n进程已结束 状态=exited=3 已运行=\\d+s")))
        << woken();
    EXPECT_FALSE(wake->get("chat-1", e.process_id)) << "the end unregisters the source";
    ASSERT_TRUE(eventually([&] { return daemon_lists().back().empty(); })) << "the panel drops it";
    EXPECT_EQ(logs.count(fmt::format("[ai] 后台进程结束 chat_id=chat-1 process_id={} 状态=exited=3", e.process_id)), 1u);
}

TEST_F(Resident, AStoppedSourceKillsItsProcessAndNeverWakesAgain) {
    auto e = spawn("trap '' TERM; while :; do sleep 0.1; done");
    const auto session = idle_session();
    shell->finish_resident(e, *session, compiled("READY"), "why");
    ASSERT_TRUE(wake->stop("chat-1", e.process_id));
    EXPECT_TRUE(ended(e));
    ASSERT_TRUE(eventually([&] { return !registry->get("chat-1", e.process_id); }, std::chrono::seconds(20)));
    append(e, "READY too late\n");
    ASSERT_TRUE(eventually([&] { return !daemon_lists().empty() && daemon_lists().back().empty(); }));
    EXPECT_EQ(woken(), "") << "neither a match nor the end of a stopped source wakes the chat";
}

TEST_F(LocalShell, AWakePatternMountsTheCommandAtOnceAndTheBatchGoesOn) {
    auto run = open("r1", ConfirmMode::Silent);
    const auto go = dir / "go";
    const std::string watch = fmt::format("echo started; while [ ! -e '{}' ]; do sleep 0.05; done; echo READY", go.string());
    const auto out = call(run, {{"commands", {{{"command", watch}, {"wake_pattern", "READY$"}}, {{"command", "echo next"}}}}});
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    const std::regex mounted("the command is mounted in the background as a wake source: process_id=([0-9a-f]+) "
                             "pid=\\d+, reason: wake_pattern=READY\\$ declared, mounted as a background wake source "
                             "without supervision\\. it outlives this turn;");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, mounted)) << text;
    EXPECT_NE(text.find("===== 2/2 echo next =====\nnext\n"), std::string::npos) << "the batch goes on: " << text;
    const std::string id = m[1];
    auto entry = registry->get("chat-1", id);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->is_resident());
    ASSERT_TRUE(wake->get("chat-1", id));
    EXPECT_EQ(wake->get("chat-1", id)->pattern, "READY$");
    bool listed = false;
    for (const auto& c : of_type(75)) {
        for (const auto& r : c["daemons"]) listed = listed || r["processId"] == id;
    }
    EXPECT_TRUE(listed) << "the panel lists it";

    shell->on_stop("r1");
    EXPECT_TRUE(entry->running()) << "a run's stop spares a mounted process";
    std::ofstream(go).put('x');
    EXPECT_TRUE(ended(*entry));
    ASSERT_TRUE(eventually([&] { return !registry->get("chat-1", id); }));
    EXPECT_EQ(entry->state_text(), "exited=0");
}

TEST_F(LocalShell, AnInvalidWakePatternFailsItsStepAfterTheEarlierOnesRan) {
    auto run = open("r1", ConfirmMode::Silent);
    int n = 0;
    for (const std::string bad : {"(?=x)", "(a)\\1", "("}) {
        const auto first = dir / fmt::format("first-{}", n);
        const auto never = dir / fmt::format("never-{}", n);
        const auto out = call(run,
                              {{"commands",
                                {{{"command", "touch '" + first.string() + "'"}},
                                 {{"command", "touch '" + never.string() + "'"}, {"wake_pattern", bad}}}}},
                              fmt::format("call-{}", n++));
        ASSERT_TRUE(out.error) << bad;
        EXPECT_EQ(std::string(out.error->what()).rfind("wake_pattern is not a valid regex: ", 0), 0u)
            << out.error->what();
        EXPECT_TRUE(std::filesystem::exists(first)) << bad;
        EXPECT_FALSE(std::filesystem::exists(never)) << "nothing started: " << bad;
    }
    EXPECT_TRUE(wake->list("chat-1").empty());
}

}  // namespace
}  // namespace velmora::test
