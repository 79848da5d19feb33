/*
 * Replaces secrets in a text in place, one secret after another.
 */
#include "core/secret_text.hpp"

#include <algorithm>

namespace velmora::secret_text {

void blot(std::string& text, std::vector<std::string_view> secrets, std::string_view mark) {
    std::erase_if(secrets, [](std::string_view s) { return s.size() < kMinLength; });
    std::stable_sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (auto s : secrets) {
        // The search resumes behind the inserted mark; a mark containing the secret would
        // otherwise be matched without end.
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + mark.size())) {
            text.replace(at, s.size(), mark);
        }
    }
}

}  // namespace velmora::secret_text
