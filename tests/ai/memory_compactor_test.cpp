// Folding a running request's history into a summary, with the scripted model
// peer as the fold model: the summary call and its failures, the mechanical
// fallback, the before-run fold, the in-turn fold and the background fold.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/memory/budget.hpp"
#include "ai/memory/compactor.hpp"
#include "ai/memory/fold_summary.hpp"
#include "ai/memory/synthetic.hpp"
#include "ai/memory_support.hpp"
#include "support/async.hpp"
#include "support/chat_stream.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"

namespace velmora {
namespace memory_compactor_test {

using namespace memtest;
using njson = nlohmann::json;
using test::ModelPeer;
using test::Transcript;
using entity::ai_chat_memory::MemoryTurn;

Transcript streamed(std::vector<std::string> texts, int delay_ms = 0) {
    return test::streamed_answer(std::move(texts), delay_ms);
}
Transcript failing() { return test::failing_answer(); }

// The prompt text of a fold request: the content of its last message.
std::string sent_prompt(const ModelPeer::Request& r) {
    // The model client may send a message's content as one string or as a list of parts. Both
    // forms come back as one text, so the expectations do not depend on which was used; a part
    // without a "text" field adds nothing.
    const njson body = njson::parse(r.body);
    const njson& content = body["messages"].back()["content"];
    if (content.is_string()) return content;
    std::string out;
    for (const auto& p : content) out += p.value("text", "");
    return out;
}

struct Event {
    std::string stage;
    // Token counts before and after the fold, in that order. Set on "memoryTrimmed" and empty on
    // "memoryTrim", where the outcome is not known yet.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
};

// Running requests as the compactor sees them.
class Sessions final : public FoldSessions {
public:
    // Filled by position in Fixture::add and in the tests, so reordering the fields changes what
    // those braces mean. A token_limit of 0 is handed on as it is, and the compactor's log lines
    // then report limit=48000.
    struct Entry {
        std::uint64_t token_limit = 0;
        entity::ai_provide::Model light;
        Messages addon;
        Messages messages;
        std::string summary;
        std::vector<MemoryTurn> turns;
    };
    void add(const std::string& req, Entry e) {
        std::lock_guard lk(mu_);
        entries_[req] = std::move(e);
    }
    // Returns a copy, so a test can look at it, or change it and add() it again, without holding
    // the lock. An unknown request throws std::out_of_range, unlike the overrides below, which
    // answer it quietly.
    Entry get(const std::string& req) const {
        std::lock_guard lk(mu_);
        return entries_.at(req);
    }
    std::vector<Event> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Takes no lock itself: events() already does, and std::mutex must not be locked twice by one
    // thread.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.stage);
        return out;
    }

    // An empty optional is how an unknown request is reported. The tests with "nobody" depend on
    // it to reach the compactor's path without an outcome.
    std::optional<Inputs> fold_inputs(const std::string& req) const override {
        std::lock_guard lk(mu_);
        auto it = entries_.find(req);
        if (it == entries_.end()) return std::nullopt;
        return Inputs{it->second.token_limit, it->second.light, it->second.addon};
    }
    std::optional<Messages> addon_messages(const std::string& req) const override {
        std::lock_guard lk(mu_);
        auto it = entries_.find(req);
        if (it == entries_.end()) return std::nullopt;
        return it->second.addon;
    }
    std::optional<Messages> messages(const std::string& req) const override {
        std::lock_guard lk(mu_);
        auto it = entries_.find(req);
        if (it == entries_.end()) return std::nullopt;
        return it->second.messages;
    }
    // Looks the request up with find, not operator[], so writing to an unknown request is ignored
    // and does not create an entry that fold_inputs would then report as known. The other setters
    // do the same.
    void set_messages(const std::string& req, Messages m) override {
        std::lock_guard lk(mu_);
        if (auto it = entries_.find(req); it != entries_.end()) it->second.messages = std::move(m);
    }
    // An unknown request and a known one without a summary both give an empty string; only the
    // optional-returning getters tell them apart.
    std::string summary(const std::string& req) const override {
        std::lock_guard lk(mu_);
        auto it = entries_.find(req);
        return it == entries_.end() ? std::string() : it->second.summary;
    }
    void set_summary(const std::string& req, std::string s) override {
        std::lock_guard lk(mu_);
        if (auto it = entries_.find(req); it != entries_.end()) it->second.summary = std::move(s);
    }
    std::vector<MemoryTurn> turns(const std::string& req) const override {
        std::lock_guard lk(mu_);
        auto it = entries_.find(req);
        return it == entries_.end() ? std::vector<MemoryTurn>{} : it->second.turns;
    }
    void set_turns(const std::string& req, std::vector<MemoryTurn> t) override {
        std::lock_guard lk(mu_);
        if (auto it = entries_.find(req); it != entries_.end()) it->second.turns = std::move(t);
    }
    // The request id is checked but not stored, so events_ is one list over all requests of the
    // fixture, in the order of emission. A test that folds several requests sees their stages one
    // after another. The stage is copied because a string_view does not own its text.
    void emit_status(const std::string& req, std::string_view stage,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens) override {
        std::lock_guard lk(mu_);
        if (entries_.contains(req)) events_.push_back({std::string(stage), tokens});
    }

private:
    // Mutable so the const getters can lock it. Each method locks once and hands out copies, so no
    // reference to an entry outlives the lock.
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    std::vector<Event> events_;
};

// Points the fold model at the scripted peer. The name "fold-light" is what the log expectations
// look for as model=. The provider has to be set: with it reset, the model cannot be built and the
// fold counts a failure without sending a request.
entity::ai_provide::Model light_row(const ModelPeer& peer) {
    entity::ai_provide::Model r;
    r.id = "light";
    r.url = peer.url();
    r.model = "fold-light";
    r.key = "sk-x";
    r.provider = 0;
    return r;
}

// About `tokens` tokens of plain ASCII user text per message.
Messages history(std::size_t count, std::size_t tokens_each) {
    Messages h;
    for (std::size_t i = 0; i < count; ++i) {
        // Even positions are user messages and odd ones assistant messages, at four letters per
        // token: 1000 tokens give 4000 letters after a prefix such as "u0" or "a1". The position
        // in the prefix makes each message different, so a cut that is off by one shows up in the
        // dumps.
        h.push_back(i % 2 ? assistant("a" + std::to_string(i) + std::string(tokens_each * 4, 'a'))
                          : user("u" + std::to_string(i) + std::string(tokens_each * 4, 'u')));
    }
    return h;
}

struct Fixture {
    ModelPeer peer;
    // Has to stay declared before compactor, whose initializer reads it; members are initialized
    // in the order of declaration. In the same way the peer comes first and is destroyed last.
    std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
    std::shared_ptr<MemoryCompactor> compactor;
    // The limit caps how long a summary call may take. A test of the timeout passes a short one so
    // that it does not have to sit through the default.
    explicit Fixture(std::chrono::milliseconds limit = MemoryCompactor::kSummaryLimit)
        : compactor(std::make_shared<MemoryCompactor>(sessions, limit)) {}
    // Registers the request with token limit 0 and no turns; tests that need turns set them
    // afterwards. Adding the same id again replaces the whole entry.
    void add(const std::string& req, Messages messages = {}, Messages addon = {}, std::string summary = {}) {
        sessions->add(req, {0, light_row(peer), std::move(addon), std::move(messages), std::move(summary), {}});
    }
    // Folds the messages given here, not the ones stored in the session, with a prompt estimate of
    // 0. `failures` belongs to the caller and is passed by reference, so successive calls share
    // one count and a test can preset it.
    std::optional<FoldOutcome> compact(const std::string& req, const Messages& m, std::uint64_t& failures,
                                       const std::string& summary = {}, CancellationToken cancel = {}) {
        return test::run_async(compactor->compact_with_failures(req, m, 0, summary, cancel, failures));
    }
};

// Compares only the start of a line, because some lines end in an elapsed time or an error text
// that varies. The "%l %v" pattern of the captures makes a line begin with its level.
bool has_line(const test::LogCapture& log, const std::string& prefix) {
    for (const auto& l : log.lines()) {
        if (l.starts_with(prefix)) return true;
    }
    return false;
}

TEST(MemoryCompactor, FoldAsksThePeerAndComposesTheTail) {
    Fixture f;
    // Two chunks of 1500 and 2000 characters make 3500. The summary is cut at 3000 with a marker
    // behind it, so all of the first chunk and 1500 characters of the second remain, which also
    // shows that the chunks are joined before the cut.
    f.peer.script({streamed({std::string(1500, 's'), std::string(2000, 't')})});
    const Message language = user("[输出语言] English");
    const Messages h = history(40, 1000);  // window 48000, high mark 38400
    f.add("r1", {}, {language});
    test::LogCapture log("%l %v");
    std::uint64_t failures = 0;
    auto out = f.compact("r1", h, failures);
    ASSERT_TRUE(out);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(out->summary, std::string(1500, 's') + std::string(1500, 't') + "...(truncated)");
    ASSERT_EQ(f.peer.requests().size(), 1u);
    // Planning again with the same history, prompt estimate and summary gives the cut the fold has
    // used, so the expected values follow the planner and are not fixed numbers.
    const auto p = *f.compactor->plan("r1", h, 0, "");
    const Messages folded = p.to_fold();
    EXPECT_EQ(out->folded, folded.size());
    EXPECT_GT(out->folded, 0u);
    // The addon message opens the prompt, then come the previous summary, with a placeholder when
    // there is none, and the transcript of exactly the messages being folded.
    EXPECT_EQ(sent_prompt(f.peer.requests()[0]),
              "[输出语言] English\n\n[上一版摘要]\n（无）\n\n[即将移出上下文的对话原文]\n" +
                  fold_summary::build_transcript(folded) + "\n\n输出更新后的完整摘要。\n");
    // The outcome holds the untouched tail from `folded` on. The summary travels separately and is
    // not among these messages.
    EXPECT_EQ(dump(out->messages), dump(Messages(h.begin() + static_cast<std::ptrdiff_t>(out->folded), h.end())));
    const auto events = f.sessions->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].stage, "memoryTrim");
    EXPECT_FALSE(events[0].tokens);
    EXPECT_EQ(events[1].stage, "memoryTrimmed");
    ASSERT_TRUE(events[1].tokens);
    EXPECT_EQ(events[1].tokens->first, p.tokens);
    // The count after the fold includes the summary message as well as the tail, since both take
    // up room in the next request.
    EXPECT_EQ(events[1].tokens->second, budget::estimate(out->messages) + synthetic::summary_tokens(out->summary));
    EXPECT_GT(events[1].tokens->first, events[1].tokens->second);
    EXPECT_TRUE(has_line(log, fmt::format("info [ai] 上下文超过高水位 req_id=r1 tokens={} limit=48000 折入:{}", p.tokens,
                                          folded.size())));
    EXPECT_TRUE(has_line(log, "info [ai] 折叠摘要完成 req_id=r1 model=fold-light 耗时="));
    EXPECT_TRUE(has_line(log, "info [ai] 折叠摘要完成 req_id=r1 model=fold-light") &&
                has_line(log, fmt::format("info [ai] 折叠完成 req_id=r1 折入:{} limit=48000 tokens {}→{}", folded.size(),
                                          p.tokens, events[1].tokens->second)));
    // Without a language instruction the prompt opens with the previous summary.
    f.sessions->add("r2", {0, light_row(f.peer), {}, {}, {}, {}});
    f.compact("r2", h, failures, "old summary");
    EXPECT_TRUE(sent_prompt(f.peer.requests().at(1)).starts_with("[上一版摘要]\nold summary\n\n"));
}

TEST(MemoryCompactor, AtOrBelowTheHighMarkNothingIsFolded) {
    Fixture f;
    f.add("r1");
    // Exactly at the mark: intact; one token more would fold.
    Messages h = history(30, 1000);
    std::uint64_t failures = 0;
    auto p = *f.compactor->plan("r1", h, 0, "");
    // The mark is 38400 and thirty messages come to about 30000, so roughly 8400 are missing.
    // Passing that difference as the prompt's tokens puts the total exactly on the mark without
    // having to build a history of an exact size.
    const std::uint64_t extra = p.mark(80) - p.tokens;
    auto at = test::run_async(f.compactor->compact_with_failures("r1", h, extra, "", {}, failures));
    // Nothing to fold is still an outcome, with `folded` at 0. The empty optional is kept for the
    // unknown request further down.
    ASSERT_TRUE(at);
    EXPECT_EQ(at->folded, 0u);
    EXPECT_TRUE(f.peer.requests().empty());
    EXPECT_TRUE(f.sessions->events().empty());
    f.peer.script({streamed({"sum"})});
    auto above = test::run_async(f.compactor->compact_with_failures("r1", h, extra + 1, "", {}, failures));
    EXPECT_GT(above->folded, 0u);
    EXPECT_EQ(above->summary, "sum");
    // Unknown request: no outcome.
    EXPECT_FALSE(f.compact("nobody", h, failures));
    EXPECT_FALSE(f.compactor->plan("nobody", h, 0, ""));
}

TEST(MemoryCompactor, FailureRuleAndMechanicalFallback) {
    Fixture f;
    f.peer.script({failing()});
    f.add("r1");
    const Messages h = history(40, 1000);
    test::LogCapture log("%l %v");
    std::uint64_t failures = 0;
    auto first = f.compact("r1", h, failures);
    EXPECT_EQ(failures, 1u);
    // The messages are folded although the model failed: the mechanical summary covers the same
    // range that the model was asked about, so a failure does not change where the history is cut.
    EXPECT_EQ(first->summary, fold_summary::mechanical_summary("", f.compactor->plan("r1", h, 0, "")->to_fold()));
    EXPECT_TRUE(has_line(log, "warning [ai] 折叠模型调用失败 req_id=r1 model=fold-light 耗时="));
    f.compact("r1", h, failures);
    EXPECT_EQ(failures, 2u);
    EXPECT_EQ(f.peer.requests().size(), 2u);
    // At 2 the peer is not asked any more and the counter stays.
    auto third = f.compact("r1", h, failures);
    EXPECT_EQ(f.peer.requests().size(), 2u);
    EXPECT_EQ(failures, 2u);
    EXPECT_EQ(log.count("info [ai] 摘要模型已连续失败 2 次, 本次直接机械摘录 req_id=r1"), 1u);
    EXPECT_EQ(third->summary, fold_summary::mechanical_summary("", f.compactor->plan("r1", h, 0, "")->to_fold()));
    // A success at 1 leaves 1.
    f.peer.script({streamed({"fine"})});
    // Preset to 1, the last value at which the peer is still asked. A success does not set the
    // counter back, so failures add up over a run even with good answers in between.
    failures = 1;
    EXPECT_EQ(f.compact("r1", h, failures)->summary, "fine");
    EXPECT_EQ(failures, 1u);
    // Folded messages with nothing to transcribe count as a failure without a request.
    const std::size_t asked = f.peer.requests().size();
    failures = 0;
    // 160000 letters are about 40000 tokens, enough to pass the mark with a single message. System
    // text does not go into the transcript, so there is nothing to ask the model about, and the
    // mechanical summary is the bare heading.
    Messages silent = {Message::system(std::string(160000, 's')), user("q")};
    auto none = f.compact("r1", silent, failures);
    EXPECT_EQ(none->folded, 1u);
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(f.peer.requests().size(), asked);
    EXPECT_EQ(none->summary, std::string(fold_summary::kMechanicalHeading) + "\n");
    // An answer of white space is no summary.
    f.peer.script({streamed({"  \n ", " "})});
    failures = 0;
    f.compact("r1", h, failures);
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(log.count("warning [ai] 折叠模型返回空摘要 req_id=r1 model=fold-light"), 1u);
}

TEST(MemoryCompactor, SilenceAndCancelEndTheCall) {
    // The limit of 300 ms is far below the peer's delay of 5000 ms, so the call ends by timeout.
    // The same value appears in the log line as 0.3s.
    Fixture f(std::chrono::milliseconds(300));
    f.peer.script({streamed({"late"}, 5000)});
    f.add("r1");
    const Messages h = history(40, 1000);
    test::LogCapture log("%l %v");
    std::uint64_t failures = 0;
    auto out = f.compact("r1", h, failures);
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(out->summary.starts_with(std::string(fold_summary::kMechanicalHeading)));
    EXPECT_EQ(log.count("warning [ai] 折叠模型超时 req_id=r1 model=fold-light 上限=0.3s, 改用机械摘录"), 1u);

    // A cancel during the call: mechanical summary, counter up, no line of its own; the fold completes.
    Fixture g;
    g.peer.script({streamed({"late"}, 10000)});
    g.add("r1");
    CancellationToken cancel;
    // compact() blocks this thread, so the cancel has to come from another one. It waits until the
    // peer has received the request; an earlier cancel would take the other path, where nothing is
    // folded and no failure is counted.
    std::thread canceller([&] {
        test::eventually([&] { return !g.peer.requests().empty(); });
        cancel.cancel();
    });
    test::LogCapture log2("%l %v");
    failures = 0;
    auto cancelled = g.compact("r1", h, failures, "", cancel);
    // Joined before anything else, since the thread refers to g and cancel on this stack and a
    // thread still joinable at destruction ends the program.
    canceller.join();
    EXPECT_EQ(g.peer.body_bytes_written(), 0u);  // ended before the peer's answer began
    EXPECT_EQ(failures, 1u);
    EXPECT_GT(cancelled->folded, 0u);
    // The prefix is shared by the warnings for a failed call, a timeout and an empty summary, so
    // this one check rules out all three.
    EXPECT_FALSE(has_line(log2, "warning [ai] 折叠模型"));
    // Cancelled before the fold: nothing folded, the warn line.
    failures = 0;
    // The token is still cancelled from the call above. This time the fold does not begin: the
    // counter stays at 0 and the history is left whole, where a cancel during the call still ends
    // in a mechanical summary.
    auto before = g.compact("r1", h, failures, "", cancel);
    EXPECT_EQ(before->folded, 0u);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(log2.count("warning [ai] 折叠被取消，上下文保持原样 req_id=r1"), 1u);
}

TEST(MemoryCompactor, TrimTurnsSkipsInjectedMessages) {
    Fixture f;
    f.add("r1");
    // Builds a group of n numbered messages, "0" to n-1, with an optional goal message in front
    // that was injected and is not part of the history being counted.
    auto turn = [](std::string id, std::size_t n, bool injected) {
        MemoryTurn t{std::move(id), {}};
        if (injected) t.messages.push_back(json::to_value(user("[Current Goal]\ng")).raw());
        for (std::size_t i = 0; i < n; ++i) t.messages.push_back(json::to_value(user(std::to_string(i))).raw());
        return t;
    };
    const std::vector<MemoryTurn> turns = {turn("i1", 3, true), turn("i2", 3, false), turn("i3", 5, true)};
    test::LogCapture log("%l %v");
    auto sizes = [&] {
        std::vector<std::size_t> out;
        for (const auto& t : f.sessions->turns("r1")) out.push_back(t.messages.size());
        return out;
    };
    f.sessions->set_turns("r1", turns);
    f.compactor->trim_turns("r1", 7);
    // Seven are taken as 3 from i1, 3 from i2 and 1 from i3. Goal messages do not use up the
    // count, but one that stands before a dropped message goes with it: i3 falls from 6 messages
    // to 4 and now starts at "1".
    EXPECT_EQ(sizes(), (std::vector<std::size_t>{0, 0, 4}));
    EXPECT_EQ(f.sessions->turns("r1")[2].messages.front(), json::to_value(user("1")).raw());
    EXPECT_TRUE(log.lines().empty());
    f.sessions->set_turns("r1", turns);
    f.compactor->trim_turns("r1", 12);
    // The groups hold 3 + 3 + 5 = 11 countable messages, so a request for 12 empties them and
    // reports 1 left over. Emptied groups keep their place and their item_id.
    EXPECT_EQ(sizes(), (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(f.sessions->turns("r1")[2].item_id, "i3");
    EXPECT_EQ(log.count("error [ai] 丢弃条数超出记忆分组 req_id=r1 剩余:1"), 1u);
}

TEST(MemoryCompactor, BeforeRunFold) {
    Fixture f;
    test::LogCapture log("%l %v");
    test::run_async(f.compactor->compact_before_run("nobody", {}));
    EXPECT_EQ(log.count("warning [ai] 跳过上下文压缩：未知 req_id=nobody"), 1u);
    EXPECT_TRUE(f.sessions->events().empty());

    // Below the mark with an old large result: only the aging is written back.
    const Messages aged_h = {user("one"), calls({"a"}), result("a", std::string(300, 'x')), user("two"), user("three")};
    f.add("r1", aged_h, {}, "kept summary");
    const std::vector<MemoryTurn> turns = {{"i1", {json::to_value(user("one")).raw()}}};
    f.sessions->set_turns("r1", turns);
    test::run_async(f.compactor->compact_before_run("r1", {}));
    auto e = f.sessions->get("r1");
    EXPECT_NE(dump(e.messages[2]), dump(aged_h[2]));
    EXPECT_EQ(e.messages.size(), aged_h.size());
    EXPECT_EQ(e.turns, turns);
    EXPECT_EQ(e.summary, "kept summary");
    EXPECT_TRUE(f.sessions->events().empty());

    // Above the mark: messages, turns and summary replaced; the cut tail is repaired.
    f.peer.script({streamed({"new summary"})});
    Messages h = history(40, 1000);
    // A call without a result directly before a user message. Once the history is cut, the repair
    // has to take it out, as the expected tail shows.
    h.push_back(calls({"c"}));
    h.push_back(user("after an unanswered call"));
    f.add("r2", h);
    std::vector<MemoryTurn> many(1);
    for (const auto& m : h) many[0].messages.push_back(json::to_value(m).raw());
    f.sessions->set_turns("r2", many);
    const auto folded = f.compactor->plan("r2", h, 0, "")->to_fold().size();
    test::run_async(f.compactor->compact_before_run("r2", {}));
    e = f.sessions->get("r2");
    EXPECT_EQ(e.summary, "new summary");
    // Leaves out the last two messages, the unanswered call and the user message, and then puts
    // the user message back, so that only the call is missing.
    Messages expected(h.begin() + static_cast<std::ptrdiff_t>(folded), h.end() - 2);
    expected.push_back(user("after an unanswered call"));
    EXPECT_EQ(dump(e.messages), dump(expected));
    // The turns are shortened by the folded count alone, so they still hold the unanswered call
    // and have one message more than the repaired history.
    EXPECT_EQ(e.turns.at(0).messages.size(), h.size() - folded);
    EXPECT_EQ(f.sessions->stages(), (std::vector<std::string>{"memoryTrim", "memoryTrimmed"}));
    // A second fold of the same request starts again at 0 failures: the peer is asked.
    f.peer.script({failing()});
    f.add("r3", history(40, 1000));
    test::run_async(f.compactor->compact_before_run("r3", {}));
    // The first fold has replaced the stored history with its tail, so the full one is put back;
    // otherwise the second call would find nothing above the mark.
    f.sessions->set_messages("r3", history(40, 1000));
    test::run_async(f.compactor->compact_before_run("r3", {}));
    // One request from r2 and one from each of the two folds of r3.
    EXPECT_EQ(f.peer.requests().size(), 1u + 2u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace memory_compactor_test {

using namespace memtest;

// Runs one model call's worth of folding with a fixed next prompt. `st` carries the covered count,
// the summary, the failures and a running background fold from call to call, so a test that
// simulates one run has to pass the same object. An empty result means there is no rebuilt history
// to use.
std::optional<Messages> turn_fold(Fixture& f, const std::string& req, const Messages& h, FoldState& st,
                                  CancellationToken cancel = {}) {
    return test::run_async(f.compactor->fold_for_turn(req, h, user("next prompt"), st, cancel));
}

TEST(InTurnFold, BelowTheLowMarkOnlyASummaryOrAgingRebuilds) {
    Fixture f;
    f.add("r1");
    const Messages small = history(6, 100);
    FoldState st;
    EXPECT_FALSE(turn_fold(f, "r1", small, st));
    st.summary = "s";
    // Far below the marks, but a summary already exists, so the history has to be rebuilt to carry
    // it in front; returning nothing would lose what was folded before.
    EXPECT_EQ(dump(*turn_fold(f, "r1", small, st)), dump(synthetic::with_summary("s", small)));
    FoldState fresh;
    const Messages aged = {user("one"), calls({"a"}), result("a", std::string(300, 'x')), user("two"), user("three")};
    auto rebuilt = turn_fold(f, "r1", aged, fresh);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->size(), aged.size());
    EXPECT_NE(dump((*rebuilt)[2]), dump(aged[2]));
    // A history shorter than `folded` plans over nothing.
    FoldState past;
    // The state claims 50 covered messages and the history has only 6. The start is held to the
    // end of the history, so the tail is empty and the summary stands alone.
    past.folded = 50;
    past.summary = "covers all";
    EXPECT_EQ(dump(*turn_fold(f, "r1", small, past)), dump(synthetic::with_summary("covers all", {})));
    EXPECT_TRUE(f.peer.requests().empty());
    EXPECT_FALSE(turn_fold(f, "nobody", small, fresh));
}

TEST(InTurnFold, BackgroundFoldStartsOnceAndIsTakenOverWithoutWaiting) {
    Fixture f;
    // The delay keeps the fold running through the two calls below, so the second one meets a fold
    // in progress.
    f.peer.script({streamed({"pre"}, 1000)});
    f.add("r1");
    const Messages h = history(32, 1000);  // above 28800, below 38400
    test::LogCapture log("%l %v");
    FoldState st;
    // Between the marks the call does not wait: it starts the fold in the background, and the
    // history goes out unchanged this time.
    EXPECT_FALSE(turn_fold(f, "r1", h, st));
    EXPECT_FALSE(turn_fold(f, "r1", h, st));  // still running: no second fold
    ASSERT_TRUE(st.prefetch);
    // Read now, because taking the fold over moves this value into `folded`.
    const std::uint64_t upto = st.prefetch_upto;
    EXPECT_GT(upto, 0u);
    std::size_t spawned = 0;
    for (const auto& l : log.lines()) spawned += l.starts_with("info [ai] 超过低水位, 后台预折叠 req_id=r1 tokens=");
    EXPECT_EQ(spawned, 1u);
    EXPECT_TRUE(has_line(log, "info [ai] 超过低水位, 后台预折叠 req_id=r1") &&
                has_line(log, fmt::format("info [ai] 超过低水位, 后台预折叠 req_id=r1 tokens={} limit=48000 折入:{}",
                                          f.compactor->plan("r1", h, budget::estimate_one(user("next prompt")), "")->tokens,
                                          upto)));
    // Waiting here makes sure that the next call finds a finished result, the case in which no
    // status is emitted.
    ASSERT_TRUE(test::eventually([&] { return prefetch_finished(st); }));
    auto next = turn_fold(f, "r1", h, st);
    EXPECT_EQ(log.count(fmt::format("info [ai] 套用后台预折叠 req_id=r1 folded 0→{}", upto)), 1u);
    EXPECT_EQ(st.folded, upto);
    EXPECT_EQ(st.summary, "pre");
    EXPECT_EQ(f.sessions->get("r1").summary, "pre");
    EXPECT_EQ(dump(*next), dump(synthetic::with_summary("pre", Messages(h.begin() + static_cast<std::ptrdiff_t>(upto), h.end()))));
    EXPECT_TRUE(f.sessions->events().empty());  // taken over without waiting
    EXPECT_EQ(f.peer.requests().size(), 1u);
}

TEST(InTurnFold, AboveTheHighMarkWaitsForTheBackgroundFold) {
    Fixture f;
    f.peer.script({streamed({"pre"}, 1500)});
    f.add("r1");
    // Holds the fold state of a run behind an asynchronous lock, beginning with an empty summary.
    // The two folds below share it the way successive model calls of one run do.
    auto folding = std::make_shared<RunFolding>(f.compactor, "");
    const Messages start = history(32, 1000);
    Messages grown = start;
    // About 32000 tokens plus 10000 more pass the high mark of 38400. The start of the history is
    // unchanged, so the background fold made for `start` still fits `grown`.
    for (const auto& m : history(10, 1000)) grown.push_back(m);
    auto fold = [&](const Messages& h) {
        // The coroutine reads its captures through the lambda object, which is a temporary here.
        // It lives until run_async returns, so the coroutine has to finish within that call.
        return test::run_async([&]() -> boost::asio::awaitable<std::pair<std::uint64_t, std::optional<Messages>>> {
            auto s = co_await folding->lock_fold_state();
            auto out = co_await s->fold_for_turn("r1", h, user("next prompt"), {});
            // The covered count is read while the lock is still held, so it belongs to the same
            // fold as the returned history.
            co_return std::make_pair(s->covered(), std::move(out));
        }());
    };
    EXPECT_EQ(fold(start).first, 0u);
    auto [covered, out] = fold(grown);
    // "memoryTrim" is shown while waiting and "thinking" gives the display back. There is no
    // "memoryTrimmed", because no fold is made on the spot.
    EXPECT_EQ(f.sessions->stages(), (std::vector<std::string>{"memoryTrim", "thinking"}));
    EXPECT_GT(covered, 0u);
    EXPECT_EQ(test::run_async(folding->coverage()), std::make_pair(covered, std::string("pre")));
    ASSERT_TRUE(out);
    // Planned afresh after the take-over: below the high mark, nothing more to fold.
    EXPECT_EQ(dump(*out), dump(synthetic::with_summary("pre", Messages(grown.begin() + static_cast<std::ptrdiff_t>(covered), grown.end()))));
    EXPECT_EQ(f.peer.requests().size(), 1u);
}

TEST(InTurnFold, StaleAndFailedBackgroundFolds) {
    Fixture f;
    f.peer.script({streamed({"late"}, 3000)});
    f.add("r1");
    const Messages h = history(32, 1000);
    FoldState st;
    auto p = *f.compactor->plan("r1", h, 0, "");
    // Started directly instead of through a turn, so that the state can be changed between start
    // and take-over. The fold begins from `folded` at 0.
    f.compactor->spawn_prefetch("r1", st, p, {});
    ASSERT_TRUE(st.prefetch);
    st.folded = 3;  // a fold moved on meanwhile
    // The result was planned from 0 and the state now stands at 3, so its range no longer fits. It
    // is discarded without a status and without counting a failure, and the newer position is
    // kept.
    test::run_async(f.compactor->adopt_prefetch("r1", st, true));
    EXPECT_FALSE(st.prefetch);
    EXPECT_EQ(st.failures, 0u);
    EXPECT_EQ(st.folded, 3u);
    EXPECT_TRUE(f.sessions->events().empty());

    // A background fold without a summary counts once it is taken over.
    f.peer.script({failing()});
    FoldState failed;
    f.compactor->spawn_prefetch("r1", failed, p, {});
    ASSERT_TRUE(test::eventually([&] { return prefetch_finished(failed); }));
    // The failure is added here, at the take-over, and `folded` stays put: a failed background
    // fold leaves no mechanical summary behind, and the messages remain in the history.
    test::run_async(f.compactor->adopt_prefetch("r1", failed, false));
    EXPECT_EQ(failed.failures, 1u);
    EXPECT_EQ(failed.folded, 0u);
    EXPECT_FALSE(failed.prefetch);
    // A cancelled run starts no background fold.
    CancellationToken cancelled;
    cancelled.cancel();
    FoldState none;
    // This history lies between the marks and would otherwise start a background fold.
    turn_fold(f, "r1", h, none, cancelled);
    EXPECT_FALSE(none.prefetch);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace memory_compactor_test {

using namespace memtest;
namespace ka = kiln_agent;

TEST(InTurnFold, ThroughTheContextFoldHookOfARun) {
    Fixture f;
    f.peer.script({streamed({"hook summary"})});
    f.add("r1");
    auto folding = std::make_shared<RunFolding>(f.compactor, "");
    // Counts the folds the hook has carried out: 1 after the first call, and still 1 after the
    // second, which only reuses the summary.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    ContextFoldHook hook(folding, "r1", CancellationToken{}, counter, {});
    const Messages h = history(40, 1000);
    auto call = [&] {
        return test::run_async([&]() -> boost::asio::awaitable<ka::CompletionCallAction> {
            ka::HookContext ctx(1, std::nullopt);
            const ka::CompletionCallView view{user("next prompt"), h, 2};
            co_return co_await hook.on_completion_call(ctx, view);
        }());
    };
    auto first = call();
    ASSERT_EQ(first.kind, ka::CompletionCallAction::Kind::Patch);
    EXPECT_EQ(counter->load(), 1u);
    const auto [covered, summary] = test::run_async(folding->coverage());
    EXPECT_EQ(summary, "hook summary");
    EXPECT_EQ(f.sessions->get("r1").summary, "hook summary");
    EXPECT_EQ(dump(*first.patch.history),
              dump(synthetic::with_summary("hook summary", Messages(h.begin() + static_cast<std::ptrdiff_t>(covered), h.end()))));
    // The next call of the run starts after what is covered: no new fold, the summary stays in front.
    auto second = call();
    EXPECT_EQ(counter->load(), 1u);
    EXPECT_EQ(dump(*second.patch.history), dump(*first.patch.history));
    EXPECT_EQ(f.peer.requests().size(), 1u);
}

TEST(MemoryCompactor, AFoldModelThatCannotBeBuiltCountsAsAFailure) {
    Fixture f;
    f.add("r1");
    auto e = f.sessions->get("r1");
    // The row is changed on a copy and added again, which replaces the stored entry. The failure
    // happens before any request, yet the fold still completes with a mechanical summary.
    e.light.provider.reset();  // no provider kind: the factory refuses
    f.sessions->add("r1", e);
    test::LogCapture log("%l %v");
    std::uint64_t failures = 0;
    auto out = f.compact("r1", history(40, 1000), failures);
    EXPECT_EQ(failures, 1u);
    EXPECT_GT(out->folded, 0u);
    EXPECT_TRUE(has_line(log, "warning [ai] 构建折叠模型失败 req_id=r1 model=fold-light error="));
    EXPECT_TRUE(f.peer.requests().empty());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace memory_compactor_test {

using namespace memtest;

TEST(MemoryCompactor, ATailStillOverTheWindowIsTrimmedHard) {
    Fixture f;
    f.peer.script({streamed({"s"})});
    f.add("r1");
    // A prompt of 40000 tokens leaves the kept tail less than its planned budget.
    const Messages h = history(40, 1000);
    test::LogCapture log("%l %v");
    std::uint64_t failures = 0;
    auto out = test::run_async(f.compactor->compact_with_failures("r1", h, 40000, "", {}, failures));
    ASSERT_TRUE(out);
    const auto p = *f.compactor->plan("r1", h, 40000, "");
    const Messages tail(h.begin() + static_cast<std::ptrdiff_t>(out->folded), h.end());
    // The same sum the fold has to make: window less prompt leaves 8000 tokens, and the summary
    // takes its share of those. The tail that the plan keeps is larger than that, so messages are
    // dropped from it.
    const auto trimmed = budget::trim_to_token_limit(tail, 48000 - 40000 - synthetic::summary_tokens("s"));
    ASSERT_FALSE(trimmed.dropped.empty());
    // Messages dropped by the hard trim are not counted as folded, since the summary does not
    // cover them.
    EXPECT_EQ(out->folded, p.to_fold().size());
    EXPECT_EQ(dump(out->messages), dump(trimmed.kept));
    // The trim note is the last of the kept messages, so the model is told that something was cut.
    EXPECT_EQ(dump(out->messages.back()), dump(budget::trim_note()));
    EXPECT_EQ(log.count(fmt::format("warning [ai] 折叠后仍超限，按窗口硬裁 req_id=r1 丢弃:{}", trimmed.dropped.size())), 1u);
}

}  // namespace
}  // namespace velmora
