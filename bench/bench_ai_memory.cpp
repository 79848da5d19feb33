// The context memory's measuring cost, each figure beside its anchor measured
// in the same run, in alternating rounds: the token estimate of a
// 160,000-token history beside writing the same messages as compact JSON with
// nlohmann::json alone; the in-turn fold of a 1,000-message history at 55 % of
// its window (no fold, nothing aged) beside one estimate of that history.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/memory/budget.hpp"
#include "ai/memory/compactor.hpp"
#include "base/runtime.hpp"
#include "kiln_bench.hpp"

namespace {

using namespace velmora;
using kiln_core::Message;
using Messages = std::vector<Message>;

// Each round times ours and then the anchor, so the two lists of timings can be paired by index in
// report.
constexpr int kRounds = 7;

// A chat of questions, answers with tool calls and short results, `each` characters a text.
Messages chat(std::size_t count, std::size_t each) {
    // Each pass adds a question, an answer with a tool call, and the tool's result, so the list
    // can run up to two messages past the count before it is cut.
    Messages h;
    for (std::size_t i = 0; h.size() < count; ++i) {
        h.push_back(Message::user("question " + std::to_string(i) + ": " + std::string(each, 'q')));
        kiln_core::AssistantMessage a;
        a.content.push_back(kiln_core::AssistantContent::text("answer " + std::string(each, 'a')));
        a.content.push_back(kiln_core::AssistantContent::tool_call("call_" + std::to_string(i), "file_read",
                                                                    nlohmann::json{{"path", "/tmp/f" + std::to_string(i)}}));
        h.push_back(std::move(a));
        kiln_core::ToolResult r;
        // The result carries the same "call_" number as the call in the answer above, which ties
        // the two together.
        r.call = kiln_core::ToolCallId::from("call_" + std::to_string(i));
        r.provider = kiln_core::ProviderCallId::from_wire("call_" + std::to_string(i), std::nullopt);
        r.name = "file_read";
        r.content = {kiln_core::ToolResultContent::text("short result " + std::to_string(i))};
        kiln_core::UserMessage u;
        u.content.emplace_back(std::move(r));
        h.push_back(std::move(u));
    }
    // For 1,000 messages the loop makes 334 turns, or 1,002 messages, and the cut leaves the last
    // question without its answer and result. No tool call is parted from its result. For 600 or
    // 30 nothing is cut.
    h.resize(count);
    return h;
}

class OneSession final : public FoldSessions {
public:
    explicit OneSession(std::uint64_t limit) : limit_(limit) {}
    std::optional<Inputs> fold_inputs(const std::string&) const override { return Inputs{limit_, {}, {}}; }
    std::optional<Messages> addon_messages(const std::string&) const override { return Messages{}; }
    std::optional<Messages> messages(const std::string&) const override { return std::nullopt; }
    void set_messages(const std::string&, Messages) override {}
    std::string summary(const std::string&) const override { return {}; }
    void set_summary(const std::string&, std::string) override {}
    std::vector<entity::ai_chat_memory::MemoryTurn> turns(const std::string&) const override { return {}; }
    void set_turns(const std::string&, std::vector<entity::ai_chat_memory::MemoryTurn>) override {}
    void emit_status(const std::string&, std::string_view, std::optional<std::pair<std::uint64_t, std::uint64_t>>) override {}

private:
    std::uint64_t limit_;
};

// Times arrive per round of `repeat` calls and are divided down for printing: 0.2 s for 20 calls
// at scale 1e3 prints as 10 ms. The aim is only printed, not enforced.
void report(const char* what, const char* anchor_name, const bench::Timings& ours, const bench::Timings& anchor,
            double repeat, const char* unit, double scale, double aim) {
    std::vector<double> ratios;
    // The ratio is taken within each round, and the median is that of these ratios, not the ratio
    // of the two medians. The repeat count cancels out, as both sides use the same one.
    for (std::size_t i = 0; i < std::min(ours.runs.size(), anchor.runs.size()); ++i) ratios.push_back(ours.runs[i] / anchor.runs[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s (%zu alternating rounds):\n", what, ratios.size());
    std::printf("  %-44s %10.3f %s (median)\n", "ours:", ours.median() / repeat * scale, unit);
    std::printf("  %-44s %10.3f %s (median)\n", anchor_name, anchor.median() / repeat * scale, unit);
    std::printf("  ratio ours/anchor: median %.2fx, range %.2fx-%.2fx (aim <= %.1fx)\n", bench::median(ratios),
                ratios.front(), ratios.back(), aim);
}

// The history starts with 600 messages and grows by 30 at a time until the estimator itself counts
// 160,000 tokens, so the size follows the code being measured.
void estimate_beside_dump() {
    // About 160,000 tokens: 1,000-character texts.
    Messages h = chat(600, 1000);
    while (budget::estimate(h) < 160000) {
        Messages more = chat(30, 1000);
        h.insert(h.end(), more.begin(), more.end());
    }
    // The JSON trees are built before the timing, so the anchor measures only the writing of text.
    std::vector<nlohmann::json> trees;
    for (const auto& m : h) trees.push_back(json::to_value(m).raw());
    constexpr int kRepeat = 20;
    bench::Timings ours, anchor;
    std::uint64_t sink = 0;
    for (int r = 0; r < kRounds; ++r) {
        ours.time("estimate", [&] {
            for (int i = 0; i < kRepeat; ++i) sink += budget::estimate(h);
        });
        anchor.time("estimate", [&] {
            for (int i = 0; i < kRepeat; ++i) {
                for (const auto& t : trees) sink += t.dump().size();
            }
        });
    }
    std::printf("history: %zu messages, %llu tokens\n", h.size(), static_cast<unsigned long long>(budget::estimate(h)));
    report("estimate_messages_tokens of a 160,000-token history", "anchor (nlohmann dump of the same messages):",
           ours, anchor, kRepeat, "ms a pass", 1e3, 1.3);
    // Reading the sum here gives it a use, so the measured loops cannot be dropped as dead code.
    if (sink == 0) std::printf("\n");
}

void fold_for_turn_beside_estimate() {
    // The model's limit is chosen so that the history fills 55 % of its window.
    const Messages h = chat(1000, 40);
    // An estimate of 55,000 gives a window of 100,000, and the next line a limit of 166,667. The
    // added 59 rounds the division up, so that 60 % of the limit does not fall below the window.
    const std::uint64_t window = budget::estimate(h) * 100 / 55;
    const std::uint64_t limit = (window * 100 + 59) / 60;
    const Message prompt = Message::user("next");
    auto compactor = std::make_shared<MemoryCompactor>(std::make_shared<OneSession>(limit));
    boost::asio::io_context io;
    constexpr int kRepeat = 20;
    bench::Timings ours, anchor;
    std::uint64_t sink = 0;
    for (int r = 0; r < kRounds; ++r) {
        ours.time("fold", [&] {
            // The coroutine reaches its locals through the lambda's captures, so the lambda must
            // outlive it. The temporary lasts to the end of this statement, within which run has
            // to finish.
            bench::run(io, [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < kRepeat; ++i) {
                    // A new state for every call, so each one starts as the first call of a turn
                    // would.
                    FoldState state;
                    auto out = co_await compactor->fold_for_turn("req", h, prompt, state, {});
                    sink += out ? 1 : 0;
                    // A prefetch would mean that folding had begun and the call was no longer the
                    // idle case meant here. It is reported and the run goes on.
                    if (state.prefetch) std::printf("  unexpected background fold\n");
                }
            }());
        });
        anchor.time("fold", [&] {
            for (int i = 0; i < kRepeat; ++i) sink += budget::estimate(h);
        });
    }
    // Prints the window that FoldPlan derives from the limit beside the token count, so the
    // intended 55 % can be checked from the output.
    std::printf("history: %zu messages, %llu tokens (window %llu)\n", h.size(),
                static_cast<unsigned long long>(budget::estimate(h)),
                static_cast<unsigned long long>(FoldPlan::window_of(limit)));
    report("fold_for_turn of 1,000 messages at 55 % of the window", "anchor (one estimate_messages_tokens):", ours,
           anchor, kRepeat, "ms a call", 1e3, 3.0);
    if (sink == 0) std::printf("\n");
}

}  // namespace

int main() {
    estimate_beside_dump();
    fold_for_turn_beside_estimate();
    return 0;
}
