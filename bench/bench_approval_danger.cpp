// The danger-word match of a 4 KiB command against the 316 built-in and 100
// user words, beside one PCRE2 (JIT) alternation of the same words with word
// boundaries over the same text. The command holds none of the words, so
// both read all of it. Alternating rounds; each prints ours, the anchor and
// their ratio.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/approval/danger_word.hpp"
#include "kiln_bench.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Builds one command text and one word list, then times `match_danger` and a single compiled
// pattern over them. The pattern is made from the built-in words plus the normalised user words,
// each escaped by `quoted` and given boundaries where `word_char` accepts its edge. Set-up stops
// with exit code 1 if the text holds a danger word, the pattern does not compile or JIT is not
// available, since the comparison would then mean nothing.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Puts a backslash before each character with a meaning in a pattern, so the word matches
// literally: "a.b" becomes "a\.b" and does not match "axb".
std::string quoted(const std::string& w) {
    std::string out;
    for (char c : w) {
        if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main() {
    std::vector<std::string> user;
    // Every second word has two parts: "corpwipe0", "corpwipe1 now", "corpwipe2" and so on.
    for (int i = 0; i < 100; ++i) user.push_back("corpwipe" + std::to_string(i) + (i % 2 ? " now" : ""));
    std::string text;
    while (text.size() < 4096) {
        // The current length serves as the report number, so the pieces differ: the first is 89
        // characters long, so "report-0" is followed by "report-89".
        text += "cat /srv/data/report-" + std::to_string(text.size()) +
                ".txt | grep -i warning | sort | uniq -c | head -n 20 && echo done; ";
    }
    // The loop overshoots, so the text is cut to exactly 4,096 bytes, possibly inside a word.
    text.resize(4096);
    if (auto hit = danger_word::match_danger(text, user)) {
        std::printf("the command holds a danger word (%s): the set-up is wrong\n", hit->c_str());
        return 1;
    }

    std::string pattern;
    std::vector<std::string> words;
    for (auto w : danger_word::builtin_words()) words.emplace_back(w);
    for (const auto& u : user) words.push_back(danger_word::normalize(u));
    for (const auto& w : words) {
        // The separator goes before every word but the first; an empty alternative would match
        // anywhere.
        if (!pattern.empty()) pattern += '|';
        if (word_char(w.front())) pattern += "\\b";
        pattern += quoted(w);
        if (word_char(w.back())) pattern += "\\b";
    }
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err,
                                   &offset, nullptr);
    if (!re) {
        std::printf("pattern does not compile at %zu\n", static_cast<std::size_t>(offset));
        return 1;
    }
    if (pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) != 0) {
        std::printf("no JIT on this machine\n");
        return 1;
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);

    const int rounds = bench::rounds(9);
    constexpr int kCalls = 2000;
    std::vector<double> ours, anchor, ratios;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        // Adding each result to `sink`, which is printed from at the end, keeps the calls from
        // being optimised away.
        for (int i = 0; i < kCalls; ++i) sink += danger_word::match_danger(text, user).has_value();
        ours.push_back(bench::seconds_since(t0) / kCalls);
        t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            sink += pcre2_jit_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr) > 0;
        anchor.push_back(bench::seconds_since(t0) / kCalls);
        ratios.push_back(ours.back() / anchor.back());
        std::printf("  round %d: match_danger %7.2f us, anchor %7.2f us, ratio %.2f\n", r + 1, ours.back() * 1e6,
                    anchor.back() * 1e6, ratios.back());
    }
    // Sorted in a copy. The median ratio is the middle of the per-round ratios (the fifth of 9),
    // not the ratio of the two medians.
    auto sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("danger-word match of a 4 KiB command, 316 built-in and 100 user words\n"
                "  ours:   median %.2f us\n  anchor: median %.2f us (one PCRE2 JIT alternation with word boundaries)\n"
                "  ratio:  median %.2f, range %.2f-%.2f (aim <= 1.5)%s\n",
                bench::median(ours) * 1e6, bench::median(anchor) * 1e6, sorted[sorted.size() / 2], sorted.front(),
                sorted.back(), sink ? " (a match was found)" : "");
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return 0;
}
