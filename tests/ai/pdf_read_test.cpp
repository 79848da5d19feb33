// The PDF text layer on the real PDF library (pdftotext of poppler-utils as
// the per-page oracle) and "pdf_read" over a real derived store and session
// cache: page blocks, windows, reuse of the saved text, batches and bad input.
#include <gtest/gtest.h>

#include <regex>

#include "ai/derived/derived_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/documents/pdf/pdf_text.hpp"
#include "ai/tools/documents/tool_pdf_read.hpp"
#include "ai/tools/images/image/transcript.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "kiln/agent/tool.hpp"
#include "pdf_fixture.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace pdf_read_test {

using nlohmann::json;

// Expected text of one page whose content holds no run of three or more backticks. The blank line
// at the end belongs to the block, so blocks can be joined with + to give the text of a whole
// document. An empty page still has one empty line between its fences.
std::string block(std::size_t page, const std::string& text) {
    return fmt::format("--- page {} ---\n```text\n{}\n```\n\n", page, text);
}

// Turns a thrown AiToolError into its text so that failures can be compared as strings. A call
// that succeeds gives "no error", which the tables of cases use as an expected value. An exception
// of another type passes through and fails the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AiToolError& e) {
        return e.text();
    }
    return "no error";
}

// Base for the tests that call the pdf_text functions directly, with no store, session or tool
// around them.
class PdfText : public testing::Test {
protected:
    ScratchDir tmp;
    fs::path write(const std::string& name, const std::string& bytes) {
        write_bytes(tmp.path / name, bytes);
        return tmp.path / name;
    }
};

// At this level the first page is counted from 0, while the markers in the text count from 1, so
// page p is read as (p - 1, 1).
TEST_F(PdfText, PagesComeOutAsFencedBlocksThatAgreeWithPdftotext) {
    PdfSpec spec;
    spec.pages = {{"Alpha one", "second line"}, {"Beta (two)", "x\\y"}, {"Gamma three"}};
    const auto pdf = write("three.pdf", make_pdf(spec));
    const auto got = pdf_text::extract_text(pdf, 0, 600);
    EXPECT_EQ(got.total_pages, 3u);
    // Checks just the start of the full text. The loop below covers the pages one by one against
    // pdftotext.
    EXPECT_EQ(got.text.substr(0, block(1, "Alpha one\nsecond line").size()), block(1, "Alpha one\nsecond line"));
    // The character count leaves out spaces, markers and fences. Here it is 8 + 10 for page 1, 9 +
    // 3 for page 2 and 10 for page 3, 40 in all.
    std::uint64_t printable = 0;
    for (const auto& page : spec.pages) {
        for (const auto& line : page) printable += std::count_if(line.begin(), line.end(), [](char c) { return c != ' '; });
    }
    EXPECT_EQ(got.chars, printable);
    for (std::size_t p = 1; p <= 3; ++p) {
        // pdftotext closes a page with line ends and a form feed, which are no part of the page
        // block and are stripped before the comparison.
        std::string oracle = shell_output(fmt::format("pdftotext -f {} -l {} '{}' -", p, p, pdf.string()));
        while (!oracle.empty() && (oracle.back() == '\n' || oracle.back() == '\f')) oracle.pop_back();
        const auto one = pdf_text::extract_text(pdf, p - 1, 1);
        EXPECT_EQ(one.text, block(p, oracle)) << "page " << p;
        EXPECT_EQ(one.total_pages, 3u);
    }
    // A first page past the end reads nothing but still knows the count.
    const auto past = pdf_text::extract_text(pdf, 3, 10);
    EXPECT_EQ(past.text, "");
    EXPECT_EQ(past.chars, 0u);
    EXPECT_EQ(past.total_pages, 3u);
}

// The fence must be longer than the longest run of backticks in the page, or the page's own text
// would close it. Five backticks in page 1 therefore need a fence of six, while a page without
// them keeps the usual three.
TEST_F(PdfText, BackticksEmptyPagesAndMarkerLookalikes) {
    PdfSpec spec;
    spec.pages = {{"before ````` after"}, {}, {"intro", "--- page 9 ---"}};
    const auto pdf = write("odd.pdf", make_pdf(spec));
    const auto got = pdf_text::extract_text(pdf, 0, 600);
    EXPECT_EQ(got.text, "--- page 1 ---\n``````text\nbefore ````` after\n``````\n\n" + block(2, "") +
                            block(3, "intro\n--- page 9 ---"));
    // A page line shaped like a heading is taken as one more page by the windowing.
    const auto all = pdf_text::window_from_full(got.text, 0, 50);
    // Three real pages give four markers, because the line "--- page 9 ---" inside page 3 matches
    // too. The text still comes back unchanged, since the window of 50 covers all four pieces.
    EXPECT_EQ(all.found, 4u);
    EXPECT_EQ(all.pages, 4u);
    EXPECT_EQ(all.text, got.text);

    // The same fence rule on the helpers: a run of four gives a fence of five. fenced_page takes
    // its own heading, drops the line ends around the text and closes with a single line end, not
    // the blank line of a page block.
    EXPECT_EQ(transcript::fenced("a ```` b"), "`````text\na ```` b\n`````");
    EXPECT_EQ(transcript::fenced("plain"), "```text\nplain\n```");
    EXPECT_EQ(transcript::fenced_page("P1", "\n\nhello\n"), "P1\n```text\nhello\n```\n");
}

// Cuts windows out of text that was already extracted, with no PDF involved. The carriage return
// after "b" in the input is gone from the windows, so the output is not always a byte-for-byte
// slice.
TEST_F(PdfText, WindowsAreCutByMarkersOnly) {
    const std::string full = block(1, "a") + block(2, "b\r") + block(3, "c");
    // `first` counts from 0 and `pages` is how many blocks came back, which may be fewer than
    // `count`.
    struct Case {
        std::uint64_t first, count;
        std::string text;
        std::uint64_t pages;
    };
    // {2, 5} runs past the end and yields the one page left; a start at the end or a count of 0
    // yields empty text, not an error.
    const std::vector<Case> cases = {
        {0, 10, block(1, "a") + block(2, "b") + block(3, "c"), 3},
        {1, 1, block(2, "b"), 1},
        {2, 5, block(3, "c"), 1},
        {3, 5, "", 0},
        {0, 0, "", 0},
    };
    for (const auto& c : cases) {
        const auto w = pdf_text::window_from_full(full, c.first, c.count);
        EXPECT_EQ(w.text, c.text) << c.first << "+" << c.count;
        EXPECT_EQ(w.pages, c.pages) << c.first << "+" << c.count;
        // `found` counts the markers in the whole text whatever the window, so a caller can tell
        // an empty window from an empty document.
        EXPECT_EQ(w.found, 3u);
    }
    // A marker needs a page number and nothing after its dashes. The last line here has neither,
    // so no page is found.
    const auto none = pdf_text::window_from_full("no markers\nat all\n--- page ---x\n", 0, 10);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.found, 0u);
}

// Each bad path has to get the message of the first check it fails. The relative "doc.pdf" is
// refused for being relative before the disk is asked, and a directory named d.pdf passes as to
// its name but is still not a file.
TEST_F(PdfText, PathChecksInTheirOrder) {
    const auto pdf = write("ok.pdf", make_pdf(numbered_pages(1)));
    write("UPPER.PDF", make_pdf(numbered_pages(1)));
    write("Mixed.Pdf", make_pdf(numbered_pages(1)));
    write("x.pdf.txt", "x");
    write("noext", "x");
    write("a.pdfx", "x");
    fs::create_directories(tmp.path / "d.pdf");
    const std::string t = tmp.path.string();
    // A path of blanks counts as empty. The extension is compared without regard to case and must
    // be the last one, so "x.pdf.txt" and "a.pdfx" are refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"   ", "path is empty"},
        {"doc.pdf", "path must be absolute: doc.pdf"},
        {t + "/missing.pdf", "file not found: " + t + "/missing.pdf"},
        {t + "/d.pdf", "not a file: " + t + "/d.pdf"},
        {t + "/x.pdf.txt", "not a pdf file: " + t + "/x.pdf.txt"},
        {t + "/noext", "not a pdf file: " + t + "/noext"},
        {t + "/a.pdfx", "not a pdf file: " + t + "/a.pdfx"},
        {t + "/UPPER.PDF", "no error"},
        {t + "/Mixed.Pdf", "no error"},
        {pdf.string(), "no error"},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(error_of([&] { pdf_text::resolve_pdf_path(path); }), want) << path;
    }
}

// Documents that cannot be opened raise an error, whereas a document with no pages is a valid,
// empty result.
TEST_F(PdfText, BrokenProtectedEmptyAndOverclaimingDocuments) {
    const std::string good = make_pdf(numbered_pages(3));
    // The first third of the file has lost the cross-reference table and trailer, which make_pdf
    // writes last.
    const auto truncated = write("cut.pdf", good.substr(0, good.size() / 3));
    const auto plain = write("plain.pdf", good);
    const auto locked = tmp.path / "locked.pdf";
    // The same word serves as user and owner password, so the file cannot be opened without it.
    // ASSERT is used because the check on locked.pdf means nothing if qpdf did not write it.
    ASSERT_EQ(std::system(fmt::format("qpdf --encrypt secret secret 256 -- '{}' '{}'", plain.string(), locked.string())
                              .c_str()),
              0);
    // rfind with position 0 tests for a prefix; what follows "load pdf: " is left open.
    EXPECT_EQ(error_of([&] { pdf_text::extract_text(truncated, 0, 600); }).rfind("load pdf: ", 0), 0u);
    EXPECT_EQ(error_of([&] { pdf_text::extract_text(locked, 0, 600); }),
              "load pdf: the document is protected by a password");

    const auto empty = pdf_text::extract_text(write("empty.pdf", make_pdf(PdfSpec{})), 0, 600);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.total_pages, 0u);

    // The library refuses a page count beyond the file's objects (no pages at
    // all), and a page that is claimed but missing cannot be loaded.
    PdfSpec claim = numbered_pages(3);
    claim.claimed_pages = 1000000;
    const auto big = pdf_text::extract_text(write("claim.pdf", make_pdf(claim)), 0, 600);
    EXPECT_EQ(big.total_pages, 0u);
    EXPECT_EQ(big.text, "");
    // A claim of 5 with 3 real pages is accepted as the total. A window of 600 then reaches page 4
    // and fails, while a window of 3 stops before it and succeeds, still reporting 5 pages.
    claim.claimed_pages = 5;
    const auto more = write("more.pdf", make_pdf(claim));
    EXPECT_EQ(error_of([&] { pdf_text::extract_text(more, 0, 600); }), "page 4: cannot load page");
    EXPECT_EQ(pdf_text::extract_text(more, 0, 3).total_pages, 5u);
}

// ---- the tool

class PdfRead : public testing::Test {
protected:
    // The tool looks up the session by the request id of the run, so the entry must sit under the
    // same "req-1" that `run` carries. Without it a call ends in "unknown req_id", as
    // WholeCallFailures shows with another id.
    void SetUp() override {
        runtime::start();
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = "chat-1";
        entity::ai_provide::Model row;
        row.id = "main";
        sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                      "", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                      std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                      CancellationToken{}));
    }

    // Outcome of one call: `error` is set when the call as a whole fails, and `items` holds a
    // (title, text) pair per file. A file that fails alone is an item whose text begins with
    // "<error> ".
    struct Reply {
        std::optional<std::string> error;
        std::vector<std::pair<std::string, std::string>> items;
    };
    // Calls the tool as an agent would: arguments as JSON text, the run context inside the
    // ToolContext, and the items read back from the dispatch result. With no ctx given, the
    // fixture's own run is used.
    Reply read(json args, RunContextRef ctx = nullptr) {
        ka::ToolContext tc;
        tc.insert(ctx ? ctx : run);
        auto out = run_async(tool.execute(args.dump(), tc));
        Reply r;
        if (out.error) r.error = out.error->message();
        if (const auto* items = tc.dispatch_result.get<WrapItems>()) {
            for (const auto& i : *items) r.items.emplace_back(i.title.value_or(""), i.text);
        }
        return r;
    }
    // For calls that should yield exactly one item. A per-file failure passes through as its
    // "<error> " text, so this helper also serves the tests of bad files.
    std::string one(json args) {
        auto r = read(std::move(args));
        // gtest evaluates the streamed message only when the check fails, so *r.error is not read
        // while the optional is empty.
        EXPECT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.items.size(), 1u);
        return r.items.empty() ? "" : r.items[0].second;
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        write_bytes(tmp.path / "docs" / name, bytes);
        return tmp.path / "docs" / name;
    }
    // Must agree with VELMORA_DATA_DIR below; the header test expects the saved files under this
    // directory.
    fs::path derived() const { return tmp.path / "data" / "derived"; }
    // A result is a header, a blank line and then the page blocks. The cut is at the first blank
    // line, because the blocks contain blank lines of their own. The placeholder keeps a text
    // without a header, such as an error, from passing as an empty body.
    std::string body_of(const std::string& text) {
        const auto at = text.find("\n\n");
        return at == std::string::npos ? "<no blank line>" : text.substr(at + 2);
    }
    std::string header_of(const std::string& text) { return text.substr(0, text.find("\n\n")); }

    // The members below are initialised in the order they are declared, and that order matters:
    // `data` needs the path of tmp, `run` needs `cancel`, and `tool` needs the store and the
    // sessions.
    ScratchDir tmp;
    EnvVar data{"VELMORA_DATA_DIR", (tmp.path / "data").string()};
    // Optional hook run whenever the store asks its clock for the time, which lets a test act in
    // the middle of a save.
    std::function<void()> on_save;
    // The clock returns a constant, so saved records do not depend on when the test runs. It reads
    // on_save at the time of the call, so a test can set the hook after the fixture is built.
    std::shared_ptr<DerivedStore> store = std::make_shared<DerivedStore>([this] {
        if (on_save) on_save();
        return std::int64_t(1767323045000);
    });
    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    // The run is made with this token, so cancelling it here is expected to stop a call in
    // progress.
    CancellationToken cancel;
    RunContextRef run = std::make_shared<AiRunContext>(AiRunContext::make(
        "req-1", ka::Agent{}, "", AiRunFlags{}, 0, nullptr, 1, std::string("chat-1"), nullptr, {}, cancel));
    ka::DynamicTool tool = ToolPdfRead(std::make_shared<ToolManager>(), store, nullptr, sessions).as_kiln_tool(nullptr);
};

// Follows one file through its life: extracted and saved, served from the saved text, extracted
// again on request, and again after its bytes change. The number of extractions shows which path
// was taken.
TEST_F(PdfRead, FirstReadSavesTheTextAndLaterReadsReuseItUntilTheBytesChange) {
    PdfSpec spec;
    spec.pages = {{"Alpha one of three", "second line"}, {"Beta two is the middle"}, {"Gamma three ends the report"}};
    const auto pdf = write("three.pdf", make_pdf(spec));
    // Later counts are compared with this baseline, since other tests in the process may already
    // have extracted PDFs.
    const auto before = pdf_text::extractions();
    const std::string first = one({{"path", pdf.string()}});
    EXPECT_EQ(pdf_text::extractions(), before + 1);
    const std::string pages =
        block(1, "Alpha one of three\nsecond line") + block(2, "Beta two is the middle") + block(3, "Gamma three ends the report");
    EXPECT_EQ(body_of(first), pages);
    // The saved record is stamped with a digest of the PDF's bytes. The lookup below passes this
    // digest and must find the record.
    const std::string stamp = hex_digest(make_pdf(spec), 16);
    // The 16 lines are those of the saved text: 6 for page 1 (marker, two fences, two lines of
    // text, blank line) and 5 for each of the other two. The token figure may be any number.
    const std::regex head(
        "\\[全文已保存 · PDF 文本\\] " + derived().string() + "/[0-9a-f]{16}/content\\.md\n来源: " + pdf.string() +
        " \\| 16 行 \\| 约 [0-9]+ tokens\n读全文用 file_read 该路径按 offset/limit 翻页; 找内容用 code_search 或 "
        "code_semantic, root=" +
        derived().string());
    EXPECT_TRUE(std::regex_match(header_of(first), head)) << header_of(first);
    auto saved = store->lookup(DerivedStore::file_key(pdf), "content", stamp, false);
    ASSERT_TRUE(saved);
    // What is saved is the page blocks alone; the header is put in front for the reply.
    // source_size is the size of the PDF, not of the text.
    EXPECT_EQ(DerivedStore::read_content(*saved), pages);
    EXPECT_EQ(saved->meta.source_size, make_pdf(spec).size());
    EXPECT_EQ(store->materials("chat-1").size(), 1u);

    // The tool's offset counts pages from 1, unlike extract_text, so offset 2 with limit 1 is page
    // 2 alone.
    const std::string again = one({{"path", pdf.string()}, {"offset", 2}, {"limit", 1}});
    EXPECT_EQ(pdf_text::extractions(), before + 1) << "an unchanged file is not opened again";
    // Replacing zero characters is an insertion: the header must be the same as before, with the
    // cache-hit mark added at the end of its second line.
    EXPECT_EQ(header_of(again), header_of(first).replace(header_of(first).find("\n读全文"), 0, " | 命中缓存"));
    EXPECT_EQ(body_of(again), block(2, "Beta two is the middle"));

    // refresh extracts again even though the bytes are the same.
    one({{"path", pdf.string()}, {"refresh", true}});
    EXPECT_EQ(pdf_text::extractions(), before + 2);
    // The new line has 22 characters like the old one, so the PDF keeps its size and a comparison
    // of sizes would miss the change.
    spec.pages[1] = {"Beta changed its words"};
    write("three.pdf", make_pdf(spec));
    const std::string changed = one({{"path", pdf.string()}});
    EXPECT_EQ(pdf_text::extractions(), before + 3);
    EXPECT_EQ(header_of(changed).find("命中缓存"), std::string::npos);
    EXPECT_NE(body_of(changed).find("Beta changed its words"), std::string::npos);
}

// Uses 700 pages to go past both the 50 pages a call may return and the 600 pages that are saved.
TEST_F(PdfRead, WindowsOfOffsetAndLimit) {
    const auto pdf = write("long.pdf", make_pdf(numbered_pages(700)));
    // Lists the page numbers found in a reply. "--- page " is 9 characters long and the number
    // runs up to the next space; the text lines "page N line K" lack the dashes and are not
    // counted.
    auto pages_of = [&](json args) {
        args["path"] = pdf.string();
        const std::string body = body_of(one(args));
        std::vector<std::string> out;
        for (std::size_t at = body.find("--- page "); at != std::string::npos; at = body.find("--- page ", at + 1)) {
            out.push_back(body.substr(at + 9, body.find(' ', at + 9) - at - 9));
        }
        return out;
    };
    // Without offset and limit the reply is pages 1 to 10. Offsets 0 and 1 both mean the first
    // page.
    const auto first_ten = pages_of(json::object());
    ASSERT_EQ(first_ten.size(), 10u);
    EXPECT_EQ(first_ten.front(), "1");
    EXPECT_EQ(pages_of({{"offset", 0}}), first_ten);
    EXPECT_EQ(pages_of({{"offset", 1}}), first_ten);
    EXPECT_EQ(pages_of({{"limit", 0}}).size(), 0u);
    // A limit of 80 is cut to 50, so the window starting at 100 ends at 100 + 50 - 1 = 149.
    const auto fifty = pages_of({{"offset", 100}, {"limit", 80}});
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_EQ(fifty.front(), "100");
    EXPECT_EQ(fifty.back(), "149");
    // Page 600 is the last one that can be read, although the PDF has 700. Asking beyond it gives
    // an empty window, not an error.
    EXPECT_EQ(pages_of({{"offset", 600}, {"limit", 5}}), std::vector<std::string>{"600"});
    EXPECT_EQ(pages_of({{"offset", 601}}).size(), 0u);
    const std::string empty = one({{"path", pdf.string()}, {"offset", 601}});
    EXPECT_TRUE(empty.ends_with("\n\n")) << "the header, an empty line and an empty window";
    // With no stamp given, the lookup does not ask for a particular version of the source.
    auto saved = store->lookup(DerivedStore::file_key(pdf), "content", std::nullopt, false);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(DerivedStore::read_content(*saved).ends_with(block(600, "page 600 line 1\npage 600 line 2")));
}

// One file's failure must not disturb the others: the items come back in the order of the request,
// with the errors in their own places.
TEST_F(PdfRead, BatchesKeepTheirOrderAndFailPerFile) {
    const auto a = write("a.pdf", make_pdf(numbered_pages(1)));
    const auto c = write("c.pdf", make_pdf(numbered_pages(2)));
    const std::string missing = (tmp.path / "docs" / "b.pdf").string();
    const std::string cut = make_pdf(numbered_pages(2));
    const auto broken = write("broken.pdf", cut.substr(0, cut.size() / 2));
    // The third entry has an offset of its own, so its window differs from that of the others in
    // the same batch.
    auto r = read({{"files", {{{"path", a.string()}}, {{"path", missing}}, {{"path", c.string()}, {"offset", 2}},
                              {{"path", broken.string()}}}}});
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_EQ(r.items[0].first, "===== " + a.string() + " =====");
    EXPECT_EQ(body_of(r.items[0].second), block(1, "page 1 line 1\npage 1 line 2"));
    EXPECT_EQ(r.items[1], std::make_pair("===== " + missing + " =====", "<error> file not found: " + missing));
    EXPECT_EQ(body_of(r.items[2].second), block(2, "page 2 line 1\npage 2 line 2"));
    EXPECT_EQ(r.items[3].second.rfind("<error> load pdf: ", 0), 0u) << r.items[3].second;
    // A file that could not be loaded leaves no saved text behind, which a later read might
    // otherwise take for its content.
    EXPECT_FALSE(fs::exists(DerivedStore::dir_for(DerivedStore::file_key(broken)) / "content.md"));

    // `files` wins over `path`; an empty `files` falls back to it.
    auto both = read({{"path", a.string()}, {"files", {{{"path", c.string()}}}}});
    ASSERT_EQ(both.items.size(), 1u);
    EXPECT_EQ(both.items[0].first, "===== " + c.string() + " =====");
    auto fallback = read({{"path", a.string()}, {"files", json::array()}});
    ASSERT_EQ(fallback.items.size(), 1u);
    EXPECT_EQ(fallback.items[0].first, "===== " + a.string() + " =====");
}

// These errors end the call with no items at all, in contrast to the per-file errors inside a
// batch.
TEST_F(PdfRead, WholeCallFailures) {
    const auto a = write("a.pdf", make_pdf(numbered_pages(1)));
    // One more than the limit of 8. Repeats of the same path count separately.
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back({{"path", a.string()}});
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"files", nine}}, "too many files: 9 exceeds 8"},
        {json::object(), "path is empty (single file), or pass files=[...] for batch"},
        {{{"path", "  "}}, "path is empty (single file), or pass files=[...] for batch"},
    };
    for (const auto& [args, want] : cases) {
        auto r = read(args);
        ASSERT_TRUE(r.error) << args.dump();
        EXPECT_EQ(*r.error, want);
        EXPECT_TRUE(r.items.empty());
    }
    // No session was inserted for "req-x", so the call fails although the file itself is good.
    auto stranger = std::make_shared<AiRunContext>(
        AiRunContext::make("req-x", ka::Agent{}, "", AiRunFlags{}, 0, nullptr, 1, std::nullopt, nullptr, {}, {}));
    auto unknown = read({{"path", a.string()}}, stranger);
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(*unknown.error, "unknown req_id: req-x");

    // The run is cancelled while the first file is being saved: the second is never read.
    const auto b = write("b.pdf", make_pdf(numbered_pages(2)));
    // Set after the earlier calls so that it fires in the batch below, when the first file is
    // saved.
    on_save = [this] { cancel.cancel(); };
    const auto before = pdf_text::extractions();
    auto cancelled = read({{"files", {{{"path", a.string()}, {"refresh", true}}, {{"path", b.string()}}}}, {"refresh", true}});
    ASSERT_TRUE(cancelled.error);
    // The first file was already extracted, yet the reply carries no items: a cancelled batch
    // gives no partial result.
    EXPECT_EQ(*cancelled.error, "pdf_read batch cancelled");
    EXPECT_TRUE(cancelled.items.empty());
    EXPECT_EQ(pdf_text::extractions(), before + 1);
}

// Bad single paths come back as an item, unlike the blank path in WholeCallFailures, which fails
// the whole call.
TEST_F(PdfRead, PathAndSizeChecksPerFile) {
    // 33554432 bytes is 32 × 1024 × 1024 and is still allowed; one byte more is refused. The size
    // is asserted because pdf_of_size gives up after four rounds whether or not it has hit the
    // target.
    const auto exact = write("exact.pdf", pdf_of_size(numbered_pages(1), 33554432));
    ASSERT_EQ(fs::file_size(exact), 33554432u);
    const auto over = write("over.pdf", pdf_of_size(numbered_pages(1), 33554433));
    write("x.pdf.txt", "x");
    fs::create_directories(tmp.path / "docs" / "d.pdf");
    const std::string d = (tmp.path / "docs").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"doc.pdf", "<error> path must be absolute: doc.pdf"},
        {d + "/x.pdf.txt", "<error> not a pdf file: " + d + "/x.pdf.txt"},
        {d + "/d.pdf", "<error> not a file: " + d + "/d.pdf"},
        {over.string(), "<error> file too large (max 33554432 bytes): " + over.string()},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(one({{"path", path}}), want) << path;
    EXPECT_EQ(body_of(one({{"path", exact.string()}})), block(1, "page 1 line 1\npage 1 line 2"));
}

// The choice depends on the characters per page: 10 pages of 15 (150 in all) go to layout
// transcription, while 10 pages of 20 count as text. A document with no pages is not treated as a
// scan.
TEST_F(PdfRead, NearlyEmptyTextLayersTakeTheLayoutPath) {
    auto pages_with = [](std::size_t chars_per_page) {
        PdfSpec spec;
        for (int i = 0; i < 10; ++i) spec.pages.push_back({std::string(chars_per_page, 'k')});
        return make_pdf(spec);
    };
    const auto thin = write("scan.pdf", pages_with(15));
    const auto enough = write("text.pdf", pages_with(20));
    const auto empty = write("empty.pdf", make_pdf(PdfSpec{}));
    // Must exist before the read, so that the line logged on the change of path is captured.
    LogCapture logs;

    EXPECT_EQ(one({{"path", thin.string()}}),
              "<error> this PDF has no text layer and needs vision transcription, but the internal_call_id of the "
              "tool call is missing");
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[ai] 文字层几乎为空, 改走视觉版面转写 path=" + thin.string() + " pages=10 chars=150"),
              lines.end());
    // The refused transcription leaves no record, so the nearly empty text is not kept as the
    // document's content.
    EXPECT_FALSE(store->lookup(DerivedStore::file_key(thin), "content", std::nullopt, false));

    // This read also saves the text of enough.pdf, and the layout request at the end must still
    // not be answered from it.
    EXPECT_NE(body_of(one({{"path", enough.string()}})).find(block(10, std::string(20, 'k'))), std::string::npos);
    const std::string none = one({{"path", empty.string()}});
    EXPECT_TRUE(none.starts_with("[全文已保存 · PDF 文本] ")) << none;
    EXPECT_EQ(body_of(none), "");

    // Asked for by the caller (the vision path itself is tested in chat turns).
    EXPECT_EQ(one({{"path", enough.string()}, {"layout", true}}),
              "<error> internal_call_id of the tool call is missing");
}


// PDFs of another writer (npm pdf-lib: object streams, its own font
// resources): the same page blocks as pdftotext, the page counts of pdf.js,
// the fence around backticks and the layout trigger.
TEST_F(PdfRead, DocumentsOfPdfLibReadAsPdftotextSeesThem) {
    const fs::path docs = tmp.path / "docs";
    // The script gets the directory holding node_modules as its first argument and the output
    // directory as its second. Its thin and dense files repeat the 15 and 20 characters per page
    // of the layout test.
    write_bytes(docs / "make.js", R"JS(const { PDFDocument, StandardFonts } = require(process.argv[2] + '/node_modules/pdf-lib');
const fs = require('fs');
async function save(name, pages) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (const lines of pages) {
    const page = doc.addPage([595, 842]);
    lines.forEach((line, i) => page.drawText(line, { x: 50, y: 800 - 16 * i, size: 11, font }));
  }
  fs.writeFileSync(process.argv[3] + '/' + name, await doc.save());
}
(async () => {
  await save('three.pdf', [['First page text of the fixture', 'second line'], ['ticks ```` inside a longer line'],
                           ['Third page, the last one of three']]);
  await save('thin.pdf', Array.from({ length: 10 }, () => ['k'.repeat(15)]));
  await save('dense.pdf', Array.from({ length: 10 }, () => ['k'.repeat(20)]));
})();
)JS");
    ASSERT_EQ(std::system((node_binary() + " '" + (docs / "make.js").string() + "' '" + peers_dir().string() + "' '" +
                           docs.string() + "'")
                              .c_str()),
              0);
    const fs::path three = docs / "three.pdf";
    std::string want;
    for (std::size_t p = 1; p <= 3; ++p) {
        std::string oracle = shell_output(fmt::format("pdftotext -f {} -l {} '{}' -", p, p, three.string()));
        while (!oracle.empty() && (oracle.back() == '\n' || oracle.back() == '\f')) oracle.pop_back();
        // Page 2 contains four backticks and so needs a fence of five, which block() does not
        // produce.
        want += p == 2 ? fmt::format("--- page 2 ---\n`````text\n{}\n`````\n\n", oracle) : block(p, oracle);
    }
    // `want` is built from the output of pdftotext, so this makes sure that the oracle really
    // delivered text and the comparison is not between two empty pages.
    EXPECT_NE(want.find("ticks ```` inside a longer line"), std::string::npos) << want;
    EXPECT_EQ(body_of(one({{"path", three.string()}})), want);

    // Page counts as pdf.js (npm pdfjs-dist) sees them.
    write_bytes(docs / "count.mjs", R"JS(const pdfjs = await import(process.argv[2] + '/node_modules/pdfjs-dist/legacy/build/pdf.mjs');
const fs = await import('fs');
for (const f of process.argv.slice(3))
  console.log((await pdfjs.getDocument({ data: new Uint8Array(fs.readFileSync(f)), verbosity: 0 }).promise).numPages);
)JS");
    const std::vector<std::string> names = {"three.pdf", "thin.pdf", "dense.pdf"};
    std::string files, ours;
    // Builds the quoted file arguments and our own counts in the same order, since the script
    // prints one count per line in the order of its arguments.
    for (const auto& n : names) {
        files += " '" + (docs / n).string() + "'";
        ours += std::to_string(pdf_text::extract_text(docs / n, 0, 600).total_pages) + "\n";
    }
    EXPECT_EQ(shell_output(node_binary() + " '" + (docs / "count.mjs").string() + "' '" + peers_dir().string() + "'" + files),
              ours);
    // Pins the actual numbers, so that agreement between the two readers is not enough by itself.
    EXPECT_EQ(ours, "3\n10\n10\n");

    // With a call id given, the thin file gets past the check seen in the layout test and stops at
    // the next one.
    EXPECT_EQ(one({{"path", (docs / "thin.pdf").string()}, {"__internal_call_id", "call-1"}}),
              "<error> vision transcription is not available");
    EXPECT_NE(body_of(one({{"path", (docs / "dense.pdf").string()}})).find(block(10, std::string(20, 'k'))),
              std::string::npos);
}
}  // namespace
}  // namespace velmora::test
