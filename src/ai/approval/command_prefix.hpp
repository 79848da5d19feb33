// The leading words of a shell command, as approvals see them: the tokens
// handed to the command rules and the prefix a chat may allow for its session.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

namespace entity::config {
struct Model;
}

struct CommandPrefixRule {
    std::vector<std::string> skip_tokens;  // words passed over in front of the command ("sudo")
    std::vector<std::string> tools;        // commands whose second word joins the prefix ("git")

    // From the settings row, each blank setting by its default; both defaults without a row.
    static CommandPrefixRule from_config(const entity::config::Model* row);
    // The same, kept while the two settings stay as they are: a gate pass does not split them again.
    static std::shared_ptr<const CommandPrefixRule> shared_from_config(const entity::config::Model* row);

    // The first non-blank line's words without assignments and leading skip
    // words, lowercase, the first one reduced to its name after a path.
    std::vector<std::string> tokens_of(std::string_view command) const;
    // The first token, with the second for one of `tools` unless it is an option.
    std::string prefix_of(std::string_view command) const;
    // The prefix of a command's tokens.
    std::string prefix_of_tokens(const std::vector<std::string>& tokens) const;

    // More than one non-blank line, or any of ; & | ` $( < >: such a command
    // is never allowed by a rule or prefix, since its later parts are unseen.
    static bool is_compound(std::string_view command);
    // The pieces between line breaks and ; & | ` ( ), for the rules to judge one by one.
    static std::vector<std::string_view> segments(std::string_view command);
};

}  // namespace velmora
