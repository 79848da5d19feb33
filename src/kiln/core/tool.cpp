/*
 * Builds what the model reads after a tool call, whether a result or a failure. Each error kind
 * has a fixed name, a neutral sentence and a default retry hint in one table. An error holds its
 * message apart from its model feedback, and the rvalue builder methods replace the feedback or
 * source while leaving message and kind alone.
 */
#include "kiln/core/tool.hpp"

#include <nlohmann/json.hpp>

namespace velmora::kiln_core {
namespace {

struct KindRow {
    std::string_view name;
    std::string_view feedback;
    Retryable retryable;
};
// Indexed by the numeric value of ToolErrorKind, so the rows must follow the enumerators' order:
// RateLimited is 5 and finds "rate_limited". A new kind needs its row at the same position.
constexpr KindRow kKinds[] = {
    {"invalid_args", "tool arguments were invalid", Retryable::No},
    {"timeout", "tool execution timed out", Retryable::Yes},
    {"cancelled", "tool execution was cancelled", Retryable::No},
    {"not_found", "the requested tool or resource was not found", Retryable::No},
    {"permission_denied", "the tool denied the request", Retryable::No},
    {"rate_limited", "the tool was rate limited; try again later", Retryable::Yes},
    {"provider", "the tool provider failed", Retryable::Unknown},
    {"network", "the tool could not reach its upstream service", Retryable::Yes},
    {"other", "the tool failed", Retryable::Unknown},
};

}  // namespace

std::string_view name(ToolErrorKind k) { return kKinds[static_cast<int>(k)].name; }
std::string_view redacted_feedback(ToolErrorKind k) { return kKinds[static_cast<int>(k)].feedback; }
Retryable default_retryable(ToolErrorKind k) { return kKinds[static_cast<int>(k)].retryable; }

std::string ToolOutput::render() const {
    if (parts.size() == 1) {
        if (const auto* j = std::get_if<ToolResultJson>(&parts[0])) return j->value.dump();
        // A text part with additional_params is not plain text and takes the array form below.
        if (const auto* t = std::get_if<Text>(&parts[0]); t && !t->additional_params) return t->text;
    }
    try {
        return json::to_text(parts);
    } catch (const std::exception&) {
        return "<structured tool output>";
    }
}

ToolOutput record_value_output(Value v) {
    // A JSON string is unwrapped, so the model reads ok rather than "ok" in quotes.
    if (v.raw().is_string()) return ToolOutput::text(v.raw().get<std::string>());
    return ToolOutput::json(std::move(v));
}

ToolExecutionError::ToolExecutionError(ToolErrorKind kind, std::string message)
    : message_(std::move(message)), kind_(kind), retryable_(default_retryable(kind)),
      feedback_(ToolOutput::text(message_)) {}

ToolExecutionError ToolExecutionError::from_error(std::shared_ptr<const std::exception> error) {
    // The text is copied before the pointer is moved into source_; a null error is accepted.
    ToolExecutionError e(ToolErrorKind::Other, error ? error->what() : "");
    e.source_ = std::move(error);
    return std::move(e).redact_model_feedback();
}

ToolExecutionError ToolExecutionError::with_source(std::shared_ptr<const std::exception> source) && {
    source_ = std::move(source);
    return std::move(*this);
}

ToolExecutionError ToolExecutionError::with_model_feedback(std::string text) && {
    feedback_ = ToolOutput::text(std::move(text));
    return std::move(*this);
}

ToolExecutionError ToolExecutionError::redact_model_feedback() && {
    feedback_ = ToolOutput::text(std::string(redacted_feedback(kind_)));
    return std::move(*this);
}

}  // namespace velmora::kiln_core
