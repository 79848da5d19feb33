/*
 * Compiles patterns with RE2 and runs unanchored searches with them; a pattern that does not
 * compile comes back as RE2's error text, not as an exception.
 */
#include "ai/tools/shell/wake_regex.hpp"

#include <re2/re2.h>

namespace velmora {

std::variant<WakeRegex, std::string> WakeRegex::compile(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) return re->error();
    return WakeRegex(pattern, std::move(re));
}

bool WakeRegex::search(std::string_view line) const {
    return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re_);
}

}  // namespace velmora
