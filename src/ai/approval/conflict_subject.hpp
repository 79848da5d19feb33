// What an approval is about, derived from a tool call's JSON arguments: the
// devices, the commands, a display text and a digest of the whole call,
// with the keys under which approvals are remembered and matched. The
// arguments' top-level "__internal_call_id" takes no part in any of them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ConflictSubject {
    static constexpr std::string_view kLocalDevice = "__local__";
    static constexpr std::string_view kCallIdKey = "__internal_call_id";

    std::string hash;                  // SHA-256 of the canonical text, lowercase hexadecimal
    std::string text;                  // display text
    std::vector<std::string> device_ids;
    std::vector<std::string> commands;  // untrimmed, in argument order

    static ConflictSubject from_args(const nlohmann::json& args);
    // Strings with CRLF as LF, object members sorted with bare keys, compact.
    static std::string canonical(const nlohmann::json& value);

    // tool|sorted devices|prefix or "*".
    std::string session_prefix_key(std::string_view tool, const std::optional<std::string>& prefix) const;
    // tool|sorted devices|hash.
    std::string match_key(std::string_view tool) const;
    // The devices, or "__local__" alone for a call that names none.
    std::vector<std::string> allow_device_ids() const;
};

}  // namespace velmora
