// Throughput of the typed JSON codec: a page of 100 device-like rows written
// as text (declared order) and as a sorted tree, and read back from text.
// nlohmann's own dump/parse of the same document is the reference.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec_impl.hpp"

namespace bench {

// The order of the members matters, because rows() fills this aggregate by position. A field that
// is added or moved here needs the same change in the brace list there.
struct Row {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::optional<std::string> remark;
    std::int64_t created_at = 0;
    bool enabled = true;
    std::vector<std::string> tags;
};
VELMORA_JSON(Row, (id, name, host, port, remark, created_at, enabled, tags))
VELMORA_JSON_OPTIONS(Row, o) { o.camel_case(); }

// Builds the same 100 rows on every call, with values that vary by index. Row 7 has port 29, a
// remark of "rack", a tab and 7, and is enabled; row 6 has no remark and is disabled, because 6
// divides by 3. The quotes in the name and the tab in the remark must be escaped in JSON, so
// string escaping is part of the measured work.
std::vector<Row> rows() {
    std::vector<Row> out;
    for (int i = 0; i < 100; ++i) {
        out.push_back(Row{"0123456789abcdef0123" + std::to_string(i % 10), "server \"" + std::to_string(i) + "\"",
                          "10.0.0." + std::to_string(i), static_cast<std::uint16_t>(22 + i),
                          i % 2 ? std::optional<std::string>("rack\t" + std::to_string(i)) : std::nullopt,
                          1700000000000 + i, i % 3 != 0, {"prod", "db"}});
    }
    return out;
}

void encode_text(benchmark::State& state) {
    // Made once before the loop, so building the rows is not timed.
    const auto data = rows();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = velmora::json::to_text(data);
        // Adds up the output sizes, so throughput is per byte of text written.
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(encode_text);

void encode_sorted_tree(benchmark::State& state) {
    const auto data = rows();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = velmora::json::to_sorted_text(data);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(encode_sorted_tree);

void decode_text(benchmark::State& state) {
    // The input is prepared outside the loop; throughput below counts bytes of text read.
    const std::string text = velmora::json::to_text(rows());
    for (auto _ : state) {
        auto v = velmora::json::from_text<std::vector<Row>>(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(decode_text);

void decode_body_with_path(benchmark::State& state) {
    const std::string text = velmora::json::to_text(rows());
    for (auto _ : state) {
        // Each iteration needs its own reader and an empty vector, so that no position or rows
        // carry over from the one before.
        velmora::json::TextReader r(text, true);
        std::vector<Row> v;
        r.run([&] { velmora::json::read(r, v); });
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(decode_body_with_path);

void nlohmann_parse_and_dump(benchmark::State& state) {
    const std::string text = velmora::json::to_text(rows());
    for (auto _ : state) {
        auto j = nlohmann::ordered_json::parse(text);
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    }
    // An iteration both parses and dumps but counts the text once, so this figure covers the round
    // trip, not one direction.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(nlohmann_parse_and_dump);

}  // namespace bench

BENCHMARK_MAIN();
