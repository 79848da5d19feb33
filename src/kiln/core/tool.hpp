// What a tool returns to the model, and how it fails.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora::kiln_core {

struct ToolOutput {
    std::vector<ToolResultContent> parts;

    static ToolOutput one(ToolResultContent part) { return ToolOutput{{std::move(part)}}; }
    static ToolOutput text(std::string s) { return one(ToolResultContent::text(std::move(s))); }
    static ToolOutput json(Value v) { return one(ToolResultContent::json(std::move(v))); }
    // One JSON part: its compact text; one plain text part: the text; else the parts as a JSON array.
    std::string render() const;
    friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

enum class ToolErrorKind : std::uint8_t {
    InvalidArgs, Timeout, Cancelled, NotFound, PermissionDenied, RateLimited, Provider, Network, Other
};
enum class Retryable : std::uint8_t { Yes, No, Unknown };

std::string_view name(ToolErrorKind kind);
std::string_view redacted_feedback(ToolErrorKind kind);
Retryable default_retryable(ToolErrorKind kind);

// A failed tool call: `message` is for logs and people, `model_feedback` for the model.
class ToolExecutionError : public std::exception {
public:
    ToolExecutionError(ToolErrorKind kind, std::string message);
    static ToolExecutionError not_found(std::string message) {
        return ToolExecutionError(ToolErrorKind::NotFound, std::move(message));
    }
    // Kind other; the model sees only the kind's sentence.
    static ToolExecutionError from_error(std::shared_ptr<const std::exception> error);

    ToolExecutionError with_source(std::shared_ptr<const std::exception> source) &&;
    ToolExecutionError with_model_feedback(std::string text) &&;
    ToolExecutionError redact_model_feedback() &&;

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    ToolErrorKind kind() const noexcept { return kind_; }
    Retryable retryable() const noexcept { return retryable_; }
    const ToolOutput& model_feedback() const noexcept { return feedback_; }
    const std::shared_ptr<const std::exception>& source() const noexcept { return source_; }

private:
    std::string message_;
    ToolErrorKind kind_;
    Retryable retryable_;
    ToolOutput feedback_;
    std::shared_ptr<const std::exception> source_;
};

// Text -> one text part; a JSON value -> one JSON part.
inline ToolOutput into_tool_output(std::string text) { return ToolOutput::text(std::move(text)); }
inline ToolOutput into_tool_output(Value v) { return ToolOutput::json(std::move(v)); }
ToolOutput record_value_output(Value v);
// A record with a JSON form: a JSON string gives a text part, anything else a JSON part;
// a record that cannot be written gives the error of kind other.
template <class R>
ToolOutput into_tool_output_record(const R& record) {
    Value v;
    try {
        v = json::to_value(record);
    } catch (const std::exception& e) {
        auto cause = std::make_shared<const Error>(e.what());
        throw ToolExecutionError(ToolErrorKind::Other, std::string("failed to serialize tool output: ") + e.what())
            .with_source(cause);
    }
    return record_value_output(std::move(v));
}
}  // namespace velmora::kiln_core
