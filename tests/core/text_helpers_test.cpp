/*
 * Checks the text helpers in two ways: tables of inputs with their expected results, and
 * comparison with plain byte-by-byte versions written out in the tests. mixed_texts supplies the
 * inputs for the second way, to the UTF-8 scans and to JSON quoting, with lengths and pieces
 * chosen to fall on either side of block boundaries. The tests are independent of each other. The
 * alert hook is state that outlasts a single call, so its test goes through it in order, from
 * unregistered to registered.
 */
#include <algorithm>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/alert_hook.hpp"
#include "core/ansi_util.hpp"
#include "core/env_util.hpp"
#include "core/error.hpp"
#include "core/json/format.hpp"
#include "core/json_util.hpp"
#include "core/shell_text.hpp"
#include "core/utf8_scan.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
namespace text_helpers_test {

// A cut-off but so far valid sequence such as E4 B8 is one subpart and gives one replacement. In
// E0 80 80 the second byte cannot follow E0, so the lead stands alone and both continuations are
// strays: three replacements. Literals such as "a\xff" "b" are split because b is a hex digit and
// would join the escape.
TEST(ShellText, ill_formed_sequences_become_one_replacement_per_maximal_subpart) {
    const std::string R = "\uFFFD";
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\u00e9\u4e2d\U0001F600", "\u00e9\u4e2d\U0001F600"},
        {"a\xff" "b", "a" + R + "b"},
        {"\xc3", R},                               // cut-off two-byte
        {"\xe4\xb8", R},                           // cut-off three-byte: one subpart
        {"\xe4\xb8x", R + "x"},
        {"\xc0\xaf", R + R},                       // overlong: never a subpart
        {"\xe0\x80\x80", R + R + R},               // overlong three-byte
        {"\xed\xa0\x80", R + R + R},               // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xf0\x9f\x98", R},                       // cut-off emoji
        {"\x80\x80", R + R},                       // stray continuations
        {"\xf8\x88\x80\x80\x80", R + R + R + R + R},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_text::decode_shell_bytes(c.bytes), c.text) << c.bytes;
}

// Trimming goes by whole characters: U+3000, U+00A0 and U+2028 take two or three bytes each and
// are dropped entire, while the space between x and y stays.
TEST(Utf8Util, trims_unicode_white_space) {
    EXPECT_EQ(utf8_util::trim(" \t\u3000\u00a0x y\u2028\r\n"), "x y");
    EXPECT_EQ(utf8_util::trim("\u200b x"), "\u200b x");  // zero-width space is not white space
    EXPECT_EQ(utf8_util::trim("  "), "");
    EXPECT_EQ(utf8_util::trim("\u4e2d"), "\u4e2d");
}

TEST(Utf8Util, finds_the_first_invalid_byte_wherever_an_ascii_run_ends) {
    constexpr auto none = std::string_view::npos;
    // Runs of 0 to 19 bytes move the first non-ASCII byte through every offset of an 8-byte word.
    // In the last check the valid part after the run is 2 + 9 bytes, so the result is run + 11,
    // the lead of the cut sequence and not the end of the text.
    for (std::size_t run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        std::string ascii(run, 'a');
        EXPECT_EQ(utf8_util::first_invalid(ascii), none);
        EXPECT_EQ(utf8_util::first_invalid(ascii + "\xff" + std::string(10, 'b')), run);
        EXPECT_EQ(utf8_util::first_invalid(ascii + "\xc3\xa9" + std::string(9, 'c')), none);
        // A sequence cut off by the end of the text.
        EXPECT_EQ(utf8_util::first_invalid(ascii + "\xc3\xa9" + std::string(9, 'c') + "\xe2\x82"), run + 11);
    }
}

// Texts of every length up to 80 from pieces that sit across the word-sized
// steps of the scans: ASCII of both cases, quotes, backslashes, control bytes,
// two- to four-byte characters and ill-formed bytes.
std::vector<std::string> mixed_texts() {
    // The characters @ [ ` { are the direct neighbours of A to Z and a to z, where a range check
    // that is off by one would show.
    const char* pieces[] = {"a", "Z", "M", "@", "[", "`", "{", "\"", "\\", "\n", "\x01", "\x7f",
                            "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xff", "\x80", "\xe4\xb8",
                            // three-byte edges: the first and last of each lead's range, overlong and surrogate forms
                            "\xe0\xa0\x80", "\xe0\x80\x80", "\xed\x9f\xbf", "\xed\xa0\x80", "\xe9\xbf\xbf",
                            "\xee\x80\x80", "\xef\xbf\xbf", "\xe5\x80"};
    // The fixed seed gives a build the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::vector<std::string> out;
    for (std::size_t len = 0; len <= 80; ++len) {
        for (int k = 0; k < 6; ++k) {
            std::string t;
            // Mostly long ASCII runs, so the fast paths are taken and then left.
            while (t.size() < len) t += rng() % 3 ? std::string(1 + rng() % 20, "aZq"[rng() % 3]) : pieces[rng() % std::size(pieces)];
            // The loop may overshoot, so the text is cut to exactly len bytes. The cut can fall
            // inside a character, which adds truncated sequences beyond those in the list. With
            // six texts for each length from 0 to 80, this makes 486.
            out.push_back(t.substr(0, len));
        }
    }
    return out;
}

TEST(Utf8Scan, word_at_a_time_scans_agree_with_byte_loops) {
    for (const auto& t : mixed_texts()) {
        SCOPED_TRACE(::testing::PrintToString(t));
        std::size_t ascii = 0;
        while (ascii < t.size() && static_cast<unsigned char>(t[ascii]) < 0x80) ++ascii;
        EXPECT_EQ(utf8_util::ascii_end(t), ascii);
        std::size_t chars = 0;
        std::string lower;
        for (char c : t) {
            // Counts the bytes that are not continuations, also in ill-formed text: a stray 80
            // adds nothing and FF adds one.
            chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        EXPECT_EQ(utf8_util::count_chars(t), chars);
        for (const char byte : {'a', '\xa9', '\n'}) {
            // `end` is exclusive here, while std's rfind takes the last position allowed, hence
            // end - 1. Zero is handled apart because 0 - 1 would wrap to npos and search the whole
            // text. Going to size + 1 covers an end past the text.
            for (std::size_t end = 0; end <= t.size() + 1; ++end) {
                EXPECT_EQ(utf8_util::rfind_byte(t, byte, end), end == 0 ? std::string_view::npos : std::string_view(t).rfind(byte, end - 1))
                    << int(byte) << " before " << end;
            }
        }
        // Starts non-empty to show that the function replaces its output and does not append to
        // it.
        std::string got = "left over";
        utf8_util::ascii_lower_into(got, t);
        EXPECT_EQ(got, lower);
        // The needles are already lower case, so a plain find in the lowered text is the
        // reference. "@[" matters because @ and [ differ from ` and { by the same 0x20 that
        // separates upper from lower case, so folding by that bit alone would match wrongly. A
        // start past the end finds nothing.
        for (const std::string_view needle : {"a", "zq", "qa", "aaz", "@[", "\n\x01", "qqqqqqqqqqqqqqqqqqqa", "\xc3\xa9" "a", "\xff"}) {
            for (std::size_t from = 0; from <= t.size() + 1; ++from) {
                EXPECT_EQ(utf8_util::ascii_ifind(t, needle, from), std::string_view(lower).find(needle, from))
                    << needle << " from " << from;
            }
        }
        std::string lossy;
        // The index moves by step.len in both branches, so a whole ill-formed step yields one
        // replacement character.
        for (std::size_t i = 0; i < t.size();) {
            const auto step = utf8_util::decode_at(t, i);
            if (step.valid) lossy.append(t, i, step.len);
            else utf8_util::append(lossy, utf8_util::kReplacement);
            i += step.len;
        }
        EXPECT_EQ(utf8_util::to_lossy(t), lossy);
    }
}

TEST(JsonFormat, quoted_strings_escape_each_byte_as_a_byte_loop_does) {
    for (const auto& t : mixed_texts()) {
        SCOPED_TRACE(::testing::PrintToString(t));
        std::string want = "\"";
        // Unlike the to_lossy reference, this loop goes forward by one byte after an ill-formed
        // step: a cut E4 B8 gives two replacement characters, one for each byte.
        for (std::size_t i = 0; i < t.size();) {
            const auto c = static_cast<unsigned char>(t[i]);
            if (c >= 0x80) {
                const auto step = utf8_util::decode_at(t, i);
                // An ill-formed byte becomes one replacement character by itself.
                if (step.valid) want.append(t, i, step.len), i += step.len;
                else want += "\xEF\xBF\xBD", ++i;
                continue;
            }
            // The quote and backslash have to be tested before the general case. Of the control
            // bytes in the pieces, the line feed has a short escape, 01 is written as a four-digit
            // hex escape, and 7F is copied as it is, being above 0x20.
            if (c == '"') want += "\\\"";
            else if (c == '\\') want += "\\\\";
            else if (c == '\n') want += "\\n";
            else if (c < 0x20) want += fmt::format("\\u{:04x}", c);
            else want += static_cast<char>(c);
            ++i;
        }
        want += '"';
        std::string got;
        json::format::append_quoted(got, t);
        EXPECT_EQ(got, want);
    }
}

// An OSC ends at BEL or at ESC, and a backslash after that ESC goes with it; a sequence that never
// ends swallows the rest. C1 controls are two bytes in UTF-8: after 63 letters U+0085 has its lead
// at index 63 and its second byte at 64, so it straddles two 64-byte blocks.
TEST(AnsiUtil, strips_sequences_and_control_characters) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\x1b[31mred\x1b[0m", "red"},
        {"line\r\n", "line\n"},
        {"tab\there", "tab\there"},
        {"end\x1b", "end"},
        {"\x1b]0;my title\x07prompt$ ", "prompt$ "},
        {"\x1b]0;title\x1b\\after", "after"},
        {"\x1b]0;title\x1b[1mX", "[1mX"},  // ESC ends the OSC; "[" is then ordinary input
        {"\x1b]0;never ends", ""},
        {"\x1b[38;5;196", ""},              // CSI cut off by the end
        {"\x1b=ok\x1b" "7", "ok"},            // other escape: ESC and one character
        {"\x1b\u00e9x", "x"},
        {"bell\x07 del\x7f c1\u0085\u009b", "bell del c1"},
        {"\u00a0\u4e2d\U0001F600", "\u00a0\u4e2d\U0001F600"},
        {"\x1b[?2004hcmd\x1b[?2004l", "cmd"},
        // Long clean runs are copied a block at a time: controls just past,
        // across and well after a 64-byte block's end are still found.
        {std::string(64, 'a') + "\x1b[1m" + std::string(70, 'b'), std::string(64, 'a') + std::string(70, 'b')},
        {std::string(63, 'a') + "\u0085" + std::string(64, 'b'), std::string(63, 'a') + std::string(64, 'b')},
        {std::string(200, 'a') + "\x7f\r", std::string(200, 'a')},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(60, 'a') + "\u00e9" + std::string(70, 'b'), std::string(60, 'a') + "\u00e9" + std::string(70, 'b')},
        // Line feeds and a kept 0xC2 lead byte inside blocks; a C1 control just past one.
        {std::string(70, 'a') + "\n\t" + std::string(70, 'b') + "\n",
         std::string(70, 'a') + "\n\t" + std::string(70, 'b') + "\n"},
        {std::string(62, 'a') + "\u00a9" + std::string(70, 'b'),
         std::string(62, 'a') + "\u00a9" + std::string(70, 'b')},
        {std::string(64, 'a') + "\u009b" + std::string(8, 'b'), std::string(64, 'a') + std::string(8, 'b')},
        {std::string(63, 'a') + "\u009b" + std::string(8, 'b'), std::string(63, 'a') + std::string(8, 'b')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ansi_util::strip_ansi(c.in), c.out) << c.in;
        // The clean check agrees with the strip, and tells an all-ASCII text.
        bool ascii = false;
        // A text counts as clean exactly when stripping leaves it unchanged, so the expected
        // answer comes from the table itself.
        const bool clean = c.in == c.out;
        EXPECT_EQ(ansi_util::is_clean(c.in, &ascii), clean) << c.in;
        // The ASCII flag is compared just for clean texts; for others the test expects nothing of
        // it.
        if (clean) EXPECT_EQ(ascii, std::ranges::none_of(c.in, [](char ch) { return (ch & 0x80) != 0; })) << c.in;
    }
}

using Strings = std::vector<std::string>;

// An empty list and no result are different answers. Once the array has opened, a cut or closed
// array gives an empty list, but an absent key, an absent bracket or a first element that is not a
// string gives nullopt. After one good string, a bad element just ends the list: ["a", 1] gives
// "a".
TEST(JsonUtil, reads_the_complete_strings_of_a_possibly_cut_array) {
    // The keys carry their quotes because they are looked for as they stand in the text. Their
    // order is the order of preference.
    const Strings keys = {"\"commands\"", "\"items\""};
    struct Case {
        std::string text;
        std::optional<Strings> expected;
    } cases[] = {
        {R"({"items": ["a", "b"]})", Strings{"a", "b"}},
        {R"({"commands": ["x"], "items": ["a"]})", Strings{"x"}},
        {R"({"items": ["x"], "commands": ["c"]})", Strings{"c"}},  // key order wins, not position
        {R"({"commands": ["one", "two", "thr)", Strings{"one", "two"}},
        {R"({"commands": [])", Strings{}},
        {R"({"commands": [)", Strings{}},
        {R"({"commands": [1, "a"]})", std::nullopt},
        {R"({"commands": ["a", 1]})", Strings{"a"}},
        {R"({"commands": )", std::nullopt},
        {R"({"other": ["a"]})", std::nullopt},
        {R"({"commands": ["tab\tq\"\\\/\b\f\n\r\u00e9\ud83d\ude00"]})",
         Strings{"tab\tq\"\\/\b\f\n\r\u00e9\U0001F600"}},
        {R"({"commands": ["ok", "bad\x"]})", Strings{"ok"}},
        {R"({"commands": ["ok", "lone\ud800"]})", Strings{"ok"}},
        {R"({"commands": ["ok", "low\udc00"]})", Strings{"ok"}},
        {R"({"commands": ["ok", "\u12"]})", Strings{"ok"}},
        {"{\"commands\": [\"ok\", \"raw\nline\"]}", Strings{"ok"}},
        {"{\"commands\":\n[\r\n\t\"a\" ,,\"b\"\n]}", Strings{"a", "b"}},
        {R"(Plan: "commands" ["中文", "x"])", Strings{"中文", "x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_util::parse_string_array_prefix(c.text, keys), c.expected) << c.text;
    }
    // Without keys there is no place to start, so even a complete bare array gives no result.
    EXPECT_EQ(json_util::parse_string_array_prefix(R"(["a"])", {}), std::nullopt);
}

TEST(MergeEnv, extra_pairs_override_base_pairs) {
    // A later pair wins inside the base list as well: the second PATH replaces /bin, and each name
    // comes out once.
    auto merged = merge_env({{"PATH", "/bin"}, {"LANG", "C"}, {"PATH", "/usr/bin"}},
                            {{"LANG", "en_US.UTF-8"}, {"TERM", "xterm"}});
    // Sorted so that the test does not depend on the order merge_env returns.
    std::sort(merged.begin(), merged.end());
    EXPECT_EQ(merged, (std::vector<EnvPair>{{"LANG", "en_US.UTF-8"}, {"PATH", "/usr/bin"}, {"TERM", "xterm"}}));
    EXPECT_TRUE(merge_env({}, {}).empty());
}

TEST(AlertHook, reports_a_missing_hook_then_calls_the_one_registered) {
    ::testing::internal::CaptureStderr();
    // With no hook the alert is reported on stderr and not kept for later: after registration
    // `got` holds a2 without a1.
    alert_hook::enqueue_alert("a1");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[alert] enqueue hook missing, alert_id=a1\n");

    std::vector<std::string> got;
    alert_hook::register_alert_enqueue([&](const std::string& id) { got.push_back(id); });
    alert_hook::enqueue_alert("a2");
    EXPECT_EQ(got, Strings{"a2"});

    // A second registration throws and leaves the first hook in place, as a3 still reaching `got`
    // shows.
    EXPECT_THROW(alert_hook::register_alert_enqueue([](const std::string&) {}), FatalError);
    alert_hook::enqueue_alert("a3");
    EXPECT_EQ(got, (Strings{"a2", "a3"}));
}

}  // namespace
}  // namespace velmora
