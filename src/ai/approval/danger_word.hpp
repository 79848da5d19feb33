// Danger words: the fixed list of destructive command words and the user's
// own list, looked for in a command with word boundaries at word-character
// ends. Pure and never failing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::danger_word {

// The built-in words in search order: 21 groups, 316 words, lowercase.
std::span<const std::string_view> builtin_words();

// The user's setting split at line breaks, commas and semicolons (also the
// full-width ones), each piece trimmed and lowercased; empty pieces dropped.
std::vector<std::string> split_words(std::string_view setting);

// Lowercase, runs of white space as one space, none at either end.
std::string normalize(std::string_view text);

// Whether `word` occurs in `text` with no word character (letter, digit,
// "_", "-") next to an end of it that is itself a word character.
bool contains_word(std::string_view text, std::string_view word);

// The first built-in word, in table order, found in the normalised text,
// else the first normalised user word found; none for a blank text.
std::optional<std::string> match_danger(std::string_view text, const std::vector<std::string>& user_words);

}  // namespace velmora::danger_word
