// The text of transcribed image parts: `clean` tidies one part's lines,
// `stitch` joins consecutive parts and drops the lines their overlap
// repeated (compared by their letters and numbers only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::layout_lines {

// Trailing white space of every line cut, leading blank lines dropped, runs
// of blank lines made one empty line, no blank line at the end.
std::string clean(std::string_view text);
// The parts joined in order; where the head of a part repeats lines of the
// tail so far (up to 12 non-blank lines each side), the newer part's lines win.
std::string stitch(const std::vector<std::string>& parts);

// The comparison key of a line: its letters and numbers, lower-cased.
std::string line_key(std::string_view line);

}  // namespace velmora::layout_lines
