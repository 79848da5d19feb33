// The built-in tools' agent domains, run flags and output budgets, one row
// per tool id; a tool's contract defaults read its row.
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

enum ToolFlag : std::uint8_t {
    kDedupInRun = 1,
    kSupersedesInRun = 2,
    kLongRunning = 4,
    kReadOnly = 8,
    kDeferred = 16,
};

struct ToolRow {
    std::int16_t id = 0;
    std::span<const std::uint8_t> domains;
    std::uint8_t flags = 0;
    std::uint64_t max_result_tokens = 10000;

    bool has(ToolFlag f) const { return (flags & f) != 0; }
    bool serves(std::uint8_t domain) const;
};

// Every built-in tool, by ascending id.
std::span<const ToolRow> tool_rows();
// The row of a built-in id; a tool outside the table gets the contract's
// defaults (domains 0, 1, 2, no flags, 10000 tokens).
const ToolRow& tool_row(std::int16_t id);

}  // namespace velmora
