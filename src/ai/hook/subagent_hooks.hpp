// The guards of a sub-agent run: its tool calls stay inside the directories of
// its task, keywords known to find nothing are struck from code searches,
// file-by-file searching is stopped, and the task's progress is written. The
// run add-on pushes them onto every run of one sub-agent task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/hook/run_hooks.hpp"
#include "ai/task/task_registry.hpp"

namespace velmora {

// Path rules of the investigation scope. Paths are compared as text, never
// resolved on disk (no dot components, no links).
namespace scope_rules {

// Trimmed, "\" as "/", no trailing "/", lower case.
std::string normalize(std::string_view path);
// `rel` onto `root` unless `rel` is absolute or there is no root.
std::string join(const std::optional<std::string>& root, std::string_view rel);
// A text starting with "/", or a drive form such as C:\x.
bool is_absolute(std::string_view path);
// True when the path lies under no scope directory.
bool outside(const std::vector<std::string>& scopes, std::string_view path);
// The paths a call's arguments name, in the order found; duplicates stay.
std::vector<std::string> touched_paths(const nlohmann::json& args);
// New arguments for a code tool whose search root lies above the scope; none otherwise.
std::optional<nlohmann::json> narrow_to_scope(std::string_view tool, const std::vector<std::string>& scopes,
                                              const nlohmann::json& args);
// The requested scope as directories: an existing file stands for its folder.
std::vector<std::string> directories_of(const std::vector<std::string>& paths);
// The leading components all paths share (case ignored), in the first path's form.
std::optional<std::string> common_ancestor(const std::vector<std::string>& paths);

}  // namespace scope_rules

// The parts of read-only command rules the scope guard uses.
namespace shell_readonly {

// Split at white space outside quotes; quote characters stay in the tokens.
std::vector<std::string> tokenize(std::string_view text);
// The absolute paths a command names, in order (not "//host" shares).
std::vector<std::string> absolute_paths(std::string_view command);

}  // namespace shell_readonly

// The keywords of a code search: "queries" when it is an array, else "query".
std::vector<std::string> queries_of(const nlohmann::json& args);
// True when the last component of `root` looks like a file name ("lib.d" does, ".git" does not).
bool is_single_file(std::string_view root);

// Keywords whose searches found nothing, with the places they were searched.
class NoMatchTracker {
public:
    struct Rewrite {
        nlohmann::json arguments;
        std::vector<std::string> dropped;
    };
    struct Block {
        std::vector<std::string> dropped;
    };
    using Filtered = std::variant<std::monostate, Rewrite, Block>;

    void record(const nlohmann::json& args, std::string_view result);
    // Strikes keywords that found nothing in two places or more.
    Filtered filter(const nlohmann::json& args) const;

private:
    std::map<std::string, std::set<std::string>> locations_;
};

// Single files searched with the same keywords and glob.
class FanoutTracker {
public:
    // The files searched one by one, sorted, once there are three or more.
    std::optional<std::vector<std::string>> observe(const nlohmann::json& args);

private:
    std::map<std::string, std::set<std::string>> files_;
};

template <class T>
struct Guarded {
    std::mutex mu;
    T value;
};

// Rejects calls that reach outside the task's directories, or narrows a code
// search whose root lies above them.
class ScopeGuardHook final : public kiln_agent::AgentHook {
public:
    explicit ScopeGuardHook(std::shared_ptr<const std::vector<std::string>> scope) : scope_(std::move(scope)) {}
    boost::asio::awaitable<kiln_agent::ToolCallAction> on_tool_call(kiln_agent::HookContext&,
                                                                    const kiln_agent::ToolCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::ToolCall; }

private:
    std::shared_ptr<const std::vector<std::string>> scope_;
};

// Rejects searching the same keywords file by file from the third file on.
class SearchFanoutHook final : public kiln_agent::AgentHook {
public:
    explicit SearchFanoutHook(std::shared_ptr<Guarded<FanoutTracker>> tracker) : tracker_(std::move(tracker)) {}
    boost::asio::awaitable<kiln_agent::ToolCallAction> on_tool_call(kiln_agent::HookContext&,
                                                                    const kiln_agent::ToolCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::ToolCall; }

private:
    std::shared_ptr<Guarded<FanoutTracker>> tracker_;
};

// Strikes keywords known to find nothing from code searches; learns them from results.
class SearchNoMatchHook final : public kiln_agent::AgentHook {
public:
    explicit SearchNoMatchHook(std::shared_ptr<Guarded<NoMatchTracker>> tracker) : tracker_(std::move(tracker)) {}
    boost::asio::awaitable<kiln_agent::ToolCallAction> on_tool_call(kiln_agent::HookContext&,
                                                                    const kiln_agent::ToolCallView&) override;
    boost::asio::awaitable<kiln_agent::ToolResultAction> on_tool_result(kiln_agent::HookContext&,
                                                                        const kiln_agent::ToolResultView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return call_or_result(k); }

private:
    std::shared_ptr<Guarded<NoMatchTracker>> tracker_;
};

// What every run of one sub-agent task carries; the trackers outlive a run so
// a follow-up run still knows what the first one learnt.
struct SubagentRunAddon {
    std::vector<std::string> scope;
    std::shared_ptr<TaskEntry> entry;
    std::shared_ptr<Guarded<FanoutTracker>> fanout = std::make_shared<Guarded<FanoutTracker>>();
    std::shared_ptr<Guarded<NoMatchTracker>> nomatch = std::make_shared<Guarded<NoMatchTracker>>();

    // Pushes the scope guard, the two search guards and the progress hook, in that order.
    void install(kiln_agent::HookStack& stack) const;
};

}  // namespace velmora
