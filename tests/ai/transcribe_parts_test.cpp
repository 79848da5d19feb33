// The pieces a transcription is built from: the checkpoint store of finished
// parts, the repeat guard over a streamed answer, and the cleaning and
// stitching of part texts into one transcript.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>

#include "ai/tools/images/image/layout_lines.hpp"
#include "ai/tools/images/image/part_store.hpp"
#include "ai/tools/images/image/repeat_guard.hpp"
#include "ai/tools/images/image/transcript.hpp"
#include "core/utf8_util.hpp"
#include "tool_support.hpp"

namespace velmora {
namespace transcribe_parts_test {

namespace fs = std::filesystem;

// Binary mode keeps line ends and odd bytes as they are, so comparisons are exact. A file that
// cannot be opened reads as an empty string, which would still fail here because the texts
// expected from it are not empty.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Parent folders are made first, so a test can plant a file in a store folder before any save has
// created it. An existing file is overwritten, and the unnamed stream closes at the end of its
// statement, so the next line already sees the full text.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// Reduces loaded parts to flags for comparison in one step. An empty text still counts as present,
// because the optional is tested and not the string.
std::vector<bool> present(const std::vector<std::optional<std::string>>& parts) {
    std::vector<bool> out;
    for (const auto& p : parts) out.push_back(p.has_value());
    return out;
}

TEST(PartStore, SavesThroughATemporaryFileUnderACompactManifest) {
    test::ScratchDir tmp;
    const auto store = PartStore::open(tmp.path, "content", "abc123", 5);
    EXPECT_EQ(store.dir(), tmp.path / "parts" / "content");
    EXPECT_FALSE(fs::exists(store.dir()));  // open touches nothing

    // Success is an empty optional; a failure would carry a message. The index is padded to four
    // digits for the file name, so part 3 lands in 0003.txt.
    EXPECT_EQ(store.save(3, "third\n"), std::nullopt);
    EXPECT_EQ(slurp(store.dir() / "manifest.json"), R"({"source_hash":"abc123","total":5})");
    EXPECT_EQ(slurp(store.dir() / "0003.txt"), "third\n");
    // The manifest is written once; a second save of a part replaces it.
    spit(store.dir() / "manifest.json", R"({"source_hash":"abc123","total":5} )");
    // The manifest planted just above holds the same JSON plus a trailing blank. That blank is a
    // marker: if a later save wrote the manifest again, the compact form would return and the
    // comparison below would fail.
    EXPECT_EQ(store.save(3, "again"), std::nullopt);
    EXPECT_EQ(store.save(0, ""), std::nullopt);
    EXPECT_EQ(slurp(store.dir() / "manifest.json"), R"({"source_hash":"abc123","total":5} )");
    EXPECT_EQ(slurp(store.dir() / "0003.txt"), "again");
    // The full listing shows that no temporary file stays behind after the saves. It is sorted
    // because directory iteration has no defined order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store.dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0000.txt", "0003.txt", "manifest.json"}));
    // Five digits and more when the index needs them.
    EXPECT_EQ(PartStore::open(tmp.path, "v", "h", 20000).part_path(12345).filename(), "12345.txt");

    // The result has one slot per part of the total, here five, with absent parts left empty, so
    // an index in the vector is the part's index.
    const auto loaded = store.load();
    EXPECT_EQ(present(loaded), (std::vector<bool>{true, false, false, true, false}));
    EXPECT_EQ(*loaded[0], "");  // an empty part is present
    EXPECT_EQ(*loaded[3], "again");
}

TEST(PartStore, LoadKeepsOnlyWhatBelongsToThisSourceAndCount) {
    test::ScratchDir tmp;
    const auto store = PartStore::open(tmp.path, "content", "h1", 3);
    // No folder, or a folder without a manifest: all absent, nothing removed.
    EXPECT_EQ(present(store.load()), (std::vector<bool>{false, false, false}));
    spit(store.dir() / "0000.txt", "orphan");
    EXPECT_EQ(present(store.load()), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(fs::exists(store.dir() / "0000.txt"));

    // Parts 0 and 2 of 3, and a stray temporary file from a crash.
    ASSERT_EQ(store.save(0, "zero"), std::nullopt);
    // The first save also gave the folder its manifest and replaced the orphaned 0000.txt, so from
    // here on load accepts what it finds.
    ASSERT_EQ(store.save(2, "two"), std::nullopt);
    spit(store.dir() / "0001.tmp", "half written");
    EXPECT_EQ(present(store.load()), (std::vector<bool>{true, false, true}));
    // An unreadable part costs only that part.
    if (::geteuid() != 0) {
        ::chmod((store.dir() / "0002.txt").c_str(), 0);
        // Mode 0 stops the owner from reading but does not stop root, so this check runs only for
        // an ordinary user.
        EXPECT_EQ(present(store.load()), (std::vector<bool>{true, false, false}));
        ::chmod((store.dir() / "0002.txt").c_str(), 0600);
    }
    fs::remove(store.dir() / "0002.txt");
    fs::create_directory(store.dir() / "0002.txt");  // a folder cannot be read as a part
    EXPECT_EQ(present(store.load()), (std::vector<bool>{true, false, false}));
    // The folder has to go before the save, since a file cannot be renamed over a directory.
    fs::remove(store.dir() / "0002.txt");
    ASSERT_EQ(store.save(2, "two"), std::nullopt);

    // Another hash, another total, or a manifest of another shape: the folder goes.
    const std::vector<std::pair<std::string, PartStore>> foreign = {
        {"hash", PartStore::open(tmp.path, "content", "h2", 3)},
        {"total", PartStore::open(tmp.path, "content", "h1", 4)},
        {"shape", store},
    };
    // Each pass starts with a fresh save because the load of the pass before removed the folder.
    // All three stores share that folder, as its path depends on the root and the name but not on
    // the hash or total. In the shape case the total is the string "3" instead of a number,
    // planted after the save so that the save cannot meet it.
    for (const auto& [why, other] : foreign) {
        ASSERT_EQ(store.save(0, "zero"), std::nullopt);
        if (why == "shape") spit(store.dir() / "manifest.json", R"({"source_hash":"h1","total":"3"})");
        const auto got = other.load();
        for (const auto& p : got) EXPECT_FALSE(p.has_value()) << why;
        EXPECT_FALSE(fs::exists(store.dir())) << why;
    }
    // Not JSON at all.
    ASSERT_EQ(store.save(1, "one"), std::nullopt);
    spit(store.dir() / "manifest.json", "{not json");
    EXPECT_EQ(present(store.load()), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(fs::exists(store.dir()));
}

TEST(PartStore, SaveReportsTheFirstFailingStep) {
    test::ScratchDir tmp;
    spit(tmp.path / "parts", "a file where the folder should be");
    const auto blocked = PartStore::open(tmp.path, "content", "h", 1);
    // With a plain file at "parts", the store's folder cannot be created, so save fails at its
    // first step. Searching with rfind from position 0 is a test for a prefix: the step and path
    // are fixed, while the system's wording after them is left open.
    const auto err = blocked.save(0, "x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("create " + blocked.dir().string() + ": ", 0), 0u) << *err;

    const auto store = PartStore::open(tmp.path / "ok", "content", "h", 1);
    // A directory under the part's final name lets the temporary file be written but makes the
    // rename fail, so the error names the later step.
    fs::create_directories(store.part_path(0));  // the final name is a non-empty folder
    spit(store.part_path(0) / "inside", "x");
    const auto renamed = store.save(0, "x");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->rfind("rename " + store.part_path(0).string() + ": ", 0), 0u) << *renamed;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(RepeatGuard, ReportsSixOrMoreCopiesAtTheScanAfterSixtyFourCharacters) {
    struct Case {
        std::string name;
        std::vector<std::string> deltas;
        std::optional<RepeatHit> hit;  // of the last delta; earlier ones report nothing
    };
    // The fields of a hit are the unit, the characters to keep, and the number of copies. What is
    // kept ends after the first copy: 24 other characters and 6 copies of 8 make 72, less 5
    // surplus copies of 8 leaves 32. Periods start at 8, so "wxyz" 24 times is reported as 12
    // copies of "wxyzwxyz". The ruler has 60 hyphens, which hold 7 whole copies of 8, so 66 - 48 =
    // 18 characters stay.
    const std::vector<Case> cases = {
        {"six copies are fewer than 64 characters", {repeat("abcdefgh", 6)}, std::nullopt},
        {"eight copies", {repeat("abcdefgh", 8)}, RepeatHit{"abcdefgh", 8, 8}},
        {"twenty copies", {repeat("abcdefgh", 20)}, RepeatHit{"abcdefgh", 8, 20}},
        {"five copies after other text", {repeat("x", 24) + "0123456789" + repeat("abcdefgh", 5)}, std::nullopt},
        {"six copies after other text", {std::string("0123456789abcdefghijklmn") + repeat("ABCDEFGH", 6)},
         RepeatHit{"ABCDEFGH", 24 + 8, 6}},
        {"the smallest period wins", {repeat("wxyz", 24)}, RepeatHit{"wxyzwxyz", 8, 12}},
        {"a ruler of hyphens", {"Title\n", repeat("-", 60)}, RepeatHit{"--------", 66 - 6 * 8, 7}},
        {"white space never", {repeat("        ", 20)}, std::nullopt},
        {"line feeds and tabs never", {repeat("\n\t \n\t \n\t", 30)}, std::nullopt},
        {"counted in characters", {repeat("一二三四五六七八", 8)}, RepeatHit{"一二三四五六七八", 8, 8}},
    };
    for (const auto& c : cases) {
        RepeatGuard guard;
        std::optional<RepeatHit> got;
        for (std::size_t i = 0; i < c.deltas.size(); ++i) {
            got = guard.feed(c.deltas[i]);
            if (i + 1 < c.deltas.size()) EXPECT_FALSE(got) << c.name;
        }
        ASSERT_EQ(got.has_value(), c.hit.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->unit, c.hit->unit) << c.name;
        EXPECT_EQ(got->times, c.hit->times) << c.name;
        EXPECT_EQ(got->keep_chars, c.hit->keep_chars) << c.name;
    }
}

TEST(RepeatGuard, ScansOncePerSixtyFourCharactersOverTheLastWindow) {
    // Small deltas: nothing is reported until 64 characters have come in.
    RepeatGuard slow;
    const std::string text = repeat("abcdefgh", 8);
    // The loop stops after 15 deltas, at 60 characters. The last four then bring the count to
    // exactly 64 and set off the first scan.
    for (std::size_t i = 0; i + 4 < text.size(); i += 4) EXPECT_FALSE(slow.feed(text.substr(i, 4))) << i;
    auto hit = slow.feed(text.substr(60));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->times, 8u);

    // Past 2464 characters only the window counts, while keep_chars counts
    // from the first character fed.
    RepeatGuard long_run;
    std::optional<RepeatHit> last;
    std::string lead(3000, 'q');
    // Every block of 26 is the alphabet in steps of 7, shifted by one from the block before, so
    // the text repeats only after 676 characters. That is longer than the periods looked for, and
    // the lead alone gives no hit.
    for (std::size_t i = 0; i < lead.size(); ++i) lead[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    EXPECT_FALSE(long_run.feed(lead));
    // The lead was scanned as one delta, so counting starts again. Six deltas give 60 characters
    // and the seventh 70, which brings a scan with 7 copies: 3070 fed, less 6 copies of 10, keeps
    // 3010.
    for (int i = 0; i < 400 && !last; ++i) last = long_run.feed("0123456789");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->unit.size(), 10u);
    EXPECT_LE(last->times * 10, RepeatGuard::kWindow);
    EXPECT_EQ(last->keep_chars, long_run.fed() - (last->times - 1) * 10);
    EXPECT_GT(last->keep_chars, 3000u);

    // All of a long repetition beyond the window: times is bounded by it.
    RepeatGuard endless;
    std::optional<RepeatHit> full;
    // Eight deltas make 64 characters and 1000 is a multiple of 8, so the last feed is one that
    // scans and leaves its hit in the variable. The window of 2464 holds 308 copies, and 8000 -
    // 307 * 8 keeps 5544.
    for (int i = 0; i < 1000; ++i) full = endless.feed("abcdefgh");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->times, RepeatGuard::kWindow / 8);
    EXPECT_EQ(full->keep_chars, 8000 - (full->times - 1) * 8);

    // Ill-formed bytes are characters too (U+FFFD each).
    RepeatGuard bad;
    // The literal is split because a hex escape would otherwise take in the letters a to f that
    // follow it. One bad byte and seven letters make a unit of 8 characters, and 8 copies reach
    // 64.
    auto odd = bad.feed(repeat("\xff" "abcdefg", 8));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->unit, "\xEF\xBF\xBD" "abcdefg");
    EXPECT_EQ(bad.fed(), 64u);
}

// The rule read plainly, over the whole stream so far: every scan of the
// guard must agree with it, also while a stuck stream keeps its period over
// many scans, changes it, or breaks off mid-block.
std::optional<RepeatHit> plain_scan(const std::u32string& fed) {
    const std::size_t n = std::min(fed.size(), RepeatGuard::kWindow);
    const std::u32string w = fed.substr(fed.size() - n);
    if (n < 48) return std::nullopt;
    for (std::size_t p = 8; p <= std::min(n / 6, std::size_t(400)); ++p) {
        const std::u32string last = w.substr(n - p);
        // The last unit counts as the first copy and the loop walks backwards from it. Its bound
        // on the next copy keeps substr from starting before the window.
        std::size_t times = 1;
        while ((times + 1) * p <= n && w.substr(n - (times + 1) * p, p) == last) ++times;
        if (times < 6) continue;
        std::string unit;
        bool blank = true;
        for (char32_t c : last) {
            utf8_util::append(unit, c);
            blank = blank && utf8_util::is_white_space(c);
        }
        // A blank unit only rules out this period. A longer one may still reach back to visible
        // text, so the search goes on instead of returning.
        if (blank) continue;
        const std::size_t k = (times - 1) * p;
        return RepeatHit{unit, fed.size() > k ? fed.size() - k : 0, times};
    }
    return std::nullopt;
}

TEST(RepeatGuard, EveryScanAgreesWithThePlainRuleOverAWanderingStream) {
    // The fixed seed gives the same stream on each run with the same library, so a reported byte
    // position can be found again.
    std::mt19937 rng(11);
    const std::vector<std::string> alphabet = {"a", "b", "c", " ", "\n", "表", "格", "é", "\xff", "-"};
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // Stretches of noise and of units repeated a random number of times,
    // some cut off mid-unit, some repeated past the window.
    std::string stream;
    while (stream.size() < 400000) {
        std::string unit;
        // About a third of the units have 1 to 6 characters, below the shortest period, and the
        // rest 8 to 67. A quarter are then added once as noise; the others get 3 to 32 copies, or
        // now and then up to 402.
        const std::size_t len = pick(3) == 0 ? 1 + pick(6) : 8 + pick(60);
        for (std::size_t i = 0; i < len; ++i) unit += alphabet[pick(alphabet.size())];
        const std::size_t copies = pick(4) == 0 ? 1 : 3 + pick(pick(5) == 0 ? 400 : 30);
        for (std::size_t i = 0; i < copies; ++i) stream += unit;
        // The cut is made in bytes, so it can split a multi-byte character and put ill-formed
        // input in the stream. The added 1 lets the whole unit be chosen too.
        stream += unit.substr(0, pick(unit.size() + 1));
    }
    RepeatGuard guard;
    std::u32string fed;
    std::size_t since = 0, hits = 0;
    for (std::size_t at = 0; at < stream.size();) {
        // Deltas of whole characters, 1 to 120 bytes.
        std::size_t end = std::min(stream.size(), at + 1 + pick(120));
        while (end < stream.size() && (static_cast<unsigned char>(stream[end]) & 0xC0) == 0x80) ++end;
        // The end was moved past continuation bytes, so no character is split between two deltas
        // and decoding each delta by itself gives the same characters as decoding the stream.
        const std::string_view delta(stream.data() + at, end - at);
        for (std::size_t i = 0; i < delta.size();) {
            const auto step = utf8_util::decode_at(delta, i);
            fed.push_back(step.cp);
            i += step.len;
            ++since;
        }
        const auto got = guard.feed(delta);
        std::optional<RepeatHit> want;
        // The count goes back to zero and is not reduced by 64. A delta that brings 100 characters
        // causes one scan, at its end, and the surplus does not count towards the next.
        if (since >= 64) {
            since = 0;
            want = plain_scan(fed);
        }
        ASSERT_EQ(got.has_value(), want.has_value()) << "at byte " << at;
        if (got) {
            ++hits;
            ASSERT_EQ(got->unit, want->unit) << "at byte " << at;
            ASSERT_EQ(got->times, want->times) << "at byte " << at;
            ASSERT_EQ(got->keep_chars, want->keep_chars) << "at byte " << at;
        }
        at = end;
    }
    // Two scans that find nothing also agree, so the test asks for a good number of real hits.
    EXPECT_GT(hits, 100u);
    EXPECT_EQ(guard.fed(), fed.size());
}

// Trailing white space goes, including carriage returns and the wide space U+3000, while
// indentation stays. Blank runs shrink to one empty line in the middle and vanish at both ends,
// and the result has no final line feed.
TEST(LayoutLines, CleanTidiesLinesAndBlankRuns) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\n\n  a  \n\n\n\n b\r\n\n", "  a\n\n b"},
        {"", ""},
        {"\n \n", ""},
        {"a\t \u3000\nb", "a\nb"},
        {"a\r\nb\r", "a\nb"},
        {"x\n \t\ny\n\n\n", "x\n\ny"},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_lines::clean(c.in), c.out) << c.in;
}

// Lines are matched by key between the end of the text so far and the head of the next part. From
// the start of the match the new part takes over, so in the alpha, beta case the old "gamma" is
// dropped although nothing matched it. Two matching lines are enough, but a single one needs a key
// longer than three characters: "12.5" has the key "125" and stays twice, "Total" joins.
TEST(LayoutLines, StitchDropsTheLinesTheOverlapRepeated) {
    using V = std::vector<std::string>;
    struct Case {
        std::string name;
        V parts;
        std::string out;
    } cases[] = {
        {"one part is cleaned", {"\n a \n\n\nb\n"}, " a\n\nb"},
        {"two shared lines", {"a\nb\nc", "b\nc\nd"}, "a\nb\nc\nd"},
        {"keys ignore case and punctuation; the newer wording wins", {"a\nb\nc", "B.\nC!\nd"}, "a\nB.\nC!\nd"},
        {"short single keys stay duplicated", {"x\nok", "ok\ny"}, "x\nok\nok\ny"},
        {"three characters are still short", {"x\n12.5", "12.5\ny"}, "x\n12.5\n12.5\ny"},
        {"a single long key joins", {"x\nTotal", "total:\ny"}, "x\ntotal:\ny"},
        {"a short first match is not enough", {"x\ny\nz", "y\nq\nr"}, "x\ny\nz\ny\nq\nr"},
        {"the match need not reach the tail's end", {"alpha\nbeta\ngamma", "alpha\nbeta\ndelta"}, "alpha\nbeta\ndelta"},
        {"the worked example",
         {"Name: A\nSize 10 MB\nDate: 2024-01-02", "size 10mb\nDate 2024-01-02\nOwner: B"},
         "Name: A\nsize 10mb\nDate 2024-01-02\nOwner: B"},
        {"blank lines do not count", {"a\n\nb\n\n", "\n\na\n\nb\nc"}, "a\n\nb\nc"},
        {"letters beyond ASCII compare lower-cased", {"Größe: 10\nÉTÉ", "größe 10\nété\nfin"}, "größe 10\nété\nfin"},
        {"a part without text is appended", {"a\nb", "\n\n"}, "a\nb"},
        {"the longest match wins", {"p1\np2\nq1\nq2\nq3", "q1\nq2\nq3\nz"}, "p1\np2\nq1\nq2\nq3\nz"},
        {"the oldest start wins a tie", {"aaaa\nbbbb\naaaa\nbbbb", "aaaa\nbbbb\ncccc"}, "aaaa\nbbbb\ncccc"},
    };
    // In the tie case both pairs of "aaaa", "bbbb" match two lines. Cutting at the older one
    // leaves a single pair before "cccc", while the later one would leave two.
    for (const auto& c : cases) EXPECT_EQ(layout_lines::stitch(c.parts), c.out) << c.name;

    // Only 12 non-blank lines on each side take part: a repetition of 12 is
    // removed, one of 13 stays (its first head line lies before the tail).
    auto numbered = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i) s += "line number " + std::to_string(i) + "\n";
        return s;
    };
    EXPECT_EQ(layout_lines::stitch({numbered(1, 20), numbered(9, 25)}), layout_lines::clean(numbered(1, 25)));
    const std::string kept = layout_lines::stitch({numbered(1, 20), numbered(8, 25)});
    EXPECT_EQ(kept, layout_lines::clean(numbered(1, 20) + numbered(8, 25)));

    // The key keeps letters and digits, lower-cased, and drops spaces and punctuation, so "1,024
    // KB" and "1024kb" compare equal.
    EXPECT_EQ(layout_lines::line_key("Total: 1,024 KB"), "total1024kb");
    EXPECT_EQ(layout_lines::line_key("İ"), "i\xCC\x87");  // the full mapping, two characters
}

TEST(Transcript, PagesAreLabelledFencedBlocksSeparatedByAnEmptyLine) {
    const std::string f = "```";
    // The body is cleaned before it is fenced, so its leading empty lines and final line feed do
    // not reach the page.
    EXPECT_EQ(transcript::fenced_page("P1", "\n\nhello\n"), "P1\n" + f + "text\nhello\n" + f + "\n");
    EXPECT_EQ(transcript::compose_pages({{"P1", "a"}, {"P2", "b"}}),
              "P1\n" + f + "text\na\n" + f + "\n\nP2\n" + f + "text\nb\n" + f + "\n");
    // The fence grows to four backticks, one more than the run inside the text, so that run cannot
    // be taken for its end. An empty label still takes up its line, hence the leading line feed.
    EXPECT_EQ(transcript::compose_pages({{"", "x ``` y"}}), "\n````text\nx ``` y\n````\n");
    EXPECT_EQ(transcript::compose_pages({}), "");
}

}  // namespace
}  // namespace velmora
