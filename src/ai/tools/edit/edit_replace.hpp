// Exact string replacement on whole file texts, tolerant of line endings:
// a CRLF pair in the file or in the searched text matches a plain LF, a
// leading byte-order mark is neither matched nor lost, every byte outside
// the replaced ranges is kept, and the replacement takes the file's own line
// ending. Pure functions; shared by the local and the remote edit tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::edit_replace {

struct Normalized {
    std::string text;
    // Where in `text` each LF made of a CRLF pair stands, ascending.
    std::vector<std::uint64_t> joined;
    // The body offset of `text` offset `at` (at most its length).
    std::uint64_t body_offset(std::uint64_t at) const;
};

struct Applied {
    std::string text;
    std::uint64_t count = 0;
};

// The body with every CRLF pair made one LF; a lone CR stays.
Normalized normalize_eol(std::string_view body);
// Every CRLF pair of a searched or replacing text made one LF.
std::string crlf_to_lf(std::string_view text);
// The lines of a text: split at LF, a CR before the LF dropped, no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// The text after a leading byte-order mark (only in texts of 3 bytes or more).
std::string_view strip_bom(std::string_view text);
// The 1-based line where `old_string` first occurs; none for no match or an empty one.
std::optional<std::uint64_t> first_match_line(std::string_view text, std::string_view old_string);
// The edited text and its replacement count, or the message for the model.
// `old_string` must not be empty.
std::variant<Applied, std::string> apply_one(std::string_view text, std::string_view label, std::string_view old_string,
                                             std::string_view new_string, bool replace_all);

}  // namespace velmora::edit_replace
