// The code index beside its anchors, rounds alternating the two sides
// (KILN_BENCH_ROUNDS, default 5; KILN_BENCH_ONLY=walk, search or fresh runs
// one part):
// - walk: walk_index_files over 50,000 generated files in a git repository
//   with a .gitignore, beside `rg --files` of the same tree;
// - search: search_filtered over 100,000 rows of dimension 768, beside a float
//   dot-product loop over the same vectors as floats;
// - fresh: the unchanged build of a 20,000-file tree (the walk and the
//   freshness test that ensure_index runs under the folder's lock), beside
//   `rg --files` of the same tree;
// - view: a warm symbols_for_view of a 10,000-file base with nothing changed,
//   beside reading the metadata of every listed file;
// - screen: the screening of a 200 MiB tree (guard and size probe), beside
//   `rg --files` of it;
// - materials: render_materials of a 40-entry list, beside reading and
//   parsing the list file.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/code_index/index_builder.hpp"
#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/semantic.hpp"
#include "ai/code_index/store.hpp"
#include "ai/code_index/walker.hpp"
#include "ai/derived/derived_store.hpp"
#include "kiln_bench.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
namespace ci = code_index;
using Clock = std::chrono::steady_clock;

// `files` source files in folders of 50, a tenth of them in ignored folders
// or with ignored names.
fs::path make_tree(const std::string& name, std::size_t files) {
    fs::path root = fs::temp_directory_path() / name;
    fs::remove_all(root);
    fs::create_directories(root);
    std::system(("git init -q " + root.native()).c_str());
    std::ofstream(root / ".gitignore") << "generated/\n*.tmp.c\nlogs/*\n";
    const char* exts[] = {".c", ".py", ".rs", ".go", ".ts", ".md"};
    for (std::size_t i = 0; i < files; ++i) {
        fs::path dir = root / ("pkg" + std::to_string(i / 2500)) / ("mod" + std::to_string(i / 50));
        if (i % 10 == 7) dir /= "generated";
        fs::create_directories(dir);
        std::string file = "f" + std::to_string(i) + (i % 10 == 3 ? ".tmp.c" : exts[i % 6]);
        std::ofstream(dir / file) << "line one of " << i << "\nline two\n";
    }
    return root;
}

void report(const char* what, const char* anchor, const bench::Timings& ours, const bench::Timings& theirs) {
    std::printf("%s, %zu alternating rounds\n  ours:   median %.2f ms\n  anchor: median %.2f ms (%s)\n"
                "  ratio ours/anchor: median %.2f (rounds: %s)\n",
                what, ours.runs.size(), ours.median() * 1e3, theirs.median() * 1e3, anchor,
                bench::median_ratio(ours, theirs), bench::ratio_list(ours, theirs).c_str());
}

void walk_part(int rounds) {
    if (!bench::wanted("walk")) return;
    auto root = make_tree("velmora-bench-walk", 50000);
    // The walk has the threads of its permit (a quarter of the machine's);
    // rg takes up to 12, so the same walk with rg held to the permit's
    // count is shown beside.
    const auto threads = ci::walker::walk_permit().threads();
    bench::Timings ours, rg, rg_same;
    std::size_t kept = 0;
    const std::string cmd = "rg --files " + root.native() + " > /dev/null";
    const std::string same = "rg --files -j" + std::to_string(threads) + " " + root.native() + " > /dev/null";
    for (int r = 0; r < rounds; ++r) {
        ours.time("walk", [&] { kept = ci::walker::walk_index_files(root, {}, false).size(); });
        rg.time("walk", [&] { std::system(cmd.c_str()); });
        rg_same.time("walk", [&] { std::system(same.c_str()); });
    }
    std::printf("walk_index_files: %zu of 50000 files kept, %zu walker threads\n", kept, threads);
    report("walk_index_files over 50,000 files", "rg --files", ours, rg);
    report("walk_index_files over 50,000 files", same.substr(0, same.find(' ', 12)).c_str(), ours, rg_same);
    fs::remove_all(root);
}

void search_part(int rounds) {
    if (!bench::wanted("search")) return;
    constexpr std::size_t kRows = 100000, kDim = 768;
    std::mt19937 gen(7);
    std::normal_distribution<float> dist;
    std::vector<std::int8_t> bytes(kRows * kDim);
    std::vector<float> floats(kRows * kDim);
    std::vector<float> v(kDim);
    for (std::size_t r = 0; r < kRows; ++r) {
        for (auto& x : v) x = dist(gen);
        auto q = ci::semantic::quantize(v);
        for (std::size_t c = 0; c < kDim; ++c) {
            bytes[r * kDim + c] = q[c];
            floats[r * kDim + c] = q[c] / 127.0f;
        }
    }
    std::vector<float> query(kDim);
    for (auto& x : query) x = dist(gen);
    bench::Timings ours, loop;
    std::size_t top = 0;
    volatile float sink = 0;
    for (int r = 0; r < rounds; ++r) {
        ours.time("search", [&] { top = ci::semantic::search_filtered(query, bytes, kDim, 10, nullptr).front().first; });
        loop.time("search", [&] {
            float best = -1e30f;
            for (std::size_t row = 0; row < kRows; ++row) {
                float s = 0;
                const float* f = floats.data() + row * kDim;
                for (std::size_t c = 0; c < kDim; ++c) s += f[c] * query[c];
                best = std::max(best, s);
            }
            sink = best;
        });
    }
    (void)sink;
    std::printf("search_filtered: best row %zu\n", top);
    report("search_filtered over 100,000 rows of 768", "float dot-product loop", ours, loop);
}

void fresh_part(int rounds) {
    if (!bench::wanted("fresh")) return;
    auto root = make_tree("velmora-bench-fresh", 20000);
    auto dir = fs::temp_directory_path() / "velmora-bench-fresh-index";
    fs::remove_all(dir);
    // A fresh index of the tree: its manifest, one row and vector each.
    auto files = ci::walker::walk_index_files(root, {}, false);
    auto manifest = ci::semantic::current_manifest(root, files);
    std::vector<ci::semantic::ChunkRow> rows = {ci::semantic::row_of("a", "file", 1, 1, "a").row};
    ci::semantic::save_index(dir, ci::semantic::build_meta(root, "p", 4, 1, 0), manifest, rows, {1, 2, 3, 4});
    bench::Timings ours, rg;
    const std::string cmd = "rg --files " + root.native() + " > /dev/null";
    bool fresh = false;
    for (int r = 0; r < rounds; ++r) {
        ours.time("fresh", [&] {
            fresh = !ci::plan_index(root, dir, {}, false, "p", 4, false, [](const ci::IndexStage&) {});
        });
        rg.time("fresh", [&] { std::system(cmd.c_str()); });
    }
    std::printf("unchanged build: %s, %zu files\n", fresh ? "fresh, nothing planned" : "NOT FRESH", files.size());
    report("unchanged build of 20,000 files", "rg --files", ours, rg);
    fs::remove_all(root);
    fs::remove_all(dir);
}

void view_part(int rounds) {
    if (!bench::wanted("view")) return;
    fs::path root = fs::temp_directory_path() / "velmora-bench-view";
    fs::remove_all(root);
    for (std::size_t i = 0; i < 10000; ++i) {
        fs::path dir = root / ("pkg" + std::to_string(i / 500)) / ("mod" + std::to_string(i / 50));
        fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".py"))
            << "class K" << i << ":\n    def run(self):\n        helper_" << i << "()\n";
    }
    // The walk stays reused: the clock does not move.
    const auto frozen = Clock::now();
    CodeIndex index([frozen] { return frozen; });
    const auto warm = index.symbols_for_view(root, root);
    const auto listed = ci::walker::walk_source_files(root);
    bench::Timings ours, stats;
    std::size_t symbols = 0, seen = 0;
    for (int r = 0; r < rounds; ++r) {
        ours.time("view", [&] { symbols = index.symbols_for_view(root, root)->size(); });
        stats.time("view", [&] {
            seen = 0;
            struct stat st {};
            for (const auto& p : listed) seen += ::stat(p.c_str(), &st) == 0 ? 1 : 0;
        });
    }
    std::printf("symbols_for_view: %zu symbols of %zu files (%zu read)\n", symbols, listed.size(), seen);
    report("warm symbols_for_view of 10,000 files", "stat of every listed file", ours, stats);
    fs::remove_all(root);
}

void screen_part(int rounds) {
    if (!bench::wanted("screen")) return;
    fs::path root = fs::temp_directory_path() / "velmora-bench-screen";
    fs::remove_all(root);
    // 4,000 source files of 50 KiB: 200 MiB by size, sparse on disk (neither side reads them).
    for (std::size_t i = 0; i < 4000; ++i) {
        fs::path dir = root / ("pkg" + std::to_string(i / 400)) / ("mod" + std::to_string(i / 50));
        fs::create_directories(dir);
        auto file = dir / ("f" + std::to_string(i) + ".rs");
        std::ofstream(file).close();
        if (::truncate(file.c_str(), 50 << 10) != 0) std::perror("truncate");
    }
    bench::Timings ours, rg;
    ci::walker::IndexProbe probe;
    const std::string cmd = "rg --files " + root.native() + " > /dev/null";
    for (int r = 0; r < rounds; ++r) {
        ours.time("screen", [&] {
            auto kept = ci::index_guard::normalize_index_dirs({root.native()});
            probe = ci::walker::probe_index_size(kept.accepted.at(0), {}, false, 300ull << 20);
        });
        rg.time("screen", [&] { std::system(cmd.c_str()); });
    }
    std::printf("screening: %llu files, %llu MiB, exceeded %d\n", static_cast<unsigned long long>(probe.files),
                static_cast<unsigned long long>(probe.bytes >> 20), probe.exceeded ? 1 : 0);
    report("screening of a 200 MiB tree", "rg --files", ours, rg);
    fs::remove_all(root);
}

void materials_part(int rounds) {
    if (!bench::wanted("materials")) return;
    fs::path data = fs::temp_directory_path() / "velmora-bench-materials";
    fs::remove_all(data);
    ::setenv("VELMORA_DATA_DIR", data.c_str(), 1);
    DerivedStore store;
    auto file = DerivedStore::materials_file("chat");
    fs::create_directories(file.parent_path());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < 40; ++i)
        list.push_back({{"lines", 100 + i},
                        {"gist", "第 " + std::to_string(i) + " 份材料的第一行, a line of some length to show"},
                        {"source", "/home/user/docs/report-" + std::to_string(i) + ".docx"},
                        {"created_ms", 1700000000000 + i},
                        {"kind", i % 2 ? "Docx" : "Image"},
                        {"derived_path", (data / "derived" / "0123456789abcdef" / "content.md").native()},
                        {"question", i % 2 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json("what is shown")}});
    std::ofstream(file) << list.dump(2);
    constexpr int kCalls = 2000;
    bench::Timings ours, parse;
    std::size_t size = 0, items = 0;
    for (int r = 0; r < rounds; ++r) {
        ours.time("materials", [&] {
            for (int i = 0; i < kCalls; ++i) size = store.render_materials("chat")->size();
        });
        parse.time("materials", [&] {
            for (int i = 0; i < kCalls; ++i) {
                std::ifstream in(file);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                items = nlohmann::json::parse(text).size();
            }
        });
    }
    std::printf("render_materials: %zu bytes of %zu entries, %d calls a round\n", size, items, kCalls);
    report("render_materials of 40 entries", "read and parse the list file", ours, parse);
    fs::remove_all(data);
}

}  // namespace

int main() {
    const int rounds = bench::rounds(5);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("load average %s, %u threads\n", load.c_str(), std::thread::hardware_concurrency());
    walk_part(rounds);
    search_part(rounds);
    fresh_part(rounds);
    view_part(rounds);
    screen_part(rounds);
    materials_part(rounds);
}
