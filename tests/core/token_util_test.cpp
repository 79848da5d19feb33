#include "core/token_util.hpp"

#include <gtest/gtest.h>

#include "core/agents_md_util.hpp"

namespace velmora {
namespace token_util_test {

using namespace token_util;

TEST(TokenEstimate, weighs_characters_by_script) {
    struct Case {
        std::string text;
        std::uint64_t tokens;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"abcdefgh", 2},
        {"\u4e2d", 1},                       // CJK ideograph 1000
        {"\U0001F600", 2},                   // emoji 2000
        {"\uac00", 1},                       // Hangul syllable 1200
        {"\u00e9", 0},                       // Latin-1 330
        {"\u00e9\u00e9\u00e9\u00e9", 1},     // 1320
        {"\u0416\u0416", 1},                 // Cyrillic 500 each
        {"\u05d0\u05d0\u05d0\u05d0\u05d0", 3},  // Hebrew 600 each
        {"\u0915\u0e01", 1},                 // Devanagari, Thai 800 each
        {"\u1100", 1},                       // Hangul Jamo 1200
        {"\u3001\u3001\u3001\u3001\u3001", 4},  // CJK punctuation 800 each
        {"\u3042\u30a2", 1},                 // Hiragana, Katakana 700 each
        {"\u3400\uf900\U00020000", 3},       // Extension A, compatibility, plane 2
        {"\ua960", 1},
        {"\uff01\uff01\uff01\uff01\uff01", 4},  // fullwidth 800 each
        {"\u2603\u2603", 1},                 // any other 500
        {"\xff\xff", 1},                     // ill-formed bytes weigh as U+FFFD
        {"\u5000\u9fff", 2},                 // the ends of the common ideographs
        {"\u4dc0\u4dc0\u9fff\ua000", 2},     // beside them: 500 each
        {"\xe5\x80\xe5\x80\xe5\x80\xe5\x80", 2},  // a cut ideograph is one U+FFFD (500) each
        {std::string(128, 'a'), 32},         // whole ASCII blocks
        {std::string(63, 'a') + "\u4e2d" + std::string(64, 'a'), 32},  // a wide character across a block's end
        {std::string(130, 'a') + "\U0001F600", 34},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;
    // An ASCII text costed by its length alone weighs the same.
    for (std::size_t n : {0, 3, 4, 7, 8, 129, 4097}) {
        EXPECT_EQ(estimate_ascii_tokens(n), estimate_text_tokens(std::string(n, 'a'))) << n;
    }
}

TEST(TokenTake, takes_the_longest_head_or_tail_within_budget) {
    EXPECT_EQ(take_text_tokens("hello", 0), "");
    EXPECT_EQ(take_text_tokens("hello", 1), "hell");
    EXPECT_EQ(take_text_tokens_tail("hello", 1), "ello");
    EXPECT_EQ(take_text_tokens("\u4e2d\u6587\u5b57", 2), "\u4e2d\u6587");
    EXPECT_EQ(take_text_tokens_tail("\u4e2d\u6587\u5b57", 2), "\u6587\u5b57");
    EXPECT_EQ(take_text_tokens_tail("ab\U0001F600", 2), "\U0001F600");
    EXPECT_EQ(take_text_tokens("a\U0001F600b", 2), "a");
    EXPECT_EQ(take_text_tokens_tail("a\U0001F600b", 2), "b");
    EXPECT_EQ(take_text_tokens("abc", UINT64_MAX), "abc");
    EXPECT_EQ(take_text_tokens_tail("abc", UINT64_MAX / 999), "abc");
}

TEST(TokenClamp, keeps_head_and_tail_around_an_omission_marker) {
    EXPECT_EQ(clamp_text_tokens("", 0), "");
    EXPECT_EQ(clamp_text_tokens("abcd", 1), "abcd");
    EXPECT_EQ(clamp_text_tokens("abcdefgh", 0), "\n… 2 of 2 tokens omitted …\n");

    std::string text;
    for (int i = 0; i < 100; ++i) text += "word";  // 100 tokens
    const auto out = clamp_text_tokens(text, 10);
    EXPECT_EQ(out, text.substr(0, 24) + "\n… 90 of 100 tokens omitted …\n" +
                       text.substr(text.size() - 16));
}

TEST(ClampBytes, cuts_at_32_kib_on_a_character_boundary) {
    const std::string marker = "\n…（内容过长已截断）";
    const std::string exact(32768, 'a');
    EXPECT_EQ(agents_md_util::clamp_bytes(exact), exact);
    EXPECT_EQ(agents_md_util::clamp_bytes(exact + "b"), exact + marker);
    // Bytes 32767..32769 hold one 3-byte character: it is left out whole.
    const std::string split = std::string(32767, 'a') + "\u4e2d" + "tail";
    EXPECT_EQ(agents_md_util::clamp_bytes(split), std::string(32767, 'a') + marker);
    const std::string at_boundary = std::string(32768, 'a') + "\u4e2d";
    EXPECT_EQ(agents_md_util::clamp_bytes(at_boundary), exact + marker);
}

}  // namespace
}  // namespace velmora
