// Assembles one streamed model turn: merges reasoning pieces, collects tool
// calls, and holds argument fragments back until the call's name has been
// checked against the tools allowed in the turn. The first call of a tool
// that is not allowed is surfaced before any of its data reaches the consumer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiln/agent/run.hpp"
#include "kiln/core/streaming/streaming.hpp"

namespace velmora::kiln_agent {

using kiln_core::StreamedAssistantContent;

struct ReasoningPart {
    std::optional<std::string> key;
    std::optional<std::string> id;
    bool complete = false;
    std::string text;                       // gathering
    std::optional<kiln_core::Reasoning> reasoning;  // complete
};

std::optional<kiln_core::Reasoning> reasoning_from_part(const ReasoningPart& part);

struct StreamedTurnEvent {
    enum class Kind : std::uint8_t { Forward, ToolCallDelta, InvalidToolCall, Final };
    Kind kind = Kind::Forward;
    // ToolCallDelta
    kiln_core::ToolCallDeltaContent delta;
    std::string internal_call_id;
    // InvalidToolCall
    std::shared_ptr<StreamedInvalidToolCall> invalid;
    // Final
    std::optional<FinishReason> finish_reason;
    Usage usage;
    bool had_text = false;
};

class StreamedTurnAssembler {
public:
    StreamedTurnAssembler(NameSet available, NameSet allowed);
    ~StreamedTurnAssembler();
    StreamedTurnAssembler(const StreamedTurnAssembler&) = delete;
    StreamedTurnAssembler& operator=(const StreamedTurnAssembler&) = delete;

    // Throws CompletionError (ResponseError).
    std::vector<StreamedTurnEvent> ingest(const StreamedAssistantContent& item);
    std::vector<StreamedTurnEvent> resolve_pending_invalid(const std::optional<std::string>& target);
    std::optional<CompletionError> pending_delta_error() const;
    PartialStreamedTurn partial_turn(std::optional<std::string> message_id) const;
    StreamedTurn finish(const std::vector<AssistantContent>& final_content, std::optional<std::string> message_id) &&;

    const std::string& text() const noexcept { return text_; }
    const std::vector<ReasoningPart>& reasoning_parts() const noexcept { return reasoning_parts_; }
    std::uint64_t excluded() const noexcept { return excluded_; }

private:
    struct PendingDeltas {
        std::vector<std::string> deltas;
        bool name_validated = false;
    };
    struct PendingInvalid {
        std::string internal_call_id;
        std::optional<ToolCall> call;  // FromCall; none: FromDelta
    };
    std::vector<StreamedTurnEvent> validate_delta_name(const std::string& id, const std::string& name);
    std::vector<StreamedTurnEvent> surface_invalid_call(ToolCall call, std::string id, std::optional<std::string> args,
                                                        bool from_delta);

    std::string text_;
    std::vector<ReasoningPart> reasoning_parts_;
    std::vector<std::pair<ToolCall, std::string>> tool_calls_;
    std::optional<PendingInvalid> pending_invalid_;
    std::optional<FinishReason> finish_reason_;
    std::unordered_map<std::string, PendingDeltas> pending_deltas_;
    std::vector<std::string> delta_order_;  // first-seen order of internal call ids
    // Calls surfaced from a name fragment and redirected: their complete form
    // arrives later under the old name and takes the new one.
    std::unordered_map<std::string, std::string> redirected_;
    NameSet available_;
    NameSet allowed_;
    std::uint64_t excluded_ = 0;
    bool text_seen_ = false;
    bool finished_ = false;
};

}  // namespace velmora::kiln_agent
