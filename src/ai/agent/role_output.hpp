// Readers of the role answers that code acts on: one JSON object taken from
// the first "{" to the last "}" of the answer. An unreadable answer gives a
// fixed fall-back; none of these ever fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/agent_base.hpp"
#include "ai/agent/prompts.hpp"
#include "core/entity/ai_provide.hpp"
#include "kiln/agent/agent.hpp"

namespace velmora {

namespace json_embed {
// The slice from the first "{" to the last "}" read strictly as one object
// (a key twice anywhere is an error); none when either brace is missing or
// the text does not parse.
std::optional<nlohmann::json> parse_embedded_json(std::string_view text);
}  // namespace json_embed

namespace json_util {
// The complete string items of the array after the first of `keys` found;
// a text cut inside the array still gives the items before the cut.
std::optional<std::vector<std::string>> parse_string_array_prefix(std::string_view text,
                                                                  const std::vector<std::string_view>& keys);
}  // namespace json_util

// The first `n` characters (Unicode scalar values) of a text.
std::string first_chars(std::string_view text, std::size_t n);
// The text when it has at most `n` characters, else its first `n` and "...(truncated)".
std::string truncate_chars(std::string_view text, std::size_t n);
// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);

enum class TaskKind : std::uint8_t { DirectAnswer = 0, MultiStep = 1 };

struct RouterDecision {
    TaskKind task_kind = TaskKind::MultiStep;
    std::optional<std::string> goal;
    std::optional<std::string> language;
    std::optional<std::string> title;
    friend bool operator==(const RouterDecision&, const RouterDecision&) = default;
};

struct AuditVerdict {
    std::string reason;
    std::string checked;
    bool allow = false;
    friend bool operator==(const AuditVerdict&, const AuditVerdict&) = default;
};

enum class ShellSuperviseAction : std::uint8_t { Wait = 1, Kill = 2, Detach = 3 };

struct ShellSuperviseDecision {
    ShellSuperviseAction action = ShellSuperviseAction::Wait;
    std::uint64_t wait_seconds = 0;
    std::string reason;
    std::vector<std::string> wake_patterns;
    friend bool operator==(const ShellSuperviseDecision&, const ShellSuperviseDecision&) = default;
};

// Classifies the request and decides the goal (assist model, thinking off).
class AgentRouter final : public RoleAgent {
public:
    using RoleAgent::RoleAgent;
    std::string_view name() const override { return "AgentRouter"; }
    boost::asio::awaitable<kiln_agent::Agent> build_ai_agent(std::string req_id) const override;
    static RouterDecision parse_decision(std::string_view text);
    static std::optional<std::string> clean(std::optional<std::string> text);
};

// Judges one tool call before it runs (assist model, thinking off, audit tools).
class AgentAudit final : public RoleAgent {
public:
    using RoleAgent::RoleAgent;
    std::string_view name() const override { return "AgentAudit"; }
    boost::asio::awaitable<kiln_agent::Agent> build_ai_agent(std::string req_id) const override;
    static AuditVerdict parse_verdict(std::string_view text);
};

// A supervised local command as the supervise role reads it.
class ShellProcessView {
public:
    virtual ~ShellProcessView() = default;
    // A copy of the accumulated output, taken under the entry's output lock.
    virtual std::string output() const = 0;
    // The entry's status line.
    virtual std::string summary_text() const = 0;
};

// The supervisor's process tools (list, log, kill in that order), each wrapped
// with a 10000-token result budget and raising no tool-call-done events.
class ShellProcessTools {
public:
    virtual ~ShellProcessTools() = default;
    virtual std::vector<kiln_agent::DynamicTool> build_tools() const = 0;
};

// Decides round by round what to do with a local command that has not ended.
class AgentSupervise final : public BaseApp {
public:
    static constexpr std::string_view kNoOutput = "（暂无任何输出）";
    explicit AgentSupervise(std::shared_ptr<const ShellProcessTools> tools) : tools_(std::move(tools)) {}
    std::string_view name() const override { return "AgentSupervise"; }

    std::vector<kiln_agent::DynamicTool> build_tools() const;
    // The supervise preamble listing the process tools, thinking off. Throws the factory's error.
    kiln_agent::Agent build_ai_agent(const entity::ai_provide::Model& row) const;
    // One round's user prompt from the command's state and its last `tail_lines` lines.
    static std::string build_user_prompt(const ShellProcessView& entry, std::string_view terminal_kind,
                                         std::uint64_t round, std::size_t seen_bytes, std::size_t tail_lines,
                                         std::string_view user_text, const std::optional<std::string>& goal);
    static std::optional<ShellSuperviseDecision> parse_decision(std::string_view text);

private:
    // The preamble and the tool server depend on no provider row: built on
    // first use and shared by every agent built after, as agents only read them.
    struct Kit {
        std::string preamble;
        kiln_agent::ToolServerHandle tools;
    };
    const Kit& kit() const;

    std::shared_ptr<const ShellProcessTools> tools_;
    mutable std::once_flag kit_once_;
    mutable std::optional<Kit> kit_;
};

struct AgentSuggest {
    static constexpr std::size_t kLineLimit = 300;
    static constexpr std::size_t kParagraphLimit = 4000;
    static std::vector<std::string> extract_list(std::string_view text, std::size_t max_count);
    static std::vector<std::string> parse_list(std::string_view text, std::size_t max_count);
    static std::string truncate_tail(std::string_view text);

    // The suggestion preamble, thinking off, with the tools the flow chose.
    static kiln_agent::Agent build_ai_agent(const entity::ai_provide::Model& row,
                                            std::vector<kiln_agent::DynamicTool> tools);
    static std::string render_user_prompt(const prompts::Vars& vars);
};

}  // namespace velmora
