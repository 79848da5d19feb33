// The error of one assistant tool call: cancelled, denied, or a failure of
// its own, each with one text that reaches the model as displayed.
#pragma once

#include <exception>
#include <string>

namespace velmora {

class AiToolError : public std::exception {
public:
    enum class Kind { Cancelled, Denied, Execution };

    static AiToolError cancelled(std::string text) { return AiToolError(Kind::Cancelled, std::move(text)); }
    static AiToolError denied(std::string text) { return AiToolError(Kind::Denied, std::move(text)); }
    static AiToolError execution(std::string text) { return AiToolError(Kind::Execution, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    // "tool cancelled: {}", "tool denied: {}", or the text alone.
    const std::string& display() const noexcept { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }

    bool operator==(const AiToolError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

private:
    AiToolError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string display_;
};

}  // namespace velmora
