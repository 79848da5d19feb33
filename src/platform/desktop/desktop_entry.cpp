/*
 * Finds the program's path through /proc and the home through the environment, both reporting
 * failure as nullopt, and quotes Exec arguments.
 */
#include "platform/desktop/desktop_entry.hpp"

#include <cstdlib>
#include <system_error>

#include "core/utf8_util.hpp"

namespace velmora::desktop_entry {

namespace fs = std::filesystem;

std::optional<fs::path> own_executable() {
    std::error_code ec;
    auto p = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !utf8_util::is_valid(home)) return std::nullopt;
    return fs::path(home);
}

std::string exec_quoted(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        // Doubled because the entry's string unescaping runs before the quoting rule: a$b is
        // written as "a\\$b", which leaves \$ inside the quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        out += c;
    }
    return out + "\"";
}

}  // namespace velmora::desktop_entry
