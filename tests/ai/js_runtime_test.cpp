// The in-process JavaScript runtime end to end: the real engine with the
// shims and the embedded document libraries, files in a fresh folder, Word
// and PowerPoint files read back with libarchive.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ai/tools/script/js_runtime.hpp"
#include "support/async.hpp"
#include "support/work_dir.hpp"

namespace velmora::test {
namespace js_runtime_test {

namespace fs = std::filesystem;

// Chunks stay in the order the sink got them. The runaway test polls all() while the script is
// still printing, so the sink and all() both take mu; the vector keeps the chunk borders that the
// joined text loses.
struct Printed {
    std::mutex mu;
    std::vector<std::string> chunks;
    std::string all() {
        std::lock_guard lock(mu);
        std::string out;
        for (const auto& c : chunks) out += c;
        return out;
    }
};

struct Run {
    std::string line;
    std::string output;
    std::vector<std::string> chunks;
};

// Runs one script to its end, blocking the test's thread, and gathers both ways a run reports: the
// result line that execute returns and the text that arrives through the sink. With the defaults
// nothing cancels the run and ten minutes are allowed, so a script has to finish or fail by
// itself.
Run run_js(const std::string& script, std::optional<std::string> cwd = std::nullopt,
           std::optional<std::vector<std::string>> args = std::nullopt, CancelToken call = {}, CancelToken run = {},
           std::chrono::milliseconds limit = std::chrono::seconds(600)) {
    // The sink captures its own share, so the buffer lives as long as any copy of the callback
    // does, even past this frame.
    auto printed = std::make_shared<Printed>();
    ChunkCallback sink = [printed](std::string chunk) -> boost::asio::awaitable<void> {
        std::lock_guard lock(printed->mu);
        printed->chunks.push_back(std::move(chunk));
        co_return;
    };
    Run r;
    r.line = run_async(js_runtime::execute(script, std::move(cwd), std::move(args), sink, call, run, limit));
    r.output = printed->all();
    // Read without the mutex, which holds only as long as no chunk arrives after execute has given
    // its line.
    r.chunks = printed->chunks;
    return r;
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, so a check for an empty file would need its own test of existence.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The named member of a zip file, or nothing.
std::optional<std::string> zip_member(const fs::path& file, const std::string& name) {
    // The archive is walked from the front and the first entry of that name wins. A file that
    // won't open and a name that isn't there both give nothing.
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    std::optional<std::string> found;
    if (archive_read_open_filename(a, file.c_str(), 16384) == ARCHIVE_OK) {
        archive_entry* entry;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            // Moving on without reading the data is fine: the next header call skips what is left
            // of this entry.
            if (name != archive_entry_pathname(entry)) continue;
            std::string data;
            char buf[8192];
            // A read gives 0 at the end of the entry and a negative number on an error. Both end
            // the loop, so a damaged member comes back as the bytes read up to there.
            la_ssize_t n;
            while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
            found = std::move(data);
            break;
        }
    }
    archive_read_free(a);
    return found;
}

TEST(JsRuntime, ScriptsGiveTheirOutputAndTheResultLine) {
    // Output is compared in full, the result line only by its start, because an error line may go
    // on with a stack or the engine's own wording.
    struct Case {
        const char* script;
        const char* output;
        const char* line_prefix;
    };
    // Some rows show more than one rule. console.debug prints nothing. The timer due after 50
    // prints before the one due at 0, clearTimeout(1) leaves both standing, and the interval's
    // callback does not run. The encoder row counts UTF-8 bytes, 1 + 3 + 4 = 8, and btoa works on
    // the same bytes: "h€" is 68 E2 82 AC, hence aOKCrA==.
    const Case cases[] = {
        {R"(console.log("a", 1))", "a 1\n", "exit_code=0 runtime=js"},
        {R"(console.warn("w"); console.error("e"); console.debug("d"); console.info("i"))", "WARN w\nERROR e\ni\n",
         "exit_code=0 runtime=js"},
        {R"(throw new TypeError("x"))", "", "exit_code=error runtime=js\nTypeError: x\n"},
        {R"(await Promise.reject("plain"))", "", "exit_code=error runtime=js\nplain"},
        {"let = ;", "", "exit_code=error runtime=js\nscript failed: SyntaxError"},
        // Timers run after every pending promise job, in insertion order.
        {R"(setTimeout(() => console.log("t1"), 50); Promise.resolve().then(() => console.log("p1"));
            setTimeout(() => console.log("t2"), 0); clearTimeout(1); setInterval(() => console.log("never"));
            console.log("s"))",
         "s\np1\nt1\nt2\n", "exit_code=0 runtime=js"},
        {R"(const v = await new Promise((ok) => setTimeout(() => ok(7))); console.log(v))", "7\n",
         "exit_code=0 runtime=js"},
        {R"(function again() { setTimeout(again); } again())", "",
         "exit_code=error runtime=js\nscript did not settle after 100000 timer rounds"},
        {R"(console.log(typeof require, typeof process, typeof fetch, typeof Deno, typeof window, typeof docx,
                        typeof PptxGenJS, typeof JSZip))",
         "undefined undefined undefined undefined object object function function\n", "exit_code=0 runtime=js"},
        {R"(console.log(JSON.stringify(args)))", "[]\n", "exit_code=0 runtime=js"},
        {R"(const b = new TextEncoder().encode("h€😀"); console.log(b.length, new TextDecoder().decode(b),
            btoa("h€"), atob(btoa("h€😀"))))",
         "8 h€😀 aOKCrA== h€😀\n", "exit_code=0 runtime=js"},
        {"function f() { f(); } f();", "", "exit_code=error runtime=js\nInternalError: too much recursion"},
        {R"(const doc = new docx.Document({ sections: [] }); await docx.Packer.toBuffer(doc))", "",
         "exit_code=error runtime=js\nError: nodebuffer is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = run_js(c.script);
        EXPECT_EQ(r.output, c.output);
        EXPECT_TRUE(r.line.starts_with(c.line_prefix)) << r.line;
    }
    // One console call arrives as one chunk with its newline; the joined text compared above would
    // not show a call split in two.
    EXPECT_EQ(run_js(R"(console.log("a", 1))").chunks, std::vector<std::string>{"a 1\n"});
    EXPECT_EQ(run_js(R"(console.log(JSON.stringify(args)))", std::nullopt, std::vector<std::string>{"x", "y z"}).output,
              "[\"x\",\"y z\"]\n");
}

TEST(JsRuntime, ThrownErrorsCarryTheirStack) {
    auto r = run_js("function inner() { throw new TypeError(\"x\"); }\ninner();");
    ASSERT_TRUE(r.line.starts_with("exit_code=error runtime=js\nTypeError: x\n")) << r.line;
    // Frames are written as name@place, and the message is only "x", so "inner@" can come from
    // nowhere but the stack.
    EXPECT_NE(r.line.find("inner@"), std::string::npos) << r.line;
}

TEST(JsRuntime, WorkspaceFilesResolveAgainstTheWorkingDirectory) {
    WorkDir d("js-ws");
    const std::string dir = d.path.string();
    // The folder is handed over with blanks on both sides, and the printed paths show it trimmed.
    // "AAEC" is base64 for the bytes 0, 1, 2. The views on the four-byte buffer both start at
    // offset 1 with length 2, which is what tells a DataView from a Uint8Array in the files below.
    auto r = run_js(R"(console.log(workspace.write("out/a.txt", "hi"));
                       console.log(workspace.readText("out/a.txt"));
                       console.log(workspace.read("out/a.txt").length);
                       console.log(workspace.writeBase64("b.bin", "AAEC"));
                       const whole = new Uint8Array([9, 8, 7, 6]).buffer;
                       workspace.write("c.bin", new DataView(whole, 1, 2));
                       workspace.write("v.bin", new Uint8Array(whole, 1, 2));
                       workspace.write("d.bin", new Uint8Array([1, 2]).buffer);
                       try { workspace.write("e.bin", {}); } catch (e) { console.log(e.message); }
                       try { workspace.writeBase64("f.bin", "@@@"); } catch (e) { console.log(e.message.split(":")[0]); }
                       try { workspace.read("missing.txt"); } catch (e) { console.log(e.message); })",
                    "  " + dir + "  ");
    EXPECT_EQ(r.line, "exit_code=0 runtime=js");
    // The writes of c.bin, v.bin and d.bin add no line here because the script doesn't log what
    // they return.
    const std::string expected = dir + "/out/a.txt\nhi\n2\n" + dir + "/b.bin\nunsupported data type for workspace.write\n"
                                 "decode base64\nread " + dir + "/missing.txt: No such file or directory\n";
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(read_file(d.path / "out/a.txt"), "hi");
    // The length is given because the first byte is zero, where a plain literal would end at once.
    EXPECT_EQ(read_file(d.path / "b.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(read_file(d.path / "c.bin"), "\x09\x08\x07\x06");  // the whole underlying buffer
    EXPECT_EQ(read_file(d.path / "v.bin"), "\x08\x07");          // a byte view as it is
    EXPECT_EQ(read_file(d.path / "d.bin"), "\x01\x02");
    // A refused write must not leave an empty file behind, so the type and the base64 text have to
    // be checked before the file is opened.
    EXPECT_FALSE(fs::exists(d.path / "e.bin"));
    EXPECT_FALSE(fs::exists(d.path / "f.bin"));
}

TEST(JsRuntime, ProtectedPlacesCanBeReadButNotWritten) {
    WorkDir d("js-guard");
    fs::create_directories(d.path / "repo/.git");
    // The temporary stream closes at the end of this statement, so the script finds the text on
    // disk.
    std::ofstream(d.path / "repo/.git/config") << "[core]";
    auto r = run_js(R"(console.log(workspace.readText("repo/.git/config"));
                       try { workspace.write("repo/.git/hooks/x", "y"); } catch (e) { console.log(e.message); })",
                    d.path.string());
    EXPECT_EQ(r.line, "exit_code=0 runtime=js");
    EXPECT_TRUE(r.output.starts_with("[core]\nrefusing to write inside protected path: ")) << r.output;
    // The parent folder is missing too, although a permitted write such as out/a.txt creates its
    // parents: the refusal has to come before any folder is made.
    EXPECT_FALSE(fs::exists(d.path / "repo/.git/hooks"));
}

TEST(JsRuntime, DocumentsAreWrittenAsRealFiles) {
    WorkDir d("js-docs");
    auto r = run_js(R"(
        const doc = new docx.Document({ sections: [{ children: [
            new docx.Paragraph({ children: [new docx.TextRun({ text: "季度报告", bold: true })] }) ] }] });
        console.log(await saveDocx("report.docx", doc));
        const pptx = new PptxGenJS();
        pptx.addSlide().addText("第一页", { x: 1, y: 1, w: 4, h: 1 });
        console.log(await savePptx("deck.pptx", pptx));)",
                    d.path.string());
    ASSERT_EQ(r.line, "exit_code=0 runtime=js") << r.output;
    EXPECT_EQ(r.output, (d.path / "report.docx").string() + "\n" + (d.path / "deck.pptx").string() + "\n");
    // Both formats are zip files of XML parts, so finding the text in its part shows a readable
    // archive and intact UTF-8 in one step.
    auto document = zip_member(d.path / "report.docx", "word/document.xml");
    ASSERT_TRUE(document);
    EXPECT_NE(document->find("季度报告"), std::string::npos);
    ASSERT_TRUE(zip_member(d.path / "deck.pptx", "ppt/presentation.xml"));
    auto slide = zip_member(d.path / "deck.pptx", "ppt/slides/slide1.xml");
    ASSERT_TRUE(slide);
    EXPECT_NE(slide->find("第一页"), std::string::npos);
}

TEST(JsRuntime, RunawayScriptsEndAsErrorsOrCancelsAndTheNextRunIsFine) {
    // Typed-array contents live outside the engine's collected heap and still
    // count against the script's memory: a big one fails as an error.
    const auto big = run_js("const big = new Uint8Array(600 * 1024 * 1024); big[0] = 1;").line;
    EXPECT_TRUE(big.starts_with("exit_code=error runtime=js\nout of memory: ")) << big;

    // Three ways to stop the same endless loop: round 0 cancels the call's token, round 1 the
    // run's token, and round 2 cancels nothing and lets a limit of 300 ms pass. All three must
    // give the same line.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        // Fresh tokens each round, since a cancelled one would stop the next script before it
        // prints.
        CancelToken call, run;
        auto printed = std::make_shared<Printed>();
        ChunkCallback sink = [printed](std::string chunk) -> boost::asio::awaitable<void> {
            std::lock_guard lock(printed->mu);
            printed->chunks.push_back(std::move(chunk));
            co_return;
        };
        const auto limit = which == 2 ? std::chrono::milliseconds(300) : std::chrono::milliseconds(600000);
        // The loop never returns by itself, so it runs on a second thread while this one watches
        // and cancels. The task refers to the locals above; the future of std::async waits in its
        // destructor, so they outlive the task even when an ASSERT leaves early.
        auto done = std::async(std::launch::async, [&] {
            return run_async(js_runtime::execute("console.log(\"looping\"); for (;;) {}", std::nullopt, std::nullopt,
                                                 sink, call, run, limit));
        });
        // Waiting for the text makes sure the cancel meets a loop that is running, and shows that
        // output is delivered before the script ends.
        ASSERT_TRUE(eventually([&] { return printed->all() == "looping\n"; }, std::chrono::seconds(30)));
        if (which == 0) call.cancel();
        if (which == 1) run.cancel();
        // Sixty seconds is far below the ten-minute limit of rounds 0 and 1, so there it must be
        // the token that ended the script.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(done.get(), "exit_code=cancelled runtime=js");
    }
    EXPECT_EQ(run_js(R"(console.log("after"))").output, "after\n");
}

TEST(JsRuntime, ABlankWorkingDirectoryIsTheProcesssOwn) {
    EXPECT_EQ(js_runtime::resolve_cwd(std::string("   ")), fs::current_path());
    EXPECT_EQ(js_runtime::resolve_cwd(std::nullopt), fs::current_path());
    // Surrounding blanks go, and the folder need not exist: nothing here creates /x/y.
    EXPECT_EQ(js_runtime::resolve_cwd(std::string(" /x/y ")), fs::path("/x/y"));
}

}  // namespace
}  // namespace velmora::test
