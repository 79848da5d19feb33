// A wake pattern a model supplied: searched anywhere in a line, in time linear
// in the line's length, without look-around or back-references, so that no
// pattern can stall the task that watches output with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace re2 {
class RE2;
}

namespace velmora {

class WakeRegex {
public:
    // The compiled pattern, or the compiler's message.
    static std::variant<WakeRegex, std::string> compile(const std::string& pattern);

    // Whether the pattern matches somewhere in `line`.
    bool search(std::string_view line) const;
    const std::string& text() const { return text_; }

private:
    WakeRegex(std::string text, std::shared_ptr<const re2::RE2> re) : text_(std::move(text)), re_(std::move(re)) {}
    std::string text_;
    std::shared_ptr<const re2::RE2> re_;
};

}  // namespace velmora
