// "file_read" over real files: windows of long files, batches read at once,
// reference tokens kept whole, entry errors beside good entries, and the
// data directory's key store refused however it is named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "ai/tools/files/tool_file_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "support/log_capture.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace file_read_test {

// Writes real files into a scratch folder, calls file_read with JSON arguments, and compares
// titles and texts with strings built by the same numbering rules. The numbered helper makes file
// content, shown makes the window expected from it. Failures come in two forms: a bad entry turns
// into an item with an error text, while a bad call sets the reply's error and gives no items. A
// second scratch folder serves as the application's data directory, apart from the files being
// read, so that the refusals there can be checked.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Each line ends with the given line end, the last one too, so n is also the line count the tool
// must report.
std::string numbered(int n, const char* eol = "\n") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += fmt::format("L{}{}", i, eol);
    return s;
}

// Builds the window for lines from to to, both included: the line number, an arrow, the text, and
// no line feed after the last line. For 3 to 4 that is two lines, holding L3 and L4.
std::string shown(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += fmt::format("{}{}\u2192L{}", i == from ? "" : "\n", i, i);
    return s;
}

// The variable is set from the data folder before the tool is made, which is why these members
// stand in this order.
struct FileReadFixture : ::testing::Test {
    ScratchDir tmp;
    ScratchDir data;
    EnvVar env{"VELMORA_DATA_DIR", data.path.string()};
    ka::DynamicTool tool = ToolFileRead(std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
    ka::ToolContext ctx;

    fs::path at(const std::string& name) const { return tmp.path / name; }
    // Takes the raw argument text, so a test can also send JSON that is not an object.
    ToolReply read(const std::string& args) { return call_tool(tool, args, ctx); }
    ToolReply read(const njson& args) { return read(args.dump()); }
};

// Each case names a file whose content follows from its name and the window that must come back.
// The tool counts lines from 1, and a negative offset counts from the end.
TEST_F(FileReadFixture, WindowsFollowTheLineRules) {
    write_file(at("1081"), numbered(1081));
    write_file(at("1080"), numbered(1080));
    write_file(at("300"), numbered(300));
    write_file(at("1000"), numbered(1000));
    write_file(at("2000"), numbered(2000));
    write_file(at("crlf"), numbered(400, "\r\n"));
    write_file(at("empty"), "");
    write_file(at("lf"), "\n");
    // The two slots take the number of lines left and the offset to go on from: 1081 lines cut at
    // 1000 leave 81 and go on at 1001.
    const std::string more = "\n\u2026 该文件还有 {} 行未显示, 需要时用 offset={} 继续";
    struct Case {
        std::string file;
        njson extra;
        std::string title;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"1081", {}, "(lines 1-1000 of 1081)", shown(1, 1000) + fmt::format(fmt::runtime(more), 81, 1001)},
        {"1080", {}, "(lines 1-1080 of 1080)", shown(1, 1080)},
        {"300", {{"offset", 100}, {"limit", 10}}, "(lines 1-300 of 300)", shown(1, 300)},
        {"1000", {{"offset", -50}}, "(lines 951-1000 of 1000)", shown(951, 1000)},
        {"1000", {{"offset", -5000}}, "(lines 1-1000 of 1000)", shown(1, 1000)},
        {"1000", {{"offset", 1001}}, "(offset is past the end of the file, 1000 lines total)", ""},
        {"1000", {{"offset", 1000}}, "(lines 1000-1000 of 1000)", shown(1000, 1000)},
        {"1000", {{"offset", 0}, {"limit", 10}}, "(lines 1-10 of 1000)", shown(1, 10) + fmt::format(fmt::runtime(more), 990, 11)},
        {"2000", {{"limit", 5000}}, "(lines 1-1000 of 2000)", shown(1, 1000) + fmt::format(fmt::runtime(more), 1000, 1001)},
        {"2000", {{"offset", 1500}, {"limit", 421}}, "(lines 1500-2000 of 2000)", shown(1500, 2000)},
        {"2000", {{"offset", 2}, {"limit", 0}}, "(lines 2-2 of 2000)", shown(2, 2) + fmt::format(fmt::runtime(more), 1998, 3)},
        {"crlf", {{"offset", 399}}, "(lines 399-400 of 400)", shown(399, 400)},
        {"empty", {}, "(empty)", ""},
        {"lf", {}, "(lines 1-1 of 1)", "1\u2192"},
    };
    for (const auto& c : cases) {
        // Cases with empty braces hold a JSON null, which becomes an object before the path is
        // added.
        njson args = c.extra.is_null() ? njson::object() : c.extra;
        args["path"] = at(c.file).string();
        SCOPED_TRACE(args.dump());
        const auto r = read(args);
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_TRUE(r.items && r.items->size() == 1);
        EXPECT_EQ(r.items->front().title, fmt::format("===== {} {} =====", at(c.file).string(), c.title));
        EXPECT_EQ(r.items->front().text, c.text);
        // Only the length of the item's id is checked, not its characters.
        EXPECT_EQ(r.items->front().id.size(), 21u);
    }
}

TEST_F(FileReadFixture, BatchesReadEveryEntryInOrderWithErrorsInPlace) {
    // In a batch of several files the window is 400 lines, again with up to 80 more: 480 lines
    // come whole, 481 are cut at 400 and leave 81.
    write_file(at("480"), numbered(480));
    write_file(at("481"), numbered(481));
    write_file(at("bad"), "ok\n\xff\xfe\n");
    // With its line feed this is 2097152 bytes, exactly the limit; the next file is one byte over
    // it.
    write_file(at("max"), std::string(2097151, 'a') + "\n");
    write_file(at("over"), std::string(2097153, 'a'));
    fs::create_directories(at("dir"));
    // Opening a pipe for reading can wait for a writer that never comes, so the tool has to refuse
    // it by its type. The link to /dev/zero stands for a source that never ends.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", at("zero"));
    const std::string root = tmp.path.string();
    // With a filled file list the top-level path is not read. Relative entries are joined to the
    // root, while the last entry is absolute and stands on its own.
    const njson args = {
        {"root", root},
        {"path", "ignored"},
        {"files",
         {{{"path", "480"}},
          {{"path", "481"}},
          {{"path", " "}},
          {{"path", "missing"}},
          {{"path", "dir"}},
          {{"path", "fifo"}},
          {{"path", "zero"}},
          {{"path", "bad"}},
          {{"path", "max"}},
          {{"path", "over"}},
          {{"path", at("480").string()}, {"offset", 470}}}},
    };
    const auto r = read(args);
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.items);
    // Titles repeat the path as it was given, but the error texts show it joined to the root.
    // Entries that failed have no line range in their title.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"===== 480 (lines 1-480 of 480) =====", shown(1, 480)},
        {"===== 481 (lines 1-400 of 481) =====",
         shown(1, 400) + "\n\u2026 该文件还有 81 行未显示, 需要时用 offset=401 继续"},
        {"=====   =====", "<error> path is empty"},
        {"===== missing =====", "<error> file not found: " + root + "/missing"},
        {"===== dir =====", "<error> not a file: " + root + "/dir"},
        {"===== fifo =====", "<error> not a file: " + root + "/fifo"},
        {"===== zero =====", "<error> not a file: " + root + "/zero"},
        {"===== bad =====", "<error> stream did not contain valid UTF-8"},
        {"===== max =====", ""},
        {"===== over =====", "<error> file too large (max 2097152 bytes): " + root + "/over"},
        {"===== " + at("480").string() + " (lines 470-480 of 480) =====", shown(470, 480)},
    };
    ASSERT_EQ(r.items->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        // This row is only a placeholder, because the real text is about 2 MiB long. Its size is
        // checked instead: the 2097151 letters plus 4 bytes, one for the digit and three for the
        // arrow in UTF-8.
        if (want[i].first == "===== max =====") {
            EXPECT_EQ(r.items->at(i).title, "===== max (lines 1-1 of 1) =====");
            EXPECT_EQ(r.items->at(i).text.size(), 2097151u + 4u);
            continue;
        }
        EXPECT_EQ(r.items->at(i).title, want[i].first);
        EXPECT_EQ(r.items->at(i).text, want[i].second);
    }

    // A list of one entry takes the single-file window; an empty list falls back to `path`.
    write_file(at("1081"), numbered(1081));
    // One entry gets the window of 1000 lines, not the 400 of a batch, although it came in a list.
    auto one = read(njson{{"files", {{{"path", at("1081").string()}}}}});
    ASSERT_TRUE(one.items);
    EXPECT_EQ(one.items->front().title, "===== " + at("1081").string() + " (lines 1-1000 of 1081) =====");
    one = read(njson{{"files", njson::array()}, {"path", at("480").string()}});
    ASSERT_TRUE(one.items);
    EXPECT_EQ(one.items->front().title, "===== " + at("480").string() + " (lines 1-480 of 480) =====");
}

TEST_F(FileReadFixture, TwentyEntriesComeBackInEntryOrder) {
    njson files = njson::array();
    // File 0 holds 1000000 letters and file 19 holds 50000. An order taken from who finishes first
    // would therefore likely differ from the order asked.
    for (int i = 0; i < 20; ++i) {
        // Earlier entries are bigger, so later ones tend to finish first.
        write_file(at(fmt::format("f{}", i)), std::string(static_cast<std::size_t>(20 - i) * 50000, 'x') +
                                                  fmt::format("\nfile {}\n", i));
        // Offset -1 asks for the last line, but a file of two lines is shown whole, so the titles
        // below say 1-2.
        files.push_back({{"path", fmt::format("f{}", i)}, {"offset", -1}});
    }
    const auto r = read(njson{{"root", tmp.path.string()}, {"files", files}});
    ASSERT_TRUE(r.items);
    ASSERT_EQ(r.items->size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(r.items->at(static_cast<std::size_t>(i)).title, fmt::format("===== f{} (lines 1-2 of 2) =====", i));
        EXPECT_TRUE(r.items->at(static_cast<std::size_t>(i)).text.ends_with(fmt::format("2\u2192file {}", i)));
    }
    // Twenty files are the most a call takes. One more fails it as a whole, and the text then
    // carries the same message behind a fixed opening.
    files.push_back({{"path", "f0"}});
    const auto too_many = read(njson{{"root", tmp.path.string()}, {"files", files}});
    EXPECT_EQ(too_many.error, "too many files: 21 exceeds 20");
    EXPECT_EQ(too_many.text, "the tool failed: too many files: 21 exceeds 20");
}

// A window that would end inside an open reference token grows until the token closes.
TEST_F(FileReadFixture, ReferenceTokensKeepTheWindowOpen) {
    // Makes n numbered lines, with those in the map replaced by its texts. The parameter hides the
    // fixture's method of the same name.
    auto lines_with = [](int n, std::map<int, std::string> at) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += (at.count(i) ? at[i] : fmt::format("L{}", i)) + "\n";
        return s;
    };
    write_file(at("closes"), lines_with(2000, {{10, "see @[doc"}, {12, "here] ok"}}));
    write_file(at("pair"), lines_with(2000, {{10, "@[a] and @[b]"}}));
    write_file(at("nested"), lines_with(2000, {{10, "@[outer @[inner"}, {11, "] done"}, {12, "]"}}));
    write_file(at("open"), lines_with(400, {{396, "tail @[never"}}));
    // The whole file is shown here, so the token that never closes gives no error.
    write_file(at("short"), lines_with(300, {{5, "@[open"}}));
    struct Case {
        std::string file;
        int limit;
        std::string title;  // empty for an error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"closes", 10, "(lines 1-12 of 2000)", ""},
        {"pair", 10, "(lines 1-10 of 2000)", ""},
        {"nested", 10, "(lines 1-11 of 2000)", ""},
        {"open", 10, "", "unclosed reference missing ]: @[never\nL397\nL398\nL399\nL400"},
        {"short", 1, "(lines 1-300 of 300)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = read(njson{{"path", at(c.file).string()}, {"limit", c.limit}, {"offset", c.file == "open" ? 390 : 1}});
        ASSERT_TRUE(r.items);
        if (c.error.empty()) {
            EXPECT_EQ(r.items->front().title, fmt::format("===== {} {} =====", at(c.file).string(), c.title));
        } else {
            EXPECT_EQ(r.items->front().text, "<error> " + c.error);
        }
    }
    // One open token over 2 MiB of text: one scan, not one per added line.
    std::string big = "@[";
    while (big.size() < 2097100) big += "xxxxxxxxxxxxxx\n";
    // Pieces of 15 bytes are added until 2097100 is reached, so the file ends at 2097114 bytes at
    // most and stays under the size limit.
    write_file(at("big"), big);
    const auto r = read(njson{{"path", at("big").string()}, {"limit", 1}});
    ASSERT_TRUE(r.items);
    EXPECT_TRUE(r.items->front().text.starts_with("<error> unclosed reference missing ]: @[xxx"));
}

// A call without any usable path fails as a whole, while a path that cannot be resolved gives an
// error item.
TEST_F(FileReadFixture, BadCallsAndPathsGiveTheirTexts) {
    write_file(at("a.txt"), "a\n");
    struct Case {
        std::string args;
        std::string item_text;  // empty when the whole call fails
        std::string error;
    };
    // A blank root counts as none, and a relative root is refused. The last row shows that the
    // root is not even looked at when the path is absolute.
    const std::vector<Case> cases = {
        {R"({})", "", "path is empty (single file), or pass files=[...] for batch"},
        {"null", "", "path is empty (single file), or pass files=[...] for batch"},
        {R"({"path":"  ","files":[]})", "", "path is empty (single file), or pass files=[...] for batch"},
        {R"({"path":"rel.txt"})", "<error> path must be absolute, or pass root: rel.txt", ""},
        {R"({"path":"rel.txt","root":"  "})", "<error> path must be absolute, or pass root: rel.txt", ""},
        {R"({"path":"rel.txt","root":"tmp"})", "<error> root must be absolute: tmp", ""},
        {njson{{"path", at("a.txt").string()}, {"root", "relative"}}.dump(), "1\u2192a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = read(c.args);
        // An empty item text marks the cases where the call itself must fail, with no items at
        // all.
        if (c.item_text.empty()) {
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.text, "the tool failed: " + c.error);
            EXPECT_FALSE(r.items);
        } else {
            ASSERT_TRUE(r.items);
            EXPECT_EQ(r.items->front().text, c.item_text);
        }
    }
    // These fail while the arguments are parsed, so /x need not exist. A limit may not be negative
    // although an offset may, numbers may not be given as strings, and each entry of the list
    // needs a path.
    for (const std::string args : {R"({"path":"/x","limit":-1})", R"({"path":"/x","offset":"3"})",
                                   R"({"files":[{"path":"/x","limit":-2}]})", R"({"files":[{"offset":1}]})"}) {
        const auto r = read(args);
        ASSERT_TRUE(r.error) << args;
        // Only the opening is compared, since the parser's own words follow it.
        EXPECT_TRUE(r.error->starts_with("failed to parse tool arguments: ")) << args << ": " << *r.error;
    }
}

// The refusal must depend on which file is meant, not on how the path is spelled.
TEST_F(FileReadFixture, TheKeyStoreIsNeverRead) {
    const std::string secret = "KEYSTORE-SECRET-BYTES-0123456789";
    write_file(data.path / "master.key", secret);
    write_file(data.path / "notes.txt", "plain\n");
    // The folder has to exist, because the second name goes through it and back up again.
    fs::create_directories(data.path / "sub");
    fs::create_symlink(data.path / "master.key", at("link.key"));
    // Capturing starts before the first read, so whatever the reads log is checked for the file's
    // content too.
    LogCapture logs;
    // The plain path, a detour through a subfolder, and a link that lies outside the data
    // directory. The message repeats the name as it was asked, not the file it leads to.
    const std::vector<std::string> names = {(data.path / "master.key").string(),
                                            (data.path / "sub" / ".." / "master.key").string(),
                                            at("link.key").string()};
    for (const auto& name : names) {
        const auto r = read(njson{{"path", name}});
        ASSERT_TRUE(r.items) << name;
        EXPECT_EQ(r.items->front().text, "<error> refusing to read the application's key store: " + name);
        EXPECT_EQ(r.text.find(secret), std::string::npos);
    }
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(secret), std::string::npos);
    // The database and its journals, hard-linked too: the same file by another name.
    write_file(data.path / "app.db", secret);
    write_file(data.path / "app.db-wal", secret);
    // A hard link has no target path to follow, so comparing resolved paths would not find it.
    // Making one needs both scratch folders on the same file system.
    fs::create_hard_link(data.path / "app.db-wal", at("copy.txt"));
    for (const auto& name : {(data.path / "app.db").string(), (data.path / "app.db-wal").string(), at("copy.txt").string()}) {
        const auto r = read(njson{{"path", name}});
        ASSERT_TRUE(r.items) << name;
        EXPECT_EQ(r.items->front().text, "<error> refusing to read the application's database: " + name);
    }
    // Nothing else of the data directory is refused.
    const auto r = read(njson{{"path", (data.path / "notes.txt").string()}});
    ASSERT_TRUE(r.items);
    // An ordinary file beside the key store and the database is read as usual, so the refusal
    // covers certain files and not the folder.
    EXPECT_EQ(r.items->front().text, "1\u2192plain");
}

}  // namespace
}  // namespace velmora::test
