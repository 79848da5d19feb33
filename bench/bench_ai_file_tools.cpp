// The local file and code tools, each in alternating rounds beside a
// command-line anchor run in the same program:
// - file_read of 20 files of 2 MiB through the wrapper, beside `nl -ba` over
//   them into /dev/null;
// - one search_replace of 20 edits over 20 files of 1 MiB (Silent: the real
//   gate allows at once; the change rows go to the real app.db), beside one
//   `sed -i` run making the same 20 replacements;
// - code_search of five expressions over 50,000 files (a copy of the system
//   headers plus generated sources), beside `rg -n` with the same five.
// usage: bench_ai_file_tools [--gtest_filter=...]   (VELMORA_BENCH_ROUNDS, default 7)
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/service/service_ai_file_change.hpp"
#include "ai/tool_support.hpp"
#include "ai/tools/code/tool_code_search.hpp"
#include "ai/tools/files/tool_file_read.hpp"
#include "ai/tools/files/tool_search_replace.hpp"
#include "ai/tools/tool_manager.hpp"
#include "app/approval_fixture.hpp"
#include "base/dao/dao_ai_file_change.hpp"
#include "figures.hpp"
#include "file_change_rows.hpp"
#include "rounds.hpp"

namespace velmora::test {
namespace bench_ai_file_tools {

namespace fs = std::filesystem;

// Read anew at each call. The row count check in the search_replace test relies on the same answer
// each time.
int rounds() { return bench::rounds_from_env(7); }

// `size` bytes of source-like lines with one "mode = A" line in the middle.
std::string source_text(std::size_t size) {
    // A line takes about 60 bytes, less than either margin (160 and 80), so the text never passes
    // `size` and ends within 80 bytes of it. The Chinese word makes the lines multi-byte UTF-8.
    std::string text;
    for (int line = 0; text.size() + 160 < size / 2; ++line) {
        text += fmt::format("    value_{} = compute(alpha, beta, gamma); // 注释 line\n", line);
    }
    // No other line contains "mode = ", so an edit or a sed expression looking for it finds
    // exactly one place per file.
    text += "mode = A\n";
    for (int line = 0; text.size() + 80 < size; ++line) {
        text += fmt::format("    other_{} = compute(alpha, beta, gamma); // 注释 line\n", line);
    }
    return text;
}

// Each path comes with a leading space, so the result can be put straight after a command. The
// single quotes let paths hold spaces, but not a single quote.
std::string quoted(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths) out += " '" + p.string() + "'";
    return out;
}

TEST(AiFileTools, FileReadOfTwentyFilesBesideNl) {
    ScratchDir tmp;
    nlohmann::json files = nlohmann::json::array();
    std::vector<fs::path> paths;
    for (int f = 0; f < 20; ++f) {
        paths.push_back(tmp.path / fmt::format("f{}.txt", f));
        std::ofstream(paths.back(), std::ios::binary) << source_text(2097152);
        files.push_back({{"path", paths.back().string()}});
    }
    const auto tool = ToolFileRead(std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
    const std::string args = nlohmann::json{{"files", files}}.dump();
    auto ours = [&] {
        // A fresh context for each call, so nothing put there by one call reaches the next.
        ka::ToolContext ctx;
        const auto r = call_tool(tool, args, ctx);
        if (r.error || !r.items || r.items->size() != paths.size()) ADD_FAILURE() << r.error.value_or("items");
    };
    const std::string nl = "nl -ba" + quoted(paths) + " > /dev/null";
    auto anchor = [&] { bench::run_seconds(nl); };
    // One untimed pass of each side first, so that neither pays alone for first use or for files
    // not yet in the page cache.
    ours();
    anchor();
    std::vector<double> o, a;
    bench::alternate(rounds(), 3, ours, anchor, [] { return ::testing::Test::HasFailure(); }, o, a);
    // A failed check leaves times of incomplete work, so no figures are printed.
    if (HasFailure()) return;
    bench::report("file_read of 20 files of 2 MiB through the wrapper, beside nl -ba over them to /dev/null", "ms",
                  1000, o, a, 1.5);
}

// Builds the tool on the gate and sessions of the base fixture. `changes` is kept beside the tool
// so that the test can also record without an edit, and `tool` is optional so that the test can
// put another in its place.
class SearchReplaceBench : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before its members are used.
        if (IsSkipped() || HasFatalFailure()) return;
        data_dir.emplace("VELMORA_DATA_DIR", dir.string());
        auto manager = std::make_shared<ToolManager>();
        changes = std::make_shared<AiFileChangeService>(ws, started<AiFileChangeDao>(), manager, sessions);
        tool.emplace(ToolSearchReplace(manager, gate, changes, sessions).as_kiln_tool(nullptr));
    }

    ScratchDir tmp;
    std::optional<EnvVar> data_dir;
    std::shared_ptr<AiFileChangeService> changes;
    std::optional<ka::DynamicTool> tool;
};

TEST_F(SearchReplaceBench, TwentyEditsOverTwentyFilesBesideOneSed) {
    auto ctx = open("r1", ConfirmMode::Silent);
    std::vector<fs::path> paths;
    for (int f = 0; f < 20; ++f) {
        paths.push_back(tmp.path / fmt::format("f{}.conf", f));
        std::ofstream(paths.back(), std::ios::binary) << source_text(1048576);
    }
    // Each pass turns every file's mode to the other letter.
    char mode = 'A';
    // Gives each call an id of its own and later tells how many rows to expect.
    int calls = 0;
    auto ours = [&] {
        // Both sides read and flip the same `mode`, so whichever runs next finds the letter the
        // last one left: ours turns A to B, then sed turns B to A. A pass that didn't flip it
        // would leave the next one nothing to replace.
        const char to = mode == 'A' ? 'B' : 'A';
        nlohmann::json edits = nlohmann::json::array();
        for (const auto& p : paths) {
            edits.push_back({{"path", p.string()},
                             {"old_string", fmt::format("mode = {}", mode)},
                             {"new_string", fmt::format("mode = {}", to)}});
        }
        const nlohmann::json args{{"edits", edits}, {"__internal_call_id", "call-" + std::to_string(++calls)}};
        ka::ToolContext tc;
        tc.insert(RunContextRef(ctx));
        const auto r = call_tool(*tool, args.dump(), tc);
        if (r.error || !r.items || r.items->size() != paths.size()) ADD_FAILURE() << r.error.value_or("items");
        mode = to;
    };
    auto anchor = [&] {
        const char to = mode == 'A' ? 'B' : 'A';
        bench::run_seconds(fmt::format("sed -i 's/mode = {}/mode = {}/'{}", mode, to, quoted(paths)));
        mode = to;
    };
    // This warm-up call records its 20 changes too, and `calls` counts it.
    ours();
    anchor();
    std::vector<double> o, a;
    bench::alternate(rounds(), 3, ours, anchor, [] { return ::testing::Test::HasFailure(); }, o, a);
    if (HasFailure()) return;
    // Where ours spends beyond the anchor: the same call with nothing
    // recorded, the record of its 20 changes alone, and SQLite's own floor.
    tool.emplace(ToolSearchReplace(std::make_shared<ToolManager>(), gate, nullptr, sessions).as_kiln_tool(nullptr));
    // `ours` holds `tool` by reference, so from here on it runs the tool just built without a
    // change service, and its calls add no rows.
    std::vector<double> bare, rec, sq;
    const auto conn = started<AiFileChangeDao>()->get_conn();
    int serial = 0;
    // Read once, outside the timing, and used as both the before and the after text. The files go
    // on flipping below, but a changed letter leaves the amount of text the same.
    std::vector<std::string> texts;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (int r = 0; r < rounds(); ++r) {
        bare.push_back(bench::seconds(ours));
        rec.push_back(bench::seconds([&] {
            std::vector<AiFileChangeService::Change> list;
            for (std::size_t k = 0; k < paths.size(); ++k) {
                list.push_back(AiFileChangeService::Change::of(paths[k].string(), texts[k], texts[k], std::nullopt));
            }
            run_async(changes->record("r1", std::move(list)));
        }));
        sq.push_back(bench::seconds([&] { bench::insert_change_rows(conn, texts, serial); }));
    }
    // The loop above made one call per round that recorded nothing, so those are taken off again.
    const int recorded_calls = calls - rounds();
    bench::report("search_replace of 20 edits over 20 files of 1 MiB (Silent, rows recorded), beside one sed -i run "
                  "making the same replacements",
                  "ms", 1000, o, a, 1.5);
    std::printf("  medians: the call with nothing recorded %.2f ms, recording its 20 changes alone %.2f ms, the "
                "same rows inserted raw in one transaction %.2f ms\n",
                bench::median(bare) * 1000, bench::median(rec) * 1000, bench::median(sq) * 1000);
    // Each recorded call adds 20 rows, and each round adds 20 through record and 20 raw. With 22
    // recorded calls and 7 rounds that is 20 * (22 + 14) = 720.
    EXPECT_EQ(count("ai_file_change"), std::to_string(20 * (recorded_calls + 2 * rounds())));
    std::ifstream in(paths[0], std::ios::binary);
    const std::string first(std::istreambuf_iterator<char>(in), {});
    // The file must hold the letter of the last pass, which shows that the edits reached the disk.
    EXPECT_NE(first.find(fmt::format("mode = {}", mode)), std::string::npos);
    // Silent shows each call as allowed at once, asking nothing.
    for (const auto& l : client->lines()) {
        // Other messages are passed over; a type 62 message without the flag reads as false and
        // fails.
        if (l.contains("msg") && l["msg"]["type"] == 62) {
            EXPECT_TRUE(l["msg"]["payload"]["context"].value("autoAllowed", false)) << l.dump();
        }
    }
}

TEST(AiFileTools, CodeSearchOfFiveExpressionsOverFiftyThousandFilesBesideRipgrep) {
    ScratchDir tmp;
    const fs::path root = tmp.path / "tree";
    fs::create_directories(root);
    bench::run_seconds("cp -r /usr/include '" + (root / "include").string() + "'");
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    // Generated sources fill the tree to 50,000 files, 100 to a folder.
    for (std::size_t g = 0; n < 50000; ++g, ++n) {
        const fs::path p = root / "gen" / fmt::format("m{}", g / 100) / fmt::format("unit_{}.cpp", g);
        // The first file of each hundred makes the folder for the rest.
        if (g % 100 == 0) fs::create_directories(p.parent_path());
        std::string text = fmt::format("#include <cstdint>\n\nnamespace gen_{} {{\n", g);
        for (int f = 0; f < 20; ++f) {
            text += fmt::format("static inline std::uint64_t step_{}(std::uint64_t x) {{ return x * {} + {}; }}\n", f,
                                g + f, f);
        }
        // Starts with file 0, so 30,000 generated files hold 31 such lines.
        if (g % 997 == 0) text += "// TODO(bench): fold the steps\n";
        text += "}  // namespace\n";
        std::ofstream(p, std::ios::binary) << text;
    }
    // The first and last expressions find hits in the generated sources. The second does not, as
    // \w+ can't match the colons in std::uint64_t, and neither do the third and fourth: those
    // three need the copied system headers.
    const std::vector<std::string> queries = {"TODO\\(", "static inline \\w+ \\w+\\(", "#define [A-Z_]+_H\\b",
                                              "struct \\w+ \\{", "uint64_t step_1[0-9]"};
    auto tool = ToolCodeSearch(std::make_shared<ToolManager>(), nullptr).as_kiln_tool(nullptr);
    const std::string args = nlohmann::json{{"root", root.string()}, {"queries", queries}}.dump();
    auto ours = [&] {
        ka::ToolContext ctx;
        const auto r = call_tool(tool, args, ctx);
        // Leaves before the loop below, which would otherwise walk items that may not be there.
        if (r.error || !r.items || r.items->size() != queries.size()) {
            ADD_FAILURE() << r.error.value_or("items");
            return;
        }
        for (const auto& item : *r.items) {
            if (item.text == "(no matches)") ADD_FAILURE() << item.title.value_or("") << " found nothing";
        }
    };
    // A failed cd stops the command, so rg never searches some other directory. The output file
    // lies beside the tree, not in it, so its own hits aren't searched.
    std::string rg = "cd '" + root.string() + "' && rg -n";
    for (const auto& q : queries) rg += " -e '" + q + "'";
    // Its hits kept in a file, as a caller would read them.
    rg += " > '" + (tmp.path / "rg.out").string() + "'";
    auto anchor = [&] { bench::run_seconds(rg); };
    ours();
    anchor();
    std::vector<double> o, a;
    bench::alternate(rounds(), 1, ours, anchor, [] { return ::testing::Test::HasFailure(); }, o, a);
    if (HasFailure()) return;
    bench::report("code_search of five expressions over 50,000 files (the system headers plus generated sources), "
                  "beside rg -n with the same five",
                  "ms", 1000, o, a, 2.0);
    std::printf("  files %zu, ripgrep's output %ju bytes\n", n, std::uintmax_t(fs::file_size(tmp.path / "rg.out")));
}

}  // namespace bench_ai_file_tools
}  // namespace velmora::test
