// The events of an assistant run: one record per kind, each becoming one chat
// item row that travels to the chat's room and, for the stored kinds, to the
// table. Payload keys are written sorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/entity/ai_chat_item.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace velmora {

// The request head of every record that belongs to a request.
struct RespAgentBase {
    std::string req_id;
    std::optional<std::string> parent_req_id;
};
VELMORA_JSON(RespAgentBase, (req_id, parent_req_id))
VELMORA_JSON_OPTIONS(RespAgentBase, o) { o.camel_case().omit_none({"parent_req_id"}); }

// Open, Cancel and Done.
struct RespAgentOpen {
    RespAgentBase head;
};
VELMORA_JSON(RespAgentOpen, (head))
VELMORA_JSON_OPTIONS(RespAgentOpen, o) { o.camel_case().flatten("head"); }

struct RespAgentUser {
    RespAgentBase head;
    std::string message;
    std::int16_t origin = 0;
};
VELMORA_JSON(RespAgentUser, (head, message, origin))
VELMORA_JSON_OPTIONS(RespAgentUser, o) { o.camel_case().flatten("head"); }

// Text and reasoning pieces, and finished segments.
struct RespAgentDelta {
    RespAgentBase head;
    std::string run_id;
    std::string delta;
};
VELMORA_JSON(RespAgentDelta, (head, run_id, delta))
VELMORA_JSON_OPTIONS(RespAgentDelta, o) { o.camel_case().flatten("head"); }

struct RespAgentError {
    RespAgentBase head;
    std::optional<std::int32_t> code;
    std::string error;
};
VELMORA_JSON(RespAgentError, (head, code, error))
VELMORA_JSON_OPTIONS(RespAgentError, o) { o.camel_case().flatten("head").omit_none({"code"}); }

struct RespAgentImage {
    RespAgentBase head;
    std::string run_id;
    std::string path;
    std::string media_type;
};
VELMORA_JSON(RespAgentImage, (head, run_id, path, media_type))
VELMORA_JSON_OPTIONS(RespAgentImage, o) { o.camel_case().flatten("head"); }

struct RespAgentStatus {
    RespAgentBase head;
    std::string stage;
    std::optional<std::uint64_t> attempt;
    std::optional<std::uint64_t> max_attempts;
    std::optional<std::uint64_t> tokens_before;
    std::optional<std::uint64_t> tokens_after;

    static RespAgentStatus stage_of(std::string req_id, std::string stage);
    static RespAgentStatus memory_trimmed(std::string req_id, std::uint64_t before, std::uint64_t after);
    static RespAgentStatus retrying(std::string req_id, std::uint64_t attempt, std::uint64_t max_attempts);
};
VELMORA_JSON(RespAgentStatus, (head, stage, attempt, max_attempts, tokens_before, tokens_after))
VELMORA_JSON_OPTIONS(RespAgentStatus, o) {
    o.camel_case().flatten("head").omit_none({"attempt", "max_attempts", "tokens_before", "tokens_after"});
}

struct RespAgentToolCall {
    RespAgentBase head;
    std::string run_id;
    json::Value args;
    std::string call_id;
    std::string tool_id;
};
VELMORA_JSON(RespAgentToolCall, (head, run_id, args, call_id, tool_id))
VELMORA_JSON_OPTIONS(RespAgentToolCall, o) { o.camel_case().flatten("head"); }

struct RespAgentToolCallChunk {
    std::string delta;
    std::string call_id;
    std::string tool_id;
    RespAgentBase head;
    std::string run_id;
    std::optional<std::string> device_id;
};
// Listed in the order of their keys: the room's sorted text of each chunk is
// then written without moving its output a second time.
VELMORA_JSON(RespAgentToolCallChunk, (call_id, delta, device_id, head, run_id, tool_id))
VELMORA_JSON_OPTIONS(RespAgentToolCallChunk, o) { o.camel_case().flatten("head").omit_none({"device_id"}); }

struct RespAgentToolCallDone {
    std::string call_id;
    std::string tool_id;
    std::string result;
    std::int16_t status = 2;  // 0 running, 1 background, 2 finished, 3 killed, 4 failed, 5 cancelled
    RespAgentBase head;
    std::string run_id;
};
VELMORA_JSON(RespAgentToolCallDone, (call_id, tool_id, result, status, head, run_id))
VELMORA_JSON_OPTIONS(RespAgentToolCallDone, o) { o.camel_case().flatten("head"); }

struct RespAgentToolSupervise {
    std::int16_t action = 0;  // 1 wait, 2 kill, 3 detach
    std::uint64_t round = 0;
    std::string reason;
    std::string call_id;
    std::string tool_id;
    std::uint64_t wait_seconds = 0;
    RespAgentBase head;
    std::string run_id;
};
VELMORA_JSON(RespAgentToolSupervise, (action, round, reason, call_id, tool_id, wait_seconds, head, run_id))
VELMORA_JSON_OPTIONS(RespAgentToolSupervise, o) { o.camel_case().flatten("head"); }

struct RespAgentConflict {
    json::Value args;
    std::string call_id;
    std::string tool_id;
    bool auto_allowed = false;
    RespAgentBase head;
    std::string run_id;
    std::optional<std::string> audit_reason;
    std::optional<std::string> session_prefix;
};
VELMORA_JSON(RespAgentConflict, (args, call_id, tool_id, auto_allowed, head, run_id, audit_reason, session_prefix))
VELMORA_JSON_OPTIONS(RespAgentConflict, o) {
    o.camel_case().flatten("head").omit_none({"audit_reason", "session_prefix"});
}

struct RespAgentConflictAnswered {
    std::int16_t code = 0;
    std::string call_id;
    std::string tool_id;
    RespAgentBase head;
    std::string run_id;
};
VELMORA_JSON(RespAgentConflictAnswered, (code, call_id, tool_id, head, run_id))
VELMORA_JSON_OPTIONS(RespAgentConflictAnswered, o) { o.camel_case().flatten("head"); }

struct RespAgentQuestionAnswered {
    std::string call_id;
    std::string state;
    std::optional<json::Value> answers;
};
VELMORA_JSON(RespAgentQuestionAnswered, (call_id, state, answers))
VELMORA_JSON_OPTIONS(RespAgentQuestionAnswered, o) { o.camel_case().omit_none({"answers"}); }

struct RespAgentQuestion {
    std::string call_id;
    std::string tool_id;
    json::Value questions;
    std::optional<std::string> state;  // "answered", "skipped", "declined"; none while open
    std::optional<json::Value> answers;
    RespAgentBase head;
    std::string run_id;

    // The answered notice of a closed question; none while it is open.
    std::optional<RespAgentQuestionAnswered> answered() const;
};
VELMORA_JSON(RespAgentQuestion, (call_id, tool_id, questions, state, answers, head, run_id))
VELMORA_JSON_OPTIONS(RespAgentQuestion, o) { o.camel_case().flatten("head").omit_none({"state", "answers"}); }

struct RespAgentSubagentOpen {
    RespAgentBase head;
    std::string run_id;
    std::string call_id;
    std::string sub_req_id;
    std::optional<std::string> title;  // written as null when absent
};
VELMORA_JSON(RespAgentSubagentOpen, (head, run_id, call_id, sub_req_id, title))
VELMORA_JSON_OPTIONS(RespAgentSubagentOpen, o) { o.camel_case().flatten("head"); }

struct RespAgentSubagentToolCall {
    json::Value args;
    std::string tool_id;
    std::string call_id;
    std::string sub_call_id;
    RespAgentBase head;
    std::string run_id;
};
VELMORA_JSON(RespAgentSubagentToolCall, (args, tool_id, call_id, sub_call_id, head, run_id))
VELMORA_JSON_OPTIONS(RespAgentSubagentToolCall, o) { o.camel_case().flatten("head"); }

struct RespAgentSubagentToolDone {
    bool ok = false;
    std::string call_id;
    std::string result;
    std::string tool_id;
    std::int64_t elapsed_ms = 0;
    std::string sub_call_id;
    RespAgentBase head;
    std::string run_id;
};
VELMORA_JSON(RespAgentSubagentToolDone, (ok, call_id, result, tool_id, elapsed_ms, sub_call_id, head, run_id))
VELMORA_JSON_OPTIONS(RespAgentSubagentToolDone, o) { o.camel_case().flatten("head"); }

struct RespAgentShellDaemonRow {
    bool tty = false;
    std::string output;
    std::string command;
    std::int64_t started_ms = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> cwd;
    std::string process_id;
    std::optional<std::string> shell_id;
};
VELMORA_JSON(RespAgentShellDaemonRow, (tty, output, command, started_ms, pid, cwd, process_id, shell_id))
VELMORA_JSON_OPTIONS(RespAgentShellDaemonRow, o) { o.camel_case(); }

struct RespAgentShellDaemon {
    std::string chat_id;
    std::vector<RespAgentShellDaemonRow> daemons;
};
VELMORA_JSON(RespAgentShellDaemon, (chat_id, daemons))
VELMORA_JSON_OPTIONS(RespAgentShellDaemon, o) { o.camel_case(); }

struct RespAgentShellDaemonChunk {
    std::string delta;
    std::string chat_id;
    std::string process_id;
};
VELMORA_JSON(RespAgentShellDaemonChunk, (delta, chat_id, process_id))
VELMORA_JSON_OPTIONS(RespAgentShellDaemonChunk, o) { o.camel_case(); }

// One agent event: its kind (the order of entity::ai_chat_item::kItemKinds)
// and its record.
class RespEventAgent {
public:
    enum class Kind : std::uint8_t {
        Open, Cancel, Conflict, Done, Error, User, TextDelta, ReasoningDelta, ToolCallStart, ToolCallDone,
        ToolCallChunk, TextSegment, ReasoningSegment, ConflictAnswered, ToolSupervise, ShellDaemon,
        ShellDaemonChunk, Status, Question, SubagentToolCall, SubagentToolDone, SubagentOpen, Image,
        QuestionAnswered,
    };
    using Record = std::variant<RespAgentOpen, RespAgentConflict, RespAgentError, RespAgentUser, RespAgentDelta,
                                RespAgentToolCall, RespAgentToolCallDone, RespAgentToolCallChunk,
                                RespAgentConflictAnswered, RespAgentToolSupervise, RespAgentShellDaemon,
                                RespAgentShellDaemonChunk, RespAgentStatus, RespAgentQuestion,
                                RespAgentSubagentToolCall, RespAgentSubagentToolDone, RespAgentSubagentOpen,
                                RespAgentImage, RespAgentQuestionAnswered>;

    // Throws Error when the record is not the one of the kind.
    RespEventAgent(Kind kind, Record record);

    static RespEventAgent open(RespAgentOpen r) { return {Kind::Open, std::move(r)}; }
    static RespEventAgent cancel(RespAgentOpen r) { return {Kind::Cancel, std::move(r)}; }
    static RespEventAgent done(RespAgentOpen r) { return {Kind::Done, std::move(r)}; }
    static RespEventAgent error(RespAgentError r) { return {Kind::Error, std::move(r)}; }
    static RespEventAgent user(RespAgentUser r) { return {Kind::User, std::move(r)}; }
    static RespEventAgent text_delta(RespAgentDelta r) { return {Kind::TextDelta, std::move(r)}; }
    static RespEventAgent reasoning_delta(RespAgentDelta r) { return {Kind::ReasoningDelta, std::move(r)}; }
    static RespEventAgent text_segment(RespAgentDelta r) { return {Kind::TextSegment, std::move(r)}; }
    static RespEventAgent reasoning_segment(RespAgentDelta r) { return {Kind::ReasoningSegment, std::move(r)}; }
    static RespEventAgent status(RespAgentStatus r) { return {Kind::Status, std::move(r)}; }
    static RespEventAgent image(RespAgentImage r) { return {Kind::Image, std::move(r)}; }

    Kind kind() const { return kind_; }
    const Record& record() const { return record_; }
    // The item type code of the kind.
    std::int16_t type() const;
    // Whether rows of this type go to the table.
    static bool is_stored(std::int16_t type);
    // The background-shell kinds are only broadcast, never cached.
    bool is_broadcast_only() const { return kind_ == Kind::ShellDaemon || kind_ == Kind::ShellDaemonChunk; }

    // The request id; none for the kinds without a request head.
    std::optional<std::string> req_id() const;
    void set_parent_req_id(std::string parent);
    // The record's JSON object, keys sorted.
    nlohmann::json to_payload() const;
    // The row: the given item id or a fresh one, the time now, no parent
    // unless given.
    entity::ai_chat_item::Model to_ai_chat_item(std::string chat_id, std::optional<std::string> item_id,
                                                std::optional<std::string> pid) const;

private:
    const RespAgentBase* head() const;
    Kind kind_;
    Record record_;
};

}  // namespace velmora
