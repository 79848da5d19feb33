// The tool output wrapper: a wrapped call of a tool publishing one 2 KB item
// beside the run driver's tool set running the same tool unwrapped, and the
// gating of 20 large items that all spill beside estimating the same texts
// and writing each once with std::ofstream. Rounds alternate the two sides;
// KILN_BENCH_ONLY=wrap or gate runs one part.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/tools/tool_out_wrap.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/token_util.hpp"
#include "kiln_bench.hpp"

namespace velmora {
// The tag is optional, so a call that leaves it out is meant to decode as well. PublishTool
// ignores the decoded value altogether.
struct BenchArgs {
    std::optional<std::string> tag;
};
VELMORA_JSON(BenchArgs, (tag))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::BenchArgs);

namespace {

using namespace velmora;
namespace ka = kiln_agent;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Built once before main, so filling it is never timed. Each call still copies it into the
// returned string, on both sides of the comparison.
const std::string kItem(2048, 'x');

// Publishes one 2 KB item; its own text is what the unwrapped run hands back.
struct PublishTool {
    static constexpr std::string_view kName = "publish";
    using Args = BenchArgs;
    std::string description() const { return "publishes one item"; }
    ka::Value parameters() const { return ka::Value::parse(R"({"type":"object"})"); }
    boost::asio::awaitable<std::string> call(Args, ka::ToolContext& ctx) const {
        // The wrapped and the plain run both execute this line, so the cost of building and
        // publishing the item sits in both times of the ratio.
        publish_items(ctx, {WrapItem::wrap_item(std::nullopt, kItem)});
        co_return kItem;
    }
};

// Takes a copy because sorting would break the round order that report needs to pair the two
// sides. The vector must not be empty. With an even count the upper middle value is returned: of
// four values, the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both vectors hold seconds, entry i of each coming from round i, and must be equally long. The
// ratio is taken round by round before the median: ours {2, 3, 10} beside {1, 3, 4} gives ratios
// 2, 1 and 2.5, so the median is 2, while the two medians alone would give 3/3 = 1.
void report(const char* what, const char* anchor, const std::vector<double>& ours, const std::vector<double>& theirs,
            double unit, const char* unit_name) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    // The iterators point into ratios, which stays in its order because median sorts its own copy.
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%s, %zu alternating rounds\n  ours:   median %.2f %s\n  anchor: median %.2f %s (%s)\n"
                "  ratio:  median %.2f, range %.2f-%.2f\n",
                what, ours.size(), median(ours) * unit, unit_name, median(theirs) * unit, unit_name, anchor,
                median(ratios), *lo, *hi);
}

// A round awaits 20000 calls inside one coroutine, so the cost of entering the io_context is
// spread over all of them.
void wrapped_call(boost::asio::io_context& io, int rounds) {
    constexpr int kCalls = 20000;
    const auto wrapped = ToolBaseOutWrap::wrap(PublishTool{}, 10000, nullptr, false);
    const auto plain = ka::ToolSet::from_tools(std::vector<PublishTool>{PublishTool{}});
    const std::string args = R"({"tag":"a","__internal_call_id":"call-1"})";
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        // One context serves both loops of a round and is replaced in the next, so whatever the
        // calls leave in it does not build up across rounds.
        ka::ToolContext ctx;
        auto t0 = Clock::now();
        // The captures live in a temporary lambda that dies at the end of this statement, so the
        // coroutine has to be finished when bench::run returns.
        bench::run(io, [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kCalls; ++i) (void)co_await wrapped.execute(args, ctx);
        }());
        ours.push_back(bench::seconds_since(t0) / kCalls);
        t0 = Clock::now();
        bench::run(io, [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kCalls; ++i) (void)co_await plain.execute("publish", args, ctx);
        }());
        theirs.push_back(bench::seconds_since(t0) / kCalls);
    }
    report("wrapped call of a tool publishing one 2 KB item", "kiln_agent::ToolSet::execute unwrapped", ours, theirs,
           1e6, "us/call");
}

void gate_spill(int rounds) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-bench-gate-" + std::to_string(::getpid()));
    WrapItems items;
    for (int i = 0; i < 20; ++i) {
        // Each line names the offset it starts at (0, then 22), and the text stops at the first
        // line end at or past 40000 bytes.
        std::string text;
        while (text.size() < 40000) text += "line " + std::to_string(text.size()) + " of tool output\n";
        items.push_back(WrapItem::wrap_item(std::nullopt, text));
    }
    // Counted outside the timed part, as the reference for the sum each anchor round makes.
    std::uint64_t total = 0;
    for (const auto& it : items) total += token_util::estimate_text_tokens(it.text);
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        const std::string out = ToolBaseOutWrap::gate_items(items, 10000, dir / "ours", true);
        ours.push_back(bench::seconds_since(t0));
        if (out.empty()) std::fprintf(stderr, "empty gate output\n");
        t0 = Clock::now();
        fs::create_directories(dir / "anchor");
        std::uint64_t sum = 0;
        for (const auto& it : items) {
            sum += token_util::estimate_text_tokens(it.text);
            // The stream closes at the end of each pass, so flushing every file falls within the
            // timed part. From the second round on the files exist and are truncated.
            std::ofstream f(dir / "anchor" / (it.id + ".txt"), std::ios::binary | std::ios::trunc);
            f << it.text;
        }
        theirs.push_back(bench::seconds_since(t0));
        if (sum != total) std::fprintf(stderr, "estimate changed\n");
    }
    std::printf("(20 items, %llu tokens in all, budget 10000, every item spilled)\n",
                static_cast<unsigned long long>(total));
    report("gate_items spilling", "estimate_text_tokens + one std::ofstream write per text", ours, theirs, 1e3,
           "ms/call");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

int main() {
    const int rounds = bench::rounds(7);
    boost::asio::io_context io;
    if (bench::wanted("wrap")) wrapped_call(io, rounds);
    if (bench::wanted("gate")) gate_spill(rounds);
    return 0;
}
