// A compiled PCRE2 expression (UTF-8 mode): search and remove-all. Compiled
// once, shared by any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::telnet {

struct PcreOptions {
    bool multiline = false;  // ^ and $ at every line
    bool any_crlf = false;   // lines end at CR, LF or CRLF
    bool caseless = false;
};

class Pcre {
public:
    using Options = PcreOptions;
    // Throws Error with the compiler's message and offset.
    explicit Pcre(std::string_view pattern, Options options = {});
    ~Pcre();
    Pcre(Pcre&&) noexcept;
    Pcre& operator=(Pcre&&) noexcept;

    // Byte range of the first match at or after `from`.
    std::optional<std::pair<std::size_t, std::size_t>> search(std::string_view text, std::size_t from = 0) const;
    bool matches(std::string_view text) const { return search(text).has_value(); }
    std::string remove_all(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct Code;
    std::string pattern_;
    std::shared_ptr<Code> code_;
};

}  // namespace velmora::telnet
