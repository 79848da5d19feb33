// The exact-edit engine: tolerant matching of line endings and the
// byte-order mark, faithful bytes outside the replaced ranges, and the
// messages the model gets when a text is missing or not unique.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "ai/tools/edit/edit_replace.hpp"
#include "ai/tools/edit/tool_edit_hint.hpp"

namespace velmora::test {
namespace edit_replace_test {

using edit_replace::Applied;

// Runs the edit engine on strings in memory and compares either the edited bytes or the exact
// refusal message. Searching works on text whose CRLF pairs are folded to LF, and the hits are
// mapped back to raw offsets, so bytes outside a hit stay as they were. A replacement takes the
// line-end style of the file's first line feed. A fixed table covers single rules, direct calls
// check the helpers, and a random test compares whole results with a splice made by hand.
struct EditCase {
    const char* what;
    std::string text;
    std::string old_string;
    std::string new_string;
    bool replace_all;
    std::string expected;  // the edited bytes, or the message when `fails`
    std::uint64_t count = 0;
    bool fails = false;
};

TEST(EditReplace, AppliesEditsAsTheTableSays) {
    const std::string bom = "\xEF\xBB\xBF";
    // Ten characters longer than the 120 that a quoted similar line may have, so the message must
    // cut it.
    const std::string long_line(130, 'x');
    const std::vector<EditCase> cases = {
        {"LF old matches CRLF file, replacement gets CRLF", "a\r\nb\r\nc\r\n", "a\nb", "x\ny", false,
         "x\r\ny\r\nc\r\n", 1},
        {"CRLF old matches LF file, replacement gets LF", "a\nb\nc\n", "a\r\nb", "x\r\ny", false, "x\ny\nc\n", 1},
        {"first line end decides the style", "a\nb\r\nc\r\n", "b\r\nc", "1\n2", false, "a\n1\n2\r\n", 1},
        {"no line feed at all gives LF", "abc", "b", "1\n2", false, "a1\n2c", 1},
        {"line feed at offset 0 gives LF", "\nq\r\n", "q", "1\n2", false, "\n1\n2\r\n", 1},
        {"lone CR is ordinary text", "a\rb\r\nc", "a\rb\nc", "z", false, "z", 1},
        {"lone CR not matched by LF", "a\rb", "a\nb", "z", false,
         "old_string not found in f; re-run file_read to get the current content and retry", 0, true},
        {"CR CR LF keeps the first CR", "a\r\r\nb", "\r\nb", "Z", false, "a\rZ", 1},
        {"BOM kept", bom + "hello\n", "hello", "bye", false, bom + "bye\n", 1},
        {"BOM itself not matched", bom + "hello", bom + "he", "x", false,
         "old_string not found in f; re-run file_read to get the current content and retry", 0, true},
        {"text after the BOM matched", bom + "hello", "he", "x", false, bom + "xllo", 1},
        {"two bytes are no BOM", "\xEF\xBB", "\xEF", "x", false, "x\xBB", 1},
        {"trailing LF replaces the whole pair", "a\r\nb\r\n", "a\n", "z\n", false, "z\r\nb\r\n", 1},
        {"empty new deletes", "keep drop keep", " drop", "", false, "keep keep", 1},
        {"replace_all non-overlapping", "aaaa", "aa", "b", true, "bb", 2},
        {"two matches refused", "x\n\nfoo\n" + std::string(13, '\n') + "foo\n", "foo", "bar", false,
         "old_string matched 2 times in f (lines 3, 17); make it unique or set replace_all=true", 0, true},
        {"three lines listed whole", "k\nk\nk\n", "k", "z", false,
         "old_string matched 3 times in f (lines 1, 2, 3); make it unique or set replace_all=true", 0, true},
        {"four lines cut with etc", "\n\n\nk\n\n\n\n\nk\n\n\nk\nk\n", "k", "z", false,
         "old_string matched 4 times in f (lines 4, 9, 12 etc.); make it unique or set replace_all=true", 0, true},
        {"replace_all without a match is not found", "abc", "zz", "y", true,
         "old_string not found in f; re-run file_read to get the current content and retry", 0, true},
        {"curly quotes give the confusable hint", "say \"hi\" now", "say \u201chi\u201d", "x", false,
         "old_string not found in f; the difference seems limited to confusable characters (quotes/dashes/spaces); "
         "old_string must be copied character by character from the file, re-run file_read to verify",
         0, true},
        {"en dash against hyphen", "a-b", "a\u2013b", "x", false,
         "old_string not found in f; the difference seems limited to confusable characters (quotes/dashes/spaces); "
         "old_string must be copied character by character from the file, re-run file_read to verify",
         0, true},
        {"no-break space in the file", "a\u00a0b", "a b", "x", false,
         "old_string not found in f; the difference seems limited to confusable characters (quotes/dashes/spaces); "
         "old_string must be copied character by character from the file, re-run file_read to verify",
         0, true},
        {"similar lines, at most three, trimmed", "  int main() {\nint main() {}\nx int main() {\nint main() {\n",
         "int main() {\n  wrong\n", "x", false,
         "old_string not found in f; similar content found at line 1: int main() {, line 2: int main() {}, line 3: x "
         "int main() {; the file may have changed since it was read, re-run file_read and retry with the exact text",
         0, true},
        {"short lines only give the fallback", "}\n)\n", "}\n)\nq", "x", false,
         "old_string not found in f; re-run file_read to get the current content and retry", 0, true},
        {"long similar line is cut", long_line + "\n", "xxxx\nnope", "x", false,
         "old_string not found in f; similar content found at line 1: " + std::string(120, 'x') +
             "\u2026; the file may have changed since it was read, re-run file_read and retry with the exact text",
         0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is either an Applied or a message string. The "f" is the file name that the
        // messages quote.
        auto got = edit_replace::apply_one(c.text, "f", c.old_string, c.new_string, c.replace_all);
        if (c.fails) {
            // Must stop the case here, because std::get on the other alternative throws.
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), c.expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<Applied>(got)) << std::get<std::string>(got);
            EXPECT_EQ(std::get<Applied>(got).text, c.expected);
            // The count is the number of replaced places: "aaaa" with "aa" gives 2, since hits do
            // not overlap.
            EXPECT_EQ(std::get<Applied>(got).count, c.count);
        }
    }
}

TEST(EditReplace, NormalisesAndFindsTheFirstLine) {
    const auto n = edit_replace::normalize_eol("a\r\nb");
    EXPECT_EQ(n.text, "a\nb");
    // One entry for the one folded pair, at offset 1.
    EXPECT_EQ(n.joined, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(n.body_offset(0), 0u);
    EXPECT_EQ(n.body_offset(1), 1u) << "the joined LF stands where its CR was";
    // After the folded pair, raw offsets run one ahead: b is at 2 in the folded text and at 3 in
    // the raw bytes. Offset 3, the end of the text, maps too, so the end of a hit can be converted
    // as well.
    EXPECT_EQ(n.body_offset(2), 3u);
    EXPECT_EQ(n.body_offset(3), 4u);
    // Lines count from 1. The byte-order mark does not shift them, and the LF in the search text
    // also meets a CRLF.
    EXPECT_EQ(edit_replace::first_match_line("\xEF\xBB\xBFone\r\ntwo\r\nthree", "two\nthree"), 2u);
    // An empty search text gives no line, although it could be said to match at the start.
    EXPECT_EQ(edit_replace::first_match_line("one", ""), std::nullopt);
    EXPECT_EQ(edit_replace::first_match_line("one", "zz"), std::nullopt);
    EXPECT_EQ(tool_edit_hint::format_line_numbers({}), "");
    EXPECT_EQ(tool_edit_hint::format_line_numbers({4, 9}), "4, 9");
    // Exactly 120 characters are still kept whole, without an ellipsis.
    EXPECT_EQ(tool_edit_hint::truncate_line(std::string(120, 'y')), std::string(120, 'y'));
    // 121 characters of two bytes each: cut by characters, not bytes.
    std::string wide;
    for (int i = 0; i < 121; ++i) wide += "\u00e9";
    // 120 characters of two bytes each are 240 bytes.
    EXPECT_EQ(tool_edit_hint::truncate_line(wide), wide.substr(0, 240) + "\u2026");
}

// On random mixes of CRLF, LF and lone CR, an edit changes exactly the
// matched range: the result equals a splice of the raw bytes.
TEST(EditReplace, KeepsEveryByteOutsideTheMatchOnRandomLineEndings) {
    // The fixed seed gives the same texts on each run, so a failing round can be repeated by its
    // number.
    std::mt19937 rng(20261228);
    // No piece holds a Q, so the marker added below occurs exactly once and the edit is never
    // refused as ambiguous.
    const std::vector<std::string> pieces = {"a", "b", "\r\n", "\n", "\r", " "};
    auto random_text = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
        return s;
    };
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 29 pieces, so the marker sometimes stands at the very start or end
        // of the text.
        const std::string prefix = random_text(rng() % 30);
        const std::string suffix = random_text(rng() % 30);
        const bool crlf_inside = rng() % 2;
        const std::string marker = crlf_inside ? "Q\r\nQ" : "Q\nQ";
        const std::string text = prefix + marker + suffix;
        auto got = edit_replace::apply_one(text, "f", "Q\nQ", "Z\nZ", false);
        ASSERT_TRUE(std::holds_alternative<Applied>(got)) << std::get<std::string>(got);
        // The first line feed of the whole text sets the style, not the one inside the marker.
        // With the prefix "a, LF" and a CRLF marker, the replacement gets LF. The marker holds a
        // line feed, so one is always found; the check for offset 0 keeps the look at the byte
        // before it inside the text.
        const std::size_t nl = text.find('\n');
        const std::string eol = nl != std::string::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
        EXPECT_EQ(std::get<Applied>(got).text, prefix + "Z" + eol + "Z" + suffix) << "round " << round;
    }
}

}  // namespace
}  // namespace velmora::test
