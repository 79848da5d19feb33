// One command sample's parsing: a regular expression over 4 KiB of command
// output, a JSONPath query over a 4 KiB JSON document and a transform. The
// anchor is nlohmann's bare parse of the same JSON document.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "collect/parser/parser_transform.hpp"
#include "collect/parser/parser_value.hpp"

namespace bench {

std::string text_output() {
    std::string out;
    for (int i = 0; out.size() < 4096 - 20; ++i) {
        out += "proc" + std::to_string(i) + "  running  rss=" + std::to_string(1000 + i * 7) + "kB\n";
    }
    out += "load average: 0.42\n";
    return out;
}

std::string json_output() {
    nlohmann::json doc;
    doc["host"] = "node-1";
    for (int i = 0; doc.dump().size() < 3900; ++i) {
        doc["disks"].push_back({{"name", "sd" + std::to_string(i)}, {"used", i * 3.5}, {"free", 1000 - i}});
    }
    doc["cpu"] = {{"user", 12.5}, {"system", 3.25}};
    return doc.dump();
}

void parse_sample(benchmark::State& state) {
    const auto text = text_output();
    const auto json = json_output();
    for (auto _ : state) {
        auto load = velmora::parser_regex::parse(R"(load average: (?<value>[\d.]+))", text);
        auto cpu = velmora::parser_json_path::parse("$.cpu.user", json);
        auto v = velmora::parser_transform::transform("value * 8", *cpu);
        benchmark::DoNotOptimize(load);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(parse_sample);

void anchor_nlohmann_parse(benchmark::State& state) {
    const auto json = json_output();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(json);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(anchor_nlohmann_parse);

void regex_only(benchmark::State& state) {
    const auto text = text_output();
    for (auto _ : state) benchmark::DoNotOptimize(velmora::parser_regex::parse(R"(load average: (?<value>[\d.]+))", text));
}
BENCHMARK(regex_only);

void transform_only(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(velmora::parser_transform::transform("value * 8", "12.5"));
}
BENCHMARK(transform_only);

}  // namespace bench

BENCHMARK_MAIN();
