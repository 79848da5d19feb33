// Chunks, index and cache files, quantisation and the vector search.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ai/code_index/semantic.hpp"
#include "core/error.hpp"
#include "tree.hpp"

namespace velmora::test {
namespace semantic_test {

namespace sm = code_index::semantic;

// Checks the semantic index from source file to search hit, mostly through real files in a Tree.
// The chunk tests write files, run the chunker and compare symbols and line ranges. The vector
// tests pass small arrays straight to the quantiser and the search, where a hit is a row number
// and a score. The index and cache tests save, read back, then put damaged files in place to see
// which loads throw and which come back empty. The cache test is one sequence: each step works on
// the files left by the step before.
struct Span {
    std::string symbol;
    std::uint64_t start, end;
    friend bool operator==(const Span&, const Span&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Span& s) { return o << s.symbol << ":" << s.start << "-" << s.end; }
};

// Keeps the order of the chunks, so an expected list checks their sequence as well as their
// ranges. Path, text and hash are dropped and need checks of their own.
std::vector<Span> spans(const std::vector<sm::ChunkInput>& chunks) {
    std::vector<Span> out;
    for (const auto& c : chunks) out.push_back({c.row.symbol, c.row.start_line, c.row.end_line});
    return out;
}

// Every line ends in a newline and carries its own number from 1, so lines(95) has exactly 95
// lines.
std::string lines(int n, const std::string& word = "line") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += word + " " + std::to_string(i) + "\n";
    return s;
}

// Binary mode keeps the bytes as stored, so comparisons are exact. A file that cannot be opened
// reads as an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A cache key: 16 characters.
std::string fmt_hash(int i) {
    // Pads with zeros on the left: 9 becomes fifteen zeros and a 9. An int has at most 11
    // characters, so the subtraction cannot wrap.
    std::string s = std::to_string(i);
    return std::string(16 - s.size(), '0') + s;
}

TEST(Chunks, summaries_windows_and_definition_chunks) {
    Tree t;
    std::vector<sm::ChunkInput> out;
    // An index-only kind: the summary and 40-line windows, a blank window skipped.
    std::string text = lines(95);
    t.write("notes.md", text);
    sm::build_file_chunks(t.root, t.path("notes.md"), out);
    // The summary takes the first 10 lines. The windows do not overlap: 95 lines give 40, 40 and a
    // last one of 15.
    EXPECT_EQ(spans(out), (std::vector<Span>{{"file", 1, 10}, {"text", 1, 40}, {"text", 41, 80}, {"text", 81, 95}}));
    EXPECT_EQ(out[1].text.rfind("notes.md\nline 1\nline 2\n", 0), 0u);
    out.clear();
    t.write("gap.txt", lines(40) + std::string(40, '\n') + "tail\r\n");
    sm::build_file_chunks(t.root, t.path("gap.txt"), out);
    EXPECT_EQ(spans(out), (std::vector<Span>{{"file", 1, 10}, {"text", 1, 40}, {"text", 81, 81}}));
    EXPECT_EQ(out.back().text, "gap.txt\ntail");

    // json, yaml and toml: one summary of 30 lines, definitions or not.
    for (auto name : {"c.json", "c.yaml", "c.toml"}) {
        out.clear();
        // The json body has 42 lines and the others 40, all above 30, so a missing cap or an extra
        // window would show in the spans.
        std::string body = std::string(name).ends_with("json") ? "{\n" + lines(40, "\"k\": 1,") + "}\n" : lines(40, "k");
        t.write(name, body);
        sm::build_file_chunks(t.root, t.path(name), out);
        EXPECT_EQ(spans(out), (std::vector<Span>{{"file", 1, 30}})) << name;
    }

    // Definitions at 5, 12 and 16: chunks at 5 and 16 (12 is inside the first), ten lines at most.
    out.clear();
    std::string py;
    for (int i = 1; i <= 20; ++i) {
        if (i == 5) py += "def five():\n";
        else if (i == 12) py += "def twelve():\n";
        else if (i == 16) py += "class Sixteen:\n";
        else py += "    pass\n";
    }
    t.write("src/m.py", py);
    sm::build_file_chunks(t.root, t.path("src/m.py"), out);
    EXPECT_EQ(spans(out), (std::vector<Span>{{"file", 1, 10}, {"five", 5, 14}, {"Sixteen", 16, 20}}));
    // A definition chunk starts with the path, then its kind and name, then the source from the
    // definition line on.
    EXPECT_EQ(out[1].text.rfind("src/m.py\nfunction five\ndef five():\n", 0), 0u) << out[1].text;
    EXPECT_EQ(out[1].row.path, "src/m.py");

    // A file in a parse language whose extraction fails keeps its summary.
    out.clear();
    t.write("empty.c", "");
    t.write("nl.c", "\n");
    t.write("bad.c", "int \xff;\n");
    // Three files go into one vector and one chunk comes out: the empty file and the one that is
    // not UTF-8 add nothing, not even a summary.
    for (auto f : {"empty.c", "nl.c", "bad.c"}) sm::build_file_chunks(t.root, t.path(f), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "nl.c\n");

    // The parallel chunker keeps the file order.
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i) files.push_back(t.write("many/f" + std::to_string(i) + ".txt", "x\n"));
    auto all = sm::build_chunks(t.root, files);
    // Each one-line file gives a summary and one window, so the chunks of file i start at index 2
    // * i.
    ASSERT_EQ(all.size(), 80u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(all[2 * i].row.path, "many/f" + std::to_string(i) + ".txt");
}

TEST(Chunks, texts_are_clamped_before_hashing_and_previews_cut) {
    std::string big;
    // Alternates one-byte and two-byte characters, so a limit counted in bytes would give a
    // different length from one counted in characters.
    for (int i = 0; i < 5000; ++i) big += (i % 2 ? "é" : "a");
    auto c = sm::row_of("a.txt", "text", 1, 1, sm::clamp_chars(big));
    // The first 1800 bytes are exactly 1200 characters, the limit, so clamping them again changes
    // nothing.
    EXPECT_EQ(c.text, sm::clamp_chars(big.substr(0, 1800)));
    EXPECT_EQ(c.text.size(), 1800u);  // 600 one-byte and 600 two-byte characters
    // Path, symbol and lines all differ and the tail lies past the limit, so equal hashes show
    // that only the clamped text is hashed.
    auto same = sm::row_of("b.txt", "x", 2, 3, sm::clamp_chars(big.substr(0, 1800) + "tail"));
    EXPECT_EQ(c.row.hash, same.row.hash);
    EXPECT_EQ(c.row.hash.size(), 16u);
    auto p = sm::row_of("a", "s", 1, 2, "one\ntwo");
    // A newline becomes a visible return sign between spaces, which keeps the preview on one line.
    EXPECT_EQ(p.row.preview, "one \u23ce two");
    EXPECT_EQ(p.row.hash, "21066d108d5319ec");  // sha256("one\ntwo")
    EXPECT_EQ(sm::row_of("a", "s", 1, 1, std::string(300, 'z')).row.preview, std::string(160, 'z'));
    // Letter case and the kind of slash do not matter to the directory, but a trailing slash does:
    // the same root must be passed in the same form to find its index again.
    EXPECT_EQ(sm::index_dir("/data", "C:\\Work\\Proj"), sm::index_dir("/data", "c:/work/proj"));
    EXPECT_NE(sm::index_dir("/data", "/p/proj"), sm::index_dir("/data", "/p/proj/"));
}

TEST(Vectors, quantize_and_search) {
    // The vector is scaled to length 1, then by 127, and rounded: 3/5 gives 76.2 and so 76, 4/5
    // gives 101.6 and so 102. A zero vector has no length to divide by and stays zero.
    EXPECT_EQ(sm::quantize({3, 4}), (sm::Quantized{76, 102}));
    EXPECT_EQ(sm::quantize({0, 0, 0}), (sm::Quantized{0, 0, 0}));
    EXPECT_EQ(sm::quantize({-1, 0}), (sm::Quantized{-127, 0}));
    // Rows 0 and 2 equal: ties come back by ascending row.
    std::vector<std::int8_t> v = {127, 0, 0, 127, 127, 0, -127, 0};
    // With dimension 2 the array is four rows, scoring 1, 0, 1 and -1 against the query. The limit
    // of 10 is above the row count, and the negative score is still returned, last.
    auto hits = sm::search_filtered({1, 0}, v, 2, 10, nullptr);
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].first, 0u);
    EXPECT_EQ(hits[1].first, 2u);
    EXPECT_FLOAT_EQ(hits[0].second, 1.0f);
    EXPECT_EQ(hits[2].first, 1u);
    EXPECT_EQ(hits[3].first, 3u);
    EXPECT_EQ(sm::search_filtered({1, 0}, v, 2, 1, nullptr).size(), 1u);
    std::vector<bool> mask = {false, true};  // rows past the mask are out
    auto masked = sm::search_filtered({1, 0}, v, 2, 10, &mask);
    ASSERT_EQ(masked.size(), 1u);
    EXPECT_EQ(masked[0].first, 1u);
    // A query without direction, a dimension of 0 and an array shorter than one row each give no
    // hits rather than an error.
    EXPECT_TRUE(sm::search_filtered({0, 0}, v, 2, 10, nullptr).empty());
    EXPECT_TRUE(sm::search_filtered({1, 0}, v, 0, 10, nullptr).empty());
    EXPECT_TRUE(sm::search_filtered({1, 0}, {1}, 2, 10, nullptr).empty());
}

TEST(IndexFiles, round_trip_and_refusals) {
    Tree t;
    auto dir = t.path("idx");
    std::vector<sm::ChunkRow> rows = {sm::row_of("a.c", "f", 1, 2, "x").row, sm::row_of("b.c", "g", 3, 4, "y").row};
    sm::Manifest manifest = {{"b.c", {5, 6}}, {"a.c", {1, 2}}};
    sm::save_index(dir, sm::build_meta("/root", "prov", 2, 2, 99), manifest, rows, {1, 2, 3, 4});
    EXPECT_EQ(read_text(dir / "meta.json"),
              R"({"version":1,"root":"/root","provide_id":"prov","dim":2,"summary_lines":10,"built_at":99,"chunk_count":2})");
    // The manifest was filled with b.c first but is written in path order, so the text does not
    // depend on insertion order.
    EXPECT_EQ(read_text(dir / "manifest.json"), R"({"files":{"a.c":{"mtime_ms":1,"size":2},"b.c":{"mtime_ms":5,"size":6}}})");
    EXPECT_EQ(sm::load_rows(dir), rows);
    EXPECT_EQ(sm::load_manifest(dir), manifest);
    EXPECT_EQ(sm::load_meta(dir)->chunk_count, 2u);
    EXPECT_EQ(sm::load_vectors(dir, 2, 2), (std::vector<std::int8_t>{1, 2, 3, 4}));
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().filename().native().ends_with(".tmp"));

    // Rows in any key order, blank lines between them, unknown keys ignored.
    Tree u;
    u.write("chunks.jsonl",
            "\n{\"preview\":\"p\",\"end_line\":2,\"start_line\":1,\"symbol\":\"s\",\"path\":\"a\",\"hash\":\"h\",\"x\":1}\n  \n");
    EXPECT_EQ(sm::load_rows(u.root).size(), 1u);
    u.write("vectors.bin", "abc");
    // Two rows of dimension 2 need 4 bytes. Rows and vectors are matched by position, so a wrong
    // size is refused as a whole.
    EXPECT_EQ(error_text([&] { sm::load_vectors(u.root, 2, 2); }), "vector size mismatch: expect 4 got 3");
    // A missing field, a repeated known key and plain text are errors, unlike the unknown key
    // above. Only the start of the message is compared, which names the file.
    for (auto bad : {"{\"hash\":\"h\"}", "{\"hash\":\"h\",\"hash\":\"h\",\"path\":\"a\",\"symbol\":\"s\",\"start_line\":1,\"end_line\":2,\"preview\":\"p\"}", "not json"}) {
        u.write("chunks.jsonl", std::string(bad) + "\n");
        EXPECT_EQ(error_text([&] { sm::load_rows(u.root); }).rfind("parse chunk row in " + u.path("chunks.jsonl").native() + ": ", 0), 0u) << bad;
    }
    EXPECT_EQ(error_text([&] { sm::load_rows(t.path("none")); }),
              "read " + t.path("none/chunks.jsonl").native() + ": No such file or directory");
    // Missing or broken metadata gives no value instead of throwing, as missing rows do, so a
    // caller has to test the result before using it.
    EXPECT_FALSE(sm::load_meta(t.path("none")));
    u.write("meta.json", "{broken");
    EXPECT_FALSE(sm::load_meta(u.root));
}

TEST(IndexFiles, manifest_reads_the_same_as_written_or_as_any_json) {
    struct Case {
        std::string text;
        std::optional<sm::Manifest> read;
    };
    const sm::Manifest ab = {{"a.c", {1, 2}}, {"b.c", {-5, 6}}};
    // The first four texts mean the same manifest: compact, spaced, reordered with an unknown key,
    // and with a.c given twice, where the later 1 and 2 replace the 9s. The large numbers must
    // survive exactly, which a double could not do. The refused texts give no value at all, which
    // differs from an empty manifest.
    const std::vector<Case> cases = {
        {R"({"files":{"a.c":{"mtime_ms":1,"size":2},"b.c":{"mtime_ms":-5,"size":6}}})", ab},
        {"{ \"files\" : {\n  \"a.c\": {\"mtime_ms\": 1, \"size\": 2},\n  \"b.c\": {\"mtime_ms\": -5, \"size\": 6}\n} }\n", ab},
        {R"({"files":{"b.c":{"mtime_ms":-5,"size":6},"a.c":{"size":2,"mtime_ms":1,"x":0}}})", ab},
        {R"({"files":{"a.c":{"mtime_ms":9,"size":9},"a.c":{"mtime_ms":1,"size":2},"b.c":{"mtime_ms":-5,"size":6}}})", ab},
        {R"({"files":{},"other":1})", sm::Manifest{}},
        {R"({"files":{}})", sm::Manifest{}},
        {R"({"files":{"a\"c":{"mtime_ms":0,"size":0},"\u00e9.c":{"mtime_ms":0,"size":0}}})",
         sm::Manifest{{"a\"c", {0, 0}}, {"\u00e9.c", {0, 0}}}},
        {R"({"files":{"big.c":{"mtime_ms":1234567890123456789,"size":18446744073709551615}}})",
         sm::Manifest{{"big.c", {1234567890123456789, 18446744073709551615ull}}}},
        {R"({"files":{"a.c":{"mtime_ms":1,"size":-2}}})", std::nullopt},
        {R"({"files":{"a.c":{"mtime_ms":1,"size":02}}})", std::nullopt},
        {R"({"files":{"a.c":{"mtime_ms":1.5,"size":2}}})", std::nullopt},
        {R"({"files":{"a.c":{"mtime_ms":1}}})", std::nullopt},
        {R"({"files":{"a.c":{"mtime_ms":1,"size":2}}}x)", std::nullopt},
        {R"({"files":{"a.c":{"mtime_ms":1,"size":2}})", std::nullopt},
        {"{\"files\":{\"\xff.c\":{\"mtime_ms\":1,\"size\":2}}}", std::nullopt},
        {R"({"files":[]})", std::nullopt},
    };
    Tree t;
    for (const auto& c : cases) {
        t.write("manifest.json", c.text);
        EXPECT_EQ(sm::load_manifest(t.root), c.read) << c.text;
    }
}

TEST(VectorCache, loads_pairs_by_position_and_keeps_them_aligned) {
    Tree t;
    auto dir = t.path("idx");
    // Nothing has been written yet, which counts as no match rather than an error.
    EXPECT_FALSE(sm::cache_meta_matches(dir, "p", 2));
    sm::reset_vector_cache(dir, "p", 2);
    EXPECT_TRUE(sm::cache_meta_matches(dir, "p", 2));
    EXPECT_FALSE(sm::cache_meta_matches(dir, "q", 2));
    EXPECT_FALSE(sm::cache_meta_matches(dir, "p", 3));
    auto h = [](int i) { return fmt_hash(i); };
    sm::append_vector_cache(dir, {{h(1), {1, 1}}, {h(2), {2, 2}}});
    EXPECT_EQ(sm::load_vector_cache(dir, "p", 2).size(), 2u);
    EXPECT_TRUE(sm::load_vector_cache(dir, "q", 2).empty());

    // 10 hashes beside 12 vectors load as 10.
    std::string hashes, vecs;
    // Vector i holds the value i twice, so a loaded pair shows which position it came from.
    for (int i = 0; i < 12; ++i) {
        if (i < 10) hashes += h(i);
        vecs += std::string(2, static_cast<char>(i));
    }
    t.write("idx/cache_hash.bin", hashes);
    t.write("idx/cache_vec.bin", vecs);
    auto loaded = sm::load_vector_cache(dir, "p", 2);
    ASSERT_EQ(loaded.size(), 10u);
    EXPECT_EQ(loaded[h(9)], (sm::Quantized{9, 9}));

    // A torn append (vectors written, hashes not) and then a good one: every pair stays aligned.
    sm::append_file(dir / "cache_vec.bin", std::string("\x07\x07\x07", 3));
    // The new hash is the 11th, so its vector must start at byte 20, where the unpaired (10, 10)
    // stood. Unless the vector file is first cut back to ten pairs, h(20) would load as (10, 10).
    sm::append_vector_cache(dir, {{h(20), {20, 20}}});
    loaded = sm::load_vector_cache(dir, "p", 2);
    EXPECT_EQ(loaded.size(), 11u);
    EXPECT_EQ(loaded[h(20)], (sm::Quantized{20, 20}));
    EXPECT_EQ(loaded[h(3)], (sm::Quantized{3, 3}));

    // Refusals before anything is written.
    auto before = read_text(dir / "cache_vec.bin");
    // The first pair is good and the second is not, so the whole batch has to be checked before
    // the first byte is written.
    EXPECT_EQ(error_text([&] { sm::append_vector_cache(dir, {{h(30), {1, 1}}, {"short", {1, 1}}}); }),
              "chunk hash length is not 16: short");
    EXPECT_EQ(error_text([&] { sm::append_vector_cache(dir, {{h(30), {1, 1, 1}}}); }),
              "vector dimension mismatch: configured 2 actual 3");
    EXPECT_EQ(read_text(dir / "cache_vec.bin"), before);
    sm::append_vector_cache(dir, {});
    // A reset with the same id and dimension still drops the stored pairs.
    sm::reset_vector_cache(dir, "p", 2);
    EXPECT_TRUE(sm::load_vector_cache(dir, "p", 2).empty());
}

}  // namespace
}  // namespace velmora::test
