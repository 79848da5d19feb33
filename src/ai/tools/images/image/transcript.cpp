/*
 * Wraps text in backtick fences that the text itself cannot close, and builds multi-page output by
 * stacking such blocks under their labels.
 */
#include "ai/tools/images/image/transcript.hpp"

#include <algorithm>

namespace velmora::transcript {

std::string fenced(std::string_view text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // A text whose longest run is 4 backticks gets a fence of 5; one with none gets 3.
    const std::string fence(std::max<std::size_t>(longest + 1, 3), '`');
    std::string out;
    // The 6 covers "text\n" and the line feed before the closing fence.
    out.reserve(text.size() + 2 * fence.size() + 6);
    out += fence;
    out += "text\n";
    out += text;
    out += '\n';
    out += fence;
    return out;
}

std::string fenced_page(std::string_view label, std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string out(label);
    out += '\n';
    out += fenced(text);
    out += '\n';
    return out;
}

std::string compose_pages(const std::vector<std::pair<std::string, std::string>>& pages) {
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Each page already ends in a line feed, so this one leaves an empty line between pages.
        if (i) out += '\n';
        out += fenced_page(pages[i].first, pages[i].second);
    }
    return out;
}

}  // namespace velmora::transcript
