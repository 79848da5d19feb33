// The derived document store over a real data directory: keys and variants,
// what a save writes, when a saved text is reused, which descriptions are
// unusable, the header the tools show, the chat material lists and the
// documents of local files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/derived/derived_store.hpp"
#include "ai/tool_support.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/hash_util.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace derived_store_test {

using nlohmann::json;

// Checks the derived document store on a scratch data directory, with a clock that the tests set
// by hand. A save turns a key and a variant into a text file plus a JSON description; lookups and
// listings read both back and decide by stamp, lifetime and validity whether they count. Chat
// material lists and the conversion of local files are tested on top of those saves. The data
// directory comes from an environment variable that the fixture sets before the store is built.
// Failures are compared as text: the error helpers turn a thrown exception into its detailed
// message, or give "no error" when nothing was thrown.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "no error";
}

template <class T>
std::string async_error_of(boost::asio::awaitable<T> task) {
    // The task is moved into the lambda's single run, so a task can be checked once only; an
    // exception from inside the coroutine comes out of run_async and is caught by error_of.
    return error_of([&] { run_async(std::move(task)); });
}

class Derived_ : public testing::Test {
protected:
    // The order of these members matters. The variable needs the path of the scratch directory,
    // and the store's lambda reads the clock, so the clock is declared before the store and
    // outlives it.
    ScratchDir tmp;
    fs::path data = tmp.path / "data";
    EnvVar env{"VELMORA_DATA_DIR", data.string()};
    std::atomic<std::int64_t> clock{1'700'000'000'000};
    // The store asks for the time through this lambda, so assigning to clock moves time for the
    // next call. Values are milliseconds, and the member is atomic because store coroutines may
    // read it from another thread.
    std::shared_ptr<DerivedStore> store = std::make_shared<DerivedStore>([this] { return clock.load(); });
    // Built from the data path rather than asked from the store, so that it can serve as the
    // expected value for DerivedStore::root().
    fs::path root = data / "derived";

    // Saves with a source derived from the key. Without a stamp or a lifetime the description
    // holds neither, which the lookup tests use as cases of their own.
    Derived save(const std::string& key, const std::string& variant, std::string content,
                 std::optional<std::string> stamp = std::nullopt, std::optional<std::uint64_t> ttl = std::nullopt,
                 DerivedKind kind = DerivedKind::Pdf) {
        DerivedInput in;
        in.kind = kind;
        in.source = "/docs/" + key;
        in.source_hash = std::move(stamp);
        in.ttl_secs = ttl;
        in.content = std::move(content);
        return store->save(key, variant, std::move(in));
    }
    fs::path meta_file(const std::string& key, const std::string& variant) {
        return DerivedStore::dir_for(key) / (variant + ".meta.json");
    }
    // Replaces the description only. The document's folder must exist already, so tests call save
    // first and then overwrite what it wrote.
    void write_meta(const std::string& key, const std::string& variant, const json& j) {
        write_file_replace(meta_file(key, variant), j.dump());
    }
};

TEST_F(Derived_, KeysAndVariantsIgnoreCaseSpacesAndSlashes) {
    EXPECT_EQ(DerivedStore::variant_of(" What IS this "), DerivedStore::variant_of("what is this"));
    // The variant is the first 12 hex digits of the SHA-256 of the trimmed, lower-cased question.
    // A blank or absent question has the fixed name "content" instead.
    EXPECT_EQ(DerivedStore::variant_of("what is this"), hash_util::sha256_hex("what is this").substr(0, 12));
    EXPECT_EQ(DerivedStore::variant_of("   "), "content");
    EXPECT_EQ(DerivedStore::variant_of(std::nullopt), "content");
    EXPECT_NE(DerivedStore::variant_of("a"), DerivedStore::variant_of("b"));

    EXPECT_EQ(DerivedStore::file_key("C:\\Docs\\A.PDF"), "c:/docs/a.pdf");
    EXPECT_EQ(DerivedStore::file_key("C:\\Docs\\A.PDF"), DerivedStore::file_key("c:/docs/a.pdf"));
    // Lower-casing works on Unicode letters, not just ASCII: Ä becomes ä, while ß is lower case
    // already and stays.
    EXPECT_EQ(DerivedStore::file_key("/Ä/Straße.DOCX"), "/ä/straße.docx");
    // The byte 0xFF can't occur in UTF-8; it becomes U+FFFD, the three bytes EF BF BD, so that a
    // key is always valid text.
    EXPECT_EQ(DerivedStore::file_key(std::string("/a\xff.pdf")), "/a\xEF\xBF\xBD.pdf");
    EXPECT_EQ(DerivedStore::web_key("  https://x.test/p \n", false), "https://x.test/p");
    // The "#raw" ending keeps the raw form of a page apart from the other form under the same
    // address.
    EXPECT_EQ(DerivedStore::web_key(" https://x.test/p", true), "https://x.test/p#raw");

    EXPECT_EQ(DerivedStore::root(), root);
    // A document's folder is named by 16 hex digits of its key's hash, so slashes and other
    // characters of the key never reach the file system.
    EXPECT_EQ(DerivedStore::dir_for("k"), root / hash_util::sha256_hex("k").substr(0, 16));
    // The SHA-256 of "abc" starts with ba7816bf, and the second argument is the number of digits
    // to keep.
    EXPECT_EQ(hex_digest("abc", 5), "ba781");
}

TEST_F(Derived_, LinesAndGistOfTexts) {
    struct Case {
        std::string text;
        std::uint64_t lines;
        std::string gist;
    };
    const std::string long_line(100, 'x');
    // A final line counts with or without its newline, so "a\nb" and "a\nb\n" both have 2. The
    // gist is the first line left after skipping headings, HTML comments, page markers and blank
    // lines, trimmed of spaces and the carriage return. In the fifth case four lines are skipped
    // and "body line" is taken. A gist over 80 characters is cut there and marked.
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"a\nb\n", 2, "a"},
        {"a\nb", 2, "a"},
        {"\n", 1, ""},
        {"# Title\n<!-- note -->\n--- page 1 ---\n\n  body line  \r\nmore", 6, "body line"},
        {"#\n   \n", 2, ""},
        {long_line + "\n", 1, std::string(80, 'x') + "...(truncated)"},
        {"第一行中文\n", 1, "第一行中文"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_count(c.text), c.lines) << c.text;
        EXPECT_EQ(gist_of(c.text), c.gist) << c.text;
    }
}

TEST_F(Derived_, SaveWritesTheTextThenItsDescriptionOfTwelveKeys) {
    DerivedInput in;
    in.kind = DerivedKind::Image;
    in.source = "/pics/a.png";
    in.source_hash = "abcd";
    in.source_size = 12;
    in.question = "  What is shown?  ";
    in.ttl_secs = 60;
    in.model = "vision-1";
    in.content = "# Heading\nA cat on a mat.\n";
    // Made from the untrimmed question; the variant ignores outer spaces, so the file name agrees
    // with the trimmed question that ends up in the description.
    auto variant = DerivedStore::variant_of(in.question);
    auto d = store->save("/pics/a.png", variant, in);

    EXPECT_FALSE(d.from_cache);
    EXPECT_EQ(d.doc_dir, DerivedStore::dir_for("/pics/a.png"));
    EXPECT_EQ(d.md_path, d.doc_dir / (variant + ".md"));
    EXPECT_EQ(read_whole_file(d.md_path), in.content);
    // Compared byte for byte, which fixes the key order and the two-space indent as well as the
    // values. The token count is the one value taken from the result, since the test doesn't
    // settle how tokens are estimated.
    const std::string expected = R"({
  "gist": "A cat on a mat.",
  "version": 2,
  "lines": 2,
  "tokens": )" + std::to_string(d.meta.tokens) + R"(,
  "source": "/pics/a.png",
  "created_ms": 1700000000000,
  "kind": "Image",
  "ttl_secs": 60,
  "model": "vision-1",
  "source_size": 12,
  "question": "What is shown?",
  "source_hash": "abcd"
})";
    EXPECT_EQ(read_whole_file(d.doc_dir / (variant + ".meta.json")), expected);
    EXPECT_GT(d.meta.tokens, 0u);

    // Nothing optional: nulls in their places; a blank question is no question.
    DerivedInput bare;
    bare.kind = DerivedKind::Web;
    bare.source = "https://x.test/";
    bare.question = "   ";
    bare.content = "";
    auto b = store->save("https://x.test/", "content", bare);
    auto text = read_whole_file(b.doc_dir / "content.meta.json");
    // The ordered JSON type keeps keys as they stand in the file; the plain one sorts them by
    // name, and the order could not be checked.
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"gist", "version", "lines", "tokens", "source", "created_ms", "kind",
                                              "ttl_secs", "model", "source_size", "question", "source_hash"}));
    for (auto k : {"ttl_secs", "model", "source_size", "question", "source_hash"}) EXPECT_TRUE(ordered[k].is_null()) << k;
    EXPECT_EQ(ordered["lines"], 0);
    EXPECT_EQ(ordered["gist"], "");

    // No temporary files stay behind.
    std::size_t files = 0;
    // A name starting with a dot adds 100, so a single leftover temporary file pushes the sum past
    // the expected 2, one text and one description.
    for (auto& e : fs::directory_iterator(d.doc_dir)) files += e.path().filename().string().starts_with(".") ? 100 : 1;
    EXPECT_EQ(files, 2u);
}

TEST_F(Derived_, LookupHitsOnlyTheSameStampAndNeverOnRefresh) {
    save("k", "content", "text\n", "s1");
    struct Case {
        std::optional<std::string> stamp;
        bool refresh;
        bool hit;
    };
    // A lookup without a stamp accepts whatever was saved, a given stamp must be equal, and
    // refresh misses in either case, even with the right stamp.
    const std::vector<Case> cases = {
        {"s1", false, true}, {"s2", false, false}, {std::nullopt, false, true}, {"s1", true, false},
        {std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        auto got = store->lookup("k", "content", c.stamp, c.refresh);
        EXPECT_EQ(got.has_value(), c.hit) << c.stamp.value_or("-") << " " << c.refresh;
        if (got) {
            EXPECT_TRUE(got->from_cache);
            EXPECT_EQ(got->meta.source_hash, "s1");
            EXPECT_EQ(DerivedStore::read_content(*got), "text\n");
        }
    }
    EXPECT_FALSE(store->lookup("k", "other", std::nullopt, false));
    EXPECT_FALSE(store->lookup("unknown", "content", std::nullopt, false));

    // Saved without a stamp: a lookup with one misses.
    save("plain", "content", "x");
    // A missing stamp in the description is not a wildcard: a caller who knows the content's stamp
    // can't tell whether this text belongs to it, so it misses.
    EXPECT_FALSE(store->lookup("plain", "content", std::string("s1"), false));
    EXPECT_TRUE(store->lookup("plain", "content", std::nullopt, false));
}

TEST_F(Derived_, LifetimeCountsWholeSecondsAndAFutureTimeNeverExpires) {
    const std::int64_t t0 = clock.load();
    save("ttl", "content", "x", std::nullopt, 3600);
    save("zero", "content", "x", std::nullopt, 0);
    save("forever", "content", "x");
    struct Case {
        std::string key;
        std::int64_t at_ms;
        bool hit;
    };
    // Age is cut to whole seconds and must be below the lifetime. At 3599'999 ms the age is 3599,
    // under 3600, and hits; at 3600'000 ms it is 3600 and misses. A lifetime of 0 misses at once,
    // since 0 is not below 0. A clock set behind the save time hits even then.
    const std::vector<Case> cases = {
        {"ttl", t0 + 3599'000, true},     {"ttl", t0 + 3599'999, true}, {"ttl", t0 + 3600'000, false},
        {"ttl", t0 - 5'000'000, true},    {"zero", t0, false},          {"zero", t0 + 999, false},
        {"zero", t0 - 1'000, true},       {"forever", t0 + 10'000'000'000, true},
    };
    for (const auto& c : cases) {
        clock = c.at_ms;
        EXPECT_EQ(store->lookup(c.key, "content", std::nullopt, false).has_value(), c.hit)
            << c.key << " at +" << (c.at_ms - t0);
    }
    // Listing does not look at the lifetime.
    clock = t0 + 3600'000;
    EXPECT_EQ(store->list_variants("ttl", std::nullopt).size(), 1u);
}

TEST_F(Derived_, UnusableDescriptionsAreInvisible) {
    // Holds the seven required keys and none of the five optional ones. With no lifetime given,
    // the tiny created_ms of 5 cannot make the entry expire, so a miss comes from the changed key
    // alone.
    auto base = [&] {
        return json{{"gist", "g"}, {"version", 2}, {"lines", 1}, {"tokens", 1}, {"source", "s"},
                    {"created_ms", 5}, {"kind", "Pdf"}};
    };
    struct Case {
        std::string what;
        std::function<void(json&)> change;
        bool usable;
    };
    // Unknown keys and null optionals are tolerated, but one wrong type or a missing required key
    // discards the description as a whole. An optional value of the wrong type counts too: a
    // numeric model is refused, not ignored.
    const std::vector<Case> cases = {
        {"complete", [](json&) {}, true},
        {"unknown keys and null optionals", [](json& j) { j["extra"] = 1; j["ttl_secs"] = nullptr; }, true},
        {"kind Html", [](json& j) { j["kind"] = "Html"; }, false},
        {"no lines", [](json& j) { j.erase("lines"); }, false},
        {"version 1", [](json& j) { j["version"] = 1; }, false},
        {"negative lines", [](json& j) { j["lines"] = -1; }, false},
        {"text created_ms", [](json& j) { j["created_ms"] = "5"; }, false},
        {"numeric model", [](json& j) { j["model"] = 3; }, false},
        {"fractional ttl", [](json& j) { j["ttl_secs"] = 1.5; }, false},
    };
    for (const auto& c : cases) {
        auto key = "doc-" + c.what;
        // The save puts a text in place first; without it each case would be invisible for want of
        // a text, whatever its description said.
        save(key, "content", "x");
        auto j = base();
        c.change(j);
        write_meta(key, "content", j);
        EXPECT_EQ(store->lookup(key, "content", std::nullopt, false).has_value(), c.usable) << c.what;
        EXPECT_EQ(store->list_variants(key, std::nullopt).size(), c.usable ? 1u : 0u) << c.what;
    }
    save("damaged", "content", "x");
    // Text that is not JSON is a plain miss, not an error, so the caller can go on and make the
    // document again.
    write_file_replace(meta_file("damaged", "content"), "{not json");
    EXPECT_FALSE(store->lookup("damaged", "content", std::nullopt, false));
}

TEST_F(Derived_, ListVariantsOldestFirstWithTheirTextsOnly) {
    // The clock jumps back and forth so that the order of creation times, 1000, 2000, 3000,
    // differs from the order of the saves.
    clock = 3000;
    save("k", "third", "c", "s");
    clock = 1000;
    save("k", "first", "a", "s");
    clock = 2000;
    save("k", "second", "b", "other");
    clock = 500;
    save("k", "no-text", "d", "s");
    // Its description remains and has the earliest time, 500. If entries without a text were
    // listed, this one would come first.
    fs::remove(DerivedStore::dir_for("k") / "no-text.md");
    std::ofstream(DerivedStore::dir_for("k") / "stray.txt") << "x";

    auto names = [](const std::vector<Derived>& list) {
        std::vector<std::string> out;
        for (const auto& d : list) {
            EXPECT_TRUE(d.from_cache);
            // The stem of the text's file name is the variant: "first.md" gives "first".
            out.push_back(d.md_path.stem().string());
        }
        return out;
    };
    EXPECT_EQ(names(store->list_variants("k", std::nullopt)), (std::vector<std::string>{"first", "second", "third"}));
    // With a stamp, variants made from other content drop out: "second" was saved with "other".
    EXPECT_EQ(names(store->list_variants("k", std::string("s"))), (std::vector<std::string>{"first", "third"}));
    EXPECT_TRUE(store->list_variants("nothing saved", std::nullopt).empty());
}

TEST_F(Derived_, FailuresNameTheirStep) {
    // The text is gone: its path and the system's reason.
    auto d = save("k", "content", "x");
    fs::remove(d.md_path);
    EXPECT_EQ(error_of([&] { DerivedStore::read_content(d); }),
              "read " + d.md_path.string() + ": No such file or directory");

    // A directory where the description goes: the write of the description fails after the text.
    auto dir = DerivedStore::dir_for("blocked");
    // A directory can't be replaced by a file, which makes the last step of the write fail. The
    // message for a description names the document's folder, while the one for a text names the
    // file itself.
    fs::create_directories(dir / "content.meta.json");
    EXPECT_EQ(error_of([&] { save("blocked", "content", "x"); }),
              "write meta " + dir.string() + ": Is a directory");
    fs::create_directories(dir / "v.md");
    EXPECT_EQ(error_of([&] { save("blocked", "v", "x"); }),
              "write " + (dir / "v.md").string() + ": Is a directory");

    // The store root cannot be made.
    fs::remove_all(root);
    // The store's folder is replaced by a regular file, so no document folder can be created below
    // it. Only the start of the message is compared, leaving the system's reason open.
    fs::create_directories(data);
    std::ofstream(root) << "a file";
    EXPECT_EQ(error_of([&] { save("k", "content", "x"); }).rfind("create " + DerivedStore::dir_for("k").string() + ": ", 0),
              0u);
}

TEST_F(Derived_, WithoutTheDataDirectoryNothingIsFound) {
    save("k", "content", "x");
    // The entry saved just before stays on disk; only the variable is gone. Reading then finds
    // nothing, while saving reports the cause, since a save that quietly did nothing would lose
    // the text.
    EnvVar unset{"VELMORA_DATA_DIR", std::nullopt};
    EXPECT_EQ(error_of([&] { save("k", "content", "x"); }),
              "VELMORA_DATA_DIR not set");
    EXPECT_FALSE(store->lookup("k", "content", std::nullopt, false));
    EXPECT_TRUE(store->list_variants("k", std::nullopt).empty());
    EXPECT_FALSE(store->render_materials("chat"));
}

// The list's file is where the store's root joined with its folder and name
// puts it, however the data directory is written.
TEST_F(Derived_, MaterialsFileSitsUnderTheRootForAnyDataDirectory) {
    for (std::string dir : {std::string("/data"), std::string("/data/"), std::string("/data//"),
                            std::string("rel/data"), std::string("/")}) {
        EnvVar set{"VELMORA_DATA_DIR", dir};
        // Compares the native strings because path equality works element by element and would
        // treat "/data//derived" and "/data/derived" as equal.
        EXPECT_EQ(DerivedStore::materials_file("c1").native(),
                  (DerivedStore::root() / "_materials" / "c1.json").native())
            << dir;
    }
}

TEST_F(Derived_, HeaderNamesTheTextItsSourceAndWhatApplies) {
    // The header is built from the fields and this root alone, so made-up paths will do and
    // nothing has to exist on disk.
    const fs::path r = "/data/derived";
    Derived d;
    d.meta.kind = DerivedKind::Pdf;
    d.meta.source = "/docs/a.pdf";
    d.meta.lines = 12;
    d.meta.tokens = 345;
    d.md_path = "/data/derived/0123/content.md";
    const std::string head = "[全文已保存 · PDF 文本] /data/derived/0123/content.md\n来源: /docs/a.pdf | 12 行 | 约 345 tokens";
    const std::string tail = "\n读全文用 file_read 该路径按 offset/limit 翻页; 找内容用 code_search 或 code_semantic, root=/data/derived";
    EXPECT_EQ(d.header(r), head + tail);

    d.meta.kind = DerivedKind::Image;
    // Ten characters past the limit of 80, to show the cut. Question, model and the cache note are
    // each appended only when set, in this order, between the token count and the closing advice.
    d.meta.question = std::string(90, 'q');
    d.meta.model = "vl-max";
    d.from_cache = true;
    EXPECT_EQ(d.header(r), "[全文已保存 · 图片识别] /data/derived/0123/content.md\n来源: /docs/a.pdf | 12 行 | 约 345 tokens | 提示词: " +
                               std::string(80, 'q') + "...(truncated) | 模型: vl-max | 命中缓存" + tail);
    struct Label {
        DerivedKind kind;
        std::string name, label;
    };
    for (const auto& l : std::vector<Label>{{DerivedKind::Image, "Image", "图片识别"},
                                            {DerivedKind::Pdf, "Pdf", "PDF 文本"},
                                            {DerivedKind::Docx, "Docx", "Word 文本"},
                                            {DerivedKind::Xlsx, "Xlsx", "Excel 文本"},
                                            {DerivedKind::Web, "Web", "网页快照"}}) {
        EXPECT_EQ(derived_kind_name(l.kind), l.name);
        EXPECT_EQ(derived_kind_label(l.kind), l.label);
        EXPECT_EQ(derived_kind_from_name(l.name), l.kind);
    }
    // Names are matched exactly, including case. A description with an unknown kind is unusable,
    // as tested above, so renaming a kind would hide documents already saved under the old name.
    EXPECT_FALSE(derived_kind_from_name("pdf"));
}

// ---- material lists

class Materials : public Derived_ {
protected:
    // The heading is skipped when the gist is taken, so each document has the gist "first line of"
    // plus its name, and 3 lines. The variant follows from the question, so one name with two
    // questions would give two texts.
    Derived doc(const std::string& name, DerivedKind kind = DerivedKind::Docx,
                std::optional<std::string> question = std::nullopt) {
        DerivedInput in;
        in.kind = kind;
        in.source = "/docs/" + name;
        in.question = question;
        in.content = "# " + name + "\nfirst line of " + name + "\nsecond\n";
        return store->save(name, DerivedStore::variant_of(question), in);
    }
    void record(const std::string& chat, const Derived& d) { run_async(store->record_material(chat, d)); }
    // Reads the list from the store again on each call and keeps its order, oldest recording
    // first.
    std::vector<std::string> paths(const std::string& chat) {
        std::vector<std::string> out;
        for (const auto& m : store->materials(chat)) out.push_back(m.derived_path);
        return out;
    }
};

TEST_F(Materials, OneEntryPerTextMovedToTheEndAndAtMostForty) {
    auto a = doc("a.docx"), b = doc("b.docx");
    clock = 10;
    // Recording "a" a second time must drop its old entry and append a new one, giving b, a. The
    // times 10, 20 and 30 show that created_ms in a list is the time of recording, not that of the
    // save, which used the fixture's start time.
    record("c1", a);
    clock = 20;
    record("c1", b);
    clock = 30;
    record("c1", a);
    auto list = store->materials("c1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].derived_path, b.md_path.string());
    EXPECT_EQ(list[1].derived_path, a.md_path.string());
    EXPECT_EQ(list[1].created_ms, 30);
    EXPECT_EQ(list[1].lines, 3u);
    EXPECT_EQ(list[1].gist, "first line of a.docx");
    EXPECT_EQ(list[1].source, "/docs/a.docx");
    EXPECT_EQ(list[1].kind, DerivedKind::Docx);
    EXPECT_EQ(list[1].question, std::nullopt);

    // The file: pretty-printed, seven keys in order.
    auto text = read_whole_file(DerivedStore::materials_file("c1"));
    // Searches for the first entry with its closing comma, so the check covers the order of the
    // keys, the null question and the order of the two entries together.
    EXPECT_NE(text.find("[\n  {\n    \"lines\": 3,\n    \"gist\": \"first line of b.docx\",\n    \"source\": \"/docs/b.docx\",\n"
                        "    \"created_ms\": 20,\n    \"kind\": \"Docx\",\n    \"derived_path\": \"" +
                        b.md_path.string() + "\",\n    \"question\": null\n  },"),
              std::string::npos)
        << text;

    std::vector<Derived> docs;
    // One more than a list holds. The oldest, d0, falls out, leaving d1 to d40. The clock stands
    // still here, so the order comes from the recordings and not from their times.
    for (int i = 0; i < 41; ++i) docs.push_back(doc("d" + std::to_string(i)));
    for (const auto& d : docs) record("c2", d);
    auto kept = paths("c2");
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(kept.front(), docs[1].md_path.string());
    EXPECT_EQ(kept.back(), docs[40].md_path.string());
    // Chats keep lists of their own.
    EXPECT_EQ(paths("c1").size(), 2u);
}

TEST_F(Materials, ConcurrentRecordingsOfOneChatLoseNothing) {
    std::vector<Derived> docs;
    for (int i = 0; i < 12; ++i) docs.push_back(doc("p" + std::to_string(i)));
    std::vector<std::future<void>> done;
    // The tasks are spawned on the io context directly instead of through run_async, so the
    // runtime has to be started by hand.
    runtime::start();
    for (const auto& d : docs)
        done.push_back(boost::asio::co_spawn(runtime::io(), store->record_material("busy", d), boost::asio::use_future));
    // Waits for every recording before the list is read; get also rethrows an exception that one
    // of them let out.
    for (auto& f : done) f.get();
    EXPECT_EQ(paths("busy").size(), 12u);
}

TEST_F(Materials, ADamagedListIsReplacedAndBadChatIdsHaveNone) {
    auto a = doc("a.docx");
    auto file = DerivedStore::materials_file("c1");
    fs::create_directories(file.parent_path());
    // Broken JSON, a value that isn't a list, and an entry without its keys. One bad entry makes
    // the whole list count as empty, and the next recording starts a new one.
    for (std::string damaged : {"{broken", "{\"not\":\"a list\"}", "[{\"lines\":1}]"}) {
        write_file_replace(file, damaged);
        EXPECT_TRUE(store->materials("c1").empty()) << damaged;
        EXPECT_FALSE(store->render_materials("c1")) << damaged;
        record("c1", a);
        EXPECT_EQ(paths("c1"), std::vector<std::string>{a.md_path.string()}) << damaged;
    }

    LogCapture logs;
    // The last id is given with its length because a C string would end at the zero byte and leave
    // just "a", which is a valid id.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                            std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_NE(error_of([&] { DerivedStore::materials_file(bad); }), "no error") << bad;
        // Asking for the file of a bad id throws, yet recording under it must not: a failure to
        // note a material is logged and doesn't reach the caller.
        record(bad, a);
        EXPECT_FALSE(store->render_materials(bad)) << bad;
    }
    EXPECT_EQ(logs.count("[ai] 记录材料清单失败 chat_id=../x error=chat id is not a plain file name: ../x"), 1u);
    // Joined without a check, "../x" would climb out of the folder of lists and land at the
    // store's root; the next line looks one level higher as well.
    EXPECT_FALSE(fs::exists(root / "x.json"));
    EXPECT_FALSE(fs::exists(root.parent_path() / "x.json"));

    // A list that cannot be written: one warning, nothing thrown.
    auto blocked = DerivedStore::materials_file("dir");
    fs::create_directories(blocked);
    record("dir", a);
    EXPECT_EQ(logs.count("[ai] 记录材料清单失败 chat_id=dir error=write " + blocked.string() + ": Is a directory"), 1u);
}

TEST_F(Materials, RenderedBlockListsEveryEntryInOrder) {
    EXPECT_FALSE(store->render_materials("none"));
    auto file = DerivedStore::materials_file("empty");
    fs::create_directories(file.parent_path());
    // An empty list gives no block at all, the same as a missing file, so a heading without
    // entries is never produced.
    write_file_replace(file, "[]");
    EXPECT_FALSE(store->render_materials("empty"));

    auto w = doc("w.docx");
    // Five over the limit of 40 that applies to questions in this block; the header of a document
    // allows 80. An entry without a question has no quoted part.
    auto img = doc("p.png", DerivedKind::Image, std::string(45, 'Q'));
    record("c", w);
    record("c", img);
    auto block = store->render_materials("c");
    ASSERT_TRUE(block);
    EXPECT_EQ(*block,
              "[材料清单]\n本对话已读取并保存为全文的材料, 折叠后仍可按路径取回; 需要内容时用 file_read 按 offset/limit 翻页, "
              "找内容用 code_search 或 code_semantic (root=" +
                  root.string() +
                  "); 图片识别结果按提示词分别保存, 已有能用的就直接读, 不要重复识别:\n"
                  "1. [Word 文本] /docs/w.docx → " +
                  w.md_path.string() + " (3 行) first line of w.docx\n2. [图片识别] 「" + std::string(40, 'Q') +
                  "...(truncated)」 /docs/p.png → " + img.md_path.string() + " (3 行) first line of p.png\n");
}

// ---- documents of local files

TEST_F(Materials, FileDocumentsConvertOncePerContent) {
    // The upper-case name shows that the document's folder comes from the normalised key, while
    // the source keeps the path as it was given.
    auto file = tmp.path / "Report.DOCX";
    std::ofstream(file) << "docx bytes v1";
    std::atomic<int> conversions{0};
    // The converter writes its running number into the text, so a reused text can be told from a
    // fresh one. It captures by reference, which holds because each run_async call ends before the
    // locals do.
    auto convert = [&]() -> boost::asio::awaitable<std::string> {
        ++conversions;
        co_return "# Report\nconverted " + std::to_string(conversions.load()) + "\n";
    };
    LogCapture logs;
    auto [first, text1] = run_async(store->ensure_file_document_with(file, DerivedKind::Docx, false, convert));
    EXPECT_FALSE(first.from_cache);
    EXPECT_EQ(text1, "# Report\nconverted 1\n");
    EXPECT_EQ(first.meta.source, file.string());
    EXPECT_EQ(first.meta.source_size, 13u);
    // The stamp is the first 16 hex digits of the hash of the file's bytes, so what decides on
    // reuse is the content, not the file's name or time.
    EXPECT_EQ(first.meta.source_hash, hex_digest("docx bytes v1", 16));
    EXPECT_EQ(first.md_path, DerivedStore::dir_for(DerivedStore::file_key(file)) / "content.md");

    // Same content, a newer time: reused.
    ::utime(file.c_str(), nullptr);
    auto [second, text2] = run_async(store->ensure_file_document_with(file, DerivedKind::Docx, false, convert));
    EXPECT_TRUE(second.from_cache);
    EXPECT_EQ(text2, text1);
    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(logs.count("[ai] 命中文档缓存 kind=Docx path=" + file.string() + " derived=" + first.md_path.string() +
                         " lines=2"),
              1u);

    // Refresh converts again and overwrites; so does an edit.
    auto [third, text3] = run_async(store->ensure_file_document_with(file, DerivedKind::Docx, true, convert));
    EXPECT_FALSE(third.from_cache);
    EXPECT_EQ(read_whole_file(third.md_path), "# Report\nconverted 2\n");
    // Same length as before, 13 bytes, so the size can't reveal the edit and only the hash
    // differs.
    std::ofstream(file) << "docx bytes v2";
    // This entry point takes an ordinary function instead of a coroutine. The counter stays at 2
    // because this converter doesn't touch it, and the new text replaces the old one under the
    // same variant.
    auto [fourth, text4] = run_async(store->ensure_file_document(file, DerivedKind::Docx, false, [] {
        return std::string("blocking conversion\n");
    }));
    EXPECT_FALSE(fourth.from_cache);
    EXPECT_EQ(text4, "blocking conversion\n");
    EXPECT_EQ(conversions, 2);
    bool saved_line = false;
    // The time taken varies from run to run, so the line is matched by its start, the fixed part
    // before the duration and its ending.
    for (const auto& l : logs.lines())
        saved_line |= l.rfind("[ai] 文档全文已落盘 kind=Docx path=" + file.string() + " derived=", 0) == 0 &&
                      l.find(" lines=1 耗时=") != std::string::npos && l.ends_with("ms");
    EXPECT_TRUE(saved_line);
}

TEST_F(Materials, FileDocumentFailuresSaveNothing) {
    auto file = tmp.path / "bad.docx";
    std::ofstream(file) << "zip?";
    auto failing = []() -> boost::asio::awaitable<std::string> {
        throw Error("bad docx");
        // Never reached, but the co_return makes this lambda a coroutine. The error is therefore
        // raised when the task runs, not when it is created.
        co_return std::string();
    };
    // The converter's message comes through as it is, with no step put in front, for both kinds of
    // converter.
    EXPECT_EQ(async_error_of(store->ensure_file_document_with(file, DerivedKind::Docx, false, failing)), "bad docx");
    EXPECT_EQ(async_error_of(store->ensure_file_document(file, DerivedKind::Docx, false,
                                                         []() -> std::string { throw Error("bad docx"); })),
              "bad docx");
    EXPECT_TRUE(store->list_variants(DerivedStore::file_key(file), std::nullopt).empty());

    auto missing = tmp.path / "missing.docx";
    // The same failing converter is passed, yet the error is that of reading: the file is read for
    // its stamp before any conversion starts.
    EXPECT_EQ(async_error_of(store->ensure_file_document_with(missing, DerivedKind::Docx, false, failing)),
              "read " + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace velmora::test
